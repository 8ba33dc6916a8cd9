#include "line_editor.h"

#include <editline/readline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trelmo::console {

namespace {

// History kept between runs, in lines.
constexpr int kHistoryLines = 1000;

LineEditor* current = nullptr;
// Words end at spaces only: addresses contain '-' and ':'.
char kWordBreaks[] = " \t";

}  // namespace

LineEditor::LineEditor(std::string prompt, LineHandler onLine, Completer complete,
                       std::string historyFile)
    : prompt_(std::move(prompt)),
      onLine_(std::move(onLine)),
      complete_(std::move(complete)),
      historyFile_(std::move(historyFile)) {
  current = this;
  rl_readline_name = "trelmo-console";
  rl_attempted_completion_function = &LineEditor::complete;
  rl_completer_word_break_characters = kWordBreaks;
  stifle_history(kHistoryLines);
  if (!historyFile_.empty()) read_history(historyFile_.c_str());
  rl_callback_handler_install(prompt_.c_str(), &LineEditor::onLine);
  active_ = true;
}

LineEditor::~LineEditor() {
  finish();
  current = nullptr;
}

void LineEditor::finish() {
  if (!active_) return;
  active_ = false;
  rl_callback_handler_remove();
  if (!historyFile_.empty()) write_history(historyFile_.c_str());
}

void LineEditor::readInput() {
  if (active_) rl_callback_read_char();
}

void LineEditor::showAbove(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  // Clear the line being edited, write above it, then draw prompt and line again.
  std::fputs("\r\x1b[K", stdout);
  for (const std::string& line : lines) {
    std::fputs(line.c_str(), stdout);
    std::fputs("\n", stdout);
  }
  std::fflush(stdout);
  if (active_) rl_forced_update_display();
}

void LineEditor::setPrompt(const std::string& prompt) {
  if (prompt == prompt_) return;
  prompt_ = prompt;
  if (!active_) return;
  rl_set_prompt(prompt_.c_str());
  std::fputs("\r\x1b[K", stdout);
  std::fflush(stdout);
  rl_forced_update_display();
}

void LineEditor::onLine(char* line) {
  if (current == nullptr) {
    std::free(line);
    return;
  }
  if (line == nullptr) {
    current->onLine_(nullptr);
    return;
  }
  const std::string text = line;
  std::free(line);
  if (text.find_first_not_of(" \t") != std::string::npos) add_history(text.c_str());
  current->onLine_(&text);
}

char** LineEditor::complete(const char* text, int start, int /*end*/) {
  // Our matches only, never file names.
  rl_attempted_completion_over = 1;
  if (current == nullptr) return nullptr;
  const std::string_view before(rl_line_buffer, static_cast<std::size_t>(start));
  current->matches_ = current->complete_(before, text);
  if (current->matches_.empty()) return nullptr;
  return rl_completion_matches(text, &LineEditor::nextMatch);
}

char* LineEditor::nextMatch(const char* /*text*/, int state) {
  static std::size_t index = 0;
  if (state == 0) index = 0;
  if (current == nullptr || index >= current->matches_.size()) return nullptr;
  return strdup(current->matches_[index++].c_str());
}

}  // namespace trelmo::console
