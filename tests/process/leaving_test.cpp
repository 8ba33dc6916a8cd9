// The real binary when its host goes away with commands still queued: it handles them
// without new Bluetooth work and leaves within the page that was running plus a second,
// in both modes; the bytes of every queued send go where they would have gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace trelmo::testing {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

const std::string kEcho = "a4-c1-38-0f-22-10";
const std::string kFar = "5c-8d-4e-11-90-2a";  // its page takes 3 s and times out
constexpr auto kPage = std::chrono::seconds(3);

std::string line(const json::object& command) {
  return json::serialize(command) + "\n";
}
std::string connect(const std::string& addr) {
  return line({{"t", "connect"}, {"addr", addr}});
}
std::string send(const std::string& b64) {
  return line({{"t", "send"}, {"b64", b64}});
}

// One bridge playing the echo-and-far-phone world, in either mode, with a trace.
class Bridge {
 public:
  explicit Bridge(bool socketMode) : socketMode_(socketMode) {
    char pattern[] = "/tmp/trelmo-leave-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::vector<std::string> args{"--trace", trace()};
    if (socketMode) {
      host_ = std::make_unique<HostSocket>();
      args.push_back("--socket");
      args.push_back(host_->path());
    }
    child_ = std::make_unique<ChildProcess>(
        args, std::string(TRELMO_TEST_WORLDS) + "/echo-and-far-phone.json");
    if (host_) {
      EXPECT_TRUE(host_->accept());
    }
    const auto ready = events().next();
    EXPECT_TRUE(ready && json::parse(*ready).at("t") == "ready") << ready.value_or("<nothing>");
  }
  ~Bridge() { std::filesystem::remove_all(dir_); }

  void write(const std::string& bytes) {
    socketMode_ ? host_->write(bytes) : child_->writeStdin(bytes);
  }
  void endInput() { socketMode_ ? host_->shutdownWrite() : child_->closeStdin(); }

  // Reads events until one of type `t` (bounded).
  bool untilEvent(const std::string& t) {
    while (auto l = events().next()) {
      const json::object e = json::parse(*l).as_object();
      if (e.at("t") == t.c_str()) return true;
    }
    return false;
  }
  // Reads notes until one whose text is `text` (bounded): note events on the socket,
  // plain lines on standard error in stdio mode.
  bool untilNote(const std::string& text) {
    if (!socketMode_) {
      while (auto l = child_->err().next())
        if (*l == text) return true;
      return false;
    }
    while (auto l = events().next()) {
      const json::object e = json::parse(*l).as_object();
      if (e.at("t") == "note" && e.at("text") == text.c_str()) return true;
    }
    return false;
  }

  ChildProcess& child() { return *child_; }
  std::string trace() const { return dir_ + "/t.jsonl"; }
  std::vector<json::object> records() const {
    std::ifstream in(trace());
    std::vector<json::object> out;
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l).as_object());
    return out;
  }

 private:
  LineReader& events() { return socketMode_ ? host_->lines() : child_->out(); }

  bool socketMode_;
  std::string dir_;
  std::unique_ptr<HostSocket> host_;
  std::unique_ptr<ChildProcess> child_;
};

class Leaving : public ::testing::TestWithParam<bool> {};

// Connects queued behind a page of the far phone, then a send, then the end of input: the
// bridge leaves once that page is over, pages nothing else, and writes exactly the sends that
// met a channel (the one before the running connect; the one after finds the channel closed,
// as it would have).
TEST_P(Leaving, QueuedConnectsWaitForNothingButTheRunningPage) {
  Bridge bridge(GetParam());
  bridge.write(connect(kEcho));
  ASSERT_TRUE(bridge.untilEvent("connected"));
  bridge.write(send("aGVsbG8="));  // "hello"
  ASSERT_TRUE(bridge.untilEvent("data"));

  bridge.write(send("AQIDBAUG") + connect(kFar));  // 6 bytes, then the far phone
  ASSERT_TRUE(bridge.untilNote("соединение: сопряжён=false, связь=false"));
  const auto pageStart = Clock::now();
  bridge.write(connect(kFar) + connect(kFar) + send("AQIDBAUGBw==") +  // 7 bytes
               line({{"t", "scan"}}) + line({{"t", "pair"}, {"addr", kFar}}));
  bridge.endInput();

  ASSERT_EQ(bridge.child().waitExit(), 0);
  const auto took = Clock::now() - pageStart;
  EXPECT_LT(took, kPage + std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  int pages = 0;
  std::vector<std::int64_t> written;
  std::vector<std::string> afterPage;
  bool paged = false;
  std::string note;
  std::string cause;
  for (const json::object& r : bridge.records()) {
    const auto& k = r.at("k");
    if (k == "call" && r.at("op") == "openConnection" && r.at("dev") == kFar.c_str()) {
      ++pages;
      paged = true;
      continue;
    }
    if (k == "call" && r.at("op") == "writeSync") written.push_back(r.at("len").as_int64());
    if (paged && k == "call") afterPage.push_back(std::string(r.at("op").as_string()));
    if (k == "note") note = std::string(r.at("text").as_string());
    if (k == "exit") cause = std::string(r.at("cause").as_string());
  }
  EXPECT_EQ(pages, 1) << "only the running page of the far phone";
  EXPECT_EQ(written, (std::vector<std::int64_t>{5, 6}));
  for (const std::string& op : afterPage)
    EXPECT_TRUE(op != "performSDPQuery" && op != "openRFCOMMChannelAsync" && op != "writeSync")
        << op << " after the page";
  EXPECT_EQ(note,
            "ввод закончился; команд после него: 5 — выполнены без новой работы с Bluetooth, "
            "завершаюсь");
  EXPECT_EQ(cause, GetParam() ? "host closed the socket" : "end of standard input");
}

INSTANTIATE_TEST_SUITE_P(BothModes, Leaving, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Socket" : "Stdio"; });

}  // namespace
}  // namespace trelmo::testing
