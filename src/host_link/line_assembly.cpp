#include "host_link/line_assembly.h"

#include <algorithm>
#include <cstring>

#include "base/base64.h"

namespace trelmo {
namespace {

// Capacity the text keeps between lines; a longer line's memory is given back.
constexpr std::size_t kKeptTextCapacity = std::size_t{1} << 20;
// The least a text longer than that grows by at once: the blocks it leaves behind are big
// enough to go straight back to the system instead of staying in the heap.
constexpr std::size_t kLongTextStep = std::size_t{8} << 20;

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void keep(std::string& text, std::string_view piece) {
  const std::size_t size = text.size() + piece.size();
  if (size > text.capacity() && size > kKeptTextCapacity)
    text.reserve(std::max({size, 2 * text.capacity(), kLongTextStep}));
  text.append(piece);
}

}  // namespace

void LineAssembly::add(std::string_view piece) {
  lineBytes_ += piece.size();
  if (!decodes()) {
    keep(text_, piece);
    return;
  }
  copyFrom_ = 0;
  std::size_t i = 0;
  while (i < piece.size()) {
    switch (role_) {
      case Role::None:
        i = outside(piece, i);
        break;
      case Role::Key:
      case Role::Text:
        i = inText(piece, i);
        break;
      case Role::Decoding:
        i = decoding(piece, i);
        break;
    }
  }
  if (role_ != Role::Decoding) keep(text_, piece.substr(copyFrom_));
}

std::size_t LineAssembly::outside(std::string_view piece, std::size_t i) {
  for (; i < piece.size(); ++i) {
    const char c = piece[i];
    if (depth_ == 0 && !isJsonSpace(c) && !seenValue_) {
      seenValue_ = true;
      objectLine_ = c == '{';
    }
    switch (c) {
      case '"':
        stringStarts(piece, i);
        return i + 1;
      case '{':
      case '[':
        ++depth_;
        if (depth_ == 1) lastMark_ = c;
        break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        break;
      case ',':
      case ':':
        if (depth_ == 1) lastMark_ = c;
        break;
      default:
        break;
    }
  }
  return i;
}

void LineAssembly::stringStarts(std::string_view piece, std::size_t i) {
  escaped_ = false;
  role_ = Role::Text;
  if (depth_ != 1 || !objectLine_) return;
  if (lastMark_ == '{' || lastMark_ == ',') {
    role_ = Role::Key;
    keyLength_ = 0;
    keyEscaped_ = false;
    return;
  }
  if (lastMark_ != ':' || !keyIsDecoded_ || keepAll_) return;
  // A short value seen whole here stays text.
  const std::string_view rest = piece.substr(i + 1);
  if (std::memchr(rest.data(), '"', std::min(rest.size(), minDecodedChars_)) != nullptr) return;
  keep(text_, piece.substr(copyFrom_, i + 1 - copyFrom_));
  payload_.clear();
  decoded_ = true;
  valueAt_ = text_.size();
  quadLength_ = 0;
  padded_ = false;
  role_ = Role::Decoding;
}

std::size_t LineAssembly::inText(std::string_view piece, std::size_t i) {
  for (; i < piece.size(); ++i) {
    const char c = piece[i];
    if (escaped_) {
      escaped_ = false;
      continue;
    }
    if (c == '\\') {
      escaped_ = true;
      if (role_ == Role::Key) keyEscaped_ = true;
      continue;
    }
    if (c == '"') {
      const bool key = role_ == Role::Key;
      role_ = Role::None;
      if (key) keyEnds();
      return i + 1;
    }
    if (role_ == Role::Key) {
      if (keyLength_ < sizeof key_) key_[keyLength_] = c;
      if (keyLength_ <= sizeof key_) ++keyLength_;
    }
  }
  return i;
}

void LineAssembly::keyEnds() {
  if (keyEscaped_) {
    // Which key this is, only the parser knows: it might replace the decoded value.
    keepAll_ = true;
    keyIsDecoded_ = false;
    if (decoded_) putBackClosedValue();
    return;
  }
  keyIsDecoded_ = keyLength_ == kDecodedKey.size() &&
                  std::string_view(key_, keyLength_) == kDecodedKey;
  // A later `b64` replaces the one decoded (the last of equal keys counts): its text, left
  // empty, is never read.
  if (keyIsDecoded_ && decoded_) {
    payload_.clear();
    decoded_ = false;
  }
}

std::size_t LineAssembly::decoding(std::string_view piece, std::size_t i) {
  const std::size_t n = piece.size();
  while (i < n) {
    if (padded_) {
      if (piece[i] == '"') {
        role_ = Role::None;
        copyFrom_ = i;
        return i + 1;
      }
      putBackOpenValue();
      copyFrom_ = i;
      role_ = Role::Text;
      return i;
    }
    if (quadLength_ == 0 && n - i >= 4) {
      // Whole quads straight from the read into the payload: the one pass over the bytes.
      std::size_t available = 0;
      std::uint8_t* to = payload_.room(available);
      const std::size_t most = std::min((n - i) / 4, available / 3);
      if (most > 0) {
        const std::size_t quads = decodeWholeQuads(piece.data() + i, most, to);
        payload_.commit(3 * quads);
        i += 4 * quads;
        if (quads == most) continue;
      } else {
        // The last byte or two of a block: this quad's bytes go on into the next one.
        std::uint8_t bytes[3];
        if (decodeWholeQuads(piece.data() + i, 1, bytes) == 1) {
          payload_.append(bytes, 3);
          i += 4;
          continue;
        }
      }
    }
    // A character at a time: a quad cut by the end of a read, padding, the closing quote,
    // or a character that makes the value text.
    const char c = piece[i];
    if (isBase64Char(c) || c == '=') {
      quad_[quadLength_++] = c;
      ++i;
      if (quadLength_ == 4 && !takeOddQuad()) {
        putBackOpenValue();
        copyFrom_ = i;
        role_ = Role::Text;
        return i;
      }
      continue;
    }
    if (c == '"' && quadLength_ == 0) {
      role_ = Role::None;
      copyFrom_ = i;
      return i + 1;
    }
    putBackOpenValue();
    copyFrom_ = i;
    role_ = Role::Text;
    return i;
  }
  return i;
}

bool LineAssembly::takeOddQuad() {
  std::uint8_t bytes[3];
  if (std::find(quad_, quad_ + 4, '=') == quad_ + 4) {
    if (decodeWholeQuads(quad_, 1, bytes) != 1) return false;
    payload_.append(bytes, 3);
  } else {
    const std::size_t n = decodePaddedQuad(quad_, bytes);
    if (n == 0) return false;
    payload_.append(bytes, n);
    padded_ = true;
  }
  quadLength_ = 0;
  return true;
}

void LineAssembly::putBackOpenValue() {
  payload_.appendBase64To(text_);
  keep(text_, std::string_view(quad_, quadLength_));
  payload_.clear();
  decoded_ = false;
  quadLength_ = 0;
  padded_ = false;
}

void LineAssembly::putBackClosedValue() {
  std::string value;
  payload_.appendBase64To(value);
  text_.insert(valueAt_, value);
  payload_.clear();
  decoded_ = false;
}

void LineAssembly::finish() {
  if (role_ == Role::Decoding) {
    // The line ended inside the value: it is kept as it came (the parser refuses it).
    putBackOpenValue();
    role_ = Role::Text;
  }
}

void LineAssembly::clear() {
  if (text_.capacity() > kKeptTextCapacity) {
    std::string().swap(text_);
  } else {
    text_.clear();
  }
  lineBytes_ = 0;
  copyFrom_ = 0;
  role_ = Role::None;
  escaped_ = false;
  depth_ = 0;
  seenValue_ = false;
  objectLine_ = false;
  lastMark_ = 0;
  keyLength_ = 0;
  keyEscaped_ = false;
  keyIsDecoded_ = false;
  keepAll_ = false;
  payload_.clear();
  decoded_ = false;
  valueAt_ = 0;
  quadLength_ = 0;
  padded_ = false;
}

}  // namespace trelmo
