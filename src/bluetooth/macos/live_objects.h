// The platform objects that may still call us back, keyed by identity (the object's
// address, compared and never dereferenced). An entry keeps the platform object and its
// delegate trampoline alive for as long as the stack may call it: IOBluetooth does not
// retain its delegates. Dropping an entry runs the keep-alive's destructor, which detaches
// the trampoline first.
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

namespace trelmo::macos {

// Identity of a platform object: its address, for comparison only.
using Handle = const void*;

template <class View>
class LiveObjects {
 public:
  using Factory = std::function<std::shared_ptr<View>()>;

  // Remembers `handle` until forget(). `keepAlive` holds the platform objects; `make`
  // builds a view of them (may be empty when no view is ever asked for). A handle already
  // present keeps its live view, so identity survives a repeated registration.
  void add(Handle handle, std::shared_ptr<void> keepAlive, Factory make) {
    Entry& entry = entries_[handle];
    entry.keepAlive = std::move(keepAlive);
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

  // Lets the platform objects of `handle` go (detaching their trampoline). Views still
  // held elsewhere stay valid objects but are no longer handed out.
  void forget(Handle handle) {
    auto it = entries_.find(handle);
    if (it == entries_.end()) return;
    // Move the entry out first: the keep-alive's destructor may call back into us.
    Entry gone = std::move(it->second);
    entries_.erase(it);
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<void> keepAlive;
    Factory make;
    std::weak_ptr<View> view;
  };

  std::unordered_map<Handle, Entry> entries_;
};

}  // namespace trelmo::macos
