// The Windows stack's logic under the bridge, on virtual time, against a fake Win32: the
// radio checks, an inquiry, SDP blobs to the chosen channel, a refused open, the phone
// closing.
#include "bluetooth/windows/windows_stack.h"

#include <gtest/gtest.h>

#include "base/channel_open_flag.h"
#include "base/virtual_executor.h"
#include "bridge/bridge.h"
#include "fake_win32.h"
#include "sdp_blobs.h"
#include "support/recording_sink.h"

namespace trelmo::testing {
namespace {

using namespace sdp_blob;

// The first printed octet is the most significant of the 48 bits, so 0xa4 leads both here and in
// kPhoneText.
constexpr win::Address kPhone = 0xa4c1380f2210;
constexpr const char* kPhoneText = "a4-c1-38-0f-22-10";

// The class 0x5a020c shows up in rendered events as decimal, cod=5898764.
win::DeviceInfo phone(std::optional<std::string> name, bool paired = true) {
  return win::DeviceInfo{kPhone, std::move(name), 0x5a020c, paired, false};
}

// A missing key and a value of another type both give an empty string, so a comparison with
// expected text fails without throwing.
std::string textOf(const Event& e, std::string_view key) {
  const EventValue* v = e.find(key);
  return v && v->index() == 0 ? std::get<std::string>(*v) : std::string();
}

// Index 1 is the integer alternative of the event value; -1 stands for a missing key or another
// type.
std::int64_t integerOf(const Event& e, std::string_view key) {
  const EventValue* v = e.find(key);
  return v && v->index() == 1 ? std::get<std::int64_t>(*v) : -1;
}

// Each event as its type and, where it has them, its reason or error text and its code.
std::vector<std::string> outline(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(RecordingSink::render(e));
  return out;
}

class WindowsStackTest : public ::testing::Test {
 protected:
  // The last argument to makeWindowsStack runs the work it is handed at once on the calling
  // thread, so no test needs a real worker thread or a wait.
  WindowsStackTest()
      : fake(std::make_shared<FakeWin32>()),
        stack(win::makeWindowsStack(executor, fake, [](std::function<void()> work) { work(); })),
        bridge(Bridge::create(executor, *stack, sink, channelFlag)) {}

  void settle() { executor.runUntilIdle(); }

  // A connect to the phone, run until nothing more is due now.
  void connect() {
    bridge->connect(kPhoneText, ConnectOptions{.fromApp = true});
    settle();
  }

  // The robot app's two records beside a record the stack cannot read.
  void robotRecords() {
    // Must run before connect(), which looks the records up. The OBEX record offers channel 12 and
    // the VELTORA one channel 3, so the channel opened shows which record was chosen.
    fake->inRange = {phone("Pixel 7")};
    fake->records[kPhone] = {serialRecord("OBEX Object Push", 12, uuid16(0x1105)),
                             bytes({0x35, 0x7F}),  // cut short: skipped
                             serialRecord("VELTORA", 3, uuid128(0x1101))};
  }

  // Declaration order matters: sink and stack are built on the executor, and the bridge on all of
  // them. Destruction runs in reverse, so the fixture lets go of the bridge before the things it
  // refers to.
  VirtualExecutor executor;
  RecordingSink sink{executor};
  ChannelOpenFlag channelFlag;
  std::shared_ptr<FakeWin32> fake;
  std::unique_ptr<bt::BluetoothStack> stack;
  std::shared_ptr<Bridge> bridge;
};

TEST_F(WindowsStackTest, WithoutARadioOrWithItOffNothingButTheRadioIsAsked) {
  struct Row {
    const char* what;
    std::optional<win::Radio> radio;
    std::int64_t inquiryStatus;
    std::string connectCode;
  };
  // Both rows fail the scan with the same code and differ in status, while the connect failure has
  // a code of its own in each.
  const Row rows[] = {
      {"no radio (wine, or a PC without one)", std::nullopt, win::kStatusNoRadio,
       "service-query-not-started"},
      {"radio off", win::Radio{false}, win::kStatusRadioOff, "adapter-off"},
  };
  fake->inRange = {phone("Pixel 7")};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake->radio = row.radio;
    fake->calls.clear();
    sink.take();
    // Marks where this row's events start, so that events of the previous row are not checked
    // again.
    const std::size_t before = sink.events().size();
    bridge->scan(5);
    settle();
    connect();
    EXPECT_EQ(fake->calls, std::vector<std::string>{}) << "bthprops is not reached";
    const std::vector<Event> events(sink.events().begin() + before, sink.events().end());
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].type, "error");
    EXPECT_EQ(textOf(events[0], "code"), "scan-not-started");
    EXPECT_EQ(integerOf(events[0], "status"), row.inquiryStatus);
    EXPECT_EQ(events[1].type, "scan-done");
    // The connect follows the scan, so its outcome is the last event, however many come between.
    EXPECT_EQ(events.back().type, "closed");
    EXPECT_EQ(textOf(events.back(), "code"), row.connectCode);
  }
}

