// The real binary's `--help` and `--version`: printed to standard output, status 0, before
// anything else starts; the choice of its Bluetooth stack. Every other argument is ignored.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace trelmo::testing {
namespace {

// TRELMO_VERSION must be a string literal, since adjacent literals are joined when compiling:
// "1.2" would give "trelmo-bridge 1.2\n".
const std::string kVersion = "trelmo-bridge " TRELMO_VERSION "\n";

// The request is found behind an unknown argument and behind an option with its value. In the
// second row --version comes before --help and wins, and in the third the socket path is not
// reported as unreachable, as standard error stays empty.
TEST(CommandLine, VersionPrintsTheBuildVersionAndExitsWithZero) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"},
                                             {"extra", "--version", "--help"},
                                             {"--socket", "/nowhere", "--version"}}) {
    SCOPED_TRACE(args.front());
    ChildProcess child(args);
    // Waiting first loses nothing: waitExit() keeps the output it reads, and rest() returns it
    // afterwards.
    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_EQ(child.out().rest(), kVersion);
    EXPECT_EQ(child.err().rest(), "");
  }
}

// Here --help comes first, so the later --version has no effect.
TEST(CommandLine, HelpListsTheUsageAndEveryCommandWithItsFields) {
  ChildProcess child({"--help", "--version"});
  EXPECT_EQ(child.waitExit(), 0);
  const std::string help = child.out().rest();
  // rfind with position 0 can match only at the very start, so a result of 0 means the help begins
  // with this line.
  EXPECT_EQ(
      help.rfind(
          "Usage: trelmo-bridge [--socket PATH] [--stack NAME] [--trace FILE [--trace-data]]\n", 0),
      0u)
      << help;
  // Each text is searched for on its own, so the order and layout of the help may change, but
  // these wordings may not.
  for (const char* expected :
       {R"({"t":"scan"})", R"("seconds": integer, 8 when not given)", R"({"t":"stop-scan"})",
        R"({"t":"pair"})", R"("addr": text, required)", R"({"t":"connect"})",
        R"("auto": boolean, false when not given)", R"({"t":"send"})", R"("b64": text, required)",
        R"({"t":"disconnect"})", R"({"t":"status"})", R"(may carry "id")", "TRELMO_SIM_WORLD",
        "TRELMO_STACK", "Without a name the stack is this build's default: sim.",
        "output left unread for 60 s", "3    memory ran out", "129, 130, 143"}) {
    EXPECT_NE(help.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(child.err().rest(), "");
}

// Status 1 and a message naming "--help" as the path show that the word was consumed as the value.
// Had it been read as a request, the status would be 0 with the help on standard output.
TEST(CommandLine, TheArgumentAfterSocketIsItsPathNotARequest) {
  ChildProcess child({"--socket", "--help"});
  EXPECT_EQ(child.waitExit(), 1);
  EXPECT_EQ(child.out().rest(), "");
  EXPECT_EQ(child.err().rest(), "не удалось подключиться к сокету приложения: --help\n");
}

// The same rule for --stack, but a bad name ends with status 2, where a failed socket connection
// gives 1.
TEST(CommandLine, TheArgumentAfterStackIsItsNameNotARequest) {
  ChildProcess child({"--stack", "--version"});
  EXPECT_EQ(child.waitExit(), 2);
  EXPECT_EQ(child.out().rest(), "");
  EXPECT_NE(child.err().rest().find(R"(unknown Bluetooth stack "--version")"), std::string::npos);
}

// The result is compared as text, not as parsed JSON, so the order of the fields and the spacing
// have to match the program's output exactly.
std::string readyWithStack(const std::string& stack) {
  return R"({"t":"ready","backend":"macos","protocol":2,"version":")" TRELMO_VERSION
         R"(","stack":")" +
         stack + R"(","features":["error-codes","request-ids","status","send-ack"]})";
}

