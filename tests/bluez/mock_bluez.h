// A private D-Bus daemon with python3-dbusmock's bluez5 template on it as org.bluez: the
// system bus of this test process (DBUS_SYSTEM_BUS_ADDRESS) and of any bridge it starts.
// Both processes are started here and ended by their pids.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

namespace trelmo::testing {

class MockBluez {
 public:
  // Starts the daemon and the mock, and waits (bounded) until org.bluez answers. With
  // `withMock` false only the bus runs: a system without org.bluez.
  explicit MockBluez(bool withMock = true);
  ~MockBluez();

  // Starts the mock (org.bluez) on the bus, or ends it, as bluetoothd starts and stops.
  void startMock();
  void stopMock();

  // "unix:path=..." of the private bus.
  const std::string& address() const { return address_; }

  // The mock's own controls (org.bluez.Mock); they answer object paths.
  std::string addAdapter(const std::string& name, const std::string& alias);
  std::string addDevice(const std::string& adapter, const std::string& address,
                        const std::string& name);
  void pairDevice(const std::string& adapter, const std::string& address, std::uint32_t cls);
  void removeAdapter(const std::string& name);
  // Sets a property as org.bluez would, with its PropertiesChanged.
  void setPowered(const std::string& adapterPath, bool on);
  void updateDevice(const std::string& path, const std::map<std::string, sdbus::Variant>& props);
  // Whether org.bluez has an object at `path`.
  bool hasObject(const std::string& path);
  // How often `method` was called on `path` since it was made (the mock's call log).
  int callCount(const std::string& path, const std::string& method);

 private:
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
  std::string dir_;
  std::string address_;
  std::unique_ptr<sdbus::IConnection> bus_;
};

}  // namespace trelmo::testing
