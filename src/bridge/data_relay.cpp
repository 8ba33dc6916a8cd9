// Bytes between the host and the phone: `send` is decoded and written to the current
// channel in MTU-sized pieces; every delivery on the current channel becomes one `data`.
// A large `send` arrives decoded already (the reader decodes its base64 as the line comes
// in) and is written straight from the blocks it was decoded into; a `data` event's base64
// is made straight in the line that goes to the host.
//
// Choices where the stack's contract leaves a gap:
// - An MTU of 0 would make pieces of no length and never progress. Nothing is written and
//   the write failure is reported, so the host knows its bytes did not go out (writing in
//   pieces of some guessed size could let the stack drop or cut them unnoticed).
// - A positive length with no data pointer carries no bytes we could pass on; it is
//   dropped without a `data` event.
// - Base64 without its '=' padding is rejected, like any other text that is not strict
//   RFC 4648 base64 (see base64.h); the host's encoder always pads.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "bridge/bridge.h"

namespace trelmo {
namespace {

constexpr std::string_view kWriteFailedText = "запись в канал не удалась";
// Only a send with an id hears of a missing channel; one without stays silent, as it
// always was.
constexpr std::string_view kNoChannelText = "нет открытого канала — сначала подключитесь";
constexpr std::string_view kBadBase64Text = "поле b64 — не base64";

// The relay's buffers are kept between commands up to this size; a larger one, made for
// an unusually large payload, is given back once used.
constexpr std::size_t kKeptBufferBytes = 4 << 20;

// About how many bytes of a payload too large for the kept buffer are decoded at a time.
constexpr std::size_t kPartBytes = 256 << 10;

template <typename Buffer>
void giveBackIfLarge(Buffer& buffer) {
  if (buffer.capacity() > kKeptBufferBytes) Buffer().swap(buffer);
}

}  // namespace

void Bridge::reportNoChannel(const RequestId& id) {
  if (id)
    sink_.emit(
        Event("error").text("error", std::string(kNoChannelText)).code(Code::noChannel).id(id));
}

void Bridge::reportWriteFailed(const RequestId& id, std::optional<bt::IOReturn> status) {
  Event failed("error");
  failed.text("error", std::string(kWriteFailedText)).code(Code::writeFailed);
  if (status) failed.integer("status", *status);
  sink_.emit(failed.id(id));
}

void Bridge::answerSent(const RequestId& id, std::size_t written) {
  if (id) sink_.emit(Event("sent").id(id).integer("bytes", static_cast<std::int64_t>(written)));
}

void Bridge::send(DecodedPayload& bytes, const RequestId& id) {
  // The bytes go back whatever happens here.
  struct Release {
    DecodedPayload& bytes;
    ~Release() { bytes.clear(); }
  } release{bytes};
  // The checks and answers of the text's send, in its order; the text was strict base64,
  // or the reader would not have decoded it. A channel still opening is no channel.
  if (bytes.empty()) return answerSent(id, 0);
  if (!channel_ || !channelFlag_.isChannelOpen()) return reportNoChannel(id);
  const std::uint16_t mtu = channel_->getMTU();
  if (mtu == 0) return reportWriteFailed(id, std::nullopt);
  const std::shared_ptr<bt::RfcommChannel> channel = channel_;
  const std::size_t total = bytes.size();
  bt::IOReturn status = bt::kSuccess;
  const bool all = bytes.takePieces(mtu, [&](const std::uint8_t* piece, std::size_t length) {
    status = channel->writeSync(piece, static_cast<std::uint16_t>(length));
    return status == bt::kSuccess;
  });
  if (!all) return reportWriteFailed(id, status);
  answerSent(id, total);
}

void Bridge::send(std::string_view base64, const RequestId& id) {
  // The command's own validity is judged first, then the channel: a host hears of bad
  // base64 whether or not a channel is open. Nothing is written to a channel that has not
  // opened yet (the stack would only fail the write): that is no channel either.
  const bool open = channel_ && channelFlag_.isChannelOpen();
  // Without an id nothing answers a send that goes nowhere, so it is not even decoded.
  if (!open && !id) return;
  const auto rejectBadBase64 = [this, &id] {
    if (id)
      sink_.emit(
          Event("rejected").id(id).code(Code::badBase64).text("text", std::string(kBadBase64Text)));
  };

  // A payload larger than the kept buffer is checked whole first and then decoded a part
  // at a time, so its bytes never sit in memory all at once beside the command's text.
  const bool inParts = base64.size() / 4 * 3 > kKeptBufferBytes;
  if (inParts && !isStrictBase64(base64)) return rejectBadBase64();
  if (inParts && !open) return reportNoChannel(id);

  // The kept buffer is taken for the command and put back after it, so a send made from
  // inside a write (should a platform's writeSync run other work meanwhile) has its own.
  struct KeptBuffer {
    std::vector<std::uint8_t>& home;
    std::vector<std::uint8_t> bytes = std::move(home);
    ~KeptBuffer() {
      giveBackIfLarge(bytes);
      home = std::move(bytes);
    }
  } kept{sendBytes_};
  std::vector<std::uint8_t>& bytes = kept.bytes;
  if (!inParts && !decodeBase64Strict(base64, bytes)) return rejectBadBase64();
  // No bytes: every one of them is written, with or without a channel.
  if (!inParts && bytes.empty()) return answerSent(id, 0);
  if (!open) return reportNoChannel(id);

  // Pieces never exceed the MTU, itself a 16-bit value, so each fits writeSync's length
  // however long the whole payload is.
  const std::uint16_t mtu = channel_->getMTU();
  if (mtu == 0) return reportWriteFailed(id, std::nullopt);

  // Held for the whole loop: a write is synchronous and nothing may replace channel_
  // meanwhile, but the object must stay alive for the pieces after the first regardless.
  const std::shared_ptr<bt::RfcommChannel> channel = channel_;
  if (!inParts) {
    if (writePieces(*channel, bytes, mtu, id)) answerSent(id, bytes.size());
    return;
  }
  // A part is a whole number of MTU pieces and of base64 quads (3 bytes each), so the
  // pieces come out exactly as from the whole payload decoded at once.
  const std::size_t partBytes =
      std::size_t{mtu} * 3 * std::max<std::size_t>(1, kPartBytes / (3 * mtu));
  const std::size_t partChars = partBytes / 3 * 4;
  std::size_t written = 0;
  for (std::size_t at = 0; at < base64.size(); at += partChars) {
    // The whole text was checked above, so each part decodes.
    decodeBase64Strict(base64.substr(at, partChars), bytes);
    if (!writePieces(*channel, bytes, mtu, id)) return;
    written += bytes.size();
  }
  answerSent(id, written);
}

bool Bridge::writePieces(bt::RfcommChannel& channel, const std::vector<std::uint8_t>& bytes,
                         std::uint16_t mtu, const RequestId& id) {
  const std::uint8_t* piece = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(left, mtu));
    if (const bt::IOReturn status = channel.writeSync(piece, length); status != bt::kSuccess) {
      reportWriteFailed(id, status);
      return false;
    }
    piece += length;
    left -= length;
  }
  return true;
}

void Bridge::rfcommChannelData(const std::shared_ptr<bt::RfcommChannel>& channel, const void* data,
                               std::int64_t length) {
  if (length <= 0) return;
  if (!channel || channel_ != channel) return;  // an abandoned channel's bytes are dropped
  if (data == nullptr) return;

  // Encoded straight into the line that goes to the host.
  sink_.emitData(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
}

}  // namespace trelmo