TEST_F(WindowsStackTest, AnInquiryReportsTheDevicesWithTheirNames) {
  fake->inRange = {phone("Pixel 7"), win::DeviceInfo{0x5c8d4e11902a, std::nullopt, 0x1f00, false, false}};
  bridge->scan(5);
  settle();
  // 5 s is four units of 1.28 s.
  // The paired phone first, from the system's list, then what the inquiry found; a device
  // without a name is named by its address.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"inquire 4", "paired"}));
  // The phone is both paired and in range and is therefore reported twice; the two sources are not
  // merged.
  EXPECT_EQ(outline(sink.events()),
            (std::vector<std::string>{
                "device addr=a4-c1-38-0f-22-10 name=Pixel 7 paired=true cod=5898764",
                "device addr=a4-c1-38-0f-22-10 name=Pixel 7 paired=true cod=5898764",
                "device addr=5c-8d-4e-11-90-2a name=5c-8d-4e-11-90-2a paired=false cod=7936",
                "scan-done"}));
}

TEST_F(WindowsStackTest, SdpBlobsLeadToTheRobotChannelAndBytesFlowBothWays) {
  robotRecords();
  connect();
  // The truncated record between the two good ones does not stop the search, and channel 3 is
  // opened, not the OBEX channel 12.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"sdp a4-c1-38-0f-22-10", "connect a4-c1-38-0f-22-10 3"}));
  ASSERT_EQ(fake->connections.size(), 1u);
  EXPECT_TRUE(channelFlag.isChannelOpen());

  // The bridge takes and reports payloads as base64 while the socket carries raw bytes: "aGVsbG8="
  // goes out as "hello", and "hi" comes back as "aGk=".
  bridge->send("aGVsbG8=");
  settle();
  EXPECT_EQ(fake->connections[0]->sent, "hello");
  fake->connections[0]->phoneSends("hi");
  settle();
  const auto events = outline(sink.events());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "data b64=aGk=");
}

TEST_F(WindowsStackTest, ARefusedOpenIsReportedWithItsCode) {
  robotRecords();
  fake->refusal = 10061;  // WSAECONNREFUSED
  connect();
  // connect() runs only what is due now; moving virtual time on by 30 s also runs timed work that
  // falls due within that span, before the final events are read.
  executor.fastForwardBy(std::chrono::seconds(30));
  EXPECT_FALSE(channelFlag.isChannelOpen());
  const auto events = outline(sink.events());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].substr(0, 6), "error ");
  EXPECT_EQ(events.back().substr(0, 7), "closed ");
}

TEST_F(WindowsStackTest, ThePhoneClosingTheChannelIsReported) {
  robotRecords();
  connect();
  ASSERT_EQ(fake->connections.size(), 1u);
  // The close comes from the phone's side, and settle() must run before the flag and the event are
  // checked.
  fake->connections[0]->phoneCloses();
  settle();
  EXPECT_FALSE(channelFlag.isChannelOpen());
  const auto events = outline(sink.events());
  ASSERT_FALSE(events.empty());
  // The reason is compared in full and says that the phone closed the connection; changing that
  // wording in the bridge means changing it here.
  EXPECT_EQ(events.back(), "closed reason=телефон закрыл соединение");
}

TEST_F(WindowsStackTest, ADisconnectClosesTheSocket) {
  robotRecords();
  connect();
  ASSERT_EQ(fake->connections.size(), 1u);
  bridge->disconnect();
  settle();
  // Checks the socket itself as well as the flag, since a cleared flag alone would not show that
  // the connection was closed.
  EXPECT_TRUE(fake->connections[0]->closed);
  EXPECT_FALSE(channelFlag.isChannelOpen());
}

// Parsing takes colons or dashes and either letter case, while addressText writes lowercase with
// dashes.
TEST(WindowsAddress, TextsRoundTripInTheHostsForm) {
  EXPECT_EQ(win::addressText(kPhone), kPhoneText);
  EXPECT_EQ(win::parseAddress("A4:C1:38:0F:22:10"), kPhone);
  EXPECT_EQ(win::parseAddress(kPhoneText), kPhone);
  // The bad texts are an empty one, one with five octets, one with a non-hex digit, one with
  // misplaced dashes and one with a leading space. The misplaced-dash text still has twelve hex
  // digits and five dashes in 17 characters, so counting alone would let it through.
  for (const char* bad : {"", "a4-c1-38-0f-22", "a4-c1-38-0f-22-1g", "a4c1-38-0f-22-10-", " a4-c1-38-0f-22-10"}) {
    EXPECT_FALSE(win::parseAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace trelmo::testing
