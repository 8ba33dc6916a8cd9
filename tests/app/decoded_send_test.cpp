// A line read two ways: whole, as text for the JSON parser, and with a large `b64` value
// decoded as its reads arrive (LineAssembly). For lines of every shape (keys in any order,
// `b64` not last, repeated, with an escape, nested, not base64, not JSON at all), cut into
// reads anywhere, both ways give the same command (or both none), and every decoded block
// goes back.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/decoded_payload.h"
#include "base/virtual_executor.h"
#include "host_link/command_dispatch.h"
#include "host_link/transport.h"
#include "support/recording_sink.h"
#include "support/recording_table.h"

namespace trelmo {
namespace {

using testing::CommandRecorder;

class FakeClock final : public MonotonicClock {
 public:
  MonotonicTime now() const override { return MonotonicTime{std::chrono::nanoseconds{1}}; }
};

enum class Framing { Socket, Stdin };

// Lines handed on with decoded bytes, so a test can tell that it went the decoded way.
std::size_t decodedLines = 0;

// `reads`: the sizes the input is cut into (the rest in one read). `minDecodedChars`:
// LineAssembly::kNeverDecode reads every line whole.
std::vector<std::string> commandsOf(std::string_view input, Framing framing,
                                    std::size_t minDecodedChars,
                                    const std::vector<std::size_t>& reads) {
  VirtualExecutor executor;
  CommandRecorder target;
  testing::RecordingSink sink{executor};
  FakeClock clock;
  LastCommandTime lastCommandAt{MonotonicTime{}};
  const auto table = testing::recordingTable();
  TableDispatcher<CommandRecorder> dispatcher{table, target, sink};
  CommandHandler handler{executor, dispatcher, sink, lastCommandAt, clock};
  std::vector<std::string> drops;
  const DecodedLineHandler onLine = [&](std::string_view line, DecodedPayload* decoded) {
    if (decoded) ++decodedLines;
    handler.handle(line, decoded);
  };
  const LineDropHandler onDrop = [&](LineDrop) { drops.push_back("<dropped>"); };
  SocketLineSplitter socket(onLine, kMaxLineBytes, onDrop, minDecodedChars);
  StdinLineSplitter stdinSplitter(onLine, kMaxLineBytes, onDrop, minDecodedChars);
  const auto feed = [&](std::string_view bytes) {
    framing == Framing::Socket ? socket.feed(bytes) : stdinSplitter.feed(bytes);
  };
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.size(); ++i) {
    const std::size_t n = i < reads.size() ? reads[i] : input.size() - at;
    feed(input.substr(at, n));
    at += std::min(n, input.size() - at);
  }
  if (framing == Framing::Stdin) stdinSplitter.finish();
  executor.runUntilIdle();
  std::vector<std::string> out = std::move(target.calls);
  for (auto& note : sink.takeUntimed()) out.push_back(std::move(note));
  out.insert(out.end(), drops.begin(), drops.end());
  return out;
}

// Reads `input` whole and decoded, in one read and cut at every way given, and compares.
void expectSameCommands(std::string_view input, const std::vector<std::vector<std::size_t>>& cuts) {
  for (const Framing framing : {Framing::Socket, Framing::Stdin}) {
    const auto whole = commandsOf(input, framing, LineAssembly::kNeverDecode, {});
    for (const std::size_t minDecoded : {std::size_t{0}, std::size_t{5}, LineAssembly::kMinDecodedChars}) {
      for (const auto& reads : cuts) {
        EXPECT_EQ(commandsOf(input, framing, minDecoded, reads), whole)
            << "line: " << input.substr(0, 300) << "\nframing " << static_cast<int>(framing)
            << ", decoded from " << minDecoded << " chars, " << reads.size() << " cuts";
        EXPECT_EQ(DecodedPayload::liveBlocks(), 0u);
      }
    }
  }
}

std::string base64Of(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return encodeBase64(bytes.data(), bytes.size());
}

std::vector<std::vector<std::size_t>> cutsFor(std::size_t size, std::mt19937& rng) {
  std::vector<std::vector<std::size_t>> cuts{{}};  // one read
  if (size <= 400) cuts.emplace_back(size, 1);     // a byte at a time
  std::vector<std::size_t> random;
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = 1 + rng() % std::max<std::size_t>(1, size / 3);
    random.push_back(n);
    at += n;
  }
  cuts.push_back(random);
  return cuts;
}

