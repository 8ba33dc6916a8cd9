#include "host_link/command_dispatch.h"

#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <variant>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "host_link/json_numbers.h"
#include "host_link/line_assembly.h"

namespace trelmo {
namespace {

const boost::json::string* textAt(const boost::json::object& command, std::string_view key) {
  const auto* v = command.if_contains(key);
  return v ? v->if_string() : nullptr;
}

std::optional<std::int64_t> integerAt(const boost::json::object& command, std::string_view key) {
  const auto* v = command.if_contains(key);
  if (!v) return std::nullopt;
  if (const auto* i = v->if_int64()) return *i;
  // The parser gives uint64 only above the int64 range.
  if (v->is_uint64()) return std::numeric_limits<std::int64_t>::max();
  return std::nullopt;
}

bool flagAt(const boost::json::object& command, std::string_view key) {
  const auto* v = command.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

std::string_view view(const boost::json::string& s) {
  return {s.data(), s.size()};
}

}  // namespace

RequestId readRequestId(const boost::json::object& command) {
  const auto* v = command.if_contains(kRequestIdKey);
  if (!v) return {};
  if (const auto* text = v->if_string()) return RequestId::ofText(std::string(view(*text)));
  if (const auto* i = v->if_int64();
      i && *i >= -RequestId::kLargestExactInteger && *i <= RequestId::kLargestExactInteger)
    return RequestId::ofInteger(*i);
  return {};
}

std::optional<CommandArgs> readFields(std::span<const CommandField> fields,
                                      const boost::json::object& command,
                                      std::string_view* missingKey) {
  std::vector<CommandArgs::Value> values;
  values.reserve(fields.size());
  for (const CommandField& field : fields) {
    switch (field.kind) {
      case FieldKind::text: {
        const auto* text = textAt(command, field.key);
        if (!text) {
          if (missingKey) *missingKey = field.key;
          return std::nullopt;
        }
        values.emplace_back(std::in_place_type<std::string_view>, view(*text));
        break;
      }
      case FieldKind::integer:
        values.emplace_back(std::in_place_type<std::int64_t>,
                            integerAt(command, field.key).value_or(field.integerDefault));
        break;
      case FieldKind::flag:
        values.emplace_back(std::in_place_type<bool>, flagAt(command, field.key));
        break;
    }
  }
  return CommandArgs(std::move(values), readRequestId(command));
}

std::string missingFieldText(std::string_view key) {
  std::string text(kMissingFieldText);
  text.append(key);
  return text;
}

std::string commandOutOfMemoryNote(std::string_view t) {
  std::string text = "команда ";
  text.append(t);
  text.append(" пропущена: не хватило памяти");
  return text;
}

namespace {

// `utf8Checked`: the reader has checked the line as UTF-8 already.
boost::json::value parseCommand(std::string_view line, bool utf8Checked,
                                const boost::json::storage_ptr& storage,
                                boost::system::error_code& ec) {
  boost::json::parse_options options;
  options.max_depth = kMaxCommandDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = utf8Checked;

  boost::json::value parsed = boost::json::parse(line, ec, storage, options);
  if (ec == boost::json::error::exponent_overflow) {
    // Valid JSON that the parser cannot hold as written: read it with a shorter exponent
    // of the same meaning (a number that is not an integer either way).
    if (const auto shortened = shortenLongExponents(line)) {
      ec = {};
      parsed = boost::json::parse(*shortened, ec, storage, options);
    }
  }
  return parsed;
}

}  // namespace

Event CommandHandler::preparedOutOfMemoryAnswer() {
  std::string idText;
  idText.reserve(kPreparedIdBytes);
  Event answer("rejected");
  answer.text("id", std::move(idText))
      .code(Code::outOfMemory)
      .text("text", std::string(kCommandOutOfMemoryText));
  return answer;
}

void CommandHandler::answerOutOfMemory(const boost::json::object& command) noexcept {
  const auto* id = command.if_contains(kRequestIdKey);
  if (!id) return;
  EventValue& value = outOfMemoryAnswer_.fields.front().second;
  try {
    // The same rule as readRequestId, without making a RequestId: no allocation for an
    // integer, nor for a text that fits the prepared room.
    if (const auto* text = id->if_string()) {
      std::get<std::string>(value).assign(text->data(), text->size());
    } else if (const auto* i = id->if_int64(); i && *i >= -RequestId::kLargestExactInteger &&
                                               *i <= RequestId::kLargestExactInteger) {
      // The prepared text keeps its room for the next text id: it is put back after.
      std::string room = std::move(std::get<std::string>(value));
      value.emplace<std::int64_t>(*i);
      struct PutBack {
        EventValue& value;
        std::string& room;
        ~PutBack() { value.emplace<std::string>(std::move(room)); }
      } putBack{value, room};
      notes_.emit(outOfMemoryAnswer_);
      return;
    } else {
      return;
    }
    notes_.emit(outOfMemoryAnswer_);
  } catch (const std::bad_alloc&) {
    // Not even the answer found memory: the note still says what happened.
  }
}

void CommandHandler::enqueue(std::size_t lineBytes, Item item) {
  const std::size_t weight = InputBacklog::weightOf(lineBytes);
  item.weight = weight;
  const std::size_t droppedBefore = unnotedDrops_;
  item.droppedBefore = droppedBefore;
  if (backlog_) backlog_->added(weight);
  bool postDrain = false;
  try {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    inbox_.push_back(std::move(item));  // on failure the item is left as it was
    postDrain = !std::exchange(drainPosted_, true);
    unnotedDrops_ = 0;
  } catch (...) {
    if (backlog_) backlog_->handled(weight);
    throw;
  }
  // A drain posted earlier has not taken the inbox yet: it runs this item too.
  if (!postDrain) return;
  try {
    executor_.post([this] { drain(); });
  } catch (...) {
    // No drain will run this item: it is taken back, as if never put in. No drain can have
    // taken the inbox meanwhile, as none was posted, so the item is still the last.
    {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      inbox_.pop_back();
      drainPosted_ = false;
      unnotedDrops_ = droppedBefore;
    }
    if (backlog_) backlog_->handled(weight);
    throw;
  }
}

void CommandHandler::drain() {
  {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    inbox_.swap(draining_);
    drainPosted_ = false;
  }
  struct Clear {
    std::vector<Item>& items;
    ~Clear() { items.clear(); }
  } clear{draining_};
  for (Item& item : draining_) run(item);

  // Once the input has ended, the process leaves behind the last line.
  Leave leave;
  {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    if (!leave_ || !inbox_.empty()) return;  // a drain is posted for what came meanwhile
    leave = std::exchange(leave_, nullptr);
  }
  leave(commandsAfterEnd_);
}

void CommandHandler::endOfInput(InputEnd& end, Leave leave) {
  // Lines dropped last, whose notes found no memory, are noted before the leave.
  if (unnotedDrops_ > 0) {
    const std::size_t drops = unnotedDrops_;
    unnotedDrops_ = drops - 1;  // the note item itself is the last one
    try {
      enqueue(kLineOutOfMemoryNote.size(), Item::ofNote(std::string(kLineOutOfMemoryNote)));
    } catch (const std::bad_alloc&) {
      unnotedDrops_ = drops;
    }
  }
  bool postDrain = false;
  {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    leave_ = std::move(leave);
    end_.store(&end, std::memory_order_release);
    end.reach();
    postDrain = !std::exchange(drainPosted_, true);
  }
  // A drain running now (its inbox already taken) leaves after its batch; one posted
  // earlier leaves after it has run the inbox.
  if (postDrain) executor_.post([this] { drain(); });
}

void CommandHandler::run(Item& item) {
  for (; item.droppedBefore > 0; --item.droppedBefore) {
    try {
      notes_.note(kLineOutOfMemoryNote);
    } catch (const std::bad_alloc&) {
    }
  }
  if (const InputEnd* end = end_.load(std::memory_order_acquire);
      end && end->reached() && !item.isNote) {
    ++commandsAfterEnd_;
  }
  if (item.isNote) {
    try {
      notes_.note(item.note);
    } catch (const std::bad_alloc&) {
    }
  } else {
    try {
      dispatcher_.dispatch(item.type, item.command, item.isDecoded ? &item.decoded : nullptr);
    } catch (const std::bad_alloc&) {
      // A payload too large for the memory left (the decoded bytes of a `send`): this
      // command is lost, the process and every other command are not. A command with an id
      // is answered, so its host does not wait for ever.
      answerOutOfMemory(item.command);
      try {
        notes_.note(commandOutOfMemoryNote(item.type));
      } catch (const std::bad_alloc&) {
      }
    }
  }
  // The command's memory goes now, not with the rest of the batch.
  item.command = boost::json::object();
  item.decoded.clear();
  if (backlog_) backlog_->handled(item.weight);
}

boost::json::storage_ptr CommandHandler::storageFor(std::size_t lineBytes) {
  if (lineBytes > kLongestPooledLine) return {};
  if (pooledBytes_ == 0 || pooledBytes_ > kPooledLineBytes) {
    pool_ = boost::json::make_shared_resource<boost::json::monotonic_resource>();
    pooledBytes_ = 0;
  }
  pooledBytes_ += lineBytes + 1;  // with its line feed
  return pool_;
}

void CommandHandler::handle(std::string_view line, DecodedPayload* decoded) {
  if (backlog_) backlog_->waitForRoom();
  lastCommandAt_.stamp(clock_.now());
  try {
    boost::system::error_code ec;
    boost::json::value parsed =
        parseCommand(line, lines_ == Lines::Utf8CheckedByReader, storageFor(line.size()), ec);
    if (ec) return;
    auto* object = parsed.if_object();
    if (!object) return;
    const auto* t = textAt(*object, "t");
    if (!t) return;

    std::string type(view(*t));
    Item item = Item::ofCommand(std::move(type), std::move(*object));
    std::size_t weight = line.size();
    // The decoded bytes belong to the object's `b64`, the text the reader left empty; a
    // later `b64` of another type replaces them, as it replaces any text.
    if (const auto* text = decoded ? textAt(item.command, kDecodedKey) : nullptr;
        text && text->empty()) {
      item.isDecoded = true;
      item.decoded = std::move(*decoded);
      weight += item.decoded.size();
    }
    enqueue(weight, std::move(item));
  } catch (const std::bad_alloc&) {
    // No memory to parse or queue this line: it is dropped like one the reader could not
    // take.
    dropped(kLineOutOfMemoryNote);
  }
}

void CommandHandler::dropped(std::string_view note) noexcept {
  if (backlog_) backlog_->waitForRoom();
  lastCommandAt_.stamp(clock_.now());
  try {
    enqueue(note.size(), Item::ofNote(std::string(note)));
  } catch (const std::bad_alloc&) {
    ++unnotedDrops_;
  }
}

}  // namespace trelmo
