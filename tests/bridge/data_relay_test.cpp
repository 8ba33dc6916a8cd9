// Bytes both ways on an open channel, on virtual time against the simulated stack: MTU
// pieces written from one buffer, a failing write, texts that are not strict base64, and
// deliveries that must or must not become `data` events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "bridge_fixture.h"
#include "forwarding_stack.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

std::string b64(const Bytes& bytes) {
  return encodeBase64(bytes.data(), bytes.size());
}

std::vector<std::size_t> sizesOf(const std::vector<Bytes>& pieces) {
  std::vector<std::size_t> sizes;
  for (const auto& p : pieces) sizes.push_back(p.size());
  return sizes;
}

Bytes concat(const std::vector<Bytes>& pieces, std::size_t from = 0) {
  Bytes all;
  for (std::size_t i = from; i < pieces.size(); ++i)
    all.insert(all.end(), pieces[i].begin(), pieces[i].end());
  return all;
}

class DataRelay : public BridgeScenario {
 protected:
  // A quiet robot app (no echo) on a phone whose link is up; the channel opens at 0.7 s.
  void openChannel(std::uint16_t mtu, std::vector<int> failingWrites = {}) {
    auto phone = robotPhone();
    phone.connected = true;
    phone.app = sim::DeviceSpec::App::Silent;
    phone.mtu = mtu;
    phone.failingWrites = std::move(failingWrites);
    restart(worldWith({phone}));
    bridge->connect(kPhone, ConnectOptions::byHost());
    settle();
    advance(1s);
    ASSERT_TRUE(channelFlag.isChannelOpen());
    sink.take();
  }
  void send(const std::string& text) {
    bridge->send(text);
    settle();
  }
};

TEST_F(DataRelay, PayloadGoesOutInMtuPiecesInOrder) {
  const struct {
    std::uint16_t mtu;
    std::size_t size;
    std::vector<std::size_t> pieces;
  } rows[] = {
      {127, 300, {127, 127, 46}},
      {127, 127, {127}},
      {127, 1, {1}},
      // longer than writeSync's 16-bit length: fine, each piece fits
      {65535, 70000, {65535, 4465}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "mtu " << row.mtu << ", " << row.size << " bytes");
    openChannel(row.mtu);
    const Bytes payload = randomBytes(row.size, static_cast<unsigned>(row.size));
    send(b64(payload));
    const auto writes = stack->writes(kPhone);
    EXPECT_EQ(sizesOf(writes), row.pieces);
    EXPECT_EQ(concat(writes), payload);
    EXPECT_TRUE(SameLines(sink.take(), {}));
  }
}

TEST_F(DataRelay, FailedWriteIsReportedOnceAndTheNextSendStartsAfresh) {
  openChannel(127, /*failingWrites=*/{1});
  const Bytes first = randomBytes(300, 1);
  send(b64(first));
  const auto afterFirst = stack->writes(kPhone);
  // Only the first piece got through; the third was never attempted.
  ASSERT_EQ(sizesOf(afterFirst), (std::vector<std::size_t>{127}));
  EXPECT_EQ(afterFirst[0], Bytes(first.begin(), first.begin() + 127));
  EXPECT_EQ(stack->callsStartingWith("writeSync").size(), 2u);
  EXPECT_TRUE(SameLines(sink.take(), {"  1.000 error error=запись в канал не удалась"}));

  const Bytes second = randomBytes(300, 2);
  send(b64(second));
  const auto all = stack->writes(kPhone);
  EXPECT_EQ(sizesOf(all), (std::vector<std::size_t>{127, 127, 127, 46}));
  EXPECT_EQ(concat(all, 1), second);
  EXPECT_TRUE(SameLines(sink.take(), {}));
  EXPECT_TRUE(bridge->state().hasChannel);  // a failed write does not end the channel
}

TEST_F(DataRelay, TextThatIsNotStrictBase64WritesNothing) {
  const std::string rows[] = {
      "", "aGVsbG8", "aGVs\nbG8=", "aGVsbG8=\n", "aGVs bG8=", "aGVsbG8=aGVsbG8=", "aGV$bG8=",
  };
  openChannel(127);
  for (const auto& text : rows) {
    SCOPED_TRACE(text);
    send(text);
    EXPECT_TRUE(stack->callsStartingWith("writeSync").empty());
    EXPECT_TRUE(SameLines(sink.take(), {}));
  }
}