TEST(DecodedSend, TrickyLinesGiveTheSameCommandAsTheWholeLine) {
  std::mt19937 rng(7);
  const std::string big = base64Of(9000, rng);  // above the least decoded length
  const std::string odd = base64Of(9001, rng);  // one '=' of padding
  const std::string odd2 = base64Of(9002, rng);
  const std::vector<std::string> lines = {
      R"({"t":"send","b64":")" + big + R"("})",
      R"({"b64":")" + big + R"(","t":"send","id":7})",
      R"( { "id" : "x" , "b64" : ")" + odd + R"(" , "t" : "send" } )",
      R"({"t":"send","b64":")" + odd2 + R"("})",
      // Repeated keys: the last counts, whatever came first.
      R"({"t":"send","b64":")" + big + R"(","b64":")" + odd + R"("})",
      R"({"t":"send","b64":"!!","b64":")" + big + R"("})",
      R"({"t":"send","b64":")" + big + R"(","b64":"AAAA"})",
      R"({"t":"send","b64":")" + big + R"(","b64":5,"id":1})",
      R"({"t":"send","b64":")" + big + R"(","b64":null})",
      R"({"t":"scan","b64":")" + big + R"(","t":"send"})",
      R"({"t":"send","b64":")" + big + R"(","t":"status","id":2})",
      // A key with an escape might be `b64`: the parser decides.
      R"({"t":"send","b64":")" + big + R"(","b\u0036\u0034":"AAAA"})",
      R"({"t":"send","b64":")" + big + R"(","\u0069d":3})",
      // Not strict base64 after all: the text goes on to the send, which refuses it.
      R"({"t":"send","id":4,"b64":")" + big + R"(\/"})",
      R"({"t":"send","id":4,"b64":")" + big.substr(0, 6000) + R"(\u0041AAA"})",
      R"({"t":"send","id":5,"b64":")" + big + R"(A"})",
      R"({"t":"send","id":5,"b64":")" + big + R"(AB=="})",
      R"({"t":"send","id":5,"b64":")" + big + R"(AB==AAAA"})",
      R"({"t":"send","id":5,"b64":")" + big + R"(QR=="})",  // padding bits set
      R"({"t":"send","id":5,"b64":")" + big + R"(A=AA"})",
      R"({"t":"send","id":6,"b64":")" + big + R"( "})",
      R"({"t":"send","id":6,"b64":")" + big + "\xC3\xA9" + R"("})",
      R"({"t":"send","id":6,"b64":")" + big + "\x01" + R"("})",
      // Nested: only the object's own `b64` is the payload.
      R"({"t":"send","x":{"b64":")" + big + R"("},"b64":"AAAA"})",
      R"({"t":"send","x":[")" + big + R"(",{"b64":")" + big + R"("}],"b64":")" + big + R"("})",
      R"([{"t":"send","b64":")" + big + R"("}])",
      R"(")" + big + R"(")",
      // Not JSON: dropped either way.
      R"({"t":"send","b64":")" + big + R"(")",
      R"({"t":"send","b64":")" + big + R"("},)",
      R"({"t":"send","b64":")" + big + R"(" "id":1})",
      R"({"t":"send","b64":")" + big + R"("}{"t":"send"})",
      R"({"t":"send","b64" ")" + big + R"("})",
      R"({"t":"send","b64":)" + big + R"(})",
      R"({"t":"send",)" + std::string(40, '[') + R"("b64":")" + big + R"(")" + std::string(40, ']') +
          "}",
      // Short ones, kept as text unless every value is decoded.
      R"({"t":"send","b64":""})",
      R"({"t":"send","b64":"AA=="})",
      R"({"t":"send","b64":"AAAA","id":"z"})",
  };
  std::string input;
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 200));
    expectSameCommands(line + "\n", cutsFor(line.size() + 1, rng));
    input += line + (input.size() % 2 ? "\r\n" : "\n");
  }
  // All of them in one input, cut anywhere.
  expectSameCommands(input, cutsFor(input.size(), rng));
  EXPECT_GT(decodedLines, lines.size());
}

