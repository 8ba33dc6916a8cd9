// Command lines from the host: `CommandHandler::handle` parses a line on the reader
// thread and posts it; the dispatcher runs on the main thread and calls the command's row.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>

#include "base/decoded_payload.h"
#include "base/event.h"
#include "base/executor.h"
#include "base/input_end.h"
#include "host_link/command_table.h"
#include "host_link/input_backlog.h"
#include "host_link/last_command_time.h"

namespace trelmo {

inline constexpr std::string_view kUnknownCommandNote = "незнакомая команда: ";
// The text of `rejected` for a command without a required text key: "нет текстового поля <key>".
inline constexpr std::string_view kMissingFieldText = "нет текстового поля ";
std::string missingFieldText(std::string_view key);

// Acts on one parsed command, on the main thread. `decoded`: the bytes of the command's
// `b64` text, decoded as the line was read (its text in `command` is then empty); null
// when the text is in `command`.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  virtual void dispatch(std::string_view t, const boost::json::object& command,
                        DecodedPayload* decoded) = 0;
  void dispatch(std::string_view t, const boost::json::object& command) {
    dispatch(t, command, nullptr);
  }
};

// Told of each command that reaches its row, just before the row is called: the trace.
class CommandObserver {
 public:
  virtual ~CommandObserver() = default;
  virtual void dispatching(std::string_view name, std::span<const CommandField> fields,
                           const CommandArgs& args) = 0;
};

// Dispatch from a command table: the row named `t` (compared exactly, letter case
// included) reads its fields and calls the target; a command whose text field is missing
// or mistyped is dropped without any output; an unknown `t` is noted.
template <class Target>
class TableDispatcher final : public CommandDispatcher {
 public:
  TableDispatcher(std::span<const HostCommand<Target>> table, Target& target, EventSink& sink,
                  CommandObserver* observer = nullptr)
      : table_(table), target_(target), sink_(sink), observer_(observer) {}

  using CommandDispatcher::dispatch;
  void dispatch(std::string_view t, const boost::json::object& command,
                DecodedPayload* decoded) override {
    const HostCommand<Target>* row = findCommand(table_, t);
    if (!row) {
      std::string text(kUnknownCommandNote);
      text.append(t);
      sink_.note(text);
      // A command with an id is answered: the host waits for it.
      if (const RequestId id = readRequestId(command))
        sink_.emit(Event("rejected").id(id).code(Code::unknownCommand).text("text", text));
      return;
    }
    std::string_view missingKey;
    std::optional<CommandArgs> args = readFields(row->fields, command, &missingKey);
    if (!args) {
      if (const RequestId id = readRequestId(command))
        sink_.emit(Event("rejected")
                       .id(id)
                       .code(Code::missingField)
                       .text("text", missingFieldText(missingKey)));
      return;
    }
    args->setDecoded(decoded);
    if (observer_) observer_->dispatching(row->name, row->fields, *args);
    row->call(target_, *args);
  }

 private:
  std::span<const HostCommand<Target>> table_;
  Target& target_;
  EventSink& sink_;
  CommandObserver* observer_;
};

// `handle(line:)`: stamps lastCommandAt, parses the line strictly (UTF-8 checked, no
// comments, no trailing commas, nesting at most 32 deep), drops anything that is not an
// object with a text `t`, and posts the command to the executor. Never writes anything
// itself. With a backlog, it first waits while too much input is still unhandled.
//
// The hand-off is one inbox: commands wait there in arrival order, and one posted task
// runs all that have arrived by the time it runs. A host that writes many lines at once
// costs one post and one wake of the main thread per batch, not per line; a single line
// is posted at once as before.
//
// Running out of memory drops the one line or command, with a note, and nothing else.
class CommandHandler {
 public:
  // Whether the lines that reach handle() have been checked as UTF-8 already. Both readers
  // see to it (the socket reader drops an ill-formed line, the standard-input reader
  // repairs it), so the process's handler does not have the parser check every text again.
  enum class Lines { Unchecked, Utf8CheckedByReader };

  CommandHandler(Executor& executor, CommandDispatcher& dispatcher, EventSink& notes,
                 LastCommandTime& lastCommandAt, const MonotonicClock& clock,
                 InputBacklog* backlog = nullptr, Lines lines = Lines::Unchecked)
      : executor_(executor),
        dispatcher_(dispatcher),
        notes_(notes),
        lastCommandAt_(lastCommandAt),
        clock_(clock),
        backlog_(backlog),
        lines_(lines) {}