// A payload larger than the relay's kept buffer is decoded a part at a time; the pieces
// must come out as from the whole payload, and a fault anywhere in the text must still
// keep every piece back.
TEST_F(DataRelay, PayloadLargerThanTheKeptBufferGoesOutInTheSamePieces) {
  const std::size_t size = (std::size_t{4} << 20) + 12345;
  const Bytes payload = randomBytes(size, 5);
  for (const std::uint16_t mtu : {std::uint16_t{65535}, std::uint16_t{2000}}) {
    SCOPED_TRACE(::testing::Message() << "mtu " << mtu);
    openChannel(mtu);
    send(b64(payload));
    const auto calls = stack->callsStartingWith("writeSync");
    const std::size_t pieces = (size + mtu - 1) / mtu;
    ASSERT_EQ(calls.size(), pieces);
    const std::string full = " " + std::to_string(mtu), last = " " + std::to_string(size % mtu);
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::string& want = i + 1 < pieces ? full : last;
      ASSERT_EQ(calls[i].substr(calls[i].size() - want.size()), want) << "piece " << i;
    }
    // The record holds the most recent pieces: they are the payload's tail.
    const Bytes tail = concat(stack->writes(kPhone));
    ASSERT_GT(tail.size(), 3u * mtu);
    EXPECT_TRUE(
        std::equal(tail.begin(), tail.end(), payload.end() - static_cast<long>(tail.size())));
    EXPECT_TRUE(SameLines(sink.take(), {}));
  }

  openChannel(2000, /*failingWrites=*/{1500});
  send(b64(payload));
  EXPECT_EQ(stack->callsStartingWith("writeSync").size(), 1501u);
  EXPECT_TRUE(SameLines(sink.take(), {"  1.000 error error=запись в канал не удалась"}));

  std::string spoiled = b64(payload);
  spoiled[spoiled.size() - 5] = '*';
  openChannel(2000);
  send(spoiled);
  EXPECT_TRUE(stack->callsStartingWith("writeSync").empty());
  EXPECT_TRUE(SameLines(sink.take(), {}));
}

// An MTU of 0 would never progress: nothing is written and the host is told.
TEST_F(DataRelay, ZeroMtuWritesNothingAndReportsTheFailure) {
  openChannel(0);
  send("aGVsbG8=");
  EXPECT_TRUE(stack->callsStartingWith("writeSync").empty());
  EXPECT_TRUE(SameLines(sink.take(), {"  1.000 error error=запись в канал не удалась"}));
}

TEST_F(DataRelay, EachDeliveryIsOneDataEvent) {
  openChannel(127);
  const Bytes big = randomBytes(5000, 3);
  stack->phoneSends(kPhone, {0x00});
  stack->phoneSends(kPhone, big);
  settle();
  EXPECT_TRUE(SameLines(sink.take(), {"  1.000 data b64=AA==", "  1.000 data b64=" + b64(big)}));
}

// A channel object the bridge does not hold: what a stack could still report on after the
// bridge gave the channel up. (The simulated phone never sends on a channel that is not
// open, so the callback is made here directly.)
class ForeignChannel final : public bt::RfcommChannel {
 public:
  void closeChannel() override {}
  std::uint16_t getMTU() const override { return 127; }
  bt::IOReturn writeSync(const std::uint8_t*, std::uint16_t) override { return bt::kSuccess; }
};

TEST_F(DataRelay, BytesOnAnyOtherChannelAreDropped) {
  openChannel(127);
  const auto foreign = std::make_shared<ForeignChannel>();
  const std::uint8_t bytes[] = {0x01, 0x02};
  bridge->rfcommChannelData(foreign, bytes, 2);
  bridge->rfcommChannelData(nullptr, bytes, 2);
  // The current channel still delivers, so the silence above is the identity check's.
  stack->phoneSends(kPhone, {0x01, 0x02});
  settle();
  EXPECT_TRUE(SameLines(sink.take(), {"  1.000 data b64=AQI="}));
}

// The simulated stack, keeping every channel object the bridge is handed, so that a test
// can deliver bytes on the very channel the bridge has given up. Its devices report their
// query answers as themselves, so the bridge asks them, not the simulated ones, for channels.
class ChannelTapStack final : public ForwardingStack {
 public:
  using ForwardingStack::ForwardingStack;

