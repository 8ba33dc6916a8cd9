// World files: every example in worlds/ reads, every field lands where it belongs, and
// each kind of mistake is named with its path.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/virtual_executor.h"
#include "bluetooth/sim/sim_stack.h"
#include "bluetooth/sim/world.h"
#include "support/world_files.h"

namespace trelmo::sim {
namespace {

using namespace std::chrono_literals;

// The folder comes from a macro set at build time; the tests below join file names to it with the
// path's own / operator.
const std::filesystem::path kWorlds = TRELMO_WORLDS_DIR;

// Checks both ways: each file found in the folder must load, then the names found are held against
// a fixed list. The second half is what notices an example that was renamed or deleted, or an
// empty folder, over which the first loop would pass without checking anything. A new file is
// loaded without being added to the list.
TEST(WorldFiles, EveryExampleReads) {
  std::vector<std::string> names;
  for (const auto& path : testing::worldFiles(kWorlds)) {
    SCOPED_TRACE(path.filename().string());
    const WorldLoad load = loadWorldFile(path.string());
    EXPECT_TRUE(load.world) << load.error;
    // World and error exclude each other: a world comes with an empty error, and the refused
    // inputs further down come with an error and no world.
    EXPECT_EQ(load.error, "");
    names.push_back(path.filename().string());
  }
  for (const char* expected :
       {"default.json", "adapter-off.json", "permission-denied.json", "permission-prompt.json",
        "silent-phone.json", "stale-pairing.json", "no-robot-service.json", "channel-timeout.json",
        "phone-closes.json", "no-controller.json", "channel-never-opens.json",
        "pairing-unconfirmed.json", "close-unconfirmed.json", "power-lost.json",
        "silent-inquiry.json", "remove-ignored.json", "name-later.json"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

// Ties the file to the world built in C++: a change to one of them needs the same change in the
// other.
TEST(WorldFiles, DefaultFileIsTheBuiltInWorld) {
  const WorldLoad load = loadWorldFile((kWorlds / "default.json").string());
  ASSERT_TRUE(load.world) << load.error;
  EXPECT_TRUE(*load.world == defaultWorld());
}

// Reads one text that sets the fields and compares it with a World filled in by hand, so a field
// stored in the wrong member breaks the equality. A new field is covered once it is set in both
// places. The "description" and "comment" keys are accepted by the reader and set nothing in w.
TEST(WorldFiles, EveryFieldLandsInItsPlace) {
  const WorldLoad load = parseWorld(R"({
    "description": "all fields",
    "comment": "free text",
    "adapter": {
      "comment": "free text",
      "controllerPresent": false, "poweredOn": false,
      "powerChanges": [{"atSeconds": 1.5, "on": true}, {"atSeconds": 3, "on": false}],
      "authorization": 0, "promptAnswer": 2, "promptAnswerAfterSeconds": 4.5,
      "computerName": null, "inquiryCanBeMade": false, "inquiryStartStatus": 3758097084,
      "inquiryHonoursLength": false, "reportsCompletionAfterStop": false
    },
    "unknownPageTimeoutSeconds": 2,
    "devices": [{
      "comment": "free text",
      "address": "A4:C1:38:0F:22:10", "name": "Pixel 7", "classOfDevice": 5898764,
      "paired": true, "connected": true, "foundAfterSeconds": 0.25, "nameAfterSeconds": 1.75,
      "openConnectionStatus": -4, "openConnectionSeconds": 1.25, "disconnectSeconds": 0.75,
      "pages": [{"status": 4, "seconds": 5.12}, {}],
      "queries": [
        {"kind": "fail", "afterSeconds": 0.5, "status": 7},
        {"kind": "answer", "records": [{"name": "VELTORA", "rfcommChannel": 3, "serialPortClass": true},
                                       {"name": null}], "noServicesList": true},
        {"kind": "silent"}, {"kind": "refuse", "status": 9}
      ],
      "rejectsStoredPairing": true, "stalePageStatus": 12, "pairsAgainAfterRemove": false,
      "staleOpenStatus": 13, "offersRemove": false, "removeUnpairs": false,
      "opens": [{"kind": "silent"}, {"kind": "fail", "afterSeconds": 1, "status": 5},
                {"kind": "refuse", "status": 6}, {"kind": "open"}],
      "closeConfirmedAfterSeconds": null, "mtu": 127, "app": "silent", "echoAfterSeconds": 0.5,
      "sends": [{"atSeconds": 0.5, "text": "hé"}, {"atSeconds": 1, "base64": "AAH/"}],
      "phoneClosesAfterSeconds": 9, "failingWrites": [0, 4], "writeFailStatus": -5
    }]
  })");
  // ASSERT rather than EXPECT, because the checks below dereference the world.
  ASSERT_TRUE(load.world) << load.error;

  World w;
  w.adapter.controllerPresent = false;
  w.adapter.poweredOn = false;
  w.adapter.powerChanges = {PowerChange{1.5, true}, PowerChange{3, false}};
  w.adapter.authorization = 0;
  w.adapter.promptAnswer = 2;
  w.adapter.promptAnswerAfterSeconds = 4.5;
  // A null is a value of its own: it empties the optional, while leaving the key out keeps the
  // default.
  w.adapter.computerName.reset();
  w.adapter.inquiryCanBeMade = false;
  // A status may be written unsigned and is kept as the signed 32-bit value with the same bits:
  // 3758097084 - 4294967296 = -536870212.
  w.adapter.inquiryStartStatus = -536870212;  // 0xE00002BC
  w.adapter.inquiryHonoursLength = false;
  w.adapter.reportsCompletionAfterStop = false;
  w.unknownPageTimeoutSeconds = 2;
  DeviceSpec d;
  // The reader brings addresses to one form, lower case with dashes, so "A4:C1:38:0F:22:10" is
  // stored like this.
  d.address = "a4-c1-38-0f-22-10";
  d.name = "Pixel 7";
  // JSON has no hexadecimal numbers, so the text holds the decimal form: 0x5a0000 is 5898240,
  // 0x020c is 524, and together they make 5898764.
  d.classOfDevice = 0x5a020c;
  d.paired = true;
  d.connected = true;
  d.foundAfterSeconds = 0.25;
  d.nameAfterSeconds = 1.75;
  d.openConnectionStatus = -4;
  d.openConnectionSeconds = 1.25;
  d.disconnectSeconds = 0.75;
  // An empty object still counts as an entry: the second page is a default PageSpec, not a skipped
  // one.
  d.pages = {PageSpec{4, 5.12}, PageSpec{}};
  // The values stand in member order: kind, delay, status, records, noServicesList. In the specs
  // below, 0.4 and 0 are what remains when "afterSeconds" and "status" are not written.
  QuerySpec fail{QuerySpec::Kind::Fail, 0.5, 7, {}, false};
  // The record whose name is null equals a default RecordSpec, so the list must still hold two
  // records in the written order.
  QuerySpec answer{QuerySpec::Kind::Answer,
                   0.4,
                   0,
                   {RecordSpec{std::string("VELTORA"), 3, true}, RecordSpec{}},
                   true};
  QuerySpec silent{QuerySpec::Kind::Silent, 0.4, 0, {}, false};
  QuerySpec refuse{QuerySpec::Kind::Refuse, 0.4, 9, {}, false};
  d.queries = {fail, answer, silent, refuse};
  d.rejectsStoredPairing = true;
  d.stalePageStatus = 12;
  d.pairsAgainAfterRemove = false;
  d.staleOpenStatus = 13;
  d.offersRemove = false;
  d.removeUnpairs = false;
  // Here a delay that is not written stays at 0.3. The last entry, {"kind": "open"}, equals
  // OpenSpec{}, so open is the kind a default spec has.
  d.opens = {OpenSpec{OpenSpec::Kind::Silent, 0.3, 0}, OpenSpec{OpenSpec::Kind::Fail, 1, 5},
             OpenSpec{OpenSpec::Kind::Refuse, 0.3, 6}, OpenSpec{}};
  d.closeConfirmedAfterSeconds.reset();
  d.mtu = 127;
  d.app = DeviceSpec::App::Silent;
  d.echoAfterSeconds = 0.5;
  // Both ways of writing a payload end as bytes. The text is taken as UTF-8, so "hé" gives three
  // bytes, 68 C3 A9. The base64 "AAH/" has the values 0, 0, 7 and 63, whose 24 bits are 00 01 FF.
  d.sends = {ScriptedSend{0.5, {'h', 0xC3, 0xA9}}, ScriptedSend{1, {0x00, 0x01, 0xFF}}};
  d.phoneClosesAfterSeconds = 9;
  d.failingWrites = {0, 4};
  d.writeFailStatus = -5;
  w.devices = {d};
  EXPECT_TRUE(*load.world == w);
  // Spot checks that say which part differs when the whole comparison fails.
  EXPECT_TRUE(load.world->adapter == w.adapter);
  // Stops the test here if the device is missing, since the lines below index it.
  ASSERT_EQ(load.world->devices.size(), 1u);
  EXPECT_TRUE(load.world->devices[0].queries == d.queries);
  EXPECT_TRUE(load.world->devices[0].opens == d.opens);
  EXPECT_TRUE(load.world->devices[0].sends == d.sends);
}

// Of a device's fields the address alone is required; the rest must equal a freshly made
// DeviceSpec. The empty object shows the same for the world itself, which then equals World{} with
// no devices added.
TEST(WorldFiles, MissingFieldsKeepTheirDefaults) {
  const WorldLoad load = parseWorld(R"({"devices": [{"address": "a4-c1-38-0f-22-10"}]})");
  ASSERT_TRUE(load.world) << load.error;
  World w;
  DeviceSpec d;
  d.address = "a4-c1-38-0f-22-10";
  w.devices = {d};
  EXPECT_TRUE(*load.world == w);
  const WorldLoad empty = parseWorld("{}");
  ASSERT_TRUE(empty.world);
  EXPECT_TRUE(*empty.world == World{});
}

// Each row is a text with one mistake and the whole message it must give. A path joins keys with
// dots and puts array indexes in brackets, as in devices[1].queries[0].kind, so the index shows
// which of several entries is meant.
TEST(WorldFiles, MistakesAreNamedWithTheirPath) {
  struct Row {
    const char* json;
    const char* error;
  };
  // Several rows sit just past a limit: 4294967296 is one more than a 32-bit status can hold,
  // channel 31 is one past 30, and 16777216 is one past 24 bits. 3.0 is refused although it equals
  // 3, because it is not written as an integer. "YR==" is refused because R is 17, binary 010001,
  // and the four bits that padding leaves over must be zero; "YQ==" ends in 010000 and is the one
  // spelling of "a".
  const std::vector<Row> rows = {
      {"[]", "world: expected an object"},
      {R"({"adapter": {}, "devcies": []})", "devcies: unknown key"},
      {R"({"adapter": {"powerdOn": false}})", "adapter.powerdOn: unknown key"},
      {R"({"adapter": {"poweredOn": 0}})", "adapter.poweredOn: expected true or false"},
      {R"({"adapter": {"authorization": 4}})",
       "adapter.authorization: expected an integer from 0 to 3"},
      {R"({"adapter": {"authorization": 3.0}})",
       "adapter.authorization: expected an integer from 0 to 3"},
      {R"({"adapter": {"computerName": 5}})", "adapter.computerName: expected a text or null"},
      {R"({"adapter": {"powerChanges": [{"on": true}]}})",
       "adapter.powerChanges[0].atSeconds: missing"},
      {R"({"adapter": {"inquiryStartStatus": 4294967296}})",
       "adapter.inquiryStartStatus: expected an integer status (-2147483648 to 4294967295)"},
      {R"({"unknownPageTimeoutSeconds": -1})",
       "unknownPageTimeoutSeconds: expected a number of seconds from 0 to 1000000"},
      {R"({"unknownPageTimeoutSeconds": "5"})",
       "unknownPageTimeoutSeconds: expected a number of seconds"},
      {R"({"devices": {}})", "devices: expected an array"},
      {R"({"devices": [{}]})", "devices[0].address: missing"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22"}]})",
       "devices[0].address: expected an address like a4-c1-38-0f-22-10"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10"}, {"address": "A4:C1:38:0F:22:10"}]})",
       "devices[1].address: repeats the address of devices[0]"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10"}, {"address": "11-22-33-44-55-66",
           "queries": [{"kind": "answered"}]}]})",
       "devices[1].queries[0].kind: expected one of answer, silent, fail, refuse"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10", "queries": [{"records": [{"rfcommChannel": 31}]}]}]})",
       "devices[0].queries[0].records[0].rfcommChannel: expected an integer from 1 to 30"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10", "opens": [{"kind": "opened"}]}]})",
       "devices[0].opens[0].kind: expected one of open, fail, refuse, silent"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10", "app": "Echo"}]})",
       "devices[0].app: expected one of echo, silent"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10", "mtu": 0}]})",
       "devices[0].mtu: expected an integer from 1 to 65535"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10", "classOfDevice": 16777216}]})",
       "devices[0].classOfDevice: expected an integer from 0 to 16777215"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10", "failingWrites": [-1]}]})",
       "devices[0].failingWrites[0]: expected a write index (0 or more)"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10", "sends": [{"atSeconds": 1}]}]})",
       "devices[0].sends[0]: expected exactly one of text, base64"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10", "sends": [{"text": "a", "base64": "YQ=="}]}]})",
       "devices[0].sends[0]: expected exactly one of text, base64"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10", "sends": [{"base64": "YQ="}]}]})",
       "devices[0].sends[0].base64: expected standard base64 (A-Z a-z 0-9 + /, '=' padding)"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10", "sends": [{"base64": "YR=="}]}]})",
       "devices[0].sends[0].base64: expected standard base64 (A-Z a-z 0-9 + /, '=' padding)"},
      {R"({"devices": [{"address": "a4-c1-38-0f-22-10", "sends": [{"base64": "Y\nQ=="}]}]})",
       "devices[0].sends[0].base64: expected standard base64 (A-Z a-z 0-9 + /, '=' padding)"},
      {R"({"description": 1})", "description: expected a text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    const WorldLoad load = parseWorld(row.json);
    // A mistake refuses the world as a whole; no partly read world is handed back.
    EXPECT_FALSE(load.world);
    EXPECT_EQ(load.error, row.error);
  }
}

// Covers an empty text, an unclosed object, a trailing comma, a second value after the first and a
// comment: the reader takes strict JSON, one value per text.
TEST(WorldFiles, BrokenJsonAndMissingFiles) {
  for (const char* text : {"", "{", R"({"devices": [],})", "{} {}", "{\"a\": 1 // note\n}"}) {
    SCOPED_TRACE(text);
    const WorldLoad load = parseWorld(text);
    EXPECT_FALSE(load.world);
    // rfind with position 0 tests for a prefix, so the parser's own wording after the position is
    // left free.
    EXPECT_EQ(load.error.rfind("not valid JSON at line ", 0), 0u) << load.error;
  }
  EXPECT_EQ(parseWorld("{\n  \"devices\": [,]\n}").error.substr(0, 34),
            "not valid JSON at line 2, column 1");
  // A file that cannot be opened gives a message of its own, without the JSON prefix.
  const WorldLoad missing = loadWorldFile((kWorlds / "no-such-world.json").string());
  EXPECT_FALSE(missing.world);
  EXPECT_EQ(missing.error, "cannot be opened");
}

// These texts are told apart before or beside the syntax check, so that the message names the real
// cause: a byte-order mark, bytes that are not UTF-8, or a key written twice in one object.
TEST(WorldFiles, FilesThatAreNoWorldAreNamedForWhatTheyAre) {
  struct Row {
    std::string text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"\xEF\xBB\xBF{}", "starts with a byte-order mark; save it as UTF-8 without one"},
      // "Pixel" in Latin-1 with an e acute, and a lone continuation byte.
      {"{\"devices\": [{\"address\": \"a4-c1-38-0f-22-10\", \"name\": \"Caf\xE9\"}]}",
       "not UTF-8 text at line 1, column 59"},
      {"{\n  \"description\": \"\x80\"\n}", "not UTF-8 text at line 2, column 19"},
      // Valid UTF-8 in the wrong place is a syntax error, not an encoding one.
      {"{\"ё\": 1 ё}", "not valid JSON at line 1, column 10: syntax error"},
      {R"({"adapter": {"poweredOn": false, "poweredOn": true}})",
       "the key \"poweredOn\" at line 1, column 34 repeats a key of its object"},
      {R"({"devices": [], "devices": [{"address": "a4-c1-38-0f-22-10"}]})",
       "the key \"devices\" at line 1, column 17 repeats a key of its object"},
      {R"({"adapter": {}, "\u0061dapter": {}})",
       "the key \"adapter\" at line 1, column 17 repeats a key of its object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const WorldLoad load = parseWorld(row.text);
    EXPECT_FALSE(load.world);
    EXPECT_EQ(load.error, row.error);
  }
  // Equal keys in different objects, and key-like texts among values, are no repeats.
  const WorldLoad fine =
      parseWorld(R"({"devices": [{"address": "a4-c1-38-0f-22-10", "name": "address"},
                                                   {"address": "a4-c1-38-0f-22-11", "name": "{"}]})");
  // The second name is a lone brace: inside a text it must not count as the start of an object
  // when keys are checked.
  EXPECT_TRUE(fine.world) << fine.error;

  // A directory gets its own message instead of a failed read or a JSON error.
  EXPECT_EQ(loadWorldFile(kWorlds.string()).error, "is a directory, not a world file");
  // An endless source is refused once it passes the bound, without being held whole.
  EXPECT_EQ(loadWorldFile("/dev/zero").error, "larger than 64 MiB: too large to be a world file");
}

