// Line editing for a person at a terminal, through libedit's readline interface, fed one
// character at a time so that events from the bridge can be shown while a line is typed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace trelmo::console {

class LineEditor {
 public:
  using LineHandler = std::function<void(const std::string* line)>;  // null at end of input
  using Completer =
      std::function<std::vector<std::string>(std::string_view lineBefore, std::string_view word)>;

  // Only one editor may exist: libedit's readline interface is process-wide.
  LineEditor(std::string prompt, LineHandler onLine, Completer complete, std::string historyFile);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Standard input is readable: let the editor take what is there.
  void readInput();
  // Shows lines above the line being edited, then draws the prompt and the line again.
  void showAbove(const std::vector<std::string>& lines);
  // Changes the prompt in place (the live indicator).
  void setPrompt(const std::string& prompt);
  // Leaves the terminal as it was found; further calls do nothing.
  void finish();

 private:
  static void onLine(char* line);
  static char** complete(const char* text, int start, int end);
  static char* nextMatch(const char* text, int state);

  std::string prompt_;
  LineHandler onLine_;
  Completer complete_;
  std::string historyFile_;
  std::vector<std::string> matches_;
  bool active_ = false;
};

}  // namespace trelmo::console
