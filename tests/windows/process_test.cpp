// The real trelmo-bridge.exe under Windows (here: wine), driven as a host app drives it:
// over its standard streams and over a named pipe, on the simulated stack; and on its own
// Windows stack, which finds no radio under wine.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win_host.h"

namespace trelmo::testing {
namespace {

namespace json = boost::json;

const std::string kReady =
    R"({"t":"ready","backend":"macos","protocol":2,"version":")" TRELMO_VERSION
    R"(","stack":"sim","features":["error-codes","request-ids","status","send-ack","drop-notice"]})";
const std::string kStackNote = "стек Bluetooth: симуляция, мир built-in";
const std::string kPhone = "a4-c1-38-0f-22-10";  // the built-in world's phone with the robot app

std::string bridgePath() {
  return besideThisProgram(TRELMO_BRIDGE_NAME);
}

// Reads events from `lines` until one of type `t` (bounded); answers their types in order,
// without the notes. Empty when it never came.
std::vector<std::string> typesUntil(LineQueue& lines, const std::string& t) {
  std::vector<std::string> types;
  while (const auto line = lines.next()) {
    const json::object event = json::parse(*line).as_object();
    const std::string type(event.at("t").as_string());
    if (type != "note") types.push_back(type);
    if (type == t) return types;
  }
  ADD_FAILURE() << "no '" << t << "' event";
  return {};
}

// The road every host takes: a short scan that finds the phone, a connect, bytes sent and
// their echo. `send` writes one command line; `events` are the bridge's event lines.
void drive(const std::function<void(const std::string&)>& send, LineQueue& events) {
  send(R"({"t":"scan","seconds":1})");
  const std::vector<std::string> scan = typesUntil(events, "scan-done");
  ASSERT_FALSE(scan.empty());
  EXPECT_EQ(scan.front(), "device");

  send(R"({"t":"connect","addr":")" + kPhone + R"("})");
  EXPECT_EQ(typesUntil(events, "connected"), std::vector<std::string>{"connected"});

  send(R"({"t":"send","b64":"aGVsbG8="})");
  std::optional<std::string> data;
  while ((data = events.next())) {
    if (json::parse(*data).as_object().at("t") == "data") break;
  }
  ASSERT_TRUE(data);
  EXPECT_EQ(json::parse(*data).as_object().at("b64"), "aGVsbG8=");
}

TEST(WindowsProcess, StdioRunsTheRoadAndEndsWithItsInput) {
  BridgeChild bridge(bridgePath(), {"--stack", "sim"});
  EXPECT_EQ(bridge.out().next(), kReady);
  EXPECT_EQ(bridge.err().next(), kStackNote) << "stdio mode: notes on standard error";
  drive([&](const std::string& line) { bridge.writeLine(line); }, bridge.out());
  bridge.closeInput();
  EXPECT_EQ(bridge.exitStatus(), 0u);
  // Binary mode: every line ends in a line feed alone.
  EXPECT_EQ(bridge.out().allBytes().find('\r'), std::string::npos);
}

TEST(WindowsProcess, NamedPipeRunsTheRoadAndEndsWhenTheHostCloses) {
  PipeHost host;
  BridgeChild bridge(bridgePath(), {"--socket", host.path(), "--stack", "sim"});
  ASSERT_TRUE(host.accept());
  EXPECT_EQ(host.lines().next(), kReady);
  const json::object stackNote{{"t", "note"}, {"text", kStackNote}};
  EXPECT_EQ(host.lines().next(), json::serialize(stackNote));
  drive([&](const std::string& line) { host.writeLine(line); }, host.lines());
  host.close();
  EXPECT_EQ(bridge.exitStatus(), 0u);
  EXPECT_EQ(bridge.out().allBytes(), "") << "socket mode writes nothing to standard output";
}

TEST(WindowsProcess, APipeNobodyServesIsAConnectFailure) {
  const std::string path = "\\\\.\\pipe\\trelmo-test-nobody-" + std::to_string(::GetCurrentProcessId());
  BridgeChild bridge(bridgePath(), {"--socket", path});
  EXPECT_EQ(bridge.exitStatus(), 1u);
  EXPECT_EQ(bridge.err().next(), "не удалось подключиться к сокету приложения: " + path);
  EXPECT_EQ(bridge.out().allBytes(), "");
}

