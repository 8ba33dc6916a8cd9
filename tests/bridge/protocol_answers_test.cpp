// Request ids, codes and `status` over every world of worlds/, on virtual time: each
// command with an id gets exactly one final answer carrying it, every failure carries a
// code, and `status` answers in every phase an attempt goes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "bridge_fixture.h"
#include "support/world_files.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

std::string textOf(const Event& e, std::string_view key) {
  const EventValue* v = e.find(key);
  return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
}

std::optional<std::int64_t> idOf(const Event& e) {
  const EventValue* v = e.find("id");
  if (!v) return std::nullopt;
  return std::get<std::int64_t>(*v);
}

// Events that answer a command, as "type code" (the code only where there is one).
std::string answer(const Event& e) {
  const std::string code = textOf(e, "code");
  return code.empty() ? e.type : e.type + " " + code;
}

bool knownCode(const std::string& code) {
  return std::any_of(kCodeNames.begin(), kCodeNames.end(),
                     [&](const auto& entry) { return entry.second == code; });
}

// The final answers in each world: to the scan, the connect, the send after it, and the
// second connect (replaced by a disconnect half a second in, unless it failed at once).
struct Answers {
  std::string scan, connect, send, secondConnect;
};
const std::map<std::string, Answers> kAnswers = {
    {"adapter-off.json",
     {"scan-done", "closed adapter-off", "error no-channel", "closed adapter-off"}},
    {"channel-never-opens.json",
     {"scan-done", "closed channel-open-timeout", "error no-channel", "done superseded"}},
    {"channel-timeout.json", {"scan-done", "connected", "sent", "done superseded"}},
    {"close-unconfirmed.json", {"scan-done", "connected", "sent", "done superseded"}},
    {"default.json", {"scan-done", "connected", "sent", "done superseded"}},
    {"name-later.json", {"scan-done", "connected", "sent", "done superseded"}},
    {"no-controller.json",
     {"scan-done", "closed service-query-silent", "error no-channel", "done superseded"}},
    {"no-robot-service.json",
     {"scan-done", "closed no-robot-service", "error no-channel", "done superseded"}},
    {"pairing-unconfirmed.json",
     {"scan-done", "closed channel-open-timeout", "error no-channel", "done superseded"}},
    {"permission-denied.json",
     {"error permission-denied", "closed permission-denied", "error no-channel",
      "closed permission-denied"}},
    {"permission-prompt.json",
     {"error permission-pending", "closed permission-pending", "error no-channel",
      "done superseded"}},
    {"phone-closes.json", {"scan-done", "connected", "error no-channel", "done superseded"}},
    {"power-lost.json", {"scan-done", "connected", "error no-channel", "closed adapter-off"}},
    {"remove-ignored.json",
     {"scan-done", "closed service-query-silent", "error no-channel", "done superseded"}},
    {"silent-inquiry.json", {"scan-done", "connected", "sent", "done superseded"}},
    {"silent-phone.json",
     {"scan-done", "closed service-query-silent", "error no-channel", "done superseded"}},
    {"stale-pairing.json", {"scan-done", "connected", "sent", "done superseded"}},
};

TEST(ProtocolAnswers, EveryWorldAnswersEachIdOnceAndEveryFailureHasACode) {
  std::set<std::string> phases;
  const auto files = worldFiles(TRELMO_WORLDS);
  ASSERT_GE(files.size(), 10u);
  for (const auto& path : files) {
    const std::string file = path.filename().string();
    SCOPED_TRACE(file);
    sim::WorldLoad load = sim::loadWorldFile(path.string());
    ASSERT_TRUE(load.world) << load.error;
    const std::string address = load.world->devices.empty()
                                    ? std::string("00-00-00-00-00-01")
                                    : load.world->devices.front().address;
    Rig rig(std::move(*load.world));
    const auto phaseNow = [&](std::int64_t id) {
      rig.bridge->status(RequestId::ofInteger(id));
      const Event& e = rig.sink.events().back();
      EXPECT_EQ(e.type, "status");
      EXPECT_EQ(idOf(e), id);
      phases.insert(textOf(e, "phase"));
    };

    // The host's session: scan, connect, every recovery waited out with a status each
    // 100 ms, a send, disconnect, connect again and disconnect while it runs.
    rig.bridge->scan(1, RequestId::ofInteger(1));
    rig.bridge->connect(address, ConnectOptions::byHost(), RequestId::ofInteger(2));
    for (int step = 0; step < 1200; ++step) {
      rig.executor.fastForwardBy(100ms);
      phaseNow(1000 + step);
    }
    rig.bridge->send("aGVsbG8=", RequestId::ofInteger(3));
    rig.executor.fastForwardBy(1s);
    rig.bridge->disconnect(RequestId::ofInteger(4));
    rig.bridge->connect(address, ConnectOptions::byHost(), RequestId::ofInteger(5));
    for (int step = 0; step < 5; ++step) {
      rig.executor.fastForwardBy(100ms);
      phaseNow(3000 + step);
    }
    rig.bridge->disconnect(RequestId::ofInteger(6));
    rig.executor.fastForwardBy(30s);

    // Final answers, by id; an `error` carrying the id of a command whose final answer
    // is a `closed` or a `scan-done` must come right before it.
    std::map<std::int64_t, std::vector<std::string>> answers;
    const std::vector<Event>& events = rig.sink.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      if (e.type == "error" || e.type == "closed") {
        EXPECT_TRUE(knownCode(textOf(e, "code"))) << RecordingSink::render(e);
      }
      if (e.type == "status") continue;
      const auto id = idOf(e);
      if (!id) {
        // Besides what nobody asked for, the scan-done of the scan running before the
        // first (refused) scan, which had no id.
        EXPECT_TRUE(e.type == "note" || e.type == "device" || e.type == "data" ||
                    (e.type == "closed" && textOf(e, "code") == "phone-closed") ||
                    (e.type == "scan-done" && file.starts_with("permission-")))
            << "an unasked " << RecordingSink::render(e);
        continue;
      }
      if (e.type == "error" && i + 1 < events.size() && idOf(events[i + 1]) == id &&
          (events[i + 1].type == "closed" || events[i + 1].type == "scan-done")) {
        if (events[i + 1].type == "closed") {
          EXPECT_EQ(textOf(events[i + 1], "code"), textOf(e, "code"));
        }
        continue;
      }
      answers[*id].push_back(answer(e));
    }

    const auto row = kAnswers.find(file);
    ASSERT_NE(row, kAnswers.end()) << file << " has no row of expected answers here";
    const Answers& expected = row->second;
    EXPECT_EQ(answers[1], std::vector<std::string>{expected.scan});
    EXPECT_EQ(answers[2], std::vector<std::string>{expected.connect});
    EXPECT_EQ(answers[3], std::vector<std::string>{expected.send});
    EXPECT_EQ(answers[4], std::vector<std::string>{"done"});
    EXPECT_EQ(answers[5], std::vector<std::string>{expected.secondConnect});
    EXPECT_EQ(answers[6], std::vector<std::string>{"done"});
    EXPECT_EQ(answers.size(), 6u);
  }
  EXPECT_EQ(phases, (std::set<std::string>{"idle", "querying", "re-querying", "repairing",
                                           "waiting-for-close", "opening", "open"}));
}

}  // namespace
}  // namespace trelmo::testing
