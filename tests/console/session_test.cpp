// The console's session: commands become bridge lines, events become lines for people.
#include "session.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace trelmo::console {
namespace {

using Lines = std::vector<std::string>;

// Feeds events, collecting what is shown.
Lines showAll(Session& session, const Lines& events, double now) {
  // The events share one time, so a test that needs two different times calls this twice. Only the
  // shown lines are kept.
  Lines shown;
  for (const std::string& event : events) {
    for (std::string& line : session.event(event, now).show) shown.push_back(std::move(line));
  }
  return shown;
}

// The first phone is reported twice on purpose: it must keep number 1 and get a single row. The
// class numbers are decimal because JSON has no hex: 5898764 is 0x5A020C, a smartphone, and
// 2360324 is 0x240404, a headset.
const Lines kScanEvents = {
    R"({"t":"note","text":"опрос эфира: начат"})",
    R"({"t":"device","addr":"a4-c1-38-0f-22-10","name":"Pixel 7","paired":true,"cod":5898764})",
    R"({"t":"device","addr":"38-18-4c-d2-7e-01","name":"WH-1000XM4","paired":false,"cod":2360324})",
    R"({"t":"device","addr":"a4-c1-38-0f-22-10","name":"Pixel 7","paired":true,"cod":5898764})",
    R"({"t":"scan-done"})",
};

TEST(ConsoleSession, ScanTableThenConnectByNumber) {
  // The last argument is the time at which the session starts. Times are passed in by the caller,
  // so the test needs no real clock.
  Session session(Style{}, /*script=*/false, 10.0);
  const Step scan = session.command("scan 2", 10.0);
  EXPECT_EQ(scan.toBridge, Lines{R"({"t":"scan","seconds":2})"});
  // Note times count from the command: 10.25 - 10.0 gives +0.25 s. The table heading comes with
  // the first device, and the final count is 2 because the repeated phone is not counted again.
  EXPECT_EQ(showAll(session, kScanEvents, 10.25),
            (Lines{"  +0.25 s  опрос эфира: начат",
                   "  #  name                  address            paired  kind",
                   "  1  Pixel 7               a4-c1-38-0f-22-10  yes     smartphone",
                   "  2  WH-1000XM4            38-18-4c-d2-7e-01  no      headset",
                   "scan done: 2 devices; connect <number> to connect"}));

  const Step connect = session.command("connect 2 auto", 20.0);
  // The number is turned into an address before anything is sent, so the bridge never sees the 2.
  EXPECT_EQ(connect.toBridge, Lines{R"({"t":"connect","addr":"38-18-4c-d2-7e-01","auto":true})"});
  EXPECT_TRUE(session.connecting());
  // The count starts again at the connect command: 21.5 - 20.0 gives 1.50 s, not 11.50 s from the
  // scan. The name in brackets is remembered from the table, since the connected event carries
  // only the address.
  EXPECT_EQ(
      showAll(session,
              {R"({"t":"note","text":"соединение: x"})",
               R"({"t":"connected","addr":"38-18-4c-d2-7e-01"})"},
              21.5),
      (Lines{"  +1.50 s  соединение: x", "connected to 38-18-4c-d2-7e-01 (WH-1000XM4) in 1.50 s"}));
  EXPECT_FALSE(session.connecting());

  const Step missing = session.command("connect 3", 22.0);
  // A number outside the table stops in the console: the person gets an error and the bridge gets
  // nothing.
  EXPECT_TRUE(missing.toBridge.empty());
  EXPECT_EQ(missing.show, Lines{"error: no device 3 in the last scan (2 devices)"});
}

TEST(ConsoleSession, ANewScanStartsANewTable) {
  Session session(Style{}, false, 0);
  session.command("scan", 0);
  showAll(session, kScanEvents, 1);
  session.command("scan", 2);
  // The table is emptied by the command itself, before the new scan has reported a device. Old
  // numbers stop working at once, so none of them can point to a device from the earlier scan.
  EXPECT_TRUE(session.devices().empty());
  EXPECT_EQ(session.command("pair 1", 3).show,
            Lines{"error: no device 1 in the last scan (no scan yet: type scan)"});
}

TEST(ConsoleSession, CommandsBecomeTheHostsJson) {
  const struct {
    const char* typed;
    const char* sent;
  } rows[] = {
      {"scan", R"({"t":"scan"})"},
      {"stop", R"({"t":"stop-scan"})"},
      {"pair a4-c1-38-0f-22-10", R"({"t":"pair","addr":"a4-c1-38-0f-22-10"})"},
      {"connect a4-c1-38-0f-22-10", R"({"t":"connect","addr":"a4-c1-38-0f-22-10"})"},
      {"send hello", R"({"t":"send","b64":"aGVsbG8=","id":"send"})"},
      {"sendhex 00 01 02 03", R"({"t":"send","b64":"AAECAw==","id":"send"})"},
      {"disconnect", R"({"t":"disconnect"})"},
      {"status", R"({"t":"status"})"},
      {R"({"t":"Scan"})", R"({"t":"Scan"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    // A new session for each row, so a scan or connect from one row cannot affect the next.
    Session session(Style{}, false, 0);
    const Step step = session.command(row.typed, 0);
    // Must be an ASSERT, because the next line reads the first element.
    ASSERT_EQ(step.toBridge.size(), 1u);
    EXPECT_EQ(step.toBridge[0], row.sent);
    EXPECT_FALSE(step.quit);
  }
  Session session(Style{}, false, 0);
  // Quit and help are handled in the console. Help sends no line to the bridge, and quit only
  // raises the flag for the caller to act on.
  EXPECT_TRUE(session.command("quit", 0).quit);
  EXPECT_TRUE(session.command("help", 0).toBridge.empty());
}

TEST(ConsoleSession, EventsForPeopleWithColour) {
  Session session(Style{true}, false, 0);
  // Gives the session a starting time of 0, from which the note below is shown as +0.50 s.
  session.command("connect a4-c1-38-0f-22-10", 0);
  // Notes are dim, errors bold red and closed lines yellow. The code, when present, goes in
  // brackets after the word. A recovered value of false is written out as "(not recovered)".
  EXPECT_EQ(showAll(session,
                    {R"({"t":"note","text":"соединение: ждёт"})",
                     R"({"t":"error","error":"Канал не открылся","code":"channel-open-failed"})",
                     R"({"t":"closed","reason":"канал не открылся","recovered":false,"code":"channel-open-failed"})"},
                    0.5),
            (Lines{"\x1b[2m  +0.50 s  соединение: ждёт\x1b[0m",
                   "\x1b[1;31merror [channel-open-failed]: Канал не открылся\x1b[0m",
                   "\x1b[33mclosed [channel-open-failed]: канал не открылся (not recovered)\x1b[0m"}));
  // The closed event ends the attempt.
  EXPECT_FALSE(session.connecting());
}

TEST(ConsoleSession, EventsForPeopleWithoutColour) {
  Session session(Style{}, false, 0);
  // A closed event without recovered gets no suffix at all, which differs from false. Whatever the
  // session cannot read is still shown: data with bad base64 appears as the whole event, and
  // unknown types and plain text follow "bridge:".
  EXPECT_EQ(showAll(session,
                    {R"({"t":"ready","backend":"macos"})", R"({"t":"data","b64":"UkVBRFkK"})",
                     R"({"t":"data","b64":"AAECAw=="})", R"({"t":"data","b64":"!!"})",
                     R"({"t":"closed","reason":"телефон закрыл соединение"})",
                     R"({"t":"closed","reason":"нет службы робота","recovered":true})",
                     R"({"t":"pair-result","addr":"a4-c1-38-0f-22-10","ok":true})",
                     R"({"t":"something-new","x":1})", "not json"},
                    1),
            (Lines{"bridge ready", R"(data: "READY\n")", "data: 00 01 02 03 (4 bytes)",
                   R"(data that is not base64: {"t":"data","b64":"!!"})",
                   "closed: телефон закрыл соединение", "closed: нет службы робота (recovered)",
                   "pair a4-c1-38-0f-22-10: ok", R"(bridge: {"t":"something-new","x":1})",
                   "bridge: not json"}));
}

// What a newcomer asks first: what is the bridge doing, and why did my bytes go nowhere.
// The console's sends carry an id, so the bridge says when there is no channel; the `sent`
// of a send that went out needs no line.
TEST(ConsoleSession, StatusAndASendThatFoundNoChannelAreShown) {
  Session session(Style{}, /*script=*/true, 0);
  // The command prints nothing itself. The status line appears only when the bridge's answer
  // arrives.
  EXPECT_TRUE(session.command("status", 0).show.empty());
  EXPECT_TRUE(session.waiting()) << "a script waits for the answer";
  // Four events give three lines, since the sent event is silent. The second status has no
  // scanEndsInMs, as no scan is running, and its MTU appears only because a channel is open.
  EXPECT_EQ(
      showAll(session,
              {R"({"t":"status","adapter":"on","permission":"allowed","scanning":true,)"
               R"("scanEndsInMs":4200,"phase":"querying","epoch":1,"addr":"a4-c1-38-0f-22-10",)"
               R"("channelOpen":false})",
               R"({"t":"status","adapter":"off","permission":"denied","scanning":false,)"
               R"("phase":"open","epoch":3,"addr":"a4-c1-38-0f-22-10","channelOpen":true,)"
               R"("channelAddr":"a4-c1-38-0f-22-10","mtu":990})",
               R"({"t":"error","error":"нет открытого канала — сначала подключитесь",)"
               R"("code":"no-channel","id":"send"})",
               R"({"t":"sent","id":"send","bytes":5})"},
              1),
      (Lines{"status: adapter on, permission allowed, scanning (ends within 4200 ms), attempt "
             "querying a4-c1-38-0f-22-10, no channel",
             "status: adapter off, permission denied, not scanning, attempt open "
             "a4-c1-38-0f-22-10, channel open to a4-c1-38-0f-22-10 (MTU 990)",
             "error [no-channel]: нет открытого канала — сначала подключитесь"}));
  EXPECT_FALSE(session.waiting());
}

// In a script the caller holds the next line back while waiting() is true. Each command sets what
// ends its wait, and a deadline limits it.
TEST(ConsoleSession, ScriptsWaitForWhatTheirCommandStarted) {
  Session session(Style{}, /*script=*/true, 0);
  // A script starts out waiting before it has run a command, and one event is not enough to
  // release it: both ready and the note after it must arrive.
  EXPECT_TRUE(session.waiting());  // the first line waits for the bridge's ready
  session.event(R"({"t":"ready","backend":"macos"})", 0);
  EXPECT_TRUE(session.waiting());  // and for the note naming the stack, which comes next
  session.event(R"({"t":"note","text":"стек Bluetooth: симуляция, мир built-in"})", 0);
  EXPECT_FALSE(session.waiting());
  session.command("connect a4-c1-38-0f-22-10", 0);
  ASSERT_TRUE(session.waiting());
  // The deadline is a point in time, not a length. It equals the constant here only because the
  // command was given at time 0.
  EXPECT_EQ(session.waitDeadline(), kCommandWaitSeconds);
  session.event(R"({"t":"note","text":"x"})", 1);
  // An error alone does not end the wait for a connect, because the closed event still follows it.
  // Letting go here would run the next line before the attempt is over.
  session.event(R"({"t":"error","error":"x"})", 1);
  EXPECT_TRUE(session.waiting());
  session.event(R"({"t":"closed","reason":"x"})", 1);
  EXPECT_FALSE(session.waiting());

  session.command("scan", 2);
  // Devices arrive while the scan is still running, so only scan-done releases the script.
  session.event(R"({"t":"device","addr":"a","name":"a","paired":false})", 2);
  EXPECT_TRUE(session.waiting());
  session.event(R"({"t":"scan-done"})", 3);
  EXPECT_FALSE(session.waiting());

  session.command("send x", 4);  // nothing comes back for a send: no wait
  EXPECT_FALSE(session.waiting());
  session.command("wait data 0.5", 4);
  EXPECT_TRUE(session.waiting());
  // The wait began at 4 with a limit of 0.5, so it ends at 4.5: 4.4 is too early, and 4.5 itself
  // already counts as expired.
  EXPECT_TRUE(session.waitExpired(4.4).show.empty());
  EXPECT_EQ(session.waitExpired(4.5).show, Lines{"error: no data in time; going on"});
  EXPECT_FALSE(session.waiting());
  // Stays true after the wait is over, so a script's caller can still learn at the end that
  // something did not come in time.
  EXPECT_TRUE(session.anyWaitExpired());

  // A misspelt event is refused at once, so the script does not sit out the full limit for
  // something that cannot arrive.
  EXPECT_EQ(session.command("wait dta", 5).show, Lines{"error: wait: unknown event dta"});
  EXPECT_FALSE(session.waiting());
}

TEST(ConsoleSession, PeopleAreNeverHeldByAWait) {
  Session session(Style{}, /*script=*/false, 0);
  session.command("scan", 0);
  EXPECT_FALSE(session.waiting());
  // Typed by a person, wait answers with a line of text instead of holding the prompt.
  EXPECT_FALSE(session.command("wait data", 0).show.empty());
  EXPECT_FALSE(session.waiting());
}

// The first argument is the line before the word being typed and the second is the start of that
// word. What is offered depends on the command already in the line.
TEST(ConsoleSession, CompletesCommandsAddressesAndEvents) {
  Session session(Style{}, false, 0);
  session.command("scan", 0);
  showAll(session, kScanEvents, 1);
  EXPECT_EQ(session.completions("", "s"), (Lines{"scan", "stop", "send", "sendhex", "status"}));
  EXPECT_EQ(session.completions("  ", "co"), Lines{"connect"});
  // Addresses come from the last scan in table order, and the repeated phone is offered once.
  EXPECT_EQ(session.completions("connect ", ""), (Lines{"a4-c1-38-0f-22-10", "38-18-4c-d2-7e-01"}));
  // The typed start matches in either letter case, and the completion has the spelling the bridge
  // reported.
  EXPECT_EQ(session.completions("pair ", "A4"), Lines{"a4-c1-38-0f-22-10"});
  // Once a target has been given, the only word left to offer is auto.
  EXPECT_EQ(session.completions("connect 1 ", "a"), Lines{"auto"});
  EXPECT_EQ(session.completions("wait ", "c"), (Lines{"closed", "connected"}));
  // The rest of a send line is payload, so nothing is suggested there.
  EXPECT_TRUE(session.completions("send ", "a").empty());
}

}  // namespace
}  // namespace trelmo::console
