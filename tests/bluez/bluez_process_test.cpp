// `trelmo-bridge --stack bluez` against the bluez5 mock on a private bus: it names its
// stack, follows the adapter's power, lists a phone by name in the hosts' address form,
// ends a connect it cannot make (this machine has no Bluetooth in its kernel) with error
// and closed carrying codes, and stays up.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "mock_bluez.h"
#include "process/child_process.h"

namespace trelmo::testing {
namespace {

boost::json::object nextEvent(ChildProcess& child) {
  const std::optional<std::string> line = child.out().next();
  if (!line) return {};
  return boost::json::parse(*line).as_object();
}

// The next event of type `type`, skipping others (bounded by the reader's wait).
boost::json::object nextOfType(ChildProcess& child, const std::string& type) {
  for (;;) {
    boost::json::object event = nextEvent(child);
    if (event.empty() || event["t"] == type.c_str()) return event;
  }
}

std::string adapterState(ChildProcess& child, int id) {
  child.writeStdin(R"({"t":"status","id":)" + std::to_string(id) + "}\n");
  const boost::json::object status = nextOfType(child, "status");
  return status.empty() ? std::string("(none)")
                        : std::string(status.at("adapter").as_string().c_str());
}

// The bridge hears of the power change on the bus, the test's status goes through its
// input: the two may cross, so the answer is asked for again, a bounded number of times.
bool adapterBecomes(ChildProcess& child, const std::string& state, int& id) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (adapterState(child, ++id) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(BluezProcess, NamesItsStackFollowsPowerListsAPhoneAndSurvivesAConnectItCannotMake) {
  MockBluez mock;  // the child inherits DBUS_SYSTEM_BUS_ADDRESS
  const std::string adapter = mock.addAdapter("hci0", "trelmo-pc");
  ChildProcess child({"--stack", "bluez"});
  const boost::json::object ready = nextEvent(child);
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready.at("stack"), "bluez");
  EXPECT_EQ(child.err().next(), "стек Bluetooth: BlueZ (Linux)");

  int id = 0;
  EXPECT_EQ(adapterState(child, ++id), "on");
  mock.setPowered(adapter, false);
  EXPECT_TRUE(adapterBecomes(child, "off", id));
  mock.setPowered(adapter, true);
  EXPECT_TRUE(adapterBecomes(child, "on", id));

  child.writeStdin(R"({"t":"scan","seconds":30})"
                   "\n");
  // Started once the bridge says so; the phone then shows up on the air.
  while (const std::optional<std::string> note = child.err().next()) {
    if (*note == "опрос эфира: начат") break;
  }
  mock.addDevice("hci0", "A4:C1:38:0F:22:10", "Pixel 7");
  const boost::json::object device = nextOfType(child, "device");
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(device.at("addr"), "a4-c1-38-0f-22-10");
  EXPECT_EQ(device.at("name"), "Pixel 7");
  child.writeStdin(R"({"t":"stop-scan"})"
                   "\n");
  EXPECT_FALSE(nextOfType(child, "scan-done").empty());

  child.writeStdin(R"({"t":"connect","addr":"a4-c1-38-0f-22-10","id":"c"})"
                   "\n");
  const boost::json::object error = nextOfType(child, "error");
  ASSERT_FALSE(error.empty());
  EXPECT_TRUE(error.contains("code"));
  EXPECT_EQ(error.at("id"), "c");
  const boost::json::object closed = nextEvent(child);
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed.at("t"), "closed");
  EXPECT_EQ(closed.at("code"), error.at("code"));
  EXPECT_EQ(closed.at("id"), "c");

  EXPECT_EQ(adapterState(child, ++id), "on");  // still up, and still answering
  child.closeStdin();
  EXPECT_EQ(child.waitExit(), 0);
}

}  // namespace
}  // namespace trelmo::testing
