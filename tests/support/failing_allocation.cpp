/*
 * Replaces the global operator new and delete with forms built on malloc and free, and lets a
 * guard object make the larger requests fail. The guard and the operators share two thread-local
 * numbers: the size from which requests fail, and a running count of failures that is never reset.
 * Guards may be nested if they end in reverse order, since each restores the threshold it found.
 */
#include "support/failing_allocation.h"

#include <cstdlib>
#include <new>

namespace trelmo::testing {
namespace {

// 0: no allocation fails. Plain thread-locals, so reading them allocates nothing.
thread_local std::size_t failFrom = 0;
thread_local std::size_t failed = 0;

bool shouldFail(std::size_t n) {
  // The threshold is inclusive: with 100 set, a request for 99 bytes passes and one for 100 fails
  // and is counted.
  if (failFrom == 0 || n < failFrom) return false;
  ++failed;
  return true;
}

void* allocate(std::size_t n) {
  if (shouldFail(n)) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory, so a request for nothing
  // takes one byte.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}

void* allocateOrNull(std::size_t n) noexcept {
  if (shouldFail(n)) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

FailingAllocations::FailingAllocations(std::size_t minBytes)
    : previousMinBytes_(failFrom), failuresAtStart_(failed) {
  // 0 would switch failing off, so it is raised to 1.
  failFrom = minBytes == 0 ? 1 : minBytes;
}

FailingAllocations::~FailingAllocations() {
  failFrom = previousMinBytes_;
}

std::size_t FailingAllocations::failures() const {
  // A difference of counts, so failures under a nested guard are included.
  return failed - failuresAtStart_;
}

}  // namespace trelmo::testing

// Every form that pairs with std::free, so that a sanitizer's own forms never see a block
// of ours.
void* operator new(std::size_t n) {
  return trelmo::testing::allocate(n);
}
void* operator new[](std::size_t n) {
  return trelmo::testing::allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return trelmo::testing::allocateOrNull(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return trelmo::testing::allocateOrNull(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
