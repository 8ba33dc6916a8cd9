#include "base/decoded_payload.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "base/base64.h"

namespace trelmo {
namespace {

// The pool of free blocks, shared by the reader thread (which fills payloads) and the main
// thread (which writes them out and gives their blocks back).
struct BlockPool {
  std::mutex mutex;
  std::vector<std::uint8_t*> free;  // at most kKeptBlocks
  std::size_t live = 0;             // blocks handed out and not yet given back
};

BlockPool& pool() {
  // Never destroyed: payloads may still give blocks back while the process exits.
  static BlockPool* const p = new BlockPool();
  return *p;
}

// Page memory straight from the system: a block given back leaves the process at once
// rather than stay in the heap. Its pages are made at once, in one call, rather than one
// fault at a time as the decoder reaches them (a block is filled, but for a payload's last).
std::uint8_t* mapBlock() {
#ifdef _WIN32
  void* p = ::VirtualAlloc(nullptr, DecodedPayload::kBlockBytes, MEM_RESERVE | MEM_COMMIT,
                           PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
#else
#ifdef MAP_POPULATE
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;
#else
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
#endif
  void* p = ::mmap(nullptr, DecodedPayload::kBlockBytes, PROT_READ | PROT_WRITE, kFlags, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
#endif
}

void unmapBlock(std::uint8_t* block) noexcept {
#ifdef _WIN32
  ::VirtualFree(block, 0, MEM_RELEASE);
#else
  ::munmap(block, DecodedPayload::kBlockBytes);
#endif
}

}  // namespace

DecodedPayload::DecodedPayload(DecodedPayload&& other) noexcept
    : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {
  other.blocks_.clear();
}

DecodedPayload& DecodedPayload::operator=(DecodedPayload&& other) noexcept {
  if (this != &other) {
    clear();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::uint8_t* DecodedPayload::takeBlock() {
  BlockPool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.free.empty()) {
      std::uint8_t* block = p.free.back();
      p.free.pop_back();
      ++p.live;
      return block;
    }
  }
  std::uint8_t* block = mapBlock();
  std::lock_guard<std::mutex> lock(p.mutex);
  ++p.live;
  return block;
}

void DecodedPayload::giveBack(std::uint8_t* block, bool keep) noexcept {
  BlockPool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    --p.live;
    if (keep && p.free.size() < kKeptBlocks) {
      // The vector's room is reserved once, so keeping a block never allocates.
      if (p.free.capacity() < kKeptBlocks) {
        try {
          p.free.reserve(kKeptBlocks);
        } catch (...) {
        }
      }
      if (p.free.capacity() > p.free.size()) {
        p.free.push_back(block);
        return;
      }
    }
  }
  unmapBlock(block);
}

std::uint8_t* DecodedPayload::room(std::size_t& available) {
  const std::size_t used = size_ % kBlockBytes;
  if (size_ == blocks_.size() * kBlockBytes) {
    // The last block is full (or there is none).
    blocks_.reserve(blocks_.size() + 1);  // before the block, so it cannot be lost
    blocks_.push_back(takeBlock());
    available = kBlockBytes;
    return blocks_.back();
  }
  available = kBlockBytes - used;
  return blocks_.back() + used;
}

void DecodedPayload::append(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    std::size_t available = 0;
    std::uint8_t* to = room(available);
    const std::size_t k = n < available ? n : available;
    std::memcpy(to, data, k);
    commit(k);
    data += k;
    n -= k;
  }
}

void DecodedPayload::clear() noexcept {
  const bool keep = keepsBlocks();
  for (std::uint8_t* block : blocks_)
    if (block) giveBack(block, keep);
  blocks_.clear();
  size_ = 0;
}

void DecodedPayload::appendBase64To(std::string& out) const {
  // Blocks do not hold a whole number of 3-byte groups: the text is made from staged
  // parts that do, so no padding lands in the middle.
  constexpr std::size_t kStageBytes = 3 * 16 * 1024;
  std::vector<std::uint8_t> stage;
  out.reserve(out.size() + base64EncodedLength(size_));
  for (std::size_t at = 0; at < size_; at += kStageBytes) {
    const std::size_t n = std::min(kStageBytes, size_ - at);
    stage.resize(n);
    for (std::size_t done = 0; done < n;) {
      const std::size_t offset = (at + done) % kBlockBytes;
      const std::size_t k = std::min(n - done, kBlockBytes - offset);
      std::memcpy(stage.data() + done, blocks_[(at + done) / kBlockBytes] + offset, k);
      done += k;
    }
    appendBase64(out, stage.data(), n);
  }
}

void DecodedPayload::copyPrefix(std::size_t n, std::vector<std::uint8_t>& out) const {
  if (n > size_) n = size_;
  out.resize(n);
  for (std::size_t at = 0; at < n;) {
    const std::size_t offset = at % kBlockBytes;
    const std::size_t k = std::min(n - at, kBlockBytes - offset);
    std::memcpy(out.data() + at, blocks_[at / kBlockBytes] + offset, k);
    at += k;
  }
}

std::size_t DecodedPayload::liveBlocks() {
  std::lock_guard<std::mutex> lock(pool().mutex);
  return pool().live;
}

std::size_t DecodedPayload::pooledBlocks() {
  std::lock_guard<std::mutex> lock(pool().mutex);
  return pool().free.size();
}

}  // namespace trelmo
