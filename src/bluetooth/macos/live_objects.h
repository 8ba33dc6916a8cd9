// The platform objects that may still call us back, keyed by identity (the object's
// address, compared and never dereferenced). An entry's keep holds the platform object and
// its delegate trampoline for as long as the platform may call it (delegate_keep.h);
// forgetting the entry ends the keep, which detaches the trampoline first.
//
// Each entry also hands out our C++ view of the object: the same view for as long as
// anyone holds it (so the bridge can compare channels by identity), and a fresh one when
// a callback arrives for an object whose earlier view was let go.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "bluetooth/macos/delegate_keep.h"

namespace trelmo::macos {

template <class View>
class LiveObjects {
 public:
  using Factory = std::function<std::shared_ptr<View>()>;

  LiveObjects() = default;
  LiveObjects(const LiveObjects&) = delete;
  LiveObjects& operator=(const LiveObjects&) = delete;

  // Remembers `handle` until forget(), with the keep that holds its platform objects; `make`
  // builds a view of them (may be empty when no view is ever asked for). A handle already
  // present (the platform handed the same object back) keeps its live view and its earlier
  // keep, which takes the new one over without detaching anything.
  void add(Handle handle, DelegateKeep keep, Factory make) {
    Entry& entry = entries_[handle];
    entry.keep.absorb(std::move(keep));
    entry.make = std::move(make);
  }

  // The view of `handle`: the live one when somebody holds it, else a new one. Null for
  // an unknown (or null) handle, or when the entry has no factory.
  std::shared_ptr<View> viewFor(Handle handle) {
    auto it = entries_.find(handle);
    if (it == entries_.end()) return nullptr;
    Entry& entry = it->second;
    if (auto live = entry.view.lock()) return live;
    if (!entry.make) return nullptr;
    auto made = entry.make();
    entry.view = made;
    return made;
  }

  bool contains(Handle handle) const { return entries_.count(handle) != 0; }

  // The platform will call the delegate of `handle` no more (see DelegateKeep::settle).
  void settle(Handle handle) {
    auto it = entries_.find(handle);
    if (it != entries_.end()) it->second.keep.settle();
  }

  // The request made through `handle` did not start, so the platform will not call its
  // delegate: lets it go at once. One already called inside the request (settled) stays
  // until that call has been delivered.
  void forgetUnstarted(Handle handle) {
    auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.keep.settled()) return;
    it->second.keep.settle();
    forget(handle);
  }

  // Lets the platform objects of `handle` go (detaching their trampoline). Views still
  // held elsewhere stay valid objects but are no longer handed out.
  void forget(Handle handle) {
    auto it = entries_.find(handle);
    if (it == entries_.end()) return;
    // Moved out and erased first: ending the keep runs platform code, which may call back
    // into this table.
    Entry gone = std::move(it->second);
    entries_.erase(it);
    gone.keep.end();
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    DelegateKeep keep;
    Factory make;
    std::weak_ptr<View> view;
  };

  std::unordered_map<Handle, Entry> entries_;
};

}  // namespace trelmo::macos
