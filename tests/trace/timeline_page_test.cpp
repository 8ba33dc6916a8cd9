// The timeline page from real traces: what the page is made of (lanes, attempts, delayed
// work, errors), and the page as headless Chromium draws it, checked in its DOM.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "timeline/timeline.h"
#include "trace_rig.h"

namespace trelmo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPhone = "a4-c1-38-0f-22-10";

sim::World worldFile(const char* name) {
  sim::WorldLoad load = sim::loadWorldFile(std::string(TRELMO_WORLDS) + "/" + name);
  EXPECT_TRUE(load.world.has_value()) << load.error;
  return load.world.value_or(sim::World{});
}

// The trace of a host connect in `world`, with every recovery waited out.
std::string traceOf(const char* world, Duration wait = std::chrono::seconds(90)) {
  TracedRig rig(worldFile(world));
  rig.commands->connect(kPhone, false);
  rig.executor.fastForwardBy(wait);
  std::string text = R"({"k":"trace","ms":0.000,"v":1,"program":"trelmo-bridge","part":1})"
                     "\n";
  for (const auto& line : rig.memory.lines) text += line + "\n";
  return text;
}

timeline::Timeline timelineOf(const std::string& trace) {
  timeline::Reader reader;
  std::istringstream in(trace);
  reader.read(in);
  return reader.finish();
}

TEST(Timeline, TheStaleRepairIsOneAttemptWithItsDelayedWorkRunAndDropped) {
  const auto t = timelineOf(traceOf("stale-pairing.json"));
  ASSERT_EQ(t.attempts.size(), 1u);
  EXPECT_EQ(t.attempts[0].epoch, 1);
  EXPECT_EQ(t.attempts[0].address, kPhone);
  std::vector<std::string> timers;
  for (const auto& s : t.spans)
    if (s.kind == "timer") timers.push_back(s.state + " " + s.label);
  EXPECT_EQ(timers, (std::vector<std::string>{"run silence-watchdog", "run repair-reconnect",
                                              "dropped silence-watchdog ✕ no query outstanding",
                                              "dropped open-timeout ✕ channel opened"}));
  // The page that failed first (status 11) is marked as a failed call.
  EXPECT_TRUE(std::any_of(t.marks.begin(), t.marks.end(), [](const timeline::Mark& m) {
    return m.kind == "fail" && m.label == "openConnection → 11";
  }));
}

TEST(Timeline, ErrorsAndClosesAreNamedAndLateOrBrokenLinesAreToldOf) {
  std::string trace = traceOf("silent-phone.json");
  trace += "not json\n";
  const auto t = timelineOf(trace);
  std::vector<std::string> marks;
  for (const auto& m : t.marks)
    if (m.kind == "error" || m.kind == "closed") marks.push_back(m.label);
  EXPECT_EQ(marks, (std::vector<std::string>{
                       "error: телефон не ответил, какие службы он предлагает — запущено ли на "
                       "нём приложение робота?",
                       "closed: опрос служб не ответил (not recovered)"}));
  EXPECT_EQ(t.unreadableLines, 1u);
  // A second run in the input: the page shows the last.
  const auto twice = timelineOf(trace + traceOf("default.json", std::chrono::seconds(5)));
  EXPECT_EQ(twice.earlierRunsSkipped, 1u);
  EXPECT_EQ(twice.warnings.size(), 2u);
}

TEST(Timeline, ThePageIsOneFileThatLoadsNothing) {
  const auto t = timelineOf(traceOf("stale-pairing.json") +
                            R"({"k":"note","ms":1,"text":"</script><script>alert(1)</script>"})"
                            "\n");
  const std::string page = timeline::renderHtml(t, "t <b>");
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  EXPECT_EQ(page.find("url(http"), std::string::npos);
  // The only address is the SVG namespace name, which is never fetched.
  std::size_t at = 0, addresses = 0;
  while ((at = page.find("http", at)) != std::string::npos) {
    EXPECT_EQ(page.compare(at, 26, "http://www.w3.org/2000/svg"), 0) << page.substr(at, 40);
    ++at;
    ++addresses;
  }
  EXPECT_GT(addresses, 0u);
  // A note's text cannot end the data block or start a script; the title is escaped.
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(page.find("t &lt;b&gt;"), std::string::npos);
}

