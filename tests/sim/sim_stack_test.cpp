// The simulated stack on virtual time: what the bridge sees of each world setting.
#include "bluetooth/sim/sim_stack.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/virtual_executor.h"

namespace trelmo::sim {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPhone = "a4-c1-38-0f-22-10";

// The virtual clock's time since its epoch, in whole milliseconds. The tests compare it with plain
// literals such as "0" and "5120", so they rely on a fresh executor starting at zero.
std::string ms(const VirtualExecutor& ex) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(ex.now().time_since_epoch()).count());
}

// Records every callback as "<ms> <what>", with the objects it names.
class Recorder final : public bt::InquiryDelegate,
                       public bt::SdpQueryTarget,
                       public bt::RfcommChannelDelegate {
 public:
  // Keeps a reference, not a copy, because each line is stamped with the clock as it stands when
  // the callback arrives. The executor must therefore outlive the recorder.
  explicit Recorder(const VirtualExecutor& ex) : ex_(ex) {}

  void deviceInquiryDeviceFound(const std::shared_ptr<bt::DeviceInquiry>& inquiry,
                                const std::shared_ptr<bt::Device>& device) override {
    // Holding the object lets a test check that a callback named the very object it was given, and
    // keeps its address from being reused in the meantime.
    inquiries.push_back(inquiry);
    // A device without an address would show as "?" and fail the comparison instead of throwing
    // from an empty optional.
    log("found " + device->addressString().value_or("?"));
  }
  void deviceInquiryDeviceNameUpdated(const std::shared_ptr<bt::DeviceInquiry>& inquiry,
                                      const std::shared_ptr<bt::Device>& device,
                                      std::uint32_t devicesRemaining) override {
    inquiries.push_back(inquiry);
    log("name " + device->addressString().value_or("?") + " " + device->name().value_or("<none>") +
        " remaining " + std::to_string(devicesRemaining));
  }
  void deviceInquiryComplete(const std::shared_ptr<bt::DeviceInquiry>& inquiry, bt::IOReturn error,
                             bool aborted) override {
    inquiries.push_back(inquiry);
    log("inquiry complete " + std::to_string(error) + (aborted ? " aborted" : ""));
  }
  void sdpQueryComplete(const std::shared_ptr<bt::Device>& device, bt::IOReturn status) override {
    devices.push_back(device);
    log("sdp " + std::to_string(status));
  }
  void rfcommChannelOpenComplete(const std::shared_ptr<bt::RfcommChannel>& channel,
                                 bt::IOReturn status) override {
    channels.push_back(channel);
    log("open " + std::to_string(status));
  }
  void rfcommChannelData(const std::shared_ptr<bt::RfcommChannel>& channel, const void* data,
                         std::int64_t length) override {
    channels.push_back(channel);
    const auto* bytes = static_cast<const char*>(data);
    // The bytes are copied into the line during the callback, so nothing recorded points into the
    // caller's buffer afterwards. Payloads in these tests are printable, which keeps the expected
    // lines readable.
    log("data " + std::string(bytes, bytes + length));
  }
  void rfcommChannelClosed(const std::shared_ptr<bt::RfcommChannel>& channel) override {
    channels.push_back(channel);
    log("closed");
  }

  // Takes the lines recorded so far.
  std::vector<std::string> take() { return std::exchange(lines, {}); }

  // Only this list is emptied by take(). The object lists below keep growing for the life of the
  // recorder, so tests look at back() for the latest callback.
  std::vector<std::string> lines;
  std::vector<std::shared_ptr<bt::DeviceInquiry>> inquiries;
  std::vector<std::shared_ptr<bt::Device>> devices;
  std::vector<std::shared_ptr<bt::RfcommChannel>> channels;

 private:
  void log(std::string what) { lines.push_back(ms(ex_) + " " + std::move(what)); }
  const VirtualExecutor& ex_;
};

using Lines = std::vector<std::string>;

// Cuts off any fraction of a millisecond, just as ms() does, so that subtracting a base from a
// recorded stamp compares like with like.
long long toMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Rewrites "<ms> what" lines with times counted from `base`.
Lines relativeTo(Lines lines, TimePoint base) {
  // Only the text before the first space is a number; the rest is kept with its spaces. With a
  // base of 20000 ms, "20200 open 16" becomes "200 open 16".
  for (auto& line : lines) {
    const auto space = line.find(' ');
    line = std::to_string(std::stoll(line.substr(0, space)) - toMs(base.time_since_epoch())) +
           line.substr(space);
  }
  return lines;
}

// Leaves the kind at its default, which must stay the answering one: the tests expect status 0
// from these entries. An empty list of records is still a successful answer.
QuerySpec answer(std::vector<RecordSpec> records, double after = 0.4) {
  QuerySpec q;
  q.afterSeconds = after;
  q.records = std::move(records);
  return q;
}
// What the status does depends on the kind: Fail passes it to the callback, while Refuse returns
// it from performSDPQuery and no callback follows. For Silent the call returns 0 and nothing more
// comes, so the status and delay stay unused in the expectations.
QuerySpec query(QuerySpec::Kind kind, bt::IOReturn status = 0, double after = 0.4) {
  QuerySpec q;
  q.kind = kind;
  q.status = status;
  q.afterSeconds = after;
  return q;
}
OpenSpec open(OpenSpec::Kind kind, bt::IOReturn status = 0, double after = 0.3) {
  // The fields are filled by position, and OpenSpec takes the delay before the status, the reverse
  // of this function's parameters. Reordering the struct's fields would need a change here.
  return OpenSpec{kind, after, status};
}

// The base every test starts from: a paired phone whose one query answer offers a record on
// channel 3. No found time is set, so an inquiry does not report this device unless a test adds
// one.
DeviceSpec phone() {
  DeviceSpec d;
  d.address = kPhone;
  d.name = "Pixel 7";
  d.classOfDevice = 0x5a020c;
  d.paired = true;
  d.queries = {answer({RecordSpec{std::string("VELTORA"), 3, true}})};
  return d;
}