// Many devices read in time proportional to their number (the address check used to
// compare every pair: 80,000 devices took over ten seconds).
TEST(WorldFiles, ManyDevicesReadInOnePass) {
  std::string text = R"({"devices": [)";
  constexpr int kDevices = 80'000;
  // Six pairs of hex digits and five dashes make 17 characters, plus the terminating zero.
  char address[18];
  for (int i = 0; i < kDevices; ++i) {
    // The index is spread over the last three bytes, so no two addresses agree: 79,999 is 0x01387f
    // and gives 02-00-00-01-38-7f.
    std::snprintf(address, sizeof address, "02-00-00-%02x-%02x-%02x", (i >> 16) & 0xff,
                  (i >> 8) & 0xff, i & 0xff);
    text += std::string(i ? "," : "") + R"({"address": ")" + address + R"("})";
  }
  // These two closing characters are what the insertion further down steps back over to add one
  // more device inside the array.
  text += "]}";
  const WorldLoad load = parseWorld(text);
  ASSERT_TRUE(load.world) << load.error;
  EXPECT_EQ(load.world->devices.size(), std::size_t{kDevices});
  // The last device repeating the first is still found.
  text.insert(text.size() - 2, R"(,{"address": "02:00:00:00:00:00"})");
  // The added device has index 80000, after 0 to 79999. Its address is written with colons, so it
  // matches the first device only once both are in the same form.
  EXPECT_EQ(parseWorld(text).error, "devices[80000].address: repeats the address of devices[0]");
}

