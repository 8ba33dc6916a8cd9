// The road of a connection through the real binary over a real Unix socket: scan, connect,
// bytes both ways, and recovery paths that finish within a few seconds of real time.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"

namespace trelmo::testing {
namespace {

namespace json = boost::json;

const std::string kReady =
    R"({"t":"ready","backend":"macos","protocol":2,"version":")" TRELMO_VERSION
    R"(","stack":"sim","features":["error-codes","request-ids","status","send-ack","drop-notice"]})";
const std::string kPhone = "a4-c1-38-0f-22-10";

// A bridge in socket mode playing `world` (the default world when empty); `ready` and the
// note naming the world it plays are read.
class Host {
 public:
  explicit Host(const std::optional<std::string>& world = std::nullopt)
      : child_({"--socket", host_.path()}, world) {
    EXPECT_TRUE(host_.accept());
    EXPECT_EQ(host_.lines().next(), kReady);
    const json::object stackNote{
        {"t", "note"}, {"text", "стек Bluetooth: симуляция, мир " + world.value_or("built-in")}};
    EXPECT_EQ(host_.lines().next(), json::serialize(stackNote));
  }

  void send(const std::string& line) { host_.write(line + "\n"); }

  // Reads events until one of type `t` arrives (bounded); answers every event read, the
  // last being the awaited one, or an empty list when it never came.
  std::vector<json::object> until(const std::string& t) {
    std::vector<json::object> seen;
    while (auto line = host_.lines().next()) {
      seen.push_back(json::parse(*line).as_object());
      if (seen.back().at("t") == t.c_str()) return seen;
    }
    ADD_FAILURE() << "no '" << t << "' event; read " << seen.size() << " events";
    return {};
  }

  ChildProcess& child() { return child_; }
  void shutdownWrite() { host_.shutdownWrite(); }

 private:
  HostSocket host_;
  ChildProcess child_;
};

std::string worldFile(const char* name) {
  return std::string(TRELMO_TEST_WORLDS) + "/" + name;
}

// The events of `events` that are not notes, as "type", or with the keys that identify
// them: the text or reason, then the code in brackets.
std::vector<std::string> outline(const std::vector<json::object>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string t(e.at("t").as_string());
    if (t == "note") continue;
    std::string line = t;
    if (t == "closed") line += " " + std::string(e.at("reason").as_string());
    if (t == "error") line += " " + std::string(e.at("error").as_string());
    if (const auto* code = e.if_contains("code")) line += " [" + std::string(code->as_string()) + "]";
    out.push_back(line);
  }
  return out;
}

bool hasNote(const std::vector<json::object>& events, const std::string& text) {
  for (const auto& e : events)
    if (e.at("t") == "note" && e.at("text") == text.c_str()) return true;
  return false;
}

TEST(Road, ScanListsTheDefaultWorldThenEndsOnce) {
  Host host;
  host.send(R"({"t":"scan","seconds":1})");
  const auto events = host.until("scan-done");
  std::set<std::string> paired, found;
  for (const auto& e : events) {
    if (e.at("t") != "device") continue;
    (e.at("paired").as_bool() ? paired : found).insert(std::string(e.at("addr").as_string()));
  }
  EXPECT_EQ(paired, (std::set<std::string>{kPhone, "5c-8d-4e-11-90-2a"}));
  EXPECT_EQ(found, (std::set<std::string>{"38-18-4c-d2-7e-01"}));
  EXPECT_TRUE(hasNote(events, "опрос эфира: начат"));
}

TEST(Road, ConnectSendAndReadTheEchoThenDisconnect) {
  Host host;
  host.send(R"({"t":"connect","addr":")" + kPhone + R"("})");
  const auto connecting = host.until("connected");
  ASSERT_FALSE(connecting.empty());
  EXPECT_EQ(connecting.back().at("addr"), kPhone.c_str());
  EXPECT_TRUE(hasNote(connecting, "соединение: канал SPP 3 получен опросом"));
  EXPECT_EQ(outline(connecting), std::vector<std::string>{"connected"});

  host.send(R"({"t":"send","b64":"aGVsbG8="})");  // "hello"
  const auto echo = host.until("data");
  ASSERT_FALSE(echo.empty());
  EXPECT_EQ(echo.back().at("b64"), "aGVsbG8=");

  host.send(R"({"t":"disconnect"})");
  host.send(R"({"t":"marker"})");  // a note after the disconnect proves nothing came between
  const auto after = host.until("note");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.back().at("text"), "незнакомая команда: marker");
}

TEST(Road, TheHostClosingWhileAChannelIsOpenEndsTheProcessAtOnce) {
  Host host;
  host.send(R"({"t":"connect","addr":")" + kPhone + R"("})");
  ASSERT_FALSE(host.until("connected").empty());
  host.shutdownWrite();
  EXPECT_EQ(host.child().waitExit(std::chrono::seconds(2)), 0);
}

TEST(Road, AMissingServiceIsAskedForAgainAfterALinkReset) {
  Host host(worldFile("requery-finds-service.json"));
  host.send(R"({"t":"connect","addr":")" + kPhone + R"("})");
  const auto events = host.until("connected");
  EXPECT_TRUE(hasNote(
      events, "соединение: в ответе нет службы робота — сбрасываю соединение и спрашиваю заново"));
  EXPECT_EQ(outline(events), std::vector<std::string>{"connected"});
}

TEST(Road, AStalePairingIsRemovedAndMadeAnew) {
  Host host(worldFile("query-fails-stale-pairing.json"));
  host.send(R"({"t":"connect","addr":")" + kPhone + R"("})");
  const auto events = host.until("connected");
  EXPECT_TRUE(hasNote(events,
                      "соединение: телефон в зоне, но не принимает старое сопряжение — удаляю его "
                      "на Маке и сопрягаюсь заново"));
  EXPECT_TRUE(hasNote(events, "сопряжение устарело — подтвердите новое сопряжение на телефоне"));
  EXPECT_EQ(outline(events), std::vector<std::string>{"connected"});
}