// A world with this single device and every adapter setting at its default.
World worldOf(DeviceSpec device) {
  World w;
  w.devices.push_back(std::move(device));
  return w;
}

// One clock and one recorder serve the whole test, while start() may be called again to get a
// fresh stack. Virtual time then runs on, so tests that loop over rows either measure from a base
// time or build their own clock.
class SimStackTest : public ::testing::Test {
 protected:
  // The new stack is built before the old one is destroyed. The recorder and the clock are left as
  // they are, so lines not yet taken would carry over into the next world.
  void start(World world) { stack = std::make_unique<SimStack>(ex, std::move(world)); }
  std::shared_ptr<bt::Device> device(const char* address = kPhone) {
    return stack->deviceWithAddressString(address);
  }
  // Opens a channel to the phone and lets the open complete.
  std::shared_ptr<bt::RfcommChannel> openedChannel() {
    // The open need not begin at time zero, as rows after the first start later, so the completion
    // is checked relative to this point.
    const TimePoint base = ex.now();
    std::shared_ptr<bt::RfcommChannel> channel;
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns a channel.
    EXPECT_EQ(device()->openRFCOMMChannelAsync(channel, 3, recorder), 0);
    ex.fastForwardBy(300ms);
    // Checks the completion and also empties the log, so the caller's later expectations start
    // after the open. It relies on a device with no listed opens completing 300 ms after the
    // request.
    EXPECT_EQ(relativeTo(recorder->take(), base), Lines{"300 open 0"});
    return channel;
  }

  // Order matters here: members are destroyed in reverse, so the stack goes first, then the
  // recorder, and last the clock to which both refer.
  VirtualExecutor ex;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(ex);
  std::unique_ptr<SimStack> stack;
};

