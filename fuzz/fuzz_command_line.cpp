// Host input bytes through both line splitters into CommandHandler::handle and the
// dispatch on a virtual executor. Checks, for any input and any way of cutting it into
// reads:
//   - each splitter passes on exactly the lines a plain reference framing finds (socket:
//     complete lines that are valid UTF-8, unchanged; stdin: every line, "\r\n" or "\n"
//     removed, ill-formed UTF-8 repaired), whatever the read boundaries;
//   - handle() stamps lastCommandAt for every line and posts work only for a JSON object
//     with a text `t`, nothing else;
//   - dispatch through the bridge's command table makes exactly the call (or the
//     unknown-command note) the command asks for, in line order, and writes no event but
//     the `rejected` answer of a command with an id that cannot run; the
//     expected call is read from the table's fields by an independent reading of the
//     protocol's types;
//   - with `b64` values decoded as the reads arrive (every one of them, however short),
//     the calls are the same as from the whole lines, and every decoded block goes back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "app/bridge_commands.h"
#include "base/virtual_executor.h"
#include "fuzz_check.h"
#include "host_link/command_dispatch.h"
#include "host_link/json_numbers.h"
#include "host_link/transport.h"
#include "reference_utf8.h"
#include "support/recording_table.h"

namespace {

using namespace trelmo;

// The bridge's table, each row calling the recorder: the real names and field readings.
const std::vector<HostCommand<testing::CommandRecorder>>& table() {
  static const auto rows = testing::recordingTable();
  return rows;
}

class RecordingSink final : public EventSink {
 public:
  std::vector<std::string>& calls;
  std::size_t events = 0;
  explicit RecordingSink(std::vector<std::string>& into) : calls(into) {}
  // A command with an id that cannot run is answered `rejected`: recorded in the same
  // ordered record, by its code; any other event is counted as one dispatch must not write.
  void emit(const Event& event) override {
    const auto* code = event.find("code");
    if (event.type == "rejected" && code && std::holds_alternative<std::string>(*code)) {
      calls.push_back("rejected " + std::get<std::string>(*code));
      return;
    }
    ++events;
  }
  void note(std::string_view text) override { calls.push_back("note " + std::string(text)); }
};

// A clock that moves on by one at every reading, so each stamp is told apart.
class TickingClock final : public MonotonicClock {
 public:
  MonotonicTime now() const override { return last += std::chrono::nanoseconds{1}; }
  mutable MonotonicTime last{std::chrono::nanoseconds{100}};
};

// The reference: what a line asks for, decided from an independent parse.
struct Expected {
  bool posts = false;
  std::vector<std::string> calls;  // zero or one
};

Expected expectedFor(std::string_view line) {
  boost::json::parse_options options;
  options.max_depth = 32;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec, {}, options);
  if (ec == boost::json::error::exponent_overflow) {
    // Valid JSON whose exponent the parser cannot hold: the bridge reads it with a shorter
    // exponent of the same meaning (that rewrite has unit tests of its own).
    if (const auto shortened = shortenLongExponents(line)) {
      ec = {};
      v = boost::json::parse(*shortened, ec, {}, options);
    }
  }
  Expected e;
  if (ec || !v.is_object()) return e;
  const auto& o = v.get_object();
  const auto* t = o.if_contains("t");
  if (!t || !t->is_string()) return e;
  e.posts = true;
  const std::string type(t->get_string());
  // An id is a text or an integer that JSON carries exactly; anything else is none.
  std::string id;
  if (const auto* v = o.if_contains("id")) {
    constexpr std::int64_t kExact = (std::int64_t{1} << 53) - 1;
    if (v->is_string())
      id = " #" + std::string(v->get_string());
    else if (v->is_int64() && v->get_int64() >= -kExact && v->get_int64() <= kExact)
      id = " #" + std::to_string(v->get_int64());
  }
  const auto* row = findCommand(bridgeCommands(), type);
  if (!row) {
    e.calls.push_back("note незнакомая команда: " + type);
    if (!id.empty()) e.calls.push_back("rejected unknown-command");
    return e;
  }
  std::string call = type;
  for (const CommandField& field : row->fields) {
    const auto* value = o.if_contains(field.key);
    call += ' ';
    switch (field.kind) {
      case FieldKind::text:
        if (!value || !value->is_string()) {
          // Dropped; answered when it has an id.
          if (!id.empty()) e.calls.push_back("rejected missing-field");
          return e;
        }
        call += std::string(value->get_string());
        break;
      case FieldKind::integer: {
        std::int64_t n = field.integerDefault;
        if (value && value->is_int64())
          n = value->get_int64();
        else if (value && value->is_uint64())
          n = INT64_MAX;
        call += std::to_string(n);
        break;
      }
      case FieldKind::flag:
        call += value && value->is_bool() && value->get_bool() ? "true" : "false";
        break;
    }
  }
  e.calls.push_back(std::move(call) + id);
  return e;
}

// Reference framings.
std::vector<std::string> socketLines(std::string_view in) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\n') continue;
    const std::string_view line = in.substr(start, i - start);
    if (fuzz::isValidUtf8(line)) lines.emplace_back(line);
    start = i + 1;
  }
  return lines;  // bytes after the last line feed never form a line
}

