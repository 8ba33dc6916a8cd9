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
// Ctrl-E and Ctrl-U in the editor's emacs keys.
constexpr int kEndOfLineKey = 0x05;
constexpr int kKillLineKey = 0x15;
// Words end at spaces only: addresses contain '-' and ':'.
char kWordBreaks[] = " \t";
// The name the editor's configuration file knows this program by.
char kReadlineName[] = "trelmo-console";

// Bytes of UTF-8 that a lead byte announces (1 for anything that is not a lead byte).
int utf8Length(int lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

LineEditor::LineEditor(KeyWaiter waitForKey, Completer complete, std::string historyFile)
    : waitForKey_(std::move(waitForKey)),
      complete_(std::move(complete)),
      historyFile_(std::move(historyFile)) {
  current = this;
  // Apple's libedit declares the name `char*`, others `const char*`: a writable array
  // suits both.
  rl_readline_name = kReadlineName;
  // Set before the first readline(), which starts the editor with it.
  rl_getc_function = &LineEditor::getKey;
  rl_attempted_completion_function = &LineEditor::complete;
  rl_completer_word_break_characters = kWordBreaks;
  stifle_history(kHistoryLines);
  if (!historyFile_.empty()) read_history(historyFile_.c_str());
}

LineEditor::~LineEditor() {
  if (!historyFile_.empty()) write_history(historyFile_.c_str());
  current = nullptr;
}

std::optional<std::string> LineEditor::readLine(const std::string& prompt) {
  prompt_ = prompt;
  reading_ = true;
  char* line = readline(prompt_.c_str());
  reading_ = false;
  if (line == nullptr) return std::nullopt;
  std::string text = line;
  std::free(line);
  if (text.find_first_not_of(" \t") != std::string::npos) add_history(text.c_str());
  return text;
}

void LineEditor::showAbove(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  // Clear the line being typed, write above it, then draw prompt and line again.
  if (reading_) std::fputs("\r\x1b[K", stdout);
  for (const std::string& line : lines) {
    std::fputs(line.c_str(), stdout);
    std::fputs("\n", stdout);
  }
  std::fflush(stdout);
  if (reading_) rl_forced_update_display();
}

void LineEditor::setPrompt(const std::string& prompt) {
  if (prompt == prompt_) return;
  prompt_ = prompt;
  if (!reading_) return;
  rl_set_prompt(prompt_.c_str());
  std::fputs("\r\x1b[K", stdout);
  std::fflush(stdout);
  rl_forced_update_display();
}

void LineEditor::dropLine() {
  if (!reading_) return;
  std::fputs("^C\n", stdout);
  std::fflush(stdout);
  rl_forced_update_display();
  // The readline layer of libedit cannot empty the line from outside (rl_replace_line
  // ignores an empty text, rl_end is stale between keys): the editor's own keys do it,
  // end of line then kill to its start.
  pendingKeys_ = {kEndOfLineKey, kKillLineKey};
}

int LineEditor::nextByte() {
  for (;;) {
    if (!pendingKeys_.empty()) {
      const int key = pendingKeys_.front();
      pendingKeys_.pop_front();
      return key;
    }
    const int key = waitForKey_();
    if (key != kNoKey) return key;
  }
}

int LineEditor::getKey(FILE*) {
  if (current == nullptr) return -1;
  // The editor takes one character per call: gather a UTF-8 sequence into its code point.
  const int lead = current->nextByte();
  if (lead < 0) return -1;
  const int length = utf8Length(lead);
  if (length == 1) return lead;
  int codePoint = lead & (0xFF >> (length + 1));
  for (int i = 1; i < length; ++i) {
    const int next = current->nextByte();
    if (next < 0) return -1;
    if ((next & 0xC0) != 0x80) return next;  // broken sequence: keep the byte that broke it
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  return codePoint;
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
