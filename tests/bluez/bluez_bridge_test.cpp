// The bridge on the BlueZ stack: org.bluez is python3-dbusmock's bluez5 template on a
// private bus, the radio's sockets are socketpairs and canned SDP records. Virtual time
// for the program's own delays; the real clock only for the mock's answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/channel_open_flag.h"
#include "bluetooth/bluez/bluez_stack.h"
#include "bridge/bridge.h"
#include "bus_executor.h"
#include "canned_sdp.h"
#include "fake_radio.h"
#include "mock_bluez.h"
#include "support/recording_sink.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPhone = "A4:C1:38:0F:22:10";
constexpr const char* kPhoneHost = "a4-c1-38-0f-22-10";
constexpr std::uint32_t kSmartphoneClass = 0x5a020c;

// An event with every key, codes and statuses included.
std::string line(const Event& event) {
  std::string out = event.type;
  for (const auto& [key, value] : event.fields) {
    out += ' ';
    out += key;
    out += '=';
    if (const auto* text = std::get_if<std::string>(&value)) out += *text;
    if (const auto* number = std::get_if<std::int64_t>(&value)) out += std::to_string(*number);
    if (const auto* flag = std::get_if<bool>(&value)) out += *flag ? "true" : "false";
  }
  return out;
}

class BluezBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    mock = std::make_unique<MockBluez>();
    adapter = mock->addAdapter("hci0", "trelmo-pc");
  }
  void TearDown() override {
    bridge.reset();
    stack.reset();
  }

  // A paired phone known to the computer.
  std::string addPairedPhone() {
    const std::string path = mock->addDevice("hci0", kPhone, "Pixel 7");
    mock->pairDevice("hci0", kPhone, kSmartphoneClass);
    // The mock's PairDevice announces the class but does not keep it.
    mock->updateDevice(path, {{"Class", sdbus::Variant(kSmartphoneClass)}});
    return path;
  }

  void startBridge() {
    stack = std::make_unique<bluez::BluezStack>(executor, radio);
    bridge = Bridge::create(executor, *stack, sink, channelFlag);
  }

  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    for (const Event& event : sink.events()) lines.push_back(line(event));
    return lines;
  }
  bool sawEvent(const std::string& prefix) const {
    const auto all = events();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // Runs until an event beginning with `prefix` was emitted.
  bool waitForEvent(const std::string& prefix) {
    return executor.runUntil([&] { return sawEvent(prefix); });
  }
  bool sawNote(const std::string& part) const {
    const auto& all = sink.lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  std::unique_ptr<MockBluez> mock;
  std::string adapter;
  BusExecutor executor;
  RecordingSink sink{executor};
  ChannelOpenFlag channelFlag;
  std::shared_ptr<FakeRadio> radio = std::make_shared<FakeRadio>();
  std::unique_ptr<bluez::BluezStack> stack;
  std::shared_ptr<Bridge> bridge;
};

TEST_F(BluezBridge, AScanListsPairedNewAndHeardDevicesAndLateNamesAgainThenEndsOnItsTimer) {
  addPairedPhone();
  const std::string known = mock->addDevice("hci0", "11:22:33:44:55:66", "Laptop");
  startBridge();
  bridge->scan(4);
  ASSERT_TRUE(executor.runUntil([&] { return mock->callCount(adapter, "StartDiscovery") == 1; }));
  EXPECT_EQ(mock->callCount(adapter, "SetDiscoveryFilter"), 1);

  const std::string found = mock->addDevice("hci0", "5C:8D:4E:11:90:2A", "Nokia");
  ASSERT_TRUE(waitForEvent("device addr=5c-8d-4e-11-90-2a"));
  mock->updateDevice(found, {{"Name", sdbus::Variant(std::string("Nokia 3310"))}});
  ASSERT_TRUE(waitForEvent("device addr=5c-8d-4e-11-90-2a name=Nokia 3310"));
  // Known before the scan: BlueZ says it heard it only by a new signal strength.
  mock->updateDevice(known, {{"RSSI", sdbus::Variant(std::int16_t{-60})}});
  ASSERT_TRUE(waitForEvent("device addr=11-22-33-44-55-66"));

  executor.fastForwardBy(4s);
  ASSERT_TRUE(waitForEvent("scan-done"));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "device addr=a4-c1-38-0f-22-10 name=Pixel 7 paired=true cod=5898764",
                          "device addr=5c-8d-4e-11-90-2a name=Nokia paired=false",
                          "device addr=5c-8d-4e-11-90-2a name=Nokia 3310 paired=false",
                          "device addr=11-22-33-44-55-66 name=Laptop paired=false",
                          "scan-done",
                      }));
  EXPECT_TRUE(executor.runUntil([&] { return mock->callCount(adapter, "StopDiscovery") == 1; }));
}