  const std::vector<std::shared_ptr<bt::RfcommChannel>>& channels() const { return channels_; }

  std::shared_ptr<bt::Device> deviceWithAddressString(std::string_view address) override {
    auto device = inner_.deviceWithAddressString(address);
    if (!device) return nullptr;
    return std::make_shared<TapDevice>(std::move(device), channels_);
  }

 private:
  class TapDevice final : public ForwardingDevice,
                          public bt::SdpQueryTarget,
                          public std::enable_shared_from_this<TapDevice> {
   public:
    TapDevice(std::shared_ptr<bt::Device> inner,
              std::vector<std::shared_ptr<bt::RfcommChannel>>& channels)
        : ForwardingDevice(std::move(inner)), channels_(channels) {}

    bt::IOReturn performSDPQuery(std::weak_ptr<bt::SdpQueryTarget> target) override {
      target_ = std::move(target);
      return inner_->performSDPQuery(weak_from_this());
    }
    void sdpQueryComplete(const std::shared_ptr<bt::Device>&, bt::IOReturn status) override {
      if (auto target = target_.lock()) target->sdpQueryComplete(shared_from_this(), status);
    }
    bt::IOReturn openRFCOMMChannelAsync(
        std::shared_ptr<bt::RfcommChannel>& channel, std::uint8_t channelID,
        std::weak_ptr<bt::RfcommChannelDelegate> delegate) override {
      const bt::IOReturn status =
          inner_->openRFCOMMChannelAsync(channel, channelID, std::move(delegate));
      if (channel) channels_.push_back(channel);
      return status;
    }

   private:
    std::vector<std::shared_ptr<bt::RfcommChannel>>& channels_;
    std::weak_ptr<bt::SdpQueryTarget> target_;
  };

  std::vector<std::shared_ptr<bt::RfcommChannel>> channels_;
};

// A phone that never answers the first open: the bridge gives the channel up, by the retry
// check on a paired phone (asking for its close) or by the time limit on an unpaired one
// (dropping it as it is). Bytes reported on that very object afterwards are not relayed.
TEST(DataRelayAbandoned, BytesFromTheGivenUpChannelAreDropped) {
  const struct {
    const char* name;
    bool paired;
    double until;  // past the moment the channel is given up
    Lines givenUp;
  } rows[] = {
      {"retry check",
       true,
       7.0,
       {"  6.600 note: соединение: канал 3 не открылся за 6 с — сбрасываю соединение и "
        "спрашиваю службы заново"}},
      {"open time limit",
       false,
       61.0,
       {" 60.600 error error=телефон не открыл канал за 60 с — приложение робота запущено и "
        "свободно? Если на телефоне был запрос сопряжения — подтвердите его",
        " 60.600 closed reason=канал не открылся recovered=false"}},
  };
  const std::uint8_t bytes[] = {0x01, 0x02};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto phone = robotPhone();
    phone.paired = row.paired;
    phone.opens = {sim::OpenSpec{sim::OpenSpec::Kind::Silent}};
    Rig rig(worldWith({phone}));
    ChannelTapStack tap(*rig.stack);
    auto bridge = Bridge::create(rig.executor, tap, rig.sink, rig.channelFlag);
    bridge->connect(kPhone, ConnectOptions::byHost());  // pages until 0.2 s
    rig.executor.fastForwardBy(1s);
    ASSERT_EQ(tap.channels().size(), 1u);
    const std::shared_ptr<bt::RfcommChannel> channel = tap.channels().front();
    ASSERT_TRUE(bridge->state().hasChannel);
    rig.sink.take();

    // While it is the current channel: a block without its bytes is dropped, a whole one
    // is relayed (the relay does not wait for the open).
    bridge->rfcommChannelData(channel, nullptr, 2);
    bridge->rfcommChannelData(channel, bytes, 2);
    EXPECT_TRUE(SameLines(rig.sink.take(), {"  1.200 data b64=AQI="}));

    rig.executor.fastForwardBy(
        std::chrono::duration_cast<Duration>(FractionalSeconds(row.until - 1.2)));
    EXPECT_TRUE(SameLines(rig.sink.take(), row.givenUp));
    EXPECT_FALSE(bridge->state().hasChannel);
    bridge->rfcommChannelData(channel, bytes, 2);
    EXPECT_TRUE(SameLines(rig.sink.take(), {}));
    bridge.reset();  // before the tap it holds goes
  }
}

