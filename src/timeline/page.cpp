// The page: styles, the drawing script and the timeline as JSON data, in one file that
// needs no network, fonts or other files.
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "timeline/timeline.h"

namespace trelmo::timeline {
namespace json = boost::json;

namespace {

// The short keys are a contract with kScript, which reads them by name, so a rename must be made
// on both sides. In marks, spans and attempts, "i" is an index into "records"; the script uses it
// to show the record under the pointer.
json::object modelOf(const Timeline& t) {
  json::object m;
  // Records go in whole and in their order. Leaving one out or moving one would make each later
  // index point at the wrong record.
  json::array records;
  for (const auto& r : t.records) records.emplace_back(r);
  m["records"] = std::move(records);
  // The script picks marks by lane: "host", "bridge" or "stack". Marks of kind "note" are drawn
  // among the bridge's notes whatever their lane. The kind also chooses the shape and the style
  // class, and a mark with an empty label is drawn without text.
  json::array marks;
  for (const auto& k : t.marks)
    marks.emplace_back(json::object{
        {"i", k.record}, {"t", k.ms}, {"lane", k.lane}, {"kind", k.kind}, {"label", k.label}});
  m["marks"] = std::move(marks);
  // Only the kinds "timer" and "call" are drawn. The state becomes a style class, such as
  // "dropped" for a hatched bar. Bars are at least 2 px wide, so that a span of no length can
  // still be seen and hovered. Labels are drawn for timers only.
  json::array spans;
  for (const auto& s : t.spans)
    spans.emplace_back(json::object{{"i", s.record},
                                    {"s", s.startMs},
                                    {"e", s.endMs},
                                    {"lane", s.lane},
                                    {"kind", s.kind},
                                    {"state", s.state},
                                    {"label", s.label}});
  m["spans"] = std::move(spans);
  // Attempts become bands behind the lanes, in alternating colours by their place in this list.
  // One without an address is drawn grey as idle and shows its cause instead: epoch 3 reads "epoch
  // 3 (cause)", not "epoch 3 · address".
  json::array attempts;
  for (const auto& a : t.attempts)
    attempts.emplace_back(json::object{{"i", a.record},
                                       {"ep", a.epoch},
                                       {"addr", a.address},
                                       {"cause", a.cause},
                                       {"s", a.startMs},
                                       {"e", a.endMs}});
  m["attempts"] = std::move(attempts);
  // The script joins these with "; " and sets them as text content, so they need no HTML escaping
  // here.
  json::array warnings;
  for (const auto& w : t.warnings) warnings.emplace_back(json::string(w));
  m["warnings"] = std::move(warnings);
  // The end sets the scale of the whole page. With 10000 ms in a window 1410 px wide, fit() takes
  // off 70 px for the lane names and 340 for labels on the right, which leaves 1000 px, or 0.1 px
  // per ms. Ticks need at least 80 px between them, so they fall on each second. The script raises
  // an end of 0 to 1, which keeps it from dividing by zero.
  m["end"] = t.endMs;
  return m;
}

// JSON inside a <script> element must not close it or open a comment.
std::string scriptSafe(std::string text) {
  // In JSON a less-than sign can occur only inside a string, where the six-character escape means
  // the same character. JSON.parse therefore gives back the original text, while the HTML parser
  // sees no end tag or comment.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the sign itself is replaced; the slash or exclamation mark after it is copied on the
    // next pass. A sign at the very end or before another character stays as it is.
    if (text[i] == '<' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '!')) {
      out += "\\u003c";
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// One pass over the input, so the ampersands it adds are not escaped again. The replaced
// characters are ASCII, so multi-byte UTF-8 passes through whole. Single quotes are left alone:
// the result suits element text and double-quoted attributes, not single-quoted ones.
std::string htmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The page is cut into pieces where renderHtml() inserts the title and the model, so this one ends
// inside the open title element. The charset stands before the title because the pieces hold
// characters beyond ASCII, and this source must stay UTF-8 for them. The named raw-string
// delimiter matters too: the script contains a parenthesis followed by a quote, which would end a
// plain raw string.
constexpr const char* kHead = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)HTML";

// The class names pair with the model: a mark's kind and a span's state are appended to the class
// by the script, so a new kind needs a rule here or falls back to plain black. The "hatch" fill
// refers to a pattern that draw() creates anew each time. Labels and the tip ignore the pointer,
// so that hovering reaches the marks beneath them and the tip cannot end the hover that shows it.
constexpr const char* kStyleAndBody = R"HTML(</title>
<style>
  :root { --host:#2c6fbb; --bridge:#555; --stack:#6a4c93; --err:#d7191c; --ok:#1a9641; }
  body { font: 13px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; margin: 0; color: #222; }
  header { padding: 8px 12px; border-bottom: 1px solid #ddd; display: flex; gap: 12px;
           align-items: center; flex-wrap: wrap; }
  header h1 { font-size: 15px; margin: 0; }
  header button { font: inherit; padding: 2px 8px; }
  .warn { color: #a15c00; }
  #scroller { overflow-x: auto; overflow-y: hidden; border-bottom: 1px solid #ddd; }
  svg { display: block; }
  .lane-bg.host { fill: #f3f7fc; } .lane-bg.bridge { fill: #fafafa; } .lane-bg.stack { fill: #f7f4fb; }
  .lane-name { font-weight: 600; font-size: 12px; }
  .tick line { stroke: #ccc; } .tick text { fill: #666; font-size: 11px; }
  .attempt rect { fill: #ffd34d; fill-opacity: .18; stroke: #e0b000; stroke-opacity: .6; }
  .attempt.odd rect { fill: #4db8ff; fill-opacity: .14; stroke: #2c8fd6; }
  .attempt.idle rect { fill: #999; fill-opacity: .06; stroke-dasharray: 3 3; }
  .attempt text { font-size: 11px; font-weight: 600; fill: #6b5200; }
  .mark { cursor: pointer; }
  .mark.cmd { fill: var(--host); } .mark.event { fill: #7fa7d6; }
  .mark.connected { fill: var(--ok); }
  .mark.error { fill: var(--err); stroke: #700; stroke-width: 1.5; }
  .mark.closed { fill: #fff; stroke: var(--err); stroke-width: 3; }
  .mark.note { fill: #888; } .mark.epoch { fill: #e0b000; }
  .mark.start, .mark.exit { fill: #000; }
  .mark.call { fill: #b9a5d6; } .mark.callback { fill: var(--stack); }
  .mark.fail { fill: #f28e2b; stroke: #a64d00; }
  .label { font-size: 11px; pointer-events: none; }
  .label.error, .label.closed { fill: var(--err); font-weight: 700; }
  .label.connected { fill: var(--ok); font-weight: 600; }
  .label.fail { fill: #a64d00; }
  .timer rect { stroke-width: 1; cursor: pointer; }
  .timer.run rect { fill: #9ecae1; stroke: #3182bd; }
  .timer.dropped rect { fill: url(#hatch); stroke: #999; stroke-dasharray: 4 2; }
  .timer.pending rect { fill: #fff; stroke: #3182bd; stroke-dasharray: 2 2; }
  .timer text { font-size: 10px; pointer-events: none; }
  .timer.dropped text { fill: #777; font-style: italic; }
  .call-span rect { fill: #d4c6ea; stroke: var(--stack); } .call-span.fail rect { fill: #fbd2ad; stroke: #a64d00; }
  .note-text { font-size: 11px; fill: #333; cursor: pointer; }
  .note-text:hover, .mark:hover { text-decoration: underline; stroke-width: 2; }
  #tip { position: fixed; display: none; max-width: 560px; background: #fff; border: 1px solid #888;
         box-shadow: 0 2px 8px rgba(0,0,0,.25); padding: 6px 8px; white-space: pre-wrap;
         font: 11px/1.35 ui-monospace, Menlo, Consolas, monospace; pointer-events: none; z-index: 2; }
  #legend { padding: 6px 12px; color: #555; }
  #legend span { margin-right: 14px; }
</style>
</head>
<body>
<header>
  <h1>)HTML";

// The script finds these elements by id and fills the empty svg itself. The model's element has a
// JSON type, so the browser keeps it as data and does not run it. It must come before the script,
// which runs as soon as it is parsed.
constexpr const char* kControls = R"HTML(</h1>
  <button id="zoom-in" title="Zoom in (or Ctrl + wheel)">+</button>
  <button id="zoom-out" title="Zoom out">−</button>
  <button id="zoom-fit" title="Whole trace">fit</button>
  <span id="scale"></span>
  <span id="warnings" class="warn"></span>
</header>
<div id="scroller"><svg id="timeline" xmlns="http://www.w3.org/2000/svg"></svg></div>
<div id="legend">
  <span>■ shaded band: one attempt (epoch · address)</span>
  <span data-timer="run">▮ blue bar: delayed work, scheduled → run</span>
  <span data-timer="dropped">▨ hatched bar: delayed work dropped as stale</span>
  <span data-timer="pending">⬚ dotted outline: delayed work still pending when the trace ends</span>
  <span style="color:#d7191c">● error &nbsp;○ closed</span>
  <span style="color:#a64d00">◆ failed stack call or callback</span>
  <span>hover any mark for its record</span>
</div>
<div id="tip"></div>
<script type="application/json" id="trace-model">)HTML";

// fit() and zoom() set pxPerMs and call draw(), which clears the svg and builds it again. Labels
// are packed into rows first, because the row counts give the lane heights. A label ending at 150
// px lets the next into its row from 154 px on; one starting at 152 px goes to another row. zoom()
// keeps the moment under the pointer in place: at 0.1 px per ms, unscrolled, 170 px is 1000 ms;
// doubled, that moment lies at 270 px, so the view scrolls by 100.
constexpr const char* kScript = R"HTML(</script>
<script>
"use strict";
(function () {
  const model = JSON.parse(document.getElementById("trace-model").textContent);
  const svg = document.getElementById("timeline");
  const scroller = document.getElementById("scroller");
  const tip = document.getElementById("tip");
  const NS = "http://www.w3.org/2000/svg";
  const GUTTER = 70, AXIS = 26, ROW = 15;
  const end = Math.max(model.end, 1);
  let pxPerMs = 0;

  document.getElementById("warnings").textContent = model.warnings.join("; ");

  const measure = document.createElement("canvas").getContext("2d");
  measure.font = "11px system-ui, -apple-system, 'Segoe UI', sans-serif";
  const textWidth = (s) => measure.measureText(s).width;

  function el(name, attrs, parent, text) {
    const e = document.createElementNS(NS, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    if (parent) parent.appendChild(e);
    return e;
  }
  const x = (ms) => GUTTER + ms * pxPerMs;

  // Rows are packed greedily: an item goes into the first row where it does not overlap.
  function pack(items, width) {
    const rows = [];
    for (const it of items) {
      const from = x(it.from), to = from + width(it);
      let r = rows.findIndex((right) => right + 4 <= from);
      if (r < 0) { r = rows.length; rows.push(0); }
      rows[r] = to;
      it.row = r;
    }
    return rows.length;
  }

  function hover(node, index) {
    node.dataset.record = index;
    const title = el("title", {}, node, JSON.stringify(model.records[index]));
    return title;
  }

  function draw() {
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    const width = Math.ceil(GUTTER + end * pxPerMs + 320);
    const defs = el("defs", {}, svg);
    const hatch = el("pattern", { id: "hatch", width: 6, height: 6, patternUnits: "userSpaceOnUse",
                                  patternTransform: "rotate(45)" }, defs);
    el("rect", { width: 6, height: 6, fill: "#eee" }, hatch);
    el("line", { x1: 0, y1: 0, x2: 0, y2: 6, stroke: "#999", "stroke-width": 2 }, hatch);

    // Layout of the lanes, top to bottom.
    const hostMarks = model.marks.filter((m) => m.lane === "host");
    const bridgeMarks = model.marks.filter((m) => m.lane === "bridge" && m.kind !== "note");
    const stackMarks = model.marks.filter((m) => m.lane === "stack");
    const notes = model.marks.filter((m) => m.kind === "note").map((m) => ({ from: m.t, m }));
    const timers = model.spans.filter((s) => s.kind === "timer").map((s) => ({ from: s.s, s }));
    const calls = model.spans.filter((s) => s.kind === "call");

    const hostLabels = hostMarks.filter((m) => m.label).map((m) => ({ from: m.t, m }));
    const hostRows = pack(hostLabels, (it) => textWidth(it.m.label) + 12);
    const bridgeLabels = bridgeMarks.filter((m) => m.label).map((m) => ({ from: m.t, m }));
    const bridgeRows = pack(bridgeLabels, (it) => textWidth(it.m.label) + 12);
    const timerRows = pack(timers, (it) => Math.max((it.s.e - it.s.s) * pxPerMs,
                                                   textWidth(it.s.label) + 6));
    const noteRows = pack(notes, (it) => textWidth(it.m.label) + 14);
    const stackLabels = stackMarks.filter((m) => m.label).map((m) => ({ from: m.t, m }));
    const stackRows = pack(stackLabels, (it) => textWidth(it.m.label) + 12);

    const lanes = [];
    let y = AXIS;
    const lane = (name, rows) => {
      const h = 22 + rows * ROW + 8;
      lanes.push({ name, y, h });
      y += h;
      return lanes[lanes.length - 1];
    };
    const host = lane("host", hostRows);
    const bridge = lane("bridge", bridgeRows + timerRows + noteRows + 1);
    const stack = lane("stack", stackRows + 1);
    const height = y + 4;
    svg.setAttribute("width", width);
    svg.setAttribute("height", height);

    for (const l of lanes) {
      el("rect", { class: "lane-bg " + l.name, x: 0, y: l.y, width, height: l.h }, svg);
      el("text", { class: "lane-name", x: 6, y: l.y + 16 }, svg, l.name);
    }

    // Attempts behind everything else.
    model.attempts.forEach((a, n) => {
      const idle = !a.addr;
      const g = el("g", { class: "attempt" + (idle ? " idle" : n % 2 ? " odd" : "") }, svg);
      g.dataset.epoch = a.ep;
      const w = Math.max((a.e - a.s) * pxPerMs, 2);
      hover(el("rect", { x: x(a.s), y: AXIS, width: w, height: height - AXIS - 4 }, g), a.i);
      el("text", { x: x(a.s) + 3, y: AXIS - 4 }, g,
         "epoch " + a.ep + (idle ? " (" + a.cause + ")" : " · " + a.addr));
    });

    // Seconds along the top, with lines down through the lanes.
    const steps = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 60000,
                   120000, 300000, 600000, 1800000, 3600000];
    const step = steps.find((s) => s * pxPerMs >= 80) || steps[steps.length - 1];
    const axis = el("g", { class: "axis" }, svg);
    for (let t = 0; t <= end + step; t += step) {
      const g = el("g", { class: "tick" }, axis);
      el("line", { x1: x(t), x2: x(t), y1: AXIS - 2, y2: height }, g);
      const label = step >= 1000 ? (t / 1000) + " s" : (t >= 1000 ? (t / 1000).toFixed(step >= 100 ? 1 : 2) + " s" : t + " ms");
      el("text", { x: x(t) + 2, y: 11 }, g, label);
    }
    document.getElementById("scale").textContent =
        "1 s = " + Math.round(pxPerMs * 1000) + " px, " + (end / 1000).toFixed(1) + " s in all";

    const shape = (m, cy, parent) => {
      const cx = x(m.t);
      let node;
      if (m.kind === "cmd") {
        node = el("path", { d: `M${cx - 5},${cy - 6}h10l-5,8z` }, parent);
      } else if (m.kind === "error") {
        node = el("circle", { cx, cy, r: 6 }, parent);
      } else if (m.kind === "closed") {
        node = el("circle", { cx, cy, r: 5.5 }, parent);
      } else if (m.kind === "fail") {
        node = el("path", { d: `M${cx},${cy - 6}l6,6l-6,6l-6,-6z` }, parent);
      } else if (m.kind === "call") {
        node = el("rect", { x: cx - 1, y: cy - 6, width: 2, height: 12 }, parent);
      } else if (m.kind === "start" || m.kind === "exit" || m.kind === "epoch") {
        node = el("rect", { x: cx - 1.5, y: cy - 8, width: 3, height: 16 }, parent);
      } else {
        node = el("circle", { cx, cy, r: 4 }, parent);
      }
      node.setAttribute("class", "mark " + m.kind);
      hover(node, m.i);
      return node;
    };
    const labelled = (items, baseY, parent) => {
      for (const it of items)
        el("text", { class: "label " + it.m.kind, x: x(it.m.t) + 7, y: baseY + it.row * ROW + 4 },
           parent, it.m.label);
    };

    // Host lane: commands and events; errors and closes named in place.
    const hostG = el("g", { class: "lane host" }, svg);
    const hostY = host.y + 22;
    hostMarks.forEach((m) => shape(m, hostY, hostG));
    labelled(hostLabels, hostY + ROW, hostG);

    // Bridge lane: epochs, start and exit; then delayed work; then the notes.
    const bridgeG = el("g", { class: "lane bridge" }, svg);
    const bridgeY = bridge.y + 22;
    bridgeMarks.forEach((m) => shape(m, bridgeY, bridgeG));
    labelled(bridgeLabels, bridgeY + ROW, bridgeG);
    const timerY = bridgeY + (bridgeRows + 1) * ROW - 6;
    for (const it of timers) {
      const s = it.s;
      const g = el("g", { class: "timer " + s.state }, bridgeG);
      const top = timerY + it.row * ROW;
      const w = Math.max((s.e - s.s) * pxPerMs, 2);
      hover(el("rect", { x: x(s.s), y: top, width: w, height: ROW - 4, rx: 2 }, g), s.i);
      el("text", { x: x(s.s) + 3, y: top + ROW - 6 }, g, s.label);
    }
    const noteY = timerY + timerRows * ROW + 10;
    for (const it of notes) {
      const m = it.m;
      const top = noteY + it.row * ROW;
      hover(el("circle", { class: "mark note", cx: x(m.t), cy: top - 4, r: 3 }, bridgeG), m.i);
      hover(el("text", { class: "note-text", x: x(m.t) + 6, y: top }, bridgeG, m.label), m.i);
    }

    // Stack lane: calls, callbacks, calls that held the thread, failures named.
    const stackG = el("g", { class: "lane stack" }, svg);
    const stackY = stack.y + 22;
    for (const s of calls) {
      const g = el("g", { class: "call-span " + s.state }, stackG);
      hover(el("rect", { x: x(s.s), y: stackY - 5, width: Math.max((s.e - s.s) * pxPerMs, 2),
                         height: 10 }, g), s.i);
    }
    stackMarks.forEach((m) => shape(m, stackY, stackG));
    labelled(stackLabels, stackY + ROW, stackG);
  }

  function fit() {
    pxPerMs = Math.max((scroller.clientWidth - GUTTER - 340) / end, 0.002);
    draw();
  }
  function zoom(factor, anchorClientX) {
    const rect = scroller.getBoundingClientRect();
    const anchor = anchorClientX === undefined ? rect.width / 2 : anchorClientX - rect.left;
    const ms = (scroller.scrollLeft + anchor - GUTTER) / pxPerMs;
    pxPerMs = Math.min(Math.max(pxPerMs * factor, 0.002), 50);
    draw();
    scroller.scrollLeft = GUTTER + ms * pxPerMs - anchor;
  }
  document.getElementById("zoom-in").onclick = () => zoom(2);
  document.getElementById("zoom-out").onclick = () => zoom(0.5);
  document.getElementById("zoom-fit").onclick = fit;
  scroller.addEventListener("wheel", (e) => {
    if (!e.ctrlKey && !e.metaKey) return;
    e.preventDefault();
    zoom(e.deltaY < 0 ? 1.25 : 0.8, e.clientX);
  }, { passive: false });

  svg.addEventListener("mousemove", (e) => {
    const node = e.target.closest("[data-record]");
    if (!node) { tip.style.display = "none"; return; }
    tip.textContent = JSON.stringify(model.records[+node.dataset.record], null, 1);
    tip.style.display = "block";
    tip.style.left = Math.min(e.clientX + 14, window.innerWidth - tip.offsetWidth - 8) + "px";
    tip.style.top = Math.min(e.clientY + 14, window.innerHeight - tip.offsetHeight - 8) + "px";
  });
  svg.addEventListener("mouseleave", () => { tip.style.display = "none"; });

  fit();
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// Each piece ends inside an element that the next one closes, so the order of these appends is
// fixed.
std::string renderHtml(const Timeline& timeline, const std::string& title) {
  std::string page = kHead;
  // The title holds a path from the command line and goes in twice, here and in the heading; both
  // places need it escaped.
  page += htmlEscape(title);
  page += kStyleAndBody;
  page += htmlEscape(title);
  page += kControls;
  // Entities are not decoded inside a script element, so htmlEscape() would leave JSON.parse with
  // broken text; scriptSafe() is the fitting escape. It must come after serialize(), which would
  // otherwise double the backslash it adds.
  page += scriptSafe(json::serialize(modelOf(timeline)));
  page += kScript;
  return page;
}

}  // namespace trelmo::timeline
