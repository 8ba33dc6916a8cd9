/*
 * Turns each platform callback into a task on the executor that looks up the handle's view and
 * calls the delegate. Tasks capture the handle and weak pointers by value, not the relay, so a
 * relay may be destroyed while its tasks still wait. The tasks for a close or a completion also
 * remove the table entry, so whatever runs later for that handle finds it unknown and is dropped.
 */
#include "bluetooth/macos/callback_relay.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace trelmo::macos {

namespace {

// The view named by a callback. A null handle is passed on as "absent"; a handle the table
// does not know (or a table that has gone with its stack) means the callback is not ours.
template <class View>
bool resolve(LiveObjects<View>& table, Handle handle, std::shared_ptr<View>& view) {
  if (handle == nullptr) {
    view = nullptr;
    return true;
  }
  // viewFor() also returns null for a known entry that has no factory, so its result alone could
  // not tell that entry from a foreign handle.
  if (!table.contains(handle)) return false;
  view = table.viewFor(handle);
  return true;
}

}  // namespace

ChannelRelay::ChannelRelay(Executor& executor, std::weak_ptr<ChannelTable> channels,
                           std::weak_ptr<bt::RfcommChannelDelegate> delegate)
    : executor_(executor), channels_(std::move(channels)), delegate_(std::move(delegate)) {}

void ChannelRelay::openComplete(Handle channel, bt::IOReturn status) {
  executor_.post([channels = channels_, delegate = delegate_, channel, status] {
    auto table = channels.lock();
    auto target = delegate.lock();
    std::shared_ptr<bt::RfcommChannel> view;
    if (!table || !target || !resolve(*table, channel, view)) return;
    target->rfcommChannelOpenComplete(view, status);
  });
}

void ChannelRelay::data(Handle channel, const void* bytes, std::size_t length) {
  // A null buffer is passed on as null with its length; the bridge judges it.
  std::vector<std::uint8_t> copy;
  if (bytes != nullptr && length > 0) {
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    copy.assign(first, first + length);
  }
  // Noted apart from the copy, which is empty both for a null buffer and for a zero length.
  const bool hasBytes = bytes != nullptr;
  // The length travels beside the copy because the two can differ: a null buffer with length 5
  // leaves the copy empty, yet the delegate must still receive 5.
  executor_.post([channels = channels_, delegate = delegate_, channel, hasBytes,
                  copy = std::move(copy), length] {
    auto table = channels.lock();
    auto target = delegate.lock();
    std::shared_ptr<bt::RfcommChannel> view;
    if (!table || !target || !resolve(*table, channel, view)) return;
    // vector::data() of an empty vector may be null or not; say "no buffer" only when
    // the platform gave none.
    const void* data = hasBytes ? static_cast<const void*>(copy.data()) : nullptr;
    target->rfcommChannelData(view, data, static_cast<std::int64_t>(length));
  });
}

void ChannelRelay::closed(Handle channel) {
  executor_.post([channels = channels_, delegate = delegate_, channel] {
    auto table = channels.lock();
    if (!table) return;
    std::shared_ptr<bt::RfcommChannel> view;
    // Has to come before the forget, after which the handle would be unknown and the close lost. A
    // repeated close for a forgotten handle stops here, so the delegate is not told twice.
    if (!resolve(*table, channel, view)) return;
    if (auto target = delegate.lock()) target->rfcommChannelClosed(view);
    // Forgotten whether or not anyone was told: a closed channel calls back no more.
    table->forget(channel);
  });
}

InquiryRelay::InquiryRelay(Executor& executor, std::weak_ptr<InquiryTable> inquiries,
                           std::weak_ptr<bt::InquiryDelegate> delegate)
    : executor_(executor), inquiries_(std::move(inquiries)), delegate_(std::move(delegate)) {}

void InquiryRelay::deviceFound(Handle inquiry, DeviceFactory device) {
  executor_.post(
      [inquiries = inquiries_, delegate = delegate_, inquiry, device = std::move(device)] {
        auto table = inquiries.lock();
        auto target = delegate.lock();
        std::shared_ptr<bt::DeviceInquiry> view;
        if (!table || !target || !resolve(*table, inquiry, view)) return;
        // The factory runs only now, after the checks, so a dropped callback builds no device. An
        // empty factory is tested first because calling an empty std::function throws.
        target->deviceInquiryDeviceFound(view, device ? device() : nullptr);
      });
}

void InquiryRelay::deviceNameUpdated(Handle inquiry, DeviceFactory device,
                                     std::uint32_t devicesRemaining) {
  executor_.post([inquiries = inquiries_, delegate = delegate_, inquiry, device = std::move(device),
                  devicesRemaining] {
    auto table = inquiries.lock();
    auto target = delegate.lock();
    std::shared_ptr<bt::DeviceInquiry> view;
    if (!table || !target || !resolve(*table, inquiry, view)) return;
    target->deviceInquiryDeviceNameUpdated(view, device ? device() : nullptr, devicesRemaining);
  });
}

void InquiryRelay::complete(Handle inquiry, bt::IOReturn error, bool aborted) {
  executor_.post([inquiries = inquiries_, delegate = delegate_, inquiry, error, aborted] {
    auto table = inquiries.lock();
    // Only a missing table stops the task this early; a missing delegate must not, or the finished
    // inquiry would stay in the table.
    if (!table) return;
    std::shared_ptr<bt::DeviceInquiry> view;
    if (!resolve(*table, inquiry, view)) return;
    if (auto target = delegate.lock()) target->deviceInquiryComplete(view, error, aborted);
    table->forget(inquiry);
  });
}

QueryRelay::QueryRelay(Executor& executor, std::weak_ptr<QueryTable> queries, Handle query,
                       std::weak_ptr<bt::SdpQueryTarget> target)
    : executor_(executor),
      queries_(std::move(queries)),
      query_(query),
      target_(std::move(target)) {}

void QueryRelay::complete(DeviceFactory device, bt::IOReturn status) {
  // Must happen before the post. If the platform answers inside the request and the request then
  // reports failure, forgetUnstarted() sees a settled entry and leaves it for the task below. If
  // the table is destroyed before that task runs, the settled keep releases its trampoline instead
  // of parking it. The table has no lock, so this call belongs on the thread that uses the table.
  if (auto table = queries_.lock()) table->settle(query_);
  executor_.post(
      [queries = queries_, query = query_, target = target_, device = std::move(device), status] {
        auto table = queries.lock();
        // No view is needed here, so the entry's presence alone decides: a second completion after
        // the forget does nothing.
        if (!table || !table->contains(query)) return;
        if (auto answer = target.lock())
          answer->sdpQueryComplete(device ? device() : nullptr, status);
        table->forget(query);
      });
}

}  // namespace trelmo::macos
