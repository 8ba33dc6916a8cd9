// Memory that runs out on demand: while a FailingAllocations lives, every allocation of at
// least its size made on the same thread fails with std::bad_alloc (nothrow forms answer
// null). Other threads allocate as usual. A test binary that uses it lists
// failing_allocation.cpp among its sources: it replaces the global operator new.
#pragma once

#include <cstddef>

namespace trelmo::testing {

class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t minBytes = 1);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // How many allocations have failed on this thread since it was made.
  std::size_t failures() const;

 private:
  std::size_t previousMinBytes_;
  std::size_t failuresAtStart_;
};

}  // namespace trelmo::testing