// Runs a loaded world through the simulated stack: the channel opens, two pieces of data arrive,
// and the phone closes the channel by itself.
TEST(WorldFiles, PhoneClosesWorldPlaysItsScript) {
  const WorldLoad load = loadWorldFile((kWorlds / "phone-closes.json").string());
  ASSERT_TRUE(load.world) << load.error;

  // Turns each callback into a line of one log, so that the order across the three kinds of
  // callback is compared too.
  struct Delegate final : bt::RfcommChannelDelegate {
    void rfcommChannelOpenComplete(const std::shared_ptr<bt::RfcommChannel>&,
                                   bt::IOReturn status) override {
      log.push_back("open " + std::to_string(status));
    }
    void rfcommChannelData(const std::shared_ptr<bt::RfcommChannel>&, const void* data,
                           std::int64_t length) override {
      // Read as unsigned, a first byte above 127 is logged as a positive number.
      const auto* bytes = static_cast<const unsigned char*>(data);
      log.push_back("data " + std::to_string(length) + " first " + std::to_string(bytes[0]));
    }
    void rfcommChannelClosed(const std::shared_ptr<bt::RfcommChannel>&) override {
      log.push_back("closed");
    }
    std::vector<std::string> log;
  };
  // Time moves only when the test moves it, so the six simulated seconds take no real waiting. The
  // executor is declared before the stack that refers to it and so outlives it.
  VirtualExecutor ex;
  SimStack stack(ex, *load.world);
  auto delegate = std::make_shared<Delegate>();
  std::shared_ptr<bt::RfcommChannel> channel;
  // 0 means that the open was started; its outcome arrives later through the delegate, once the
  // executor's time advances.
  ASSERT_EQ(stack.deviceWithAddressString("a4-c1-38-0f-22-10")
                ->openRFCOMMChannelAsync(channel, 3, delegate),
            0);
  // Within 4 s the open and both pieces of data are in and the close is not: the whole log is
  // compared, so an early close would show.
  ex.fastForwardBy(4s);
  EXPECT_EQ(delegate->log,
            (std::vector<std::string>{"open 0", "data 14 first 86", "data 4 first 0"}));
  // The close therefore falls after 4 s and no later than 6 s.
  ex.fastForwardBy(2s);
  EXPECT_EQ(delegate->log.back(), "closed");
}

}  // namespace
}  // namespace trelmo::sim