TEST_F(SimStackTest, CallbacksArriveThroughTheExecutorNeverInsideTheCall) {
  // Every delay zero: the stack still must not call back from inside the call.
  DeviceSpec d = phone();
  d.foundAfterSeconds = 0;
  // The two query steps below use these entries in turn: the first answers with no records, the
  // second reports status 7. The opens on the next line are used up the same way.
  d.queries = {answer({}, 0), query(QuerySpec::Kind::Fail, 7, 0)};
  d.opens = {open(OpenSpec::Kind::Open, 0, 0), open(OpenSpec::Kind::Fail, 9, 0)};
  d.echoAfterSeconds = 0;
  d.closeConfirmedAfterSeconds = 0;
  World w = worldOf(d);
  w.adapter.inquiryHonoursLength = true;
  start(w);
  auto inquiry = stack->makeInquiry(recorder);
  // With the length honoured, a length of zero makes completion due at the same instant as the
  // found device. The expected lines fix the order: found first, then complete.
  inquiry->setInquiryLength(0);
  // Two variables, because the failed open also hands out a channel. Writing it into the first
  // would leave the echo and close steps without the open channel.
  std::shared_ptr<bt::RfcommChannel> first;
  std::shared_ptr<bt::RfcommChannel> second;
  const std::uint8_t byte = 'x';

  struct Step {
    const char* what;
    std::function<void()> act;
    Lines expected;
  };
  // The steps depend on each other and must stay in this order: "open" fills the channel that
  // "echo" and "close" use, and "phone sends" needs it to be open. The lambdas capture by
  // reference, so they see the channel once it is set.
  const std::vector<Step> steps = {
      {"inquiry",
       [&] { EXPECT_EQ(inquiry->start(), 0); },
       {"0 found a4-c1-38-0f-22-10", "0 inquiry complete 0"}},
      {"answered query", [&] { EXPECT_EQ(device()->performSDPQuery(recorder), 0); }, {"0 sdp 0"}},
      {"failed query", [&] { EXPECT_EQ(device()->performSDPQuery(recorder), 0); }, {"0 sdp 7"}},
      {"open",
       [&] { EXPECT_EQ(device()->openRFCOMMChannelAsync(first, 3, recorder), 0); },
       {"0 open 0"}},
      {"failed open",
       [&] { EXPECT_EQ(device()->openRFCOMMChannelAsync(second, 3, recorder), 0); },
       {"0 open 9"}},
      {"echo", [&] { EXPECT_EQ(first->writeSync(&byte, 1), 0); }, {"0 data x"}},
      {"phone sends", [&] { stack->phoneSends(kPhone, {'y'}); }, {"0 data y"}},
      {"close", [&] { first->closeChannel(); }, {"0 closed"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // The actual check of the test: right after the call nothing may be recorded. The streamed
    // front() is evaluated only when the expectation fails, so it never touches an empty list.
    EXPECT_TRUE(recorder->lines.empty()) << recorder->lines.front();
    // Runs what is queued. The stamps of 0 in every expected line show that the callbacks came at
    // the same virtual instant as the call.
    ex.runUntilIdle();
    EXPECT_EQ(recorder->take(), step.expected);
  }
  // And the stack's own scripted close.
  stack->phoneClosesChannel(kPhone);  // no open channel left: nothing happens
  ex.runUntilIdle();
  EXPECT_TRUE(recorder->lines.empty());
}

TEST_F(SimStackTest, AddressesNormaliseToOneDeviceObject) {
  start(worldOf(phone()));
  const auto known = device();
  ASSERT_TRUE(known);
  for (const char* spelling : {"A4:C1:38:0F:22:10", "a4-c1-38-0f-22-10", "A4-c1:38-0F:22-10"}) {
    SCOPED_TRACE(spelling);
    // Comparing shared pointers compares the objects' addresses, so this asks for the same object
    // and not merely an equal one.
    EXPECT_EQ(stack->deviceWithAddressString(spelling), known);
  }
  EXPECT_EQ(known->addressString(), kPhone);
  EXPECT_EQ(known->name(), "Pixel 7");

  // An address the world does not list still gives a device as long as it is well formed. The
  // stack remembers it, so a second lookup in another spelling finds the same object, with its
  // address in lower case and dashes.
  const auto unknown = stack->deviceWithAddressString("00:11:22:AA:BB:CC");
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown, known);
  EXPECT_EQ(stack->deviceWithAddressString("00-11-22-aa-bb-cc"), unknown);
  EXPECT_EQ(unknown->addressString(), "00-11-22-aa-bb-cc");
  EXPECT_FALSE(unknown->isPaired());
  EXPECT_FALSE(unknown->isConnected());
  EXPECT_EQ(unknown->name(), std::nullopt);
  EXPECT_EQ(unknown->classOfDevice(), 0u);

  // Each entry breaks a different rule: empty, a group too few, a group too many, no separators, a
  // digit that is not hexadecimal, a leading space, a wrong separator. The last one has the right
  // length and the right number of digits, and only a misplaced dash gives it away.
  for (const char* malformed :
       {"", "a4-c1-38-0f-22", "a4-c1-38-0f-22-10-00", "a4c1380f2210", "a4-c1-38-0f-22-1g",
        " a4-c1-38-0f-22-10", "a4_c1_38_0f_22_10", "a4-c1-38-0f-2-210"}) {
    SCOPED_TRACE(malformed);
    EXPECT_EQ(stack->deviceWithAddressString(malformed), nullptr);
  }
}

TEST_F(SimStackTest, PairedDevicesAreTheSameObjectsInWorldOrder) {
  World w;
  DeviceSpec a = phone();
  DeviceSpec b = phone();
  b.address = "11-22-33-44-55-66";
  // The unpaired device stands between the two paired ones, so the result must skip it and still
  // keep the order of the others.
  b.paired = false;
  DeviceSpec c = phone();
  // Written with capitals and colons on purpose: the lookup with small letters and dashes below
  // must find it, so addresses in the world are normalised too.
  c.address = "AA:BB:CC:DD:EE:FF";
  w.devices = {a, b, c};
  start(w);
  const auto paired = stack->pairedDevices();
  ASSERT_TRUE(paired);
  ASSERT_EQ(paired->size(), 2u);
  EXPECT_EQ((*paired)[0], device(kPhone));
  EXPECT_EQ((*paired)[1], device("aa-bb-cc-dd-ee-ff"));
}

TEST_F(SimStackTest, QueriesFollowTheWorldInOrderAndTheLastRepeats) {
  DeviceSpec d = phone();
  QuerySpec noList = answer({}, 0.1);
  // The query itself succeeds with status 0, yet afterwards the device has no list of services. It
  // comes after the entry with records to show that the earlier list does not linger.
  noList.noServicesList = true;
  d.queries = {query(QuerySpec::Kind::Fail, 7, 0.2), query(QuerySpec::Kind::Silent),
               query(QuerySpec::Kind::Refuse, 0x55),
               answer({RecordSpec{std::string("VELTORA"), 3, true},
                       RecordSpec{std::nullopt, std::nullopt, false}},
                      0.4),
               noList};
  start(worldOf(d));
  const auto dev = device();
  // Before any query there is no list at all, which is not the same as an empty list.
  EXPECT_EQ(dev->services(), std::nullopt);

  struct Row {
    bt::IOReturn started;
    Lines callbacks;  // within the next 20 s
  };
  // Six rows for five entries: the sixth shows the last entry repeating. The second row is the
  // silent query, which starts normally and never calls back; the third is refused with 0x55 in
  // the return value and has no callback either.
  const std::vector<Row> rows = {
      {0, {"200 sdp 7"}}, {0, {}}, {0x55, {}}, {0, {"400 sdp 0"}}, {0, {"100 sdp 0"}},
      {0, {"100 sdp 0"}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("query " + std::to_string(i));
    const TimePoint base = ex.now();
    EXPECT_EQ(dev->performSDPQuery(recorder), rows[i].started);
    // Far longer than the longest delay of 0.4 s, so an empty log means no callback and not a late
    // one. It also keeps one row's callbacks out of the next.
    ex.fastForwardBy(20s);
    EXPECT_EQ(relativeTo(recorder->take(), base), rows[i].callbacks);
    if (i == 3) {
      const auto records = dev->services();
      ASSERT_TRUE(records);
      ASSERT_EQ(records->size(), 2u);
      std::uint8_t id = 0;
      // The return value is a status, with 0 for success; the channel number comes back through
      // the reference.
      EXPECT_EQ((*records)[0]->getRFCOMMChannelID(id), 0);
      EXPECT_EQ(id, 3);
      EXPECT_EQ((*records)[0]->getServiceName(), "VELTORA");
      // One match in the array is enough: 0x1101 is present and 0x1105 is not, so the pair matches
      // while 0x1105 alone does not.
      EXPECT_TRUE((*records)[0]->hasServiceFromArray({0x1105, 0x1101}));
      EXPECT_FALSE((*records)[0]->hasServiceFromArray({0x1105}));
      // A record without a channel reports a non-zero status, so callers must check the return
      // value before using the id, which may still hold the 3 from above.
      EXPECT_NE((*records)[1]->getRFCOMMChannelID(id), 0);
      EXPECT_EQ((*records)[1]->getServiceName(), std::nullopt);
      EXPECT_FALSE((*records)[1]->hasServiceFromArray({0x1101}));
      ASSERT_EQ(recorder->devices.back(), dev);
    }
    if (i == 4) {
      EXPECT_EQ(dev->services(), std::nullopt);
    }
  }
  // The refused and the silent query count as well: a call is logged when it is made, whatever
  // becomes of it.
  EXPECT_EQ(stack->callsStartingWith("performSDPQuery").size(), rows.size());
}

TEST_F(SimStackTest, OpensFollowTheWorldInOrderEachWithANewChannel) {
  DeviceSpec d = phone();
  // A refused open returns its status at once and hands out no channel. A failed or silent one
  // returns 0 with a channel, and only the callback, if one comes, tells the outcome.
  d.opens = {open(OpenSpec::Kind::Refuse, 9), open(OpenSpec::Kind::Fail, 0x10, 0.2),
             open(OpenSpec::Kind::Silent), open(OpenSpec::Kind::Open, 0, 0.5)};
  start(worldOf(d));
  struct Row {
    bt::IOReturn requested;
    bool hasChannel;
    Lines callbacks;
  };
  // The status 0x10 appears in decimal as "open 16". The fifth row goes past the four entries and
  // repeats the last.
  const std::vector<Row> rows = {
      {9, false, {}},
      {0, true, {"200 open 16"}},
      {0, true, {}},
      {0, true, {"500 open 0"}},
      {0, true, {"500 open 0"}},
  };
  std::vector<std::shared_ptr<bt::RfcommChannel>> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("open " + std::to_string(i));
    const TimePoint base = ex.now();
    // Starts out null in every round, so the check below shows whether this call filled it.
    std::shared_ptr<bt::RfcommChannel> channel;
    EXPECT_EQ(device()->openRFCOMMChannelAsync(channel, 3, recorder), rows[i].requested);
    EXPECT_EQ(channel != nullptr, rows[i].hasChannel);
    ex.fastForwardBy(20s);
    EXPECT_EQ(relativeTo(recorder->take(), base), rows[i].callbacks);
    if (!rows[i].callbacks.empty()) {
      EXPECT_EQ(recorder->channels.back(), channel);
    }
    if (channel) {
      for (const auto& earlier : seen) EXPECT_NE(earlier, channel);
      // Keeping the earlier channels alive is what makes the comparison sound: a freed one could
      // lend its address to the next.
      seen.push_back(channel);
    }
  }
  EXPECT_EQ(stack->calls().back(), "openRFCOMMChannelAsync a4-c1-38-0f-22-10 3");
}

TEST_F(SimStackTest, UnknownAddressPageTimesOutOnVirtualTime) {
  World w = worldOf(phone());
  w.unknownPageTimeoutSeconds = 5.12;
  start(w);
  const auto dev = device("00-11-22-33-44-55");
  // The page blocks the caller by moving the virtual clock itself, so 5.12 s have passed when the
  // call returns, without any fast-forward here.
  EXPECT_EQ(dev->openConnection(), 4);
  EXPECT_EQ(ms(ex), "5120");
  EXPECT_FALSE(dev->isConnected());
  // The query is accepted although nobody is there to answer it. The caller gets 0 and then no
  // callback, so the silence has to be bounded by a timeout of its own.
  EXPECT_EQ(dev->performSDPQuery(recorder), 0);
  ex.fastForwardBy(60s);
  EXPECT_TRUE(recorder->lines.empty());
  EXPECT_EQ(stack->calls(),
            (Lines{"openConnection 00-11-22-33-44-55", "performSDPQuery 00-11-22-33-44-55"}));
}

TEST_F(SimStackTest, PagesFollowTheWorldInOrderAndAnUpLinkOrAnOffAdapterUsesNoEntry) {
  DeviceSpec d = phone();
  // Each entry is a status and the seconds the page takes. Only a page that really goes out moves
  // on to the next entry.
  d.pages = {PageSpec{4, 5.12}, PageSpec{0, 0.25}, PageSpec{11, 0.5}};
  d.disconnectSeconds = 0;
  start(worldOf(d));
  const auto dev = device();
  stack->setPoweredOn(false);
  EXPECT_EQ(dev->openConnection(), -536870184);  // off: at once, no entry used
  EXPECT_EQ(ms(ex), "0");
  stack->setPoweredOn(true);
  EXPECT_EQ(dev->openConnection(), 4);
  EXPECT_EQ(ms(ex), "5120");
  EXPECT_EQ(dev->openConnection(), 0);
  EXPECT_EQ(ms(ex), "5370");
  EXPECT_EQ(dev->openConnection(), 0);  // the link is up: at once, no entry used
  EXPECT_EQ(ms(ex), "5370");
  dev->closeConnection();
  // Lets the disconnect take effect even though its delay is zero. The millisecond it costs shows
  // up in the final time.
  ex.fastForwardBy(1ms);
  EXPECT_EQ(dev->openConnection(), 11);
  EXPECT_EQ(dev->openConnection(), 11);  // the last one repeats
  // The sum of the steps: 5370, plus 1 for the fast-forward, plus two pages of 500 each, gives
  // 6371.
  EXPECT_EQ(ms(ex), "6371");
}

TEST_F(SimStackTest, BasebandLinkComesUpWithThePageAndGoesDownAfterClose) {
  DeviceSpec d = phone();
  d.openConnectionSeconds = 0.2;
  d.disconnectSeconds = 0.3;
  start(worldOf(d));
  const auto dev = device();
  EXPECT_FALSE(dev->isConnected());
  EXPECT_EQ(dev->openConnection(), 0);
  EXPECT_EQ(ms(ex), "200");
  EXPECT_TRUE(dev->isConnected());
  dev->closeConnection();
  // The link outlives the request to close by 300 ms: it is still up after 290 and down after 310.
  ex.fastForwardBy(290ms);
  EXPECT_TRUE(dev->isConnected());
  ex.fastForwardBy(20ms);
  EXPECT_FALSE(dev->isConnected());
}

// A phone that no longer accepts the stored pairing fails pages and leaves queries unanswered
// until remove() drops the pairing on this side. Both rows recover that far; they differ in
// whether the later open succeeds and leaves the phone paired.
TEST_F(SimStackTest, StalePairingUntilRemovedThenPairsAnew) {
  struct Row {
    const char* name;
    bool pairsAgain;
    Lines openAfterRemove;
    bool pairedAtEnd;
  };
  const std::vector<Row> rows = {
      {"pairs anew", true, {"300 open 0"}, true},
      {"keeps failing", false, {"300 open -536870212"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceSpec d = phone();
    d.rejectsStoredPairing = true;
    d.stalePageStatus = 0x0B;
    d.pairsAgainAfterRemove = row.pairsAgain;
    start(worldOf(d));
    const auto dev = device();
    const TimePoint base = ex.now();
    // Takes the lines as well as shifting their times, so each call returns only what came since
    // the one before.
    auto relative = [&] { return relativeTo(recorder->take(), base); };

    EXPECT_EQ(dev->openConnection(), 0x0B);
    EXPECT_FALSE(dev->isConnected());
    // The query still reports a normal start, so the return value alone does not reveal the stale
    // pairing.
    EXPECT_EQ(dev->performSDPQuery(recorder), 0);
    ex.fastForwardBy(30s);
    EXPECT_EQ(relative(), Lines{});  // silent while the stale pairing is held

    ASSERT_TRUE(dev->respondsToRemove());
    dev->remove();
    EXPECT_FALSE(dev->isPaired());
    // The device object and the stack must agree on the pairing, so both are asked.
    EXPECT_FALSE(stack->isPaired(kPhone));
    EXPECT_EQ(dev->openConnection(), 0);
    EXPECT_EQ(dev->performSDPQuery(recorder), 0);
    ex.fastForwardBy(1s);
    EXPECT_EQ(relative(), Lines{"30800 sdp 0"});  // two pages of 0.2 s, the answer after 0.4 s

    // A fresh base, since the open's expected 300 ms count from here and not from the start of the
    // row.
    const TimePoint openAt = ex.now();
    std::shared_ptr<bt::RfcommChannel> channel;
    EXPECT_EQ(dev->openRFCOMMChannelAsync(channel, 3, recorder), 0);
    ex.fastForwardBy(1s);
    EXPECT_EQ(relativeTo(recorder->take(), openAt), row.openAfterRemove);
    EXPECT_EQ(stack->isPaired(kPhone), row.pairedAtEnd);
    if (row.pairedAtEnd) {
      // The new pairing is accepted: queries answer.
      EXPECT_EQ(dev->performSDPQuery(recorder), 0);
      ex.fastForwardBy(1s);
      // One line is enough to show that the query was answered; its exact time was checked
      // earlier.
      EXPECT_EQ(recorder->take().size(), 1u);
    }
  }
}

TEST_F(SimStackTest, RemoveFollowsTheWorld) {
  struct Row {
    bool offers;
    bool unpairs;
    bool pairedAfter;
  };
  // In the last row the device does not offer remove, so the call has no effect even though the
  // world says that removing would unpair.
  for (const Row row : {Row{true, true, false}, Row{true, false, true}, Row{false, true, true}}) {
    // The flags print as digits, so a failure under "10" means remove is offered but does not
    // unpair.
    SCOPED_TRACE(std::to_string(row.offers) + std::to_string(row.unpairs));
    DeviceSpec d = phone();
    d.offersRemove = row.offers;
    d.removeUnpairs = row.unpairs;
    start(worldOf(d));
    EXPECT_EQ(device()->respondsToRemove(), row.offers);
    device()->remove();
    EXPECT_EQ(stack->isPaired(kPhone), row.pairedAfter);
  }
}

TEST_F(SimStackTest, WritesAreRecordedEchoedOncePerWriteAndScriptedFailuresReturnTheirStatus) {
  DeviceSpec d = phone();
  d.mtu = 127;
  d.echoAfterSeconds = 0.02;
  // Writes are counted from zero, so this makes the second one fail.
  d.failingWrites = {1};
  d.writeFailStatus = -536870185;
  start(worldOf(d));
  auto channel = openedChannel();
  EXPECT_EQ(channel->getMTU(), 127);
  const std::string a = "ab", b = "cd", c = "ef";
  EXPECT_EQ(channel->writeSync(reinterpret_cast<const std::uint8_t*>(a.data()), 2), 0);
  EXPECT_EQ(channel->writeSync(reinterpret_cast<const std::uint8_t*>(b.data()), 2), -536870185);
  EXPECT_EQ(channel->writeSync(reinterpret_cast<const std::uint8_t*>(c.data()), 2), 0);
  EXPECT_EQ(channel->writeSync(nullptr, 5), -536870206);  // no bytes behind a length
  ex.fastForwardBy(1s);
  // The channel opened at 300 ms and the writes take no virtual time, so both echoes are due at
  // 320. The failed write has none.
  EXPECT_EQ(recorder->take(), (Lines{"320 data ab", "320 data ef"}));
  // Only accepted writes are kept here, while the log of calls below holds all four attempts,
  // including the one with no bytes.
  EXPECT_EQ(stack->writes(kPhone),
            (std::vector<std::vector<std::uint8_t>>{{'a', 'b'}, {'e', 'f'}}));
  EXPECT_EQ(stack->callsStartingWith("writeSync"),
            (Lines{"writeSync a4-c1-38-0f-22-10 2", "writeSync a4-c1-38-0f-22-10 2",
                   "writeSync a4-c1-38-0f-22-10 2", "writeSync a4-c1-38-0f-22-10 5"}));
}

// Echoes wait in one line per channel: each comes back at its own time and in order,
// also when a write comes while earlier echoes still wait.
TEST_F(SimStackTest, EachEchoComesBackAtItsOwnTimeInWriteOrder) {
  DeviceSpec d = phone();
  d.echoAfterSeconds = 0.02;
  start(worldOf(d));
  auto channel = openedChannel();
  const std::string a = "ab", b = "cd", c = "ef";
  auto write = [&](const std::string& text) {
    EXPECT_EQ(channel->writeSync(reinterpret_cast<const std::uint8_t*>(text.data()), 2), 0);
  };
  write(a);
  write(b);
  ex.fastForwardBy(10ms);
  // Written at 310, so this echo is due at 330, while the first two are due at 320. A wait that
  // began again with each write would hold those two back until 330 as well.
  write(c);
  // Stops at 319, one millisecond short, to catch an echo that comes early. The same check is made
  // at 329 for the last one.
  ex.fastForwardBy(9ms);
  EXPECT_EQ(recorder->take(), Lines{});
  ex.fastForwardBy(1ms);
  EXPECT_EQ(recorder->take(), (Lines{"320 data ab", "320 data cd"}));
  ex.fastForwardBy(9ms);
  EXPECT_EQ(recorder->take(), Lines{});
  ex.fastForwardBy(1s);
  EXPECT_EQ(recorder->take(), (Lines{"330 data ef"}));
}

TEST_F(SimStackTest, TheRecordOfWritesAndCallsKeepsOnlyTheMostRecent) {
  DeviceSpec d = phone();
  d.mtu = 65535;
  d.app = DeviceSpec::App::Silent;
  start(worldOf(d));
  auto channel = openedChannel();
  // 40 full pieces, each filled with its own number: far more than the record keeps.
  constexpr int kPieces = 40;
  for (int i = 0; i < kPieces; ++i) {
    // The fill value tells the pieces apart. With 40 pieces it fits a byte without wrapping, so no
    // two pieces look alike.
    const std::vector<std::uint8_t> piece(65535, static_cast<std::uint8_t>(i));
    ASSERT_EQ(channel->writeSync(piece.data(), 65535), 0);
  }
  const auto kept = stack->writes(kPhone);
  ASSERT_FALSE(kept.empty());
  // Together with the next line this pins the exact number kept: these pieces fit the limit and
  // one more would not.
  EXPECT_LE(kept.size() * 65535, SimStack::kRecordedWriteBytes);
  EXPECT_GT((kept.size() + 1) * 65535, SimStack::kRecordedWriteBytes);  // as many as fit
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // The oldest pieces are dropped first. If 16 were kept, they would be numbers 24 to 39, in
    // order.
    const auto expected = static_cast<std::uint8_t>(kPieces - kept.size() + k);
    EXPECT_EQ(kept[k], std::vector<std::uint8_t>(65535, expected)) << "piece " << k;
  }

  // Many small writes: the log of calls is bounded too, and keeps the latest.
  const std::uint8_t x = 'x';
  for (int i = 0; i < 3 * static_cast<int>(SimStack::kRecordedCalls); ++i) {
    ASSERT_EQ(channel->writeSync(&x, 1), 0);
  }
  // The log may hold anywhere from the limit to twice the limit, so tests may count on the latest
  // kRecordedCalls entries but not on an exact size.
  EXPECT_LE(stack->calls().size(), 2 * SimStack::kRecordedCalls);
  EXPECT_GE(stack->calls().size(), SimStack::kRecordedCalls);
  EXPECT_EQ(stack->calls().back(), "writeSync a4-c1-38-0f-22-10 1");
  EXPECT_EQ(stack->writes(kPhone).back(), std::vector<std::uint8_t>{'x'});
}

TEST_F(SimStackTest, ScriptedSendsAndPhoneCloseFollowTheOpen) {
  DeviceSpec d = phone();
  // The delays count from the completed open at 300 ms, not from the request: 500 and 1000 give
  // 800 and 1300, and the phone's close after 2 s gives 2300.
  d.sends = {ScriptedSend{0.5, {'h', 'i'}}, ScriptedSend{1.0, {'!'}}};
  d.phoneClosesAfterSeconds = 2.0;
  start(worldOf(d));
  auto channel = openedChannel();  // opened at 300 ms
  ex.fastForwardBy(10s);
  EXPECT_EQ(recorder->take(), (Lines{"800 data hi", "1300 data !", "2300 closed"}));
  EXPECT_EQ(recorder->channels.back(), channel);
  // A closed channel takes no writes and delivers nothing more.
  const std::uint8_t x = 'x';
  EXPECT_NE(channel->writeSync(&x, 1), 0);
  stack->phoneSends(kPhone, {'y'});
  ex.fastForwardBy(1s);
  EXPECT_TRUE(recorder->lines.empty());
}

TEST_F(SimStackTest, CloseChannelIsConfirmedOnceAndStopsData) {
  struct Row {
    const char* name;
    // Without a value the close is never confirmed. The delegate then hears nothing at all, so a
    // caller must not wait for the closed callback without a limit.
    std::optional<double> confirmAfter;
    Lines expected;
  };
  const std::vector<Row> rows = {
      {"confirmed", 0.1, {"100 closed"}},
      {"never confirmed", std::nullopt, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceSpec d = phone();
    d.closeConfirmedAfterSeconds = row.confirmAfter;
    // Shorter than the confirmation delay of 100 ms, so the echo falls due while the close is
    // still waiting. The request itself must stop the data, not the confirmation.
    d.echoAfterSeconds = 0.05;
    start(worldOf(d));
    auto channel = openedChannel();
    const TimePoint base = ex.now();
    const std::uint8_t x = 'x';
    EXPECT_EQ(channel->writeSync(&x, 1), 0);  // its echo would come after the close
    channel->closeChannel();
    channel->closeChannel();            // a second request changes nothing
    stack->phoneClosesChannel(kPhone);  // no longer open: nothing to close
    ex.fastForwardBy(5s);
    EXPECT_EQ(relativeTo(recorder->take(), base), row.expected);
  }
}

TEST_F(SimStackTest, InquiryReportsFoundDevicesAndEndsByLengthOrStop) {
  World w;
  DeviceSpec a = phone();
  a.foundAfterSeconds = 0.8;
  DeviceSpec b = phone();
  b.address = "38-18-4c-d2-7e-01";
  b.foundAfterSeconds = 1.5;
  // Keeps the found time unset, so no row may report it, however long the inquiry runs.
  DeviceSpec hidden = phone();
  hidden.address = "11-11-11-11-11-11";
  DeviceSpec far = phone();
  far.address = "22-22-22-22-22-22";
  // Beyond the inquiry length of 4 s but within the 30 s the test waits, so it is seen only when
  // the adapter ignores the length.
  far.foundAfterSeconds = 12;
  w.devices = {a, b, hidden, far};

  struct Row {
    const char* name;
    bool honoursLength;
    bool reportsAfterStop;
    std::optional<double> stopAt;
    Lines expected;
  };
  // A stop at 1000 falls between the two found times, so the second device must not appear.
  // Without a report after stop the log simply ends, and an inquiry that ignores its length never
  // completes by itself.
  const std::vector<Row> rows = {
      {"runs its length",
       true,
       true,
       std::nullopt,
       {"800 found a4-c1-38-0f-22-10", "1500 found 38-18-4c-d2-7e-01", "4000 inquiry complete 0"}},
      {"stopped",
       true,
       true,
       1.0,
       {"800 found a4-c1-38-0f-22-10", "1000 inquiry complete 0 aborted"}},
      {"stopped, no report", true, false, 1.0, {"800 found a4-c1-38-0f-22-10"}},
      {"runs on past its length",
       false,
       true,
       std::nullopt,
       {"800 found a4-c1-38-0f-22-10", "1500 found 38-18-4c-d2-7e-01",
        "12000 found 22-22-22-22-22-22"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    w.adapter.inquiryHonoursLength = row.honoursLength;
    w.adapter.reportsCompletionAfterStop = row.reportsAfterStop;
    // Each row has its own clock, so the expected times are absolute. The clock is declared first
    // because the stack and the recorder refer to it.
    VirtualExecutor clock;
    SimStack sim(clock, w);
    auto rec = std::make_shared<Recorder>(clock);
    auto inquiry = sim.makeInquiry(rec);
    ASSERT_TRUE(inquiry);
    inquiry->setInquiryLength(4);
    ASSERT_EQ(inquiry->start(), 0);
    // A second start is turned down and must not disturb the first: the expected lines would show
    // devices reported twice or a shifted end.
    EXPECT_NE(inquiry->start(), 0);  // already running
    if (row.stopAt) {
      clock.fastForwardBy(std::chrono::duration_cast<Duration>(FractionalSeconds(*row.stopAt)));
      inquiry->stop();
    }
    clock.fastForwardBy(30s);
    EXPECT_EQ(rec->lines, row.expected);
    for (const auto& reported : rec->inquiries) EXPECT_EQ(reported, inquiry);
  }
}

// A device whose name arrives later has none until the inquiry learns it; the update
// comes only while the inquiry runs with name updates on, and the name stays known.
TEST_F(SimStackTest, NameArrivesAfterTheDeviceIsFound) {
  World w;
  DeviceSpec a = phone();
  a.foundAfterSeconds = 0.8;
  // Counted from the moment the device is found: 800 + 1200 gives 2000 here, and 1000 + 2500 gives
  // 3500 for the second device.
  a.nameAfterSeconds = 1.2;
  DeviceSpec b = phone();
  b.address = "38-18-4c-d2-7e-01";
  b.name = "Galaxy";
  b.foundAfterSeconds = 1.0;
  b.nameAfterSeconds = 2.5;
  w.devices = {a, b};

  struct Row {
    const char* name;
    bool updateNames;
    std::optional<double> stopAt;
    Lines expected;
  };
  // "remaining" counts the found devices still waiting for a name, so it falls from 1 to 0. The
  // stop at 3000 lies between the two names, so the second never comes.
  const std::vector<Row> rows = {
      {"both named",
       true,
       std::nullopt,
       {"800 found a4-c1-38-0f-22-10", "1000 found 38-18-4c-d2-7e-01",
        "2000 name a4-c1-38-0f-22-10 Pixel 7 remaining 1",
        "3500 name 38-18-4c-d2-7e-01 Galaxy remaining 0", "4000 inquiry complete 0"}},
      {"stopped before the second name",
       true,
       3.0,
       {"800 found a4-c1-38-0f-22-10", "1000 found 38-18-4c-d2-7e-01",
        "2000 name a4-c1-38-0f-22-10 Pixel 7 remaining 1", "3000 inquiry complete 0 aborted"}},
      {"name updates off",
       false,
       std::nullopt,
       {"800 found a4-c1-38-0f-22-10", "1000 found 38-18-4c-d2-7e-01", "4000 inquiry complete 0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualExecutor clock;
    SimStack sim(clock, w);
    auto rec = std::make_shared<Recorder>(clock);
    // The world holds the name from the start, but the device must not reveal it before an inquiry
    // has learned it.
    EXPECT_EQ(sim.deviceWithAddressString(kPhone)->name(), std::nullopt);
    auto inquiry = sim.makeInquiry(rec);
    inquiry->setInquiryLength(4);
    inquiry->setUpdateNewDeviceNames(row.updateNames);
    ASSERT_EQ(inquiry->start(), 0);
    if (row.stopAt) {
      clock.fastForwardBy(std::chrono::duration_cast<Duration>(FractionalSeconds(*row.stopAt)));
      inquiry->stop();
    }
    clock.fastForwardBy(30s);
    EXPECT_EQ(rec->lines, row.expected);
    const bool named = row.updateNames;
    // Asked after the inquiry is over: a learned name stays with the device. With updates off the
    // name is not merely unreported, it is not known at all.
    EXPECT_EQ(sim.deviceWithAddressString(kPhone)->name(),
              named ? std::optional<std::string>("Pixel 7") : std::nullopt);
    // The second name also needs the inquiry to have run on to 3500, so a stopped row leaves it
    // unknown.
    EXPECT_EQ(sim.deviceWithAddressString("38-18-4c-d2-7e-01")->name(),
              named && !row.stopAt ? std::optional<std::string>("Galaxy") : std::nullopt);
  }
}

TEST_F(SimStackTest, InquiryThatCannotBeMadeOrStarted) {
  World w = worldOf(phone());
  w.adapter.inquiryCanBeMade = false;
  start(w);
  EXPECT_EQ(stack->makeInquiry(recorder), nullptr);
  // The stack got its own copy of the world, so this edit reaches it only through the second
  // start().
  w.adapter.inquiryCanBeMade = true;
  w.adapter.inquiryStartStatus = 0x2bc;
  start(w);
  auto inquiry = stack->makeInquiry(recorder);
  ASSERT_TRUE(inquiry);
  EXPECT_EQ(inquiry->start(), 0x2bc);
  // Long enough to show that a start that failed is followed by neither found devices nor a
  // completion.
  ex.fastForwardBy(30s);
  EXPECT_TRUE(recorder->lines.empty());
}

TEST_F(SimStackTest, AdapterPowerPermissionAndComputerName) {
  World w = worldOf(phone());
  w.adapter.controllerPresent = false;
  w.adapter.computerName.reset();
  start(w);
  // Without a controller the power state is unknown, which callers must tell apart from a
  // controller that is switched off.
  EXPECT_EQ(stack->hostControllerPoweredOn(), std::nullopt);
  EXPECT_EQ(stack->localizedComputerName(), std::nullopt);

  w = worldOf(phone());
  // The two checks below fall between the events: at 1500 ms the power is off and the prompt is
  // open, and at 3500 the answer from 2000 and the power from 3000 are both in.
  w.adapter.powerChanges = {PowerChange{1.0, false}, PowerChange{3.0, true}};
  w.adapter.authorization = bt::kAuthorizationNotDetermined;
  w.adapter.promptAnswer = bt::kAuthorizationAllowed;
  w.adapter.promptAnswerAfterSeconds = 2.0;
  start(w);
  EXPECT_EQ(stack->localizedComputerName(), "MacBook Air");
  EXPECT_EQ(stack->hostControllerPoweredOn(), true);
  EXPECT_EQ(stack->authorization(), bt::kAuthorizationNotDetermined);
  // Asking only starts the prompt. The authorization stays undetermined until the answer arrives.
  EXPECT_TRUE(stack->requestPermission());
  ex.fastForwardBy(1500ms);
  EXPECT_EQ(stack->hostControllerPoweredOn(), false);
  EXPECT_EQ(stack->authorization(), bt::kAuthorizationNotDetermined);
  ex.fastForwardBy(2s);
  EXPECT_EQ(stack->authorization(), bt::kAuthorizationAllowed);
  EXPECT_EQ(stack->hostControllerPoweredOn(), true);
  stack->setAuthorization(bt::kAuthorizationDenied);
  EXPECT_EQ(stack->authorization(), bt::kAuthorizationDenied);
}

TEST_F(SimStackTest, SwitchingTheAdapterOffDropsLinksAndClosesChannels) {
  start(worldOf(phone()));
  auto channel = openedChannel();
  EXPECT_TRUE(device()->isConnected());
  stack->setPoweredOn(false);
  // Switching off closes channels through the executor like any other callback, so nothing arrives
  // inside the call. The stamp of 300 shows that no time passes before it does.
  EXPECT_TRUE(recorder->lines.empty());
  ex.runUntilIdle();
  EXPECT_EQ(recorder->take(), Lines{"300 closed"});
  EXPECT_FALSE(device()->isConnected());
  std::shared_ptr<bt::RfcommChannel> again;
  // With the power off an open is refused in the return value, so there is no callback to wait
  // for.
  EXPECT_NE(device()->openRFCOMMChannelAsync(again, 3, recorder), 0);
}

TEST_F(SimStackTest, NothingIsDeliveredToDeadDelegatesOrAfterTheStackIsGone) {
  start(worldOf(phone()));
  // Declared outside the block so that it outlives both the recorder used to open it and, later,
  // the stack.
  std::shared_ptr<bt::RfcommChannel> channel;
  {
    auto shortLived = std::make_shared<Recorder>(ex);
    EXPECT_EQ(device()->openRFCOMMChannelAsync(channel, 3, shortLived), 0);
  }
  ex.fastForwardBy(1s);  // must not touch the dead delegate

  auto dev = device();
  EXPECT_EQ(dev->performSDPQuery(recorder), 0);
  // The query above is still pending at this point, and its answer must not arrive once the stack
  // has gone.
  stack.reset();
  ex.fastForwardBy(5s);
  EXPECT_TRUE(recorder->lines.empty());
  // Objects the bridge still holds stay safe to call.
  EXPECT_NE(dev->openConnection(), 0);
  // Closing a channel whose stack is gone must queue nothing, which the count of pending tasks
  // confirms.
  channel->closeChannel();
  EXPECT_EQ(ex.pendingCount(), 0u);
  // What the world said of the device is the device's own (it used to point into the
  // stack's world: read after free under the address sanitizer).
  EXPECT_EQ(dev->name(), std::optional<std::string>("Pixel 7"));
  EXPECT_EQ(dev->classOfDevice(), 0x5a020cu);
  EXPECT_TRUE(dev->respondsToRemove());
  // After the stack is gone the query is refused at once, rather than accepted and left without an
  // answer.
  EXPECT_NE(dev->performSDPQuery(recorder), 0);
}

}  // namespace
}  // namespace trelmo::sim
