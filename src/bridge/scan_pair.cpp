// Scan, stop-scan, the inquiry callbacks and the pair request.
#include <algorithm>
#include <chrono>
#include <string>

#include "bridge/bridge.h"
#include "policy/trelmo_logic.h"

namespace trelmo {

namespace {

// Bounds of the inquiry length, in seconds.
constexpr std::int64_t kMinInquirySeconds = 1;
constexpr std::int64_t kMaxInquirySeconds = 30;
// The scan deadline falls this long after the inquiry's own length: a stack that never
// reports the end of an inquiry still gets its scan-done.
constexpr Duration kScanDeadlineGrace = std::chrono::seconds(3);
constexpr DelayedWork kScanDeadline{"scan-deadline", /*ofAttempt=*/false};

constexpr std::string_view kInquiryStartFailedText = "не удалось начать опрос эфира";

}  // namespace

Event deviceEvent(const bt::Device& device, const std::string& address, bool paired) {
  Event event("device");
  event.text("addr", address);
  event.text("name", device.name().value_or(address));
  event.boolean("paired", paired);
  if (const std::uint32_t cod = device.classOfDevice(); cod != 0) event.integer("cod", cod);
  return event;
}

void Bridge::scan(std::int64_t seconds, const RequestId& id) {
  if (hostGone()) return rejectInputEnded(id);  // nobody is left to see what it finds
  sink_.note("опрос эфира: запрошено " + std::to_string(seconds) + " с");

  if (!bluetoothAuthorized()) {
    refuseScan(id);
    return;
  }
  stopInquiry();
  // The running scan ends without a scan-done of its own: the next one ends both.
  answerSuperseded(scanId_);
  scanId_ = id;

  const std::int64_t length = std::clamp(seconds, kMinInquirySeconds, kMaxInquirySeconds);
  std::shared_ptr<bt::DeviceInquiry> inquiry = stack_.makeInquiry(weak_from_this());
  if (inquiry) {
    inquiry->setInquiryLength(static_cast<std::uint8_t>(length));
    inquiry->setUpdateNewDeviceNames(true);
  }
  scan_ = Scan{.inquiry = inquiry, .finished = false};

  const std::optional<bt::IOReturn> startStatus =
      inquiry ? std::optional<bt::IOReturn>(inquiry->start()) : std::nullopt;
  if (startStatus != bt::kSuccess) {
    // A refused inquiry stays stored; the next scan or stop-scan stops it.
    Event error("error");
    error.text("error", std::string(kInquiryStartFailedText)).code(Code::scanNotStarted);
    if (startStatus) error.integer("status", *startStatus);
    sink_.emit(error.id(id));
    finishScan();
    return;
  }
  scanDeadline_ = executor_.now() + std::chrono::seconds(length) + kScanDeadlineGrace;

  sink_.note("опрос эфира: начат");

  reportPairedDevices();

  // Tied to no scan: it ends whichever scan is running when it fires.
  after(kScanDeadline, std::chrono::seconds(length) + kScanDeadlineGrace, [](Bridge& self) {
    if (self.scan_.finished) return self.dropStale("the scan has ended");
    self.stopInquiry();
    // Stopping may in principle have ended the scan already; report the end only once.
    self.finishScan();
  });
}

void Bridge::refuseScan(const RequestId& id) {
  const int authorization = stack_.authorization();
  sink_.note("опрос эфира: отказ, состояние разрешения " + std::to_string(authorization));
  const bool notDetermined = authorization == bt::kAuthorizationNotDetermined;
  sink_.emit(Event("error")
                 .text("error", std::string(TrelmoLogic::scanPermissionErrorText(notDetermined)))
                 .code(notDetermined ? Code::permissionPending : Code::permissionDenied)
                 .id(id));
  // Only a scan that is still running gets its end reported; a running inquiry is left
  // alone and keeps reporting.
  finishScan();
}

void Bridge::reportPairedDevices() {
  // Paired phones first, in range or not: the host can offer them before the air answers.
  const auto paired = stack_.pairedDevices();
  if (!paired) return;
  for (const std::shared_ptr<bt::Device>& device : *paired) {
    if (!device) continue;
    const std::optional<std::string> address = device->addressString();
    if (!address) continue;
    sink_.emit(deviceEvent(*device, *address, /*paired=*/true));
  }
}

void Bridge::stopInquiry() {
  if (!scan_.inquiry) return;
  scan_.inquiry->stop();
  scan_.inquiry.reset();
}

void Bridge::stopScan(const RequestId& id) {
  // The process is leaving; the inquiry ends with it.
  if (hostGone()) return rejectInputEnded(id);
  stopInquiry();
  // scan-done still comes from the completion callback or, at the latest, the deadline.
  if (id) sink_.emit(Event("done").id(id));
}

void Bridge::finishScan() {
  if (scan_.finished) return;
  scan_.finished = true;
  sink_.emit(Event("scan-done").id(scanId_.take()));
}

void Bridge::deviceInquiryDeviceFound(const std::shared_ptr<bt::DeviceInquiry>& /*inquiry*/,
                                      const std::shared_ptr<bt::Device>& device) {
  if (!device) return;
  const std::optional<std::string> address = device->addressString();
  if (!address) return;
  sink_.emit(deviceEvent(*device, *address, device->isPaired()));
}

void Bridge::deviceInquiryDeviceNameUpdated(const std::shared_ptr<bt::DeviceInquiry>& /*inquiry*/,
                                            const std::shared_ptr<bt::Device>& device,
                                            std::uint32_t /*devicesRemaining*/) {
  // A phone is often found before its name is known; the host lists it by its address
  // until it hears of it again, now with the name. Like every device report, this one
  // does not depend on the scan that found it.
  if (!device || !device->name()) return;
  const std::optional<std::string> address = device->addressString();
  if (!address) return;
  sink_.emit(deviceEvent(*device, *address, device->isPaired()));
}

void Bridge::deviceInquiryComplete(const std::shared_ptr<bt::DeviceInquiry>& inquiry,
                                   bt::IOReturn /*error*/, bool /*aborted*/) {
  // An inquiry that a newer scan has replaced may still report its end (a stopped inquiry
  // reports an aborted completion); that end is not the newer scan's. With no inquiry
  // stored (after stop-scan) any completion ends the scan, however it ended.
  if (scan_.inquiry && inquiry != scan_.inquiry) return;
  finishScan();
}

void Bridge::pair(const std::string& address, const RequestId& id) {
  // Pairing happens when the channel opens: the phone asks the user then. So `pair` starts
  // no Bluetooth work, and is answered also once the host's input has ended.
  const std::shared_ptr<bt::Device> device = stack_.deviceWithAddressString(address);
  if (device && device->isPaired()) {
    sink_.note("сопряжение: уже сопряжён");
  } else {
    sink_.note(
        "сопряжение: на macOS происходит при открытии канала — подтверждение появится "
        "на телефоне");
  }
  sink_.emit(Event("pair-result").text("addr", address).boolean("ok", true).id(id));
}

}  // namespace trelmo