// A command line that arrives together with the end of input is still handled: the
// scan's answer is written before the exit.
TEST(WindowsProcess, TheLastLineBeforeTheEndOfInputIsHandled) {
  BridgeChild bridge(bridgePath(), {"--stack", "sim"});
  EXPECT_EQ(bridge.out().next(), kReady);
  bridge.writeLine(R"({"t":"Scan"})");
  bridge.closeInput();
  EXPECT_EQ(bridge.exitStatus(), 0u);
  std::vector<std::string> notes;
  while (const auto line = bridge.err().next()) notes.push_back(*line);
  EXPECT_EQ(notes, (std::vector<std::string>{kStackNote, "незнакомая команда: Scan"}));
}

// wine has no Bluetooth: the Windows stack (the default on Windows) names itself, finds no
// radio and refuses a scan with a code, without reaching bthprops beyond the radio search
// (whose other calls would abort the process under wine).
TEST(WindowsProcess, TheWindowsStackNamesItselfAndRefusesAScanWithoutARadio) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--stack", "windows"}}) {
    SCOPED_TRACE(args.empty() ? "by default" : "--stack windows");
    BridgeChild bridge(bridgePath(), args);
    const std::optional<std::string> ready = bridge.out().next();
    ASSERT_TRUE(ready);
    EXPECT_EQ(json::parse(*ready).as_object().at("stack"), "windows");
    EXPECT_EQ(bridge.err().next(), "стек Bluetooth: Windows (Win32)");

    bridge.writeLine(R"({"t":"scan","seconds":1,"id":7})");
    const std::optional<std::string> refusal = bridge.out().next();
    ASSERT_TRUE(refusal);
    const json::object error = json::parse(*refusal).as_object();
    EXPECT_EQ(error.at("t"), "error");
    EXPECT_EQ(error.at("code"), "scan-not-started");
    EXPECT_EQ(error.at("status"), 259) << "ERROR_NO_MORE_ITEMS, as Windows says without a radio";
    EXPECT_EQ(error.at("id"), 7);
    bridge.closeInput();
    EXPECT_EQ(bridge.exitStatus(), 0u);
  }
}

// Socket mode ends an idle bridge (here after 1 s instead of 15 minutes): the note, then
// status 0. An open channel keeps it alive.
TEST(WindowsProcess, AnIdleBridgeOnANamedPipeEndsItselfUnlessAChannelIsOpen) {
  PipeHost host;
  BridgeChild bridge(besideThisProgram(TRELMO_SHORT_IDLE_BRIDGE_NAME),
                     {"--socket", host.path(), "--stack", "sim"});
  ASSERT_TRUE(host.accept());
  EXPECT_EQ(host.lines().next(), kReady);
  host.writeLine(R"({"t":"connect","addr":")" + kPhone + R"("})");
  EXPECT_EQ(typesUntil(host.lines(), "connected"), std::vector<std::string>{"connected"});
  EXPECT_FALSE(bridge.exitStatus(std::chrono::seconds(2))) << "an open channel keeps it";

  host.writeLine(R"({"t":"disconnect"})");
  std::optional<std::string> last;
  while (const auto line = host.lines().next()) last = line;
  ASSERT_TRUE(last);
  const json::object note = json::parse(*last).as_object();
  EXPECT_EQ(note.at("t"), "note");
  EXPECT_EQ(note.at("text"), "простой 1 с — завершаюсь, чтобы не занимать эфир");
  EXPECT_EQ(bridge.exitStatus(), 0u);
}

// A stack name this program does not have ends the run before ready, with status 2.
TEST(WindowsProcess, AStackThatIsNotBuiltInIsRefusedBeforeReady) {
  BridgeChild bridge(bridgePath(), {"--stack", "bluez"});
  EXPECT_EQ(bridge.exitStatus(), 2u);
  EXPECT_EQ(bridge.out().allBytes(), "");
  EXPECT_TRUE(bridge.err().next().has_value());
}

}  // namespace
}  // namespace trelmo::testing
