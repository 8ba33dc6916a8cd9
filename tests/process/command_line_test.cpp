// The real binary's `--help` and `--version`: printed to standard output, status 0, before
// anything else starts. Every other argument is ignored.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace trelmo::testing {
namespace {

const std::string kVersion = "trelmo-bridge " TRELMO_VERSION "\n";

TEST(CommandLine, VersionPrintsTheBuildVersionAndExitsWithZero) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"},
                                             {"extra", "--version", "--help"},
                                             {"--socket", "/nowhere", "--version"}}) {
    SCOPED_TRACE(args.front());
    ChildProcess child(args);
    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_EQ(child.out().rest(), kVersion);
    EXPECT_EQ(child.err().rest(), "");
  }
}

TEST(CommandLine, HelpListsTheUsageAndEveryCommandWithItsFields) {
  for (const char* asked : {"--help", "-h"}) {
    SCOPED_TRACE(asked);
    ChildProcess child({asked, "--version"});
    EXPECT_EQ(child.waitExit(), 0);
    const std::string help = child.out().rest();
    EXPECT_EQ(help.rfind("Usage: trelmo-bridge [--socket PATH] [--trace FILE [--trace-data]]\n", 0),
              0u)
        << help;
    for (const char* expected :
         {R"({"t":"scan"})", R"("seconds": integer, 8 when not given)", R"({"t":"stop-scan"})",
          R"({"t":"pair"})", R"("addr": text, required)", R"({"t":"connect"})",
          R"("auto": boolean, false when not given)", R"({"t":"send"})", R"("b64": text, required)",
          R"({"t":"disconnect"})", R"({"t":"status"})", R"(may carry "id")", "TRELMO_SIM_WORLD",
          "output left unread for 60 s", "3    memory ran out", "129, 130, 143",
          "--help, --version", "a scan piped in finds nothing"}) {
      EXPECT_NE(help.find(expected), std::string::npos) << expected;
    }
    EXPECT_EQ(child.err().rest(), "");
  }
}

TEST(CommandLine, TheArgumentAfterSocketIsItsPathNotARequest) {
  ChildProcess child({"--socket", "--help"});
  EXPECT_EQ(child.waitExit(), 1);
  EXPECT_EQ(child.out().rest(), "");
  EXPECT_EQ(child.err().rest(), "не удалось подключиться к сокету приложения: --help\n");
}

TEST(CommandLine, OtherArgumentsAreIgnored) {
  ChildProcess child({"--HELP", "-v", "help", "-help"});
  EXPECT_EQ(
      child.out().next(),
      R"({"t":"ready","backend":"macos","protocol":2,"version":")" TRELMO_VERSION
      R"(","stack":"sim","features":["error-codes","request-ids","status","send-ack","drop-notice"]})");
  child.closeStdin();
  EXPECT_EQ(child.waitExit(), 0);
}

}  // namespace
}  // namespace trelmo::testing