TEST_F(BluezBridge, PowerSwitchedOffDuringAScanEndsItAtOnceAndClosesTheGate) {
  startBridge();
  EXPECT_EQ(stack->hostControllerPoweredOn(), true);
  bridge->scan(8);
  ASSERT_TRUE(executor.runUntil([&] { return mock->callCount(adapter, "StartDiscovery") == 1; }));
  mock->setPowered(adapter, false);
  // Before the scan's own length: virtual time has not moved.
  ASSERT_TRUE(waitForEvent("scan-done"));
  EXPECT_EQ(executor.now(), TimePoint{});
  EXPECT_EQ(stack->hostControllerPoweredOn(), false);

  bridge->connect(kPhoneHost, ConnectOptions::byHost(), RequestId::ofInteger(7));
  executor.runUntil([] { return true; });
  EXPECT_TRUE(sawEvent("closed reason=Bluetooth на Маке выключен code=adapter-off id=7"));
  EXPECT_TRUE(radio->calls().empty());

  mock->setPowered(adapter, true);
  EXPECT_TRUE(executor.runUntil([&] { return stack->hostControllerPoweredOn() == true; }));
}

TEST_F(BluezBridge, TheRobotsServiceIsChosenFromSdpRecordsAndItsChannelCarriesBytesBothWays) {
  addPairedPhone();
  radio->records = {encodeRecord({"OBEX Object Push", 12, {0x1105}}),
                    encodeRecord({"VELTORA", 3, {0x1101}})};
  startBridge();
  bridge->connect("A4:C1:38:0F:22:10", ConnectOptions::byHost(), RequestId::ofInteger(1));
  ASSERT_TRUE(waitForEvent("connected"));
  EXPECT_EQ(radio->calls(),
            (std::vector<std::string>{"page A4:C1:38:0F:22:10", "sdp A4:C1:38:0F:22:10",
                                      "rfcomm A4:C1:38:0F:22:10 3"}));
  EXPECT_TRUE(channelFlag.isChannelOpen());

  const int phone = radio->phoneEnd();
  ASSERT_EQ(::write(phone, "hi", 2), 2);
  ASSERT_TRUE(waitForEvent("data b64=aGk="));

  bridge->send("b2s=", RequestId::ofInteger(2));
  executor.runUntil([] { return true; });
  char received[8] = {};
  ASSERT_EQ(::read(phone, received, sizeof received), 2);
  EXPECT_EQ(std::string(received, 2), "ok");

  ::shutdown(phone, SHUT_RDWR);  // the phone closes the channel
  ASSERT_TRUE(waitForEvent("closed reason=телефон закрыл соединение"));
  EXPECT_FALSE(channelFlag.isChannelOpen());
  const auto all = events();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& l) { return l.rfind("closed", 0) == 0; }),
            1);
}

