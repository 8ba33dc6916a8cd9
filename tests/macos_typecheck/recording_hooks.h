// Platform hooks for tests: fake handles with names, and every hook call recorded as one
// line ("detach channel", "release trampoline").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bluetooth/macos/delegate_keep.h"

namespace trelmo::macos {

// Stand-in for a platform object: only its address matters.
struct FakeObject {
  int unused = 0;
};

class RecordingHooks final : public PlatformHooks {
 public:
  // Names `object` in the record; unnamed handles are recorded as "?".
  Handle named(const FakeObject& object, std::string name) {
    names_[&object] = std::move(name);
    return &object;
  }

  void release(Handle reference) override { events.push_back("release " + nameOf(reference)); }
  void detachDelegate(Handle object) override { events.push_back("detach " + nameOf(object)); }

  // The recorded lines so far, and a fresh start.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }

  std::vector<std::string> events;

 private:
  std::string nameOf(Handle handle) const {
    auto it = names_.find(handle);
    return it == names_.end() ? "?" : it->second;
  }

  std::map<Handle, std::string> names_;
};

}  // namespace trelmo::macos
