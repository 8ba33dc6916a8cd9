// The connection policy's rules, as tables of cases.
#include "policy/trelmo_logic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace trelmo {
namespace {

namespace L = TrelmoLogic;

// The limit is strict: 900.0 stays and 900.001 exits. NaN must not end the process either, which a
// rule written as "not below the limit" would get wrong, since every ordered comparison with NaN
// is false.
TEST(IdleRule, ExitsOnlyPastTheLimitWithNoChannel) {
  struct Case {
    double idleSeconds;
    bool open;
    bool exits;
  };
  const Case cases[] = {
      {0.0, false, false},    {900.0, false, false},  // exactly the limit is not enough
      {900.001, false, true}, {1e9, false, true},
      {900.001, true, false},  // an open channel keeps the process alive
      {1e9, true, false},     {std::nan(""), false, false},
      {-5.0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "idle=" << c.idleSeconds << " open=" << c.open);
    EXPECT_EQ(L::shouldExitOnIdle(std::chrono::duration<double>(c.idleSeconds), c.open), c.exits);
  }
  // The rows above spell 900 as a literal, so a change of the constant has to be carried into them
  // as well.
  EXPECT_EQ(L::idleTimeout, std::chrono::seconds(900));
}

// A repair needs all of these at once: none done yet, a paired phone, and a status that is
// present, not 0 and not 4. The last three rows break the first two conditions with status 5,
// which would otherwise be repaired.
TEST(RepairRule, RepairsOnlyAPairedPhoneWhosePageGaveAnotherStatus) {
  struct Case {
    bool repairDone;
    bool paired;
    std::optional<std::int32_t> status;
    bool repairs;
  };
  // Status 4 is compared as a whole number, not as a bit: 12 is 8 + 4 and still repairs. Negative
  // codes count as ordinary failures.
  const Case cases[] = {
      {false, true, std::nullopt, false},
      {false, true, 0, false},
      {false, true, 4, false},  // page timeout: the phone is out of range
      {false, true, 5, true},
      {false, true, 12, true},  // holds the bit of 4 and another
      {false, true, -1, true},
      {false, true, -536870212, true},
      {true, true, 5, false},
      {false, false, 5, false},
      {true, false, 5, false},
  };
  for (const Case& c : cases) {
    // 999 only labels an absent status in the failure message; no row uses it as a real one.
    SCOPED_TRACE(::testing::Message() << "done=" << c.repairDone << " paired=" << c.paired
                                      << " status=" << (c.status ? *c.status : 999));
    EXPECT_EQ(L::shouldRepairStalePairing(c.repairDone, c.paired, c.status), c.repairs);
  }
}

// Exactly one combination is allowed: from the app, not an automatic reconnect, adapter known to
// be on, and not off earlier. Each other row changes one of these, so a failing row points at the
// condition that was lost.
TEST(RepairRule, AllowedOnlyForTheUsersOwnAttemptWithTheAdapterSurelyOn) {
  struct Case {
    bool fromApp;
    bool autoReconnect;
    std::optional<bool> adapterOn;
    bool wasOff;
    bool allowed;
  };
  const Case cases[] = {
      {true, false, true, false, true},          {true, false, false, false, false},
      {true, false, std::nullopt, false, false},  // unknown power forbids it
      {true, false, true, true, false},          {true, true, true, false, false},
      {false, false, true, false, false},
  };
  for (const Case& c : cases) {
    // The power has three states, printed as 1, 0 and -1 for unknown. A plain bool here would hide
    // the difference between off and unknown.
    SCOPED_TRACE(::testing::Message() << c.fromApp << c.autoReconnect
                                      << (c.adapterOn ? int(*c.adapterOn) : -1) << c.wasOff);
    EXPECT_EQ(L::isRepairAllowed(c.fromApp, c.autoReconnect, c.adapterOn, c.wasOff), c.allowed);
  }
}

// The choice behaves like three passes over the whole list: the exact name, then the name
// contained in any case, then the class flag. A later entry can therefore win over an earlier one
// that matches only in a weaker pass; within one pass the first entry wins.
TEST(ChannelChoice, NameBeatsClassAndEarlierBeatsLater) {
  using E = L::ServiceEntry;
  struct Case {
    const char* what;
    std::vector<E> entries;
    std::optional<int> channel;
  };
  // The last two rows need an upper-casing that can turn one letter into two characters. In the
  // first the extra character comes after a complete VELTORA, so the name matches; in the second
  // it lands between T and O and breaks the word.
  const Case cases[] = {
      {"empty list", {}, std::nullopt},
      {"exact name", {{"OBEX", 12, false}, {"VELTORA", 3, true}}, 3},
      {"two exact names: the first", {{"VELTORA", 4, false}, {"VELTORA", 5, false}}, 4},
      {"exact name beats an earlier contained name",
       {{"my veltora app", 7, false}, {"VELTORA", 9, false}},
       9},
      {"contained name in any case beats an earlier class",
       {{"Serial", 2, true}, {"robot-veltora-spp", 6, false}},
       6},
      {"class when no name matches", {{"OBEX", 12, false}, {"Serial", 2, true}}, 2},
      {"the exact pass is case-sensitive: a later exact name wins over an earlier other case",
       {{"Veltora", 8, false}, {"VELTORA", 3, false}},
       3},
      {"another case still matches in the contained pass", {{"Veltora", 8, false}}, 8},
      {"nothing matches", {{"OBEX", 12, false}, {"Audio", 1, false}}, std::nullopt},
      {"a word split by another letter does not match", {{"VELT-ORA", 1, false}}, std::nullopt},
      {"letter whose upper case ends the word", {{"veltor\xE1\xBA\x9A", 11, false}}, 11},
      {"letter whose upper case puts a mark inside the word",
       {{"vel\xE1\xBA\x97ora", 13, false}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(L::chooseSppChannel(c.entries), c.channel);
  }
}

// This entry form has no class flag, so "Serial" on channel 2 can never be picked as a fallback.
// With "xVELTORAx" in the list the answer is 5, although it comes later.
TEST(ChannelChoice, NamedFormMatchesOnlyByName) {
  using N = L::NamedServiceEntry;
  EXPECT_EQ(L::chooseSppChannel(std::vector<N>{{"Serial", 2}, {"xVELTORAx", 5}}), 5);
  EXPECT_EQ(L::chooseSppChannel(std::vector<N>{{"Serial", 2}}), std::nullopt);
  // The same list in the three-field form with no class anywhere gives the same answer.
  EXPECT_EQ(L::chooseSppChannel(std::vector<L::ServiceEntry>{{"Serial", 2, false}}), std::nullopt);
}

// The reasons fall into three groups: recovered in both states, recovered only once the repair is
// done, and never recovered. The text itself is the key, so rewording a reason in the policy
// without changing this table breaks the match. An empty reason is not recovered.
TEST(RecoveredClose, FollowsTheReasonTable) {
  struct Case {
    std::string_view reason;
    bool whenRepairNotDone;
    bool whenRepairDone;
  };
  const Case cases[] = {
      {"нет службы робота", true, true},
      {"телефон помнит старое сопряжение", true, true},
      {"канал не открылся", false, true},
      {"опрос служб не удался", false, true},
      {"опрос служб не начался", false, true},
      {"опрос служб не ответил", false, false},
      {"телефон закрыл соединение", false, false},
      {"Bluetooth на Маке выключен", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reason));
    EXPECT_EQ(L::isRecoveredClose(c.reason, false), c.whenRepairNotDone);
    EXPECT_EQ(L::isRecoveredClose(c.reason, true), c.whenRepairDone);
  }
}

// A first argument of true shortens the channel wait from 60 s to 15 s. The channel retry is
// expected only for (true, false), and the service requery only for (false, false), so a second
// flag that is set stops both.
TEST(Limits, TimesAndRetriesDependOnPairingAndRecovery) {
  EXPECT_EQ(L::channelOpenTimeout(true), std::chrono::seconds(15));
  EXPECT_EQ(L::channelOpenTimeout(false), std::chrono::seconds(60));
  EXPECT_TRUE(L::shouldRetryChannelOpen(true, false));
  EXPECT_FALSE(L::shouldRetryChannelOpen(true, true));
  EXPECT_FALSE(L::shouldRetryChannelOpen(false, false));
  EXPECT_TRUE(L::shouldRequeryForMissingService(false, false));
  EXPECT_FALSE(L::shouldRequeryForMissingService(true, false));
  EXPECT_FALSE(L::shouldRequeryForMissingService(false, true));
  EXPECT_EQ(L::sdpSilence(false), std::chrono::seconds(10));
  EXPECT_EQ(L::sdpSilence(true), std::chrono::seconds(12));
  EXPECT_EQ(L::channelOpenRetryDelay, std::chrono::seconds(6));
  EXPECT_EQ(L::sdpRequeryDelay, std::chrono::seconds(5));
  // Both checks compare two numbers for equality: 7 against 7 holds, while 7 against 8 marks the
  // older one as out of date.
  EXPECT_TRUE(L::isAttemptCurrent(7, 7));
  EXPECT_FALSE(L::isAttemptCurrent(7, 8));
  EXPECT_TRUE(L::isWatchdogStillOwning(3, 3));
  EXPECT_FALSE(L::isWatchdogStillOwning(3, 4));
}

// Texts that name a length of time build it from the constant: whole seconds as a number,
// a fraction after a decimal comma.
TEST(Texts, LengthsOfTimeAreWrittenInSecondsWithADecimalComma) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds length;
    const char* text;
  };
  // The fraction loses its trailing zeros: 1500 ms gives "1,5", not "1,500", and 1250 ms keeps
  // both digits as "1,25". Whole seconds have no comma, and zero is still written as "0 с".
  const Case cases[] = {
      {milliseconds(3000), "3 с"},   {milliseconds(1500), "1,5 с"},  {milliseconds(500), "0,5 с"},
      {milliseconds(60000), "60 с"}, {milliseconds(1250), "1,25 с"}, {milliseconds(0), "0 с"},
  };
  for (const Case& c : cases) EXPECT_EQ(L::secondsText(c.length), c.text);
}