// Nothing is written to a channel that has not opened: a send meanwhile finds no channel
// (a real stack fails such a write too). Once open, bytes go through.
TEST_F(DataRelay, SendWhileTheChannelIsStillOpeningWritesNothing) {
  auto phone = robotPhone();
  phone.connected = true;
  phone.app = sim::DeviceSpec::App::Silent;
  phone.opens = {sim::OpenSpec{sim::OpenSpec::Kind::Open, 2.0}};
  start(worldWith({phone}));
  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(1s);
  ASSERT_TRUE(bridge->state().hasChannel);
  ASSERT_FALSE(bridge->state().channelOpened);
  send("aGVsbG8=");
  bridge->send("aGVsbG8=", RequestId::ofInteger(1));
  advance(2s);
  send("aGVsbG8=");
  EXPECT_TRUE(SameLines(
      sink.take(),
      {"  0.000 note: соединение: сопряжён=true, связь=true",
       "  0.000 note: соединение: спрашиваю у телефона список служб",
       "  0.400 note: соединение: служб у телефона 2",
       "  0.400 note: соединение: служба «OBEX Object Push» на канале 12, класс SPP 0x1101: false",
       "  0.400 note: соединение: служба «VELTORA» на канале 3, класс SPP 0x1101: true",
       "  0.400 note: соединение: канал SPP 3 получен опросом",
       "  1.000 error error=нет открытого канала — сначала подключитесь id=1",
       "  2.400 connected addr=a4-c1-38-0f-22-10"}));
  EXPECT_EQ(stack->callsStartingWith("writeSync"), (Lines{"writeSync a4-c1-38-0f-22-10 5"}));
  EXPECT_EQ(stack->writes(kPhone), (std::vector<Bytes>{{'h', 'e', 'l', 'l', 'o'}}));
}

TEST_F(DataRelay, SendWithoutAChannelWritesNothing) {
  openChannel(127);
  stack->phoneClosesChannel(kPhone);
  settle();
  sink.take();
  send("aGVsbG8=");
  EXPECT_TRUE(stack->callsStartingWith("writeSync").empty());
  EXPECT_TRUE(SameLines(sink.take(), {}));
}

}  // namespace
}  // namespace trelmo::testing

