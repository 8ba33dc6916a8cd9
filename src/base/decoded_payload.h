// The bytes of one large `send`, decoded from its base64 while the line was still being
// read: a chain of fixed-size blocks filled in order. Blocks come from a small pool shared
// by every payload and go back to it (or to the system) as soon as their bytes have been
// passed on, so a payload's memory is never held twice: not beside its text, and not
// beside the copies the channel makes of what it has been given.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trelmo {

class DecodedPayload {
 public:
  // One block: large enough that few pieces cross from one block into the next.
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  // Free blocks kept for the next payloads (a 4 MiB send's, so sends of that size do not
  // make their pages anew each time); more go back to the system at once, and so do all the
  // blocks of a payload larger than these: its size is rare, and its blocks, kept, would stay
  // resident beside whatever the channel holds of it.
  static constexpr std::size_t kKeptBlocks = 4;
  // The longest piece forEachPiece hands out (a 16-bit length).
  static constexpr std::size_t kMaxPieceBytes = 65535;

  DecodedPayload() = default;
  DecodedPayload(DecodedPayload&& other) noexcept;
  DecodedPayload& operator=(DecodedPayload&& other) noexcept;
  DecodedPayload(const DecodedPayload&) = delete;
  DecodedPayload& operator=(const DecodedPayload&) = delete;
  ~DecodedPayload() { clear(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Free room after the last byte, at least one byte: a new block when the last is full.
  // Throws std::bad_alloc when no block can be had.
  std::uint8_t* room(std::size_t& available);
  // The first `n` bytes of the room just asked for now hold payload.
  void commit(std::size_t n) { size_ += n; }
  // Appends `n` bytes.
  void append(const std::uint8_t* data, std::size_t n);
  // Gives every block back; the payload is empty.
  void clear() noexcept;

  // Appends the base64 text of the bytes to `out` (the text they were decoded from, when
  // that was strict base64).
  void appendBase64To(std::string& out) const;

  // Copies the first `n` bytes (at most size()) into `out`, replacing its contents.
  void copyPrefix(std::size_t n, std::vector<std::uint8_t>& out) const;

  // Hands the bytes out in order, in pieces of `pieceBytes` (1..kMaxPieceBytes), the last
  // one shorter: `take(const std::uint8_t*, std::size_t)` answers whether to go on. A piece
  // that crosses into the next block is copied into one place first. Each block goes back
  // as soon as all its bytes have been handed out; the payload is empty afterwards,
  // however it ended. Answers whether every piece was taken.
  template <typename Take>
  bool takePieces(std::size_t pieceBytes, Take&& take);

  // Live blocks of all payloads and free blocks in the pool, for tests.
  static std::size_t liveBlocks();
  static std::size_t pooledBlocks();

 private:
  static std::uint8_t* takeBlock();
  static void giveBack(std::uint8_t* block, bool keep) noexcept;
  bool keepsBlocks() const { return blocks_.size() <= kKeptBlocks; }

  std::vector<std::uint8_t*> blocks_;
  std::size_t size_ = 0;
};

template <typename Take>
bool DecodedPayload::takePieces(std::size_t pieceBytes, Take&& take) {
  struct Done {
    DecodedPayload& payload;
    ~Done() { payload.clear(); }
  } done{*this};
  std::array<std::uint8_t, kMaxPieceBytes> joined;  // only a crossing piece is copied here
  std::size_t at = 0;  // offset of the next piece in the payload
  std::size_t released = 0;  // blocks already given back
  while (at < size_) {
    const std::size_t length = size_ - at < pieceBytes ? size_ - at : pieceBytes;
    const std::size_t block = at / kBlockBytes;
    const std::size_t offset = at % kBlockBytes;
    const std::uint8_t* piece = blocks_[block] + offset;
    if (offset + length > kBlockBytes) {
      // Crosses into the next block(s): gathered once, at most kMaxPieceBytes.
      std::size_t copied = 0;
      while (copied < length) {
        const std::size_t b = (at + copied) / kBlockBytes;
        const std::size_t o = (at + copied) % kBlockBytes;
        const std::size_t n = length - copied < kBlockBytes - o ? length - copied : kBlockBytes - o;
        const std::uint8_t* from = blocks_[b] + o;
        std::copy(from, from + n, joined.data() + copied);
        copied += n;
      }
      piece = joined.data();
    }
    if (!take(piece, length)) return false;
    at += length;
    // Blocks wholly handed out go back now, not with the rest.
    for (const std::size_t whole = at / kBlockBytes; released < whole; ++released) {
      giveBack(blocks_[released], keepsBlocks());
      blocks_[released] = nullptr;
    }
  }
  return true;
}

}  // namespace trelmo
