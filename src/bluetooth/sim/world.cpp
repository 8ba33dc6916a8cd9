/*
 * Builds a fixed three-device world, setting only what differs from the defaults in world.h, so a
 * changed default there changes this world too.
 */
#include "bluetooth/sim/world.h"

namespace trelmo::sim {

namespace {

// Classes of device: major class, minor class and the service bits real devices report.
constexpr std::uint32_t kSmartphoneClass = 0x5a020c;  // phone / smartphone
// The minor class sits in bits 2 to 7, so the low byte 0x04 means minor class 1, not 4.
constexpr std::uint32_t kHeadphonesClass = 0x240404;  // audio / wearable headset

}  // namespace

World defaultWorld() {
  World world;

  DeviceSpec robotPhone;
  robotPhone.address = "a4-c1-38-0f-22-10";
  robotPhone.name = "Pixel 7";
  robotPhone.classOfDevice = kSmartphoneClass;
  robotPhone.paired = true;
  robotPhone.foundAfterSeconds = 0.8;
  QuerySpec robotAnswer;
  robotAnswer.records = {
      RecordSpec{std::string("Headset Gateway"), 2, false},
      RecordSpec{std::string("OBEX Object Push"), 12, false},
      RecordSpec{std::string("VELTORA"), 3, true},
  };
  // One entry is enough: the last query repeats, so each one gives these records after the default
  // 0.4 s.
  robotPhone.queries = {robotAnswer};
  world.devices.push_back(robotPhone);

  DeviceSpec otherPhone;
  otherPhone.address = "5c-8d-4e-11-90-2a";
  otherPhone.name = "Galaxy A54";
  otherPhone.classOfDevice = kSmartphoneClass;
  otherPhone.paired = true;
  otherPhone.foundAfterSeconds = 1.3;
  QuerySpec otherAnswer;
  otherAnswer.records = {
      RecordSpec{std::string("Headset Gateway"), 2, false},
      RecordSpec{std::string("OBEX Object Push"), 12, false},
  };
  otherPhone.queries = {otherAnswer};
  world.devices.push_back(otherPhone);

  // With `queries` left empty, SDP queries here stay silent. Found at 0.5 s, it precedes both
  // phones (0.8 and 1.3 s) despite coming last in the list.
  DeviceSpec headphones;
  headphones.address = "38-18-4c-d2-7e-01";
  headphones.name = "WH-1000XM4";
  headphones.classOfDevice = kHeadphonesClass;
  headphones.foundAfterSeconds = 0.5;
  world.devices.push_back(headphones);

  return world;
}

}  // namespace trelmo::sim
