// The road of a connection through the real binary over a real Unix socket: scan, connect,
// bytes both ways, and recovery paths that finish within a few seconds of real time.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"

namespace trelmo::testing {
namespace {

namespace json = boost::json;

const std::string kReady = R"({"t":"ready","backend":"macos"})";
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

// The events of `events` that are not notes, as "type" or "type key=value" for the keys
// that identify them.
std::vector<std::string> outline(const std::vector<json::object>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string t(e.at("t").as_string());
    if (t == "note") continue;
    std::string line = t;
    if (t == "closed") line += " " + std::string(e.at("reason").as_string());
    if (t == "error") line += " " + std::string(e.at("error").as_string());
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
            (std::vector<std::string>{"error не удалось открыть канал (код -536870212)",
                                      "closed канал не открылся"}));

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
            (std::vector<std::string>{"error неизвестный адрес", "closed неизвестный адрес"}));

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
            (std::vector<std::string>{"error неизвестный адрес", "closed неизвестный адрес"}));
  EXPECT_FALSE(events.back().contains("recovered"));
}

}  // namespace
}  // namespace trelmo::testing