// How the page failed decides whether the pairing is taken as stale: a timeout says the
// phone is away, a failed authentication that it rejects the computer's keys.
TEST_F(BluezBridge, APageFailureIsReadAsItsHciStatusAndOnlyARejectedPairingIsRemoved) {
  const struct {
    int error;
    const char* pageNote;
    int removals;
  } rows[] = {
      {EHOSTDOWN, "базовое соединение до опроса служб — код 4 ", 0},
      {EACCES, "базовое соединение до опроса служб — код 5 ", 1},
  };
  const std::string phonePath = addPairedPhone();
  startBridge();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pageNote);
    radio->pageError = row.error;
    radio->sdpError = EHOSTDOWN;
    const std::size_t before = sink.events().size();
    const auto closedSinceConnect = [&] {
      const auto& all = sink.events();
      return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                         [](const Event& e) { return e.type == "closed"; });
    };
    bridge->connect(kPhoneHost, ConnectOptions::byHost(), RequestId::ofInteger(1));
    if (row.removals > 0) {
      ASSERT_TRUE(executor.runUntil([&] { return mock->callCount(adapter, "RemoveDevice") > 0; }));
      executor.fastForwardBy(1500ms);  // the repair's wait before it connects again
    }
    ASSERT_TRUE(executor.runUntil(closedSinceConnect));
    EXPECT_TRUE(sawNote(row.pageNote));
    EXPECT_EQ(mock->callCount(adapter, "RemoveDevice"), row.removals);
  }
  EXPECT_FALSE(mock->hasObject(phonePath));
  EXPECT_FALSE(stack->deviceWithAddressString(kPhoneHost)->isPaired());
}

TEST_F(BluezBridge, AHostDisconnectClosesTheSocketAndThePhoneSeesTheEnd) {
  addPairedPhone();
  radio->records = {encodeRecord({"VELTORA", 3, {0x1101}})};
  startBridge();
  bridge->connect(kPhoneHost, ConnectOptions::byHost(), RequestId::ofInteger(1));
  ASSERT_TRUE(waitForEvent("connected"));
  const int phone = radio->phoneEnd();
  bridge->disconnect(RequestId::ofInteger(2));
  executor.runUntil([] { return true; });
  EXPECT_FALSE(channelFlag.isChannelOpen());
  pollfd readable{phone, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  char byte = 0;
  EXPECT_EQ(::read(phone, &byte, 1), 0);  // the end of the stream
  // Dropped silently: nothing about the channel reaches the host after the disconnect.
  EXPECT_FALSE(sawEvent("closed"));
}

// The socket's SO_ERROR after its connect is the open's status: ECONNREFUSED is the
// refusal 0x0d, reported with the channel's code and that status.
TEST_F(BluezBridge, ARefusedChannelOpenEndsTheAttemptWithTheRefusalsStatus) {
  addPairedPhone();
  radio->records = {encodeRecord({"VELTORA", 3, {0x1101}})};
  radio->rfcommOpenError = ECONNREFUSED;
  startBridge();
  bridge->connect(kPhoneHost, ConnectOptions::byHost(), RequestId::ofInteger(1));
  ASSERT_TRUE(waitForEvent("closed"));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "error error=канал не открылся (код 13) code=channel-open-failed "
                          "status=13 id=1",
                          "closed reason=канал не открылся recovered=false "
                          "code=channel-open-failed status=13 id=1",
                      }));
  EXPECT_EQ(radio->calls().back(), "rfcomm A4:C1:38:0F:22:10 3");
  EXPECT_FALSE(channelFlag.isChannelOpen());
}