// Random send lines and random damage to them.
std::string randomLine(std::mt19937& rng) {
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static const char* const kSpace[] = {"", "", " ", "\t", " \r "};
  const auto ws = [&] { return std::string(kSpace[pick(5)]); };
  std::vector<std::string> members;
  static const std::size_t kSizes[] = {0, 1, 2, 3, 4, 47, 3000, 3072, 3073, 5000, 70000};
  const std::size_t b64s = 1 + pick(3);
  for (std::size_t i = 0; i < b64s; ++i) {
    std::string value = "\"" + base64Of(kSizes[pick(11)], rng) + "\"";
    if (pick(8) == 0) value = std::to_string(pick(100));
    members.push_back("\"b64\"" + ws() + ":" + ws() + value);
  }
  static const char* const kTypes[] = {"\"send\"", "\"send\"", "\"send\"", "\"status\"", "\"Send\"",
                                       "7", "\"s\\u0065nd\""};
  members.push_back("\"t\"" + ws() + ":" + ws() + kTypes[pick(7)]);
  static const char* const kOthers[] = {
      "\"id\":12",  "\"id\":\"a\"",        "\"id\":1.5",         "\"x\":[1,{\"b64\":\"AA==\"}]",
      "\"x\":null", "\"b\\u0036\\u0034\":\"\"", "\"\\u0069d\":9", "\"y\":\"\\\"b64\\\":\"",
      "\"b64\":\"\\/\\/\\/\\/\""};
  for (std::size_t n = pick(3); n > 0; --n) members.push_back(kOthers[pick(9)]);
  std::shuffle(members.begin(), members.end(), rng);
  std::string line = ws() + "{" + ws();
  for (std::size_t i = 0; i < members.size(); ++i) line += (i ? "," + ws() : "") + members[i] + ws();
  return line + "}" + ws();
}

void damage(std::string& line, std::mt19937& rng) {
  static const std::string kBytes = "\"\\{}[],:= A/+0\x01\xC3\xA9\r";
  for (std::size_t edits = 1 + rng() % 3; edits > 0 && !line.empty(); --edits) {
    const std::size_t at = rng() % line.size();
    switch (rng() % 3) {
      case 0:
        line.erase(at, 1);
        break;
      case 1:
        line.insert(at, 1, kBytes[rng() % kBytes.size()]);
        break;
      default:
        line[at] = kBytes[rng() % kBytes.size()];
        break;
    }
  }
}

TEST(DecodedSend, RandomAndDamagedLinesGiveTheSameCommandAsTheWholeLine) {
  std::mt19937 rng(2024);
  decodedLines = 0;
  for (int i = 0; i < 300; ++i) {
    std::string line = randomLine(rng);
    if (i % 2) damage(line, rng);
    SCOPED_TRACE(i);
    expectSameCommands(line + "\n", cutsFor(line.size() + 1, rng));
    if (HasFailure()) return;
  }
  EXPECT_GT(decodedLines, 300u);
}

// The decoded bytes, not the text, are what the line holds while it is being read.
TEST(DecodedSend, ALargeValueIsNotKeptAsText) {
  std::mt19937 rng(3);
  const std::string b64 = base64Of(3 << 20, rng);
  const std::string line = R"({"b64":")" + b64 + R"(","t":"send"})";
  std::size_t textBytes = 0;
  std::size_t decodedBytes = 0;
  SocketLineSplitter splitter(
      [&](std::string_view text, DecodedPayload* decoded) {
        textBytes = text.size();
        decodedBytes = decoded ? decoded->size() : 0;
      },
      kMaxLineBytes, {});
  for (std::size_t at = 0; at < line.size(); at += 65536) {
    splitter.feed(std::string_view(line).substr(at, 65536));
    // Only what is decoded grows: three bytes for every four characters.
    const std::size_t fed = std::min(at + 65536, line.size());
    EXPECT_LE(DecodedPayload::liveBlocks(), fed / 4 * 3 / DecodedPayload::kBlockBytes + 1);
  }
  splitter.feed("\n");
  EXPECT_EQ(textBytes, std::string(R"({"b64":"","t":"send"})").size());
  EXPECT_EQ(decodedBytes, std::size_t{3} << 20);
  EXPECT_EQ(DecodedPayload::liveBlocks(), 0u);
}

}  // namespace
}  // namespace trelmo
