/*
 * Tracks owned platform references through moves, merges and a single teardown in end(). A
 * non-null hooks_ marks a keep that still has work to do, and whatever hands over or ends its
 * contents clears it, so no reference is released twice. The hooks must outlive the keep.
 */
#include "bluetooth/macos/delegate_keep.h"

#include <utility>

namespace trelmo::macos {

DelegateKeep::DelegateKeep(PlatformHooks& hooks, Handle object, Handle delegate, bool detachable)
    : hooks_(&hooks), object_(detachable ? object : nullptr) {
  // The object goes in before its delegate, so the backward walk in end() releases the delegate
  // first.
  if (object != nullptr) owned_.push_back(object);
  if (delegate != nullptr) owned_.push_back(delegate);
}

DelegateKeep DelegateKeep::detachable(PlatformHooks& hooks, Handle object, Handle delegate) {
  return DelegateKeep(hooks, object, delegate, true);
}

DelegateKeep DelegateKeep::undetachable(PlatformHooks& hooks, Handle delegate) {
  return DelegateKeep(hooks, nullptr, delegate, false);
}

DelegateKeep::DelegateKeep(DelegateKeep&& other) noexcept
    : hooks_(std::exchange(other.hooks_, nullptr)),
      object_(std::exchange(other.object_, nullptr)),
      settled_(std::exchange(other.settled_, false)),
      owned_(std::exchange(other.owned_, {})) {}

DelegateKeep& DelegateKeep::operator=(DelegateKeep&& other) noexcept {
  if (this != &other) {
    // Without this, the references already held would be overwritten and never released.
    end();
    hooks_ = std::exchange(other.hooks_, nullptr);
    object_ = std::exchange(other.object_, nullptr);
    settled_ = std::exchange(other.settled_, false);
    owned_ = std::exchange(other.owned_, {});
  }
  return *this;
}

void DelegateKeep::absorb(DelegateKeep&& later) {
  if (&later == this || later.empty()) return;
  if (empty()) {
    *this = std::move(later);
    return;
  }
  // Repeated handles are kept, as each stands for its own reference: A, D1 joined by A, D2 ends as
  // D2, A, D1, A after one detach. All go through this keep's hooks, so both keeps need the same
  // ones.
  owned_.insert(owned_.end(), later.owned_.begin(), later.owned_.end());
  if (object_ == nullptr) object_ = later.object_;
  // Both must have settled before the absorbed delegates may go without detaching.
  settled_ = settled_ && later.settled_;
  later.hooks_ = nullptr;
  later.object_ = nullptr;
  later.settled_ = false;
  later.owned_.clear();
}

void DelegateKeep::end() {
  if (hooks_ == nullptr) return;
  // Cleared first: a hook may run code that looks at this keep again.
  PlatformHooks& hooks = *std::exchange(hooks_, nullptr);
  const Handle object = std::exchange(object_, nullptr);
  const bool settled = std::exchange(settled_, false);
  std::vector<Handle> owned = std::exchange(owned_, {});
  if (object != nullptr) {
    hooks.detachDelegate(object);
  } else if (!settled) {
    // Still callable and impossible to detach: parked, its references never ended.
    return;
  }
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) hooks.release(*it);
}

}  // namespace trelmo::macos