TEST(Timeline, TheLegendExplainsEveryKindOfDelayedWorkDrawn) {
  // A whole repair draws work run and dropped; one cut short, work still pending too.
  std::set<std::string> drawnStates;
  std::string page;
  for (const int seconds : {90, 1}) {
    const auto t = timelineOf(traceOf("stale-pairing.json", std::chrono::seconds(seconds)));
    for (const auto& s : t.spans)
      if (s.kind == "timer") drawnStates.insert(s.state);
    page = timeline::renderHtml(t, "repair");
  }
  EXPECT_EQ(drawnStates, (std::set<std::string>{"dropped", "pending", "run"}));
  const std::string legend = page.substr(page.find("<div id=\"legend\">"));
  for (const std::string& state : drawnStates) {
    EXPECT_NE(legend.find("data-timer=\"" + state + "\""), std::string::npos) << state;
  }
}

// Headless Chromium, with the flags that work without a network.
std::string chromium(const std::string& what, const std::string& page, const std::string& dir) {
  const std::string command =
      "timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir=" +
      dir + "/profile --window-size=1600,900 " + what + " file://" + page + " 2>/dev/null";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The DOM without the page's data block, so only what was drawn is counted.
std::string drawn(std::string dom) {
  const auto begin = dom.find("id=\"trace-model\">");
  const auto end = dom.find("</script>", begin);
  if (begin != std::string::npos && end != std::string::npos) dom.erase(begin, end - begin);
  return dom;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

TEST(TimelinePage, ChromiumDrawsTheLanesTheAttemptsAndTheErrorMarks) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";

  char pattern[] = "/tmp/trelmo-timeline-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const auto page = [&](const char* world, const std::string& name) {
    const auto t = timelineOf(traceOf(world));
    const std::string file = dir + "/" + name + ".html";
    std::ofstream(file) << timeline::renderHtml(t, name);
    return file;
  };

  // The repair: three lanes, one attempt labelled with its epoch and address, delayed work
  // run and dropped, the failed page marked; and no error.
  const std::string repair =
      drawn(chromium("--dump-dom", page("stale-pairing.json", "repair"), dir));
  ASSERT_FALSE(repair.empty()) << "chromium printed no DOM";
  EXPECT_EQ(count(repair, "class=\"lane host\""), 1);
  EXPECT_EQ(count(repair, "class=\"lane bridge\""), 1);
  EXPECT_EQ(count(repair, "class=\"lane stack\""), 1);
  EXPECT_EQ(count(repair, "data-epoch=\"1\""), 1);
  EXPECT_EQ(count(repair, "epoch 1 · a4-c1-38-0f-22-10"), 1);
  EXPECT_EQ(count(repair, "class=\"timer run\""), 2);
  EXPECT_EQ(count(repair, "class=\"timer dropped\""), 2);
  EXPECT_EQ(count(repair, "class=\"mark fail\""), 1);
  EXPECT_EQ(count(repair, "class=\"mark error\""), 0);
  EXPECT_EQ(count(repair, "class=\"mark connected\""), 1);
  // Every note is drawn as readable text in place.
  EXPECT_NE(repair.find("соединение: телефон в зоне, но не принимает старое сопряжение"),
            std::string::npos);
  EXPECT_NE(repair.find("data-record="), std::string::npos);

  // A silent phone: the error and the close stand out, with their texts.
  const std::string silent =
      drawn(chromium("--dump-dom", page("silent-phone.json", "silent"), dir));
  EXPECT_EQ(count(silent, "class=\"mark error\""), 1);
  EXPECT_EQ(count(silent, "class=\"mark closed\""), 1);
  EXPECT_EQ(count(silent, "closed: опрос служб не ответил (not recovered)"), 1);

  // The picture, for a person to look at: build/tests/trace/timeline-stale-pairing.png.
  const std::string shot = fs::current_path().string() + "/timeline-stale-pairing.png";
  chromium("--screenshot=" + shot, page("stale-pairing.json", "repair"), dir);
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 10000) << shot;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trelmo::testing
