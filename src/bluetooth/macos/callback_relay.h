// Carries platform callbacks to our C++ delegates. Every callback is re-posted onto the
// main executor instead of being handled inside the platform's call: an "async" request
// can call back before it returns, and the caller must have stored its result first.
// When the posted work runs, the delegate (held weakly) and the platform object's entry
// are looked up again; a callback whose delegate has gone is dropped.
//
// Plain C++: the Objective-C trampolines only translate arguments and call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/executor.h"
#include "bluetooth/bluetooth.h"
#include "bluetooth/macos/live_objects.h"

namespace trelmo::macos {

using ChannelTable = LiveObjects<bt::RfcommChannel>;
using InquiryTable = LiveObjects<bt::DeviceInquiry>;
// Outstanding SDP queries: only their trampolines are kept, no view is handed out.
using QueryTable = LiveObjects<void>;

// Builds our view of a device named in a callback; null when the callback named none.
using DeviceFactory = std::function<std::shared_ptr<bt::Device>()>;

// The callbacks of one RFCOMM channel request, for the delegate given with the request.
class ChannelRelay {
 public:
  ChannelRelay(Executor& executor, std::weak_ptr<ChannelTable> channels,
               std::weak_ptr<bt::RfcommChannelDelegate> delegate);

  void openComplete(Handle channel, bt::IOReturn status);
  // Copies the bytes now: the platform's buffer is valid only during its call.
  void data(Handle channel, const void* bytes, std::size_t length);
  // Delivers the close, then forgets the channel: the platform calls it no more.
  void closed(Handle channel);

 private:
  Executor& executor_;
  std::weak_ptr<ChannelTable> channels_;
  std::weak_ptr<bt::RfcommChannelDelegate> delegate_;
};

// The callbacks of one device inquiry.
class InquiryRelay {
 public:
  InquiryRelay(Executor& executor, std::weak_ptr<InquiryTable> inquiries,
               std::weak_ptr<bt::InquiryDelegate> delegate);

  void deviceFound(Handle inquiry, DeviceFactory device);
  void deviceNameUpdated(Handle inquiry, DeviceFactory device, std::uint32_t devicesRemaining);
  // Delivers the completion, then forgets the inquiry: it reports no more.
  void complete(Handle inquiry, bt::IOReturn error, bool aborted);

 private:
  Executor& executor_;
  std::weak_ptr<InquiryTable> inquiries_;
  std::weak_ptr<bt::InquiryDelegate> delegate_;
};

// The completion of one SDP query, identified by its trampoline.
class QueryRelay {
 public:
  QueryRelay(Executor& executor, std::weak_ptr<QueryTable> queries, Handle query,
             std::weak_ptr<bt::SdpQueryTarget> target);

  // Settles the query at once (the platform answers once, so its trampoline may go), then
  // delivers the completion and forgets the trampoline.
  void complete(DeviceFactory device, bt::IOReturn status);

 private:
  Executor& executor_;
  std::weak_ptr<QueryTable> queries_;
  Handle query_;
  std::weak_ptr<bt::SdpQueryTarget> target_;
};

}  // namespace trelmo::macos