  // Called on the reader thread, once per line, in arrival order. `decoded`: the bytes of
  // the line's `b64` value when the reader decoded them on the way (see LineAssembly);
  // taken for the command when the line is one.
  void handle(std::string_view line, DecodedPayload* decoded = nullptr);

  // Called on the reader thread for a line the reader could not take whole (too long, or
  // no memory for it): it counts as a line, and `note` is written on the main thread in
  // its place among the commands. Never fails: when not even the note finds memory, the
  // line is noted as one memory ran out for, with the next line that gets through.
  void dropped(std::string_view note) noexcept;

  // Called on the reader thread after its last line: the host's input has ended. Marks
  // `end`, so the bridge starts no new Bluetooth work for the lines still waiting; they
  // run in order, and `leave` runs on the main thread right behind the last of them (no
  // delayed work or callback in between), told how many commands ran after the end.
  using Leave = std::function<void(std::size_t commandsAfterEnd)>;
  void endOfInput(InputEnd& end, Leave leave);

 private:
  // A line on its way to the main thread: a command, or a note in its place.
  struct Item {
    static Item ofCommand(std::string type, boost::json::object&& command) {
      return Item{false, std::move(type), std::move(command), {}, false, {}, 0, 0};
    }
    static Item ofNote(std::string note) {
      return Item{true, {}, boost::json::object(), std::move(note), false, {}, 0, 0};
    }
    bool isNote = false;
    std::string type;  // the command's `t`
    boost::json::object command;
    std::string note;
    bool isDecoded = false;  // the `b64` of `command` is in `decoded`
    DecodedPayload decoded;
    std::size_t weight = 0;  // counted against the backlog
    std::size_t droppedBefore = 0;  // lines dropped before it whose notes found no memory
  };
  // Where the next line's parsed command is kept (reader thread).
  boost::json::storage_ptr storageFor(std::size_t lineBytes);
  // Puts `item` in the inbox, weighed as a line of `lineBytes`; posts the drain unless one
  // is posted already.
  void enqueue(std::size_t lineBytes, Item item);
  // Main thread: runs every item in the inbox, in order.
  void drain();
  void run(Item& item);
  // Answers `rejected` out-of-memory to the command, when it carries an id, from the event
  // prepared in advance: no memory is needed for it unless the id is a long text.
  void answerOutOfMemory(const boost::json::object& command) noexcept;

  Executor& executor_;
  CommandDispatcher& dispatcher_;
  EventSink& notes_;
  LastCommandTime& lastCommandAt_;
  const MonotonicClock& clock_;
  InputBacklog* const backlog_;
  const Lines lines_;

  // Short lines are parsed into a memory pool shared by the lines after them, so that a
  // command costs no allocation of its own; the pool is replaced after kPooledLineBytes of
  // lines and goes once their commands have run. Longer lines use the heap, and their
  // memory goes as soon as their command has run.
  static constexpr std::size_t kPooledLineBytes = 64 * 1024;
  static constexpr std::size_t kLongestPooledLine = 4 * 1024;
  boost::json::storage_ptr pool_;  // reader thread only
  std::size_t pooledBytes_ = 0;
  std::size_t unnotedDrops_ = 0;  // reader thread only: dropped lines still to be noted

  // `rejected` {id, code out-of-memory, text}, made at the start; its id is filled in.
  static Event preparedOutOfMemoryAnswer();
  Event outOfMemoryAnswer_ = preparedOutOfMemoryAnswer();
  static constexpr std::size_t kPreparedIdBytes = 256;

  std::mutex inboxMutex_;
  std::vector<Item> inbox_;     // guarded by inboxMutex_
  bool drainPosted_ = false;    // guarded by inboxMutex_
  std::vector<Item> draining_;  // main thread only; keeps its capacity between batches

  // The end of input, once the reader has seen it.
  std::atomic<const InputEnd*> end_{nullptr};
  Leave leave_;                       // guarded by inboxMutex_
  std::size_t commandsAfterEnd_ = 0;  // main thread only
};

inline constexpr std::string_view kLineOutOfMemoryNote =
    "строка команды пропущена: не хватило памяти";
// The text of `rejected` out-of-memory.
inline constexpr std::string_view kCommandOutOfMemoryText = "команда пропущена: не хватило памяти";
// "команда <t> пропущена: не хватило памяти"
std::string commandOutOfMemoryNote(std::string_view t);

inline constexpr unsigned kMaxCommandDepth = 32;

}  // namespace trelmo