// A second connect to the phone whose channel is open ends that channel first: when the
// new open is refused, the host's next bytes go nowhere, and nothing of the old channel
// arrives before the next attempt's `connected`.
TEST(Road, ASecondConnectToTheSamePhoneEndsItsChannel) {
  Host host(worldFile("same-phone-second-open-refused.json"));
  const std::string connect = R"({"t":"connect","addr":")" + kPhone + R"("})";
  host.send(connect);
  ASSERT_FALSE(host.until("connected").empty());

  host.send(connect);
  EXPECT_EQ(outline(host.until("closed")),
            (std::vector<std::string>{
                "error не удалось открыть канал (код -536870212) [channel-open-refused]",
                "closed канал не открылся [channel-open-refused]"}));

  host.send(R"({"t":"send","b64":"aGVsbG8="})");  // an echo would come within 20 ms
  host.send(connect);                             // connected about 0.2 s later
  const auto third = host.until("connected");
  EXPECT_EQ(outline(third), std::vector<std::string>{"connected"});
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(third.back().at("addr"), kPhone.c_str());

  host.send(R"({"t":"send","b64":"aGVsbG8="})");
  const auto echo = host.until("data");
  EXPECT_EQ(outline(echo), std::vector<std::string>{"data"});
}

// A connect stopped at a gate ends the attempt before it: the earlier phone's answer,
// due 0.6 s after its query started, opens nothing. A 1 s scan serves as the clock.
TEST(Road, AConnectStoppedAtAGateEndsTheAttemptBeforeIt) {
  Host host(worldFile("slow-service-answer.json"));
  host.send(R"({"t":"connect","addr":")" + kPhone + R"("})");
  host.send(R"({"t":"connect","addr":"not-an-address"})");
  EXPECT_EQ(outline(host.until("closed")),
            (std::vector<std::string>{"error неизвестный адрес [unknown-address]",
                                      "closed неизвестный адрес [unknown-address]"}));

  host.send(R"({"t":"scan","seconds":1})");
  const auto untilScanEnd = host.until("scan-done");
  EXPECT_EQ(outline(untilScanEnd), (std::vector<std::string>{"device", "scan-done"}));
  EXPECT_FALSE(hasNote(untilScanEnd, "соединение: канал SPP 3 получен опросом"));
}

// A second scan stops the first inquiry; that inquiry's end is not the second scan's,
// which ends once its own inquiry has run its second, after the device it found.
TEST(Road, ASecondScanEndsWithItsOwnInquiry) {
  Host host(worldFile("stranger-found-late.json"));
  host.send(R"({"t":"scan","seconds":1})");
  host.send(R"({"t":"scan","seconds":1})");
  const auto events = host.until("scan-done");
  EXPECT_EQ(outline(events), (std::vector<std::string>{"device", "scan-done"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().at("text"), "опрос эфира: запрошено 1 с");
}

TEST(Road, AnUnknownAddressFailsWithItsReason) {
  Host host;
  host.send(R"({"t":"connect","addr":"not-an-address"})");
  const auto events = host.until("closed");
  EXPECT_EQ(outline(events),
            (std::vector<std::string>{"error неизвестный адрес [unknown-address]",
                                      "closed неизвестный адрес [unknown-address]"}));
  EXPECT_FALSE(events.back().contains("recovered"));
}

// A host of protocol 2: ids come back on the answers, `status` waits behind a page like any
// command, and a later command answers the attempt it replaced.
TEST(Road, IdsComeBackOnTheAnswersAndStatusWaitsBehindAPage) {
  Host host;
  host.send(R"({"t":"connect","addr":")" + kPhone + R"(","id":"c1"})");
  const auto connected = host.until("connected");
  ASSERT_FALSE(connected.empty());
  EXPECT_EQ(connected.back().at("id"), "c1");
  host.send(R"({"t":"send","b64":"aGVsbG8=","id":2})");
  const auto sent = host.until("sent");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().at("id"), 2);
  EXPECT_EQ(sent.back().at("bytes"), 5);

  // An address out of range: its page holds the bridge for about 5 s.
  host.send(R"({"t":"connect","addr":"00-11-22-33-44-55","id":"c2"})");
  host.send(R"({"t":"status","id":"s"})");
  const auto status = host.until("status");
  ASSERT_FALSE(status.empty());
  const json::object& s = status.back();
  EXPECT_EQ(s.at("id"), "s");
  EXPECT_EQ(s.at("phase"), "querying") << json::serialize(s);
  EXPECT_EQ(s.at("addr"), "00-11-22-33-44-55");
  EXPECT_EQ(s.at("epoch"), 3) << "connect, the disconnect of the first phone's channel, connect";
  EXPECT_EQ(s.at("channelOpen"), false);
  // Answered after the page, whose note comes first.
  EXPECT_TRUE(std::any_of(status.begin(), status.end(), [](const json::object& e) {
    return e.at("t") == "note" &&
           std::string_view(e.at("text").as_string()).starts_with(
               "соединение: базовое соединение до опроса служб — код");
  }));

  host.send(R"({"t":"disconnect","id":"d"})");
  const auto done = host.until("done");
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(json::serialize(done.back()), R"({"t":"done","id":"c2","code":"superseded"})");
  const auto second = host.until("done");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(json::serialize(second.back()), R"({"t":"done","id":"d"})");
}

}  // namespace
}  // namespace trelmo::testing