// The stack is named by --stack, else TRELMO_STACK, else TRELMO_SIM_WORLD (the
// simulation), else the build's default (sim on Linux). A name that is unknown or not
// built in stops the program before `ready`, with status 2 and one line on standard error.
TEST(CommandLine, TheStackIsTheFirstNamedOneAndABadNameEndsTheRunBeforeReady) {
  const std::string world = std::string(TRELMO_TEST_WORLDS) + "/instant-phone.json";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::optional<std::string> simWorld;
    std::string stack;  // empty: the run ends with status 2
    std::string stderrLine;
  };
  // Rows that set "nope" prove precedence: with --stack sim the bad name is never looked at, while
  // before a world file it ends the run. Names are case-sensitive, so "BlueZ" is unknown, and a
  // missing value counts as an empty name. An unknown stack and a known one that is not built in
  // give different messages.
  const std::vector<Case> cases = {
      {"nothing named: the build's default",
       {},
       {},
       {},
       "sim",
       "стек Bluetooth: симуляция, мир built-in"},
      {"a world file implies the simulation",
       {},
       {},
       world,
       "sim",
       "стек Bluetooth: симуляция, мир " + world},
      {"an empty TRELMO_STACK is not set",
       {},
       {"TRELMO_STACK="},
       world,
       "sim",
       "стек Bluetooth: симуляция, мир " + world},
      {"--stack sim keeps the world file",
       {"--stack", "sim"},
       {},
       world,
       "sim",
       "стек Bluetooth: симуляция, мир " + world},
      {"--stack before TRELMO_STACK",
       {"--stack", "sim"},
       {"TRELMO_STACK=nope"},
       {},
       "sim",
       "стек Bluetooth: симуляция, мир built-in"},
      {"TRELMO_STACK before the world file",
       {},
       {"TRELMO_STACK=nope"},
       world,
       "",
       R"(trelmo-bridge: unknown Bluetooth stack "nope" (known: sim, macos, bluez, windows))"},
      {"an unknown name",
       {"--stack", "BlueZ"},
       {},
       {},
       "",
       R"(trelmo-bridge: unknown Bluetooth stack "BlueZ" (known: sim, macos, bluez, windows))"},
      {"--stack as the last argument",
       {"--stack"},
       {},
       {},
       "",
       R"(trelmo-bridge: unknown Bluetooth stack "" (known: sim, macos, bluez, windows))"},
      {"a known stack this build lacks",
       {"--stack", "macos"},
       {},
       {},
       "",
       R"(trelmo-bridge: the Bluetooth stack "macos" is not built into this program)"},
      {"the first --stack counts",
       {"--stack", "windows", "--stack", "sim"},
       {},
       {},
       "",
       R"(trelmo-bridge: the Bluetooth stack "windows" is not built into this program)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the environment is set here; the other options keep their defaults. The entries are
    // added after inherited values have been removed, so the developer's own TRELMO_STACK or
    // TRELMO_SIM_WORLD cannot change a row.
    ChildProcess child(c.args, c.simWorld, SpawnOptions{.environment = c.environment});
    if (c.stack.empty()) {
      EXPECT_EQ(child.waitExit(), 2);
      // Empty output proves that the run stopped before the ready line.
      EXPECT_EQ(child.out().rest(), "");
      EXPECT_EQ(child.err().rest(), c.stderrLine + "\n");
      continue;
    }
    // A good stack keeps running, so the lines are read with next() while the child is alive.
    // Closing its input then ends it with status 0; without that, waitExit() would time out and
    // kill it.
    EXPECT_EQ(child.out().next(), readyWithStack(c.stack));
    EXPECT_EQ(child.err().next(), c.stderrLine);
    child.closeStdin();
    EXPECT_EQ(child.waitExit(), 0);
  }
}

// Short forms, another case and a bare word are not requests: the program starts as usual, prints
// its ready line and runs until its input ends.
TEST(CommandLine, OtherArgumentsAreIgnored) {
  ChildProcess child({"-h", "--HELP", "-v", "help"});
  EXPECT_EQ(child.out().next(),
            R"({"t":"ready","backend":"macos","protocol":2,"version":")" TRELMO_VERSION
            R"(","stack":"sim","features":["error-codes","request-ids","status","send-ack"]})");
  child.closeStdin();
  EXPECT_EQ(child.waitExit(), 0);
}

}  // namespace
}  // namespace trelmo::testing
