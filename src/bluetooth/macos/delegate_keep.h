// What keeps a platform object that calls back, and the delegate it calls, alive; and when
// the delegate is detached. IOBluetooth does not retain its delegates (an inquiry's
// `delegate` is an assign property, a channel's `setDelegate:` stores a plain pointer), so
// the delegate must outlive every call the platform may still make to it.
//
// Plain C++ over opaque references, so the rules are tested everywhere: the Objective-C++
// side hands in references it owns (one retain each) and the hooks that end them.
#pragma once

#include <vector>

namespace trelmo::macos {

// Identity of a platform object: its address. Compared, never dereferenced by C++ code.
using Handle = const void*;

// What a keep asks of the platform for one kind of object (channel, inquiry, query target).
class PlatformHooks {
 public:
  // Ends one reference that a keep owns.
  virtual void release(Handle reference) = 0;
  // Tells `object` to call its delegate no more.
  virtual void detachDelegate(Handle object) = 0;

 protected:
  ~PlatformHooks() = default;
};

// Owns one reference to a platform object and to each delegate it was given, and ends them
// together. Never copied: a copy would end the same references twice, and a temporary's end
// would detach a delegate that is still in use. Moving hands everything over; a moved-from
// keep does nothing when it ends.
class DelegateKeep {
 public:
  // An object whose delegate can be detached (a channel, an inquiry). When the keep ends it
  // detaches the delegate first, then lets the delegate and the object go.
  static DelegateKeep detachable(PlatformHooks& hooks, Handle object, Handle delegate);

  // A delegate that cannot be detached (the target of an SDP query, which cannot be
  // withdrawn). When the keep ends before settle(), the platform may still call the target,
  // so it is kept for the rest of the process instead of being let go.
  static DelegateKeep undetachable(PlatformHooks& hooks, Handle delegate);

  DelegateKeep() = default;
  DelegateKeep(DelegateKeep&& other) noexcept;
  DelegateKeep& operator=(DelegateKeep&& other) noexcept;
  DelegateKeep(const DelegateKeep&) = delete;
  DelegateKeep& operator=(const DelegateKeep&) = delete;
  ~DelegateKeep() { end(); }

  // The platform will call the delegate no more (it delivered its one answer, or the
  // request never started): an undetachable keep may then let its delegate go.
  void settle() { settled_ = true; }
  bool settled() const { return settled_; }

  // Takes over a later keep for the same object (the platform can hand back a channel that
  // already exists). Nothing is detached now: the object keeps calling whichever delegate it
  // was last given, and every delegate stays alive until this keep ends.
  void absorb(DelegateKeep&& later);

  // Detaches and lets go now (see the factories); afterwards the keep is empty.
  void end();

  bool empty() const { return hooks_ == nullptr; }

 private:
  DelegateKeep(PlatformHooks& hooks, Handle object, Handle delegate, bool detachable);

  PlatformHooks* hooks_ = nullptr;
  Handle object_ = nullptr;  // detached at the end; null when undetachable
  bool settled_ = false;
  // Owned references, in the order they were taken; ended in reverse.
  std::vector<Handle> owned_;
};

}  // namespace trelmo::macos
