// One command line put together from the reads it arrives in. The text of a large `b64`
// value of the line's object is decoded as it arrives, a read at a time while the bytes
// are still in the cache, and its place in the kept text is left empty: a large `send`
// is never held as text, nor as text and bytes at once.
//
// The rest of the line is kept as it came, and the JSON parser reads it as it reads any
// line: what is taken out is a run of base64 characters inside a string, which changes
// neither whether the line is valid JSON nor anything else in it. Only a value that is
// plain strict base64 throughout is decoded; a value that turns out to hold anything else
// (an escape, a character outside the alphabet, a quad left short) is put back as text
// from its bytes (strict base64 text is the one text of its bytes) and kept as text from
// there on, and so is a decoded value that a later key might replace (a key written with
// an escape). The command then comes out of the parser exactly as from the whole line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/decoded_payload.h"

namespace trelmo {

// The key whose text value is decoded on the way: the bytes of a `send`.
inline constexpr std::string_view kDecodedKey = "b64";

class LineAssembly {
 public:
  // A value shorter than this, seen whole in one read, is kept as text: decoding it on
  // the way would save nothing.
  static constexpr std::size_t kMinDecodedChars = 4096;
  // Never decode anything on the way: the line is kept whole, as text.
  static constexpr std::size_t kNeverDecode = std::numeric_limits<std::size_t>::max();

  explicit LineAssembly(std::size_t minDecodedChars = kMinDecodedChars)
      : minDecodedChars_(minDecodedChars) {}

  bool decodes() const { return minDecodedChars_ != kNeverDecode; }
  std::size_t minDecodedChars() const { return minDecodedChars_; }

  // The next bytes of the line (no line feed among them). Throws std::bad_alloc when
  // memory runs out; the line is then to be dropped.
  void add(std::string_view piece);
  // The line is complete: a value left open is put back as text.
  void finish();

  // Every byte added so far, decoded ones included.
  std::size_t lineBytes() const { return lineBytes_; }
  bool empty() const { return lineBytes_ == 0; }
  // The line, with the decoded value's text left out ("b64":"").
  const std::string& text() const { return text_; }
  // The decoded bytes of the last `b64` value of the line's object, or null when the
  // line is wholly in text().
  DecodedPayload* payload() { return decoded_ ? &payload_ : nullptr; }

  // Ready for the next line; a large text's memory is given back.
  void clear();
  std::size_t capacity() const { return text_.capacity(); }

 private:
  enum class Role {
    None,      // outside any string
    Key,       // a key of the line's object
    Text,      // any other string, kept as text
    Decoding,  // the `b64` value being decoded
  };

  // Lexes `piece` from `i` outside a string; answers where it stopped (a string began).
  std::size_t outside(std::string_view piece, std::size_t i);
  // Inside a kept string from `i`; answers the index after its closing quote, or the end.
  std::size_t inText(std::string_view piece, std::size_t i);
  // Decodes the value from `i`; answers where decoding stopped (the closing quote, or a
  // character that makes it text again), or the end.
  std::size_t decoding(std::string_view piece, std::size_t i);
  // A string of the line's object begins at piece[i] (its quote): decode it or keep it.
  void stringStarts(std::string_view piece, std::size_t i);
  void keyEnds();
  // The value being decoded is text after all: its text so far goes back into text_.
  void putBackOpenValue();
  // A decoded value may yet be replaced by a later key: put its text back in its place.
  void putBackClosedValue();
  // Four characters of the value, one of them '=' or one outside the alphabet.
  bool takeOddQuad();

  const std::size_t minDecodedChars_;
  std::string text_;
  std::size_t lineBytes_ = 0;
  std::size_t copyFrom_ = 0;  // in the current piece: bytes from here on are still to keep

  // The lexer.
  Role role_ = Role::None;
  bool escaped_ = false;  // inside a string, right after a backslash
  int depth_ = 0;
  bool seenValue_ = false;   // the line's first value has begun
  bool objectLine_ = false;  // and it is an object
  char lastMark_ = 0;        // the last of '{', ',' and ':' seen at depth 1
  char key_[4] = {};         // the first bytes of the key being read
  std::size_t keyLength_ = 0;
  bool keyEscaped_ = false;
  bool keyIsDecoded_ = false;  // the last key of the object was `b64`
  bool keepAll_ = false;       // a key with an escape came: nothing more is decoded

  // The decoded value.
  DecodedPayload payload_;
  bool decoded_ = false;     // payload_ holds the last `b64` value of the object
  std::size_t valueAt_ = 0;  // its place in text_, right after its opening quote
  char quad_[4] = {};        // characters of a quad not yet complete
  std::size_t quadLength_ = 0;
  bool padded_ = false;  // the quad with '=' has come: only the closing quote may follow
};

}  // namespace trelmo