namespace trelmo::testing {
namespace {

class SendWithId : public DataRelay {
 protected:
  void send(const std::string& text, const RequestId& id) {
    bridge->send(text, id);
    settle();
  }
};

TEST_F(SendWithId, IsAnsweredOnceEveryPieceIsWritten) {
  openChannel(127);
  const Bytes payload = randomBytes(300, 3);
  send(b64(payload), RequestId::ofInteger(7));
  EXPECT_EQ(sizesOf(stack->writes(kPhone)), (std::vector<std::size_t>{127, 127, 46}));
  EXPECT_TRUE(SameLines(sink.take(), {"  1.000 sent id=7 bytes=300"}));

  // Empty bytes are written at once: nothing.
  send("", RequestId::ofText("empty"));
  EXPECT_TRUE(SameLines(sink.take(), {"  1.000 sent id=empty bytes=0"}));
}

TEST_F(SendWithId, AFailedWriteAnswersWithTheCodeAndTheStatusInsteadOfSent) {
  openChannel(127, /*failingWrites=*/{1});
  send(b64(randomBytes(300, 4)), RequestId::ofText("w"));
  EXPECT_TRUE(SameLines(sink.take(), {"  1.000 error error=запись в канал не удалась id=w"}));
  const Event& error = sink.events().back();
  EXPECT_EQ(std::get<std::string>(*error.find("code")), "write-failed");
  ASSERT_NE(error.find("status"), nullptr);
  EXPECT_NE(std::get<std::int64_t>(*error.find("status")), 0);
}

TEST_F(SendWithId, NoChannelAndBadBase64AreAnsweredWhereWithoutAnIdNothingIs) {
  restart(worldWith({robotPhone()}));
  send("aGVsbG8=", RequestId::ofInteger(1));
  send("aGVsbG8=", RequestId());
  EXPECT_TRUE(SameLines(
      sink.take(), {"  0.000 error error=нет открытого канала — сначала подключитесь id=1"}));
  EXPECT_EQ(std::get<std::string>(*sink.events().back().find("code")), "no-channel");

  openChannel(127);
  send("aGV$bG8=", RequestId::ofInteger(2));
  send("aGV$bG8=", RequestId());
  EXPECT_TRUE(SameLines(sink.take(),
                        {"  1.000 rejected id=2 code=bad-base64 text=поле b64 — не base64"}));
  EXPECT_TRUE(stack->writes(kPhone).empty());
}

// The command's own faults are answered before the channel is looked at: a host learns
// that its base64 is bad whether or not a channel is open, and empty bytes need none.
TEST_F(SendWithId, TheCommandIsJudgedBeforeTheChannel) {
  const std::string large = b64(randomBytes((4u << 20) + 3, 9));  // checked whole, in parts
  struct Row {
    const char* channel;  // "none" or "opening"
    std::string b64;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"none", "!!", "rejected id=1 code=bad-base64 text=поле b64 — не base64"},
      {"none", "aGVsbG8", "rejected id=1 code=bad-base64 text=поле b64 — не base64"},
      {"none", "$" + large.substr(1), "rejected id=1 code=bad-base64 text=поле b64 — не base64"},
      {"none", "", "sent id=1 bytes=0"},
      {"none", "aGVsbG8=", "error error=нет открытого канала — сначала подключитесь id=1"},
      {"none", large, "error error=нет открытого канала — сначала подключитесь id=1"},
      {"opening", "!!", "rejected id=1 code=bad-base64 text=поле b64 — не base64"},
      {"opening", "", "sent id=1 bytes=0"},
      {"opening", "aGVsbG8=", "error error=нет открытого канала — сначала подключитесь id=1"},
      {"opening", large, "error error=нет открытого канала — сначала подключитесь id=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.channel) + " " + row.b64.substr(0, 12));
    auto phone = robotPhone();
    phone.connected = true;
    phone.opens = {sim::OpenSpec{sim::OpenSpec::Kind::Open, 5.0}};
    restart(worldWith({phone}));
    if (std::string_view(row.channel) == "opening") {
      bridge->connect(kPhone, ConnectOptions::byHost());
      advance(1s);
      ASSERT_TRUE(bridge->state().hasChannel);
    }
    sink.take();
    send(row.b64, RequestId::ofInteger(1));
    EXPECT_TRUE(SameLines(sink.takeUntimed(), {row.answer}));
    EXPECT_TRUE(stack->callsStartingWith("writeSync").empty());
  }
}

}  // namespace
}  // namespace trelmo::testing

namespace trelmo::testing {
namespace {

// Bytes the reader decoded on the way go out as their text would: the same pieces, also
// across the blocks they are held in, the same answers; and every block goes back, also
// when a write fails halfway.
TEST_F(SendWithId, DecodedBytesGoOutAsTheirTextWould) {
  const std::size_t size = 3 * DecodedPayload::kBlockBytes + 7;
  const Bytes payload = randomBytes(size, 9);
  const struct {
    std::uint16_t mtu;
    std::vector<int> failingWrites;
  } rows[] = {{990, {}}, {65535, {}}, {2000, {}}, {2000, {1500}}, {127, {0}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "mtu " << row.mtu);
    struct Outcome {
      std::vector<std::string> calls;
      Bytes tail;
      std::vector<std::string> lines;
    } outcome[2];
    for (const bool decoded : {false, true}) {
      openChannel(row.mtu, row.failingWrites);
      if (decoded) {
        DecodedPayload bytes;
        bytes.append(payload.data(), payload.size());
        bridge->send(bytes, RequestId::ofInteger(5));
        settle();
        EXPECT_TRUE(bytes.empty());
      } else {
        send(b64(payload), RequestId::ofInteger(5));
      }
      outcome[decoded] = {stack->callsStartingWith("writeSync"), concat(stack->writes(kPhone)),
                          sink.take()};
      EXPECT_EQ(DecodedPayload::liveBlocks(), 0u);
    }
    EXPECT_EQ(outcome[1].calls, outcome[0].calls);
    EXPECT_EQ(outcome[1].tail, outcome[0].tail);
    EXPECT_EQ(outcome[1].lines, outcome[0].lines);
    EXPECT_EQ(outcome[1].calls.size(),
              row.failingWrites.empty() ? (size + row.mtu - 1) / row.mtu
                                        : static_cast<std::size_t>(row.failingWrites[0]) + 1);
  }
}

}  // namespace
}  // namespace trelmo::testing
