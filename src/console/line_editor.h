// Line editing for a person at a terminal, through libedit's readline interface. While a line
// is typed, the editor asks `waitForKey` for each key, so events from the bridge can be shown
// above the line in the meantime.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelmo::console {

class LineEditor {
 public:
  // Waits for the next key (one byte of standard input); -1 to end the input, kNoKey to
  // come back without one (after `dropLine`).
  static constexpr int kNoKey = -2;
  using KeyWaiter = std::function<int()>;
  using Completer =
      std::function<std::vector<std::string>(std::string_view lineBefore, std::string_view word)>;

  // Only one editor may exist: libedit's readline interface is process-wide.
  LineEditor(KeyWaiter waitForKey, Completer complete, std::string historyFile);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // The next line typed, or nothing at the end of input.
  std::optional<std::string> readLine(const std::string& prompt);
  // Shows lines above the line being typed, then draws the prompt and the line again.
  void showAbove(const std::vector<std::string>& lines);
  // Changes the prompt of the line being typed (the live indicator).
  void setPrompt(const std::string& prompt);
  // Drops the line being typed (Ctrl-C): the editor takes it out with keys of its own, which
  // `hasPendingKeys` reports until it has read them.
  void dropLine();
  bool hasPendingKeys() const { return !pendingKeys_.empty(); }

 private:
  static int getKey(FILE*);
  int nextByte();
  static char** complete(const char* text, int start, int end);
  static char* nextMatch(const char* text, int state);

  KeyWaiter waitForKey_;
  Completer complete_;
  std::string historyFile_;
  std::string prompt_;
  std::vector<std::string> matches_;
  std::deque<int> pendingKeys_;
  bool reading_ = false;
};

}  // namespace trelmo::console