// The texts are compared in full, including dashes, quotes and arrows, so any rewording in the
// policy must be repeated here. For each function both flag values are checked, which also catches
// a swapped pair.
TEST(Texts, ChooseTheirWordingByTheFlag) {
  EXPECT_EQ(L::adapterOffErrorText(true),
            "Bluetooth на этом компьютере выключен — включи его, и я подключусь сам");
  EXPECT_EQ(L::adapterOffErrorText(false),
            "Bluetooth на этом компьютере выключен — включи его и нажми «Подключить» ещё раз");
  EXPECT_EQ(L::connectPermissionErrorText(true),
            "macOS спрашивает разрешение на Bluetooth — нажмите «Разрешить» в появившемся окне и "
            "подключитесь снова");
  EXPECT_EQ(L::connectPermissionErrorText(false),
            "системе запрещён доступ к Bluetooth: Системные настройки → Конфиденциальность → "
            "Bluetooth → Veltora Bluetooth");
  EXPECT_EQ(L::scanPermissionErrorText(true),
            "система ещё не спросила разрешение на Bluetooth — подтвердите его в появившемся окне "
            "и повторите поиск");
  EXPECT_EQ(L::scanPermissionErrorText(false),
            "системе запрещён доступ к Bluetooth: Системные настройки → Конфиденциальность → "
            "Bluetooth");
}

}  // namespace
}  // namespace trelmo