std::vector<std::string> stdinLines(std::string_view in) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\n') continue;
    std::string_view line = in.substr(start, i - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(fuzz::repairUtf8(line));
    start = i + 1;
  }
  // The last line without a terminator is still a line; only "\r\n" and "\n" are
  // terminators, so a carriage return at its end stays.
  if (start < in.size()) lines.push_back(fuzz::repairUtf8(in.substr(start)));
  return lines;
}

// The ways an input is cut into reads: whole, byte by byte, and pieces whose sizes the
// input's own bytes give.
std::vector<std::vector<std::string_view>> cuttings(std::string_view in) {
  std::vector<std::vector<std::string_view>> all(3);
  all[0].push_back(in);
  for (std::size_t i = 0; i < in.size(); ++i) all[1].push_back(in.substr(i, 1));
  for (std::size_t i = 0, k = 0; i < in.size(); ++k) {
    const std::size_t n = 1 + static_cast<std::uint8_t>(in[k % in.size()]) % 17;
    all[2].push_back(in.substr(i, n));
    i += n;
  }
  return all;
}

// Feeds the lines to a fresh handler and checks posting, stamping and dispatch.
void checkHandling(const std::vector<std::string>& lines) {
  VirtualExecutor executor;
  testing::CommandRecorder target;
  RecordingSink sink(target.calls);  // notes land in the same ordered record
  TickingClock clock;
  LastCommandTime lastCommandAt{MonotonicTime{}};
  TableDispatcher<testing::CommandRecorder> dispatcher(table(), target, sink);
  CommandHandler handler(executor, dispatcher, sink, lastCommandAt, clock);

  std::vector<std::string> expectedCalls;
  std::size_t posted = 0;
  for (const std::string& line : lines) {
    const Expected e = expectedFor(line);
    handler.handle(line);
    CHECK(lastCommandAt.get() == clock.last, line);  // stamped, also for dropped lines
    if (e.posts) ++posted;
    // Every line posted so far waits in the handler's inbox behind one posted task.
    CHECK(executor.pendingCount() == (posted > 0 ? 1u : 0u), line);
    CHECK(target.calls.empty(), line);  // nothing runs on the reader's side
    expectedCalls.insert(expectedCalls.end(), e.calls.begin(), e.calls.end());
  }
  executor.runUntilIdle();
  CHECK(executor.pendingCount() == 0, "");
  CHECK(target.calls == expectedCalls, "dispatched calls differ from the reference");
  CHECK(sink.events == 0, "dispatch wrote an event");
}

// The calls that `reads` make through splitters that decode `b64` values on the way.
std::vector<std::string> decodedCalls(const std::vector<std::string_view>& reads, bool socketMode) {
  VirtualExecutor executor;
  testing::CommandRecorder target;
  RecordingSink sink(target.calls);
  TickingClock clock;
  LastCommandTime lastCommandAt{MonotonicTime{}};
  TableDispatcher<testing::CommandRecorder> dispatcher(table(), target, sink);
  CommandHandler handler(executor, dispatcher, sink, lastCommandAt, clock);
  const DecodedLineHandler onLine = [&](std::string_view line, DecodedPayload* decoded) {
    handler.handle(line, decoded);
  };
  {
    SocketLineSplitter socket(onLine, kMaxLineBytes, {}, 0);
    StdinLineSplitter stdinSplitter(onLine, kMaxLineBytes, {}, 0);
    for (std::string_view read : reads) socketMode ? socket.feed(read) : stdinSplitter.feed(read);
    if (!socketMode) stdinSplitter.finish();
  }
  executor.runUntilIdle();
  CHECK(sink.events == 0, "dispatch wrote an event");
  CHECK(DecodedPayload::liveBlocks() == 0, "a decoded block was not given back");
  return std::move(target.calls);
}

std::vector<std::string> expectedCalls(const std::vector<std::string>& lines) {
  std::vector<std::string> calls;
  for (const std::string& line : lines) {
    const Expected e = expectedFor(line);
    calls.insert(calls.end(), e.calls.begin(), e.calls.end());
  }
  return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> wantSocket = socketLines(in);
  const std::vector<std::string> wantStdin = stdinLines(in);

  for (const auto& reads : cuttings(in)) {
    std::vector<std::string> gotSocket;
    SocketLineSplitter socket([&](std::string_view line) { gotSocket.emplace_back(line); });
    std::vector<std::string> gotStdin;
    StdinLineSplitter stdinSplitter([&](std::string_view line) { gotStdin.emplace_back(line); });
    for (std::string_view read : reads) {
      socket.feed(read);
      stdinSplitter.feed(read);
    }
    stdinSplitter.finish();
    CHECK(gotSocket == wantSocket, "socket framing");
    CHECK(gotStdin == wantStdin, "stdin framing");
    const std::size_t lastLf = in.rfind('\n');
    CHECK(socket.pendingBytes() == (lastLf == std::string_view::npos ? size : size - lastLf - 1),
          "socket keeps the unfinished line");
  }

  checkHandling(wantSocket);
  checkHandling(wantStdin);

  const std::vector<std::string> socketCalls = expectedCalls(wantSocket);
  const std::vector<std::string> stdinCalls = expectedCalls(wantStdin);
  for (const auto& reads : cuttings(in)) {
    CHECK(decodedCalls(reads, true) == socketCalls, "socket lines read with b64 decoded");
    CHECK(decodedCalls(reads, false) == stdinCalls, "stdin lines read with b64 decoded");
  }
  return 0;
}
