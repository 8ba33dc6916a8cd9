// Bytes both ways on an open channel, on virtual time against the simulated stack: MTU
// pieces written from one buffer, a failing write, texts that are not strict base64, and
// deliveries that must or must not become `data` events.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bridge/base64.h"
#include "bridge_fixture.h"

namespace trelmo::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;


Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

std::string b64(const Bytes& bytes) { return encodeBase64(bytes.data(), bytes.size()); }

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
    executor = VirtualExecutor();
    bridge.reset();
    stack.reset();
    channelFlag.setChannelOpen(false);
    auto phone = robotPhone();
    phone.connected = true;
    phone.app = sim::DeviceSpec::App::Silent;
    phone.mtu = mtu;
    phone.failingWrites = std::move(failingWrites);
    start(worldWith({phone}));
    bridge->connect(kPhone, false, false, /*fromApp=*/true, false);
    settle();
    advance(1.0);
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
  bridge->rfcommChannelData(foreign, nullptr, 2);
  // The current channel still delivers, so the silence above is the identity check's.
  stack->phoneSends(kPhone, {0x01, 0x02});
  settle();
  EXPECT_TRUE(SameLines(sink.take(), {"  1.000 data b64=AQI="}));

  bridge->disconnect();
  stack->phoneSends(kPhone, {0x03});
  advance(5.0);
  EXPECT_TRUE(SameLines(sink.take(), {}));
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
