// The base64 codec. The input is used twice:
//   - as bytes: encoding gives the padded text of the right length (also when appended
//     after other text), and the strict decoder gives the bytes back;
//   - as text: the strict decoder never crashes; it accepts exactly the ASCII texts that
//     libsodium's strict decoder (original alphabet, padding required, nothing ignored)
//     accepts, with the same bytes, and no text with other bytes; and whatever it accepts
//     is canonical: encoding the bytes again gives the very same text.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "fuzz_check.h"

namespace {

bool isAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trelmo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Bytes → text → bytes.
  const std::string encoded = encodeBase64(data, size);
  CHECK(encoded.size() == base64EncodedLength(size), encoded);
  const std::size_t padding = (3 - size % 3) % 3;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    CHECK(i + padding < encoded.size() ? isAlphabet(encoded[i]) : encoded[i] == '=', encoded);
  }
  std::string appended = "xy";
  appendBase64(appended, data, size);
  CHECK(appended.compare(0, 2, "xy") == 0 && appended.compare(2, std::string::npos, encoded) == 0,
        appended);
  std::vector<std::uint8_t> decoded{0xAA};  // the decoder replaces what was there
  CHECK(decodeBase64Strict(encoded, decoded), encoded);
  CHECK(decoded == std::vector<std::uint8_t>(data, data + size), encoded);

  // Arbitrary text → strict decoder, against libsodium.
  std::vector<std::uint8_t> ours;
  const bool accepted = decodeBase64Strict(text, ours);
  std::vector<std::uint8_t> theirs(size / 4 * 3 + 3);
  std::size_t theirLength = 0;
  const bool sodiumAccepts =
      sodium_base642bin(theirs.data(), theirs.size(), text.data(), text.size(), nullptr,
                        &theirLength, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
  // libsodium 1.0.18 reads bytes from 0x80 up as signed chars and takes some of them for
  // letters ("\xff" decodes like '/'), so it is a reference for ASCII text only; any
  // other byte is outside the alphabet.
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  CHECK(ascii ? accepted == sodiumAccepts : !accepted, text);
  if (accepted) {
    theirs.resize(theirLength);
    CHECK(ours == theirs, text);
    CHECK(encodeBase64(ours.data(), ours.size()) == text, text);
  }

  // Decoding as a text arrives: whole quads up to the first with a character outside the
  // alphabet, each as the strict decoder reads it; a padded last quad alone.
  std::vector<std::uint8_t> quads(size / 4 * 3);
  const std::size_t whole = decodeWholeQuads(text.data(), size / 4, quads.data());
  CHECK(whole <= size / 4, text);
  std::vector<std::uint8_t> prefix;
  CHECK(decodeBase64Strict(text.substr(0, 4 * whole), prefix), text);
  CHECK(std::equal(prefix.begin(), prefix.end(), quads.begin()), text);
  for (std::size_t i = 0; i < 4 * whole; ++i) CHECK(isBase64Char(text[i]), text);
  if (whole < size / 4) {
    bool allInAlphabet = true;
    for (std::size_t i = 4 * whole; i < 4 * whole + 4; ++i)
      allInAlphabet = allInAlphabet && isAlphabet(text[i]) && isBase64Char(text[i]);
    CHECK(!allInAlphabet, text);
  }
  if (size == 4) {
    std::uint8_t last[2];
    const std::size_t n = decodePaddedQuad(text.data(), last);
    const bool padded = text[3] == '=' && accepted;
    CHECK(padded ? n == ours.size() && std::equal(last, last + n, ours.begin()) : n == 0, text);
  }
  return 0;
}