// A phone that takes the bytes slowly: the write waits for room in the socket instead of
// failing or dropping any.
TEST_F(BluezBridge, ASendLargerThanTheSocketsBufferWaitsForThePhoneAndArrivesWhole) {
  addPairedPhone();
  radio->records = {encodeRecord({"VELTORA", 3, {0x1101}})};
  startBridge();
  bridge->connect(kPhoneHost, ConnectOptions::byHost(), RequestId::ofInteger(1));
  ASSERT_TRUE(waitForEvent("connected"));
  const int phone = radio->phoneEnd();
  int small = 4096;
  ::setsockopt(phone, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  std::string payload(256 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread slowPhone([&] {
    char block[1024];
    while (received.size() < payload.size()) {
      // Bounded: a bridge that gave up writing must fail the test, not hang it.
      pollfd readable{phone, POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) break;
      const ssize_t n = ::read(phone, block, sizeof block);
      if (n <= 0) break;
      received.append(block, static_cast<std::size_t>(n));
    }
  });
  bridge->send(encodeBase64(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
               RequestId::ofInteger(2));
  slowPhone.join();
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);  // not printed: a quarter of a megabyte
  executor.runUntil([] { return true; });
  EXPECT_TRUE(sawEvent("sent"));
  EXPECT_FALSE(sawEvent("error"));
}

TEST_F(BluezBridge, AMalformedAddressStopsAtTheGateWithoutTouchingTheRadio) {
  startBridge();
  bridge->connect("a4-c1-38-0f-22", ConnectOptions::byHost(), RequestId::ofInteger(3));
  executor.runUntil([] { return true; });
  EXPECT_TRUE(sawEvent("closed reason=неизвестный адрес code=unknown-address id=3"));
  EXPECT_TRUE(radio->calls().empty());
}

// No org.bluez, no adapter, or no system bus at all: a computer without a controller,
// whose connect ends with its error and closed, never a crash or a hang.
TEST(BluezWithoutController, IsAComputerWithoutAControllerWhateverIsMissing) {
  const struct {
    const char* what;
    bool withMock;
    bool removeAdapter;
    bool noBus;
  } rows[] = {
      {"org.bluez has no adapter", true, true, false},
      {"no org.bluez on the bus", false, false, false},
      {"no system bus", false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    MockBluez mock(row.withMock);
    if (row.withMock) {
      mock.addAdapter("hci0", "trelmo-pc");
      if (row.removeAdapter) mock.removeAdapter("hci0");
    }
    if (row.noBus) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    BusExecutor executor;
    RecordingSink sink{executor};
    ChannelOpenFlag channelFlag;
    auto radio = std::make_shared<FakeRadio>();
    bluez::BluezStack stack(executor, radio);
    EXPECT_EQ(stack.hostControllerPoweredOn(), std::nullopt);
    EXPECT_EQ(stack.authorization(), bt::kAuthorizationAllowed);
    const auto bridge = Bridge::create(executor, stack, sink, channelFlag);
    bridge->connect(kPhoneHost, ConnectOptions::byHost(), RequestId::ofInteger(1));
    ASSERT_TRUE(executor.runUntil([&] {
      const auto& all = sink.events();
      return std::any_of(all.begin(), all.end(), [](const Event& e) { return e.type == "closed"; });
    }));
    std::vector<std::string> lines;
    for (const Event& e : sink.events()) lines.push_back(line(e));
    // The service query cannot start without a controller (kIOReturnNotReady).
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "error error=не удалось спросить телефон о службах "
                         "code=service-query-not-started status=-536870184 id=1",
                         "closed reason=опрос служб не начался recovered=false "
                         "code=service-query-not-started status=-536870184 id=1",
                     }));
    EXPECT_TRUE(radio->calls().empty());
  }
}

}  // namespace
}  // namespace trelmo::testing

namespace trelmo::testing {
namespace {

// bluetoothd stopping and starting under a running bridge: its adapter goes with it (no
// InterfacesRemoved comes from a daemon that has gone) and comes back, without a restart.
TEST(BluezDaemon, AnOrgBluezThatStopsAndStartsAgainIsFollowed) {
  MockBluez mock(/*withMock=*/false);
  BusExecutor executor;
  bluez::BluezStack stack(executor, std::make_shared<FakeRadio>());
  EXPECT_EQ(stack.hostControllerPoweredOn(), std::nullopt);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    mock.startMock();
    mock.addAdapter("hci0", "trelmo-pc");
    ASSERT_TRUE(executor.runUntil([&] { return stack.hostControllerPoweredOn() == true; }));
    EXPECT_EQ(stack.localizedComputerName(), "trelmo-pc");
    mock.stopMock();
    ASSERT_TRUE(executor.runUntil([&] { return stack.hostControllerPoweredOn() == std::nullopt; }));
  }
}

}  // namespace
}  // namespace trelmo::testing
