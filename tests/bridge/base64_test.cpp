// The base64 codec against RFC 4648's vectors and against libsodium's strict decoder.
#include "base/base64.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace trelmo {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

std::string sodiumEncode(const std::vector<std::uint8_t>& bytes) {
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

// libsodium's strict reading: no characters ignored, the whole text consumed.
bool sodiumDecode(std::string_view text, std::vector<std::uint8_t>& out) {
  out.assign(text.size() / 4 * 3 + 3, 0);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  out.resize(length);
  return true;
}

TEST(Base64, Rfc4648VectorsBothWays) {
  const struct {
    std::string_view plain;
    std::string_view encoded;
  } rows[] = {{"", ""},
              {"f", "Zg=="},
              {"fo", "Zm8="},
              {"foo", "Zm9v"},
              {"foob", "Zm9vYg=="},
              {"fooba", "Zm9vYmE="},
              {"foobar", "Zm9vYmFy"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.plain));
    const auto plain = bytesOf(row.plain);
    EXPECT_EQ(encodeBase64(plain.data(), plain.size()), row.encoded);
    std::vector<std::uint8_t> decoded{0xAA};  // stale contents must be replaced
    ASSERT_TRUE(decodeBase64Strict(row.encoded, decoded));
    EXPECT_EQ(decoded, plain);
    EXPECT_TRUE(isStrictBase64(row.encoded));
  }
}

TEST(Base64, AppendKeepsWhatIsAlreadyThere) {
  const std::uint8_t bytes[] = {0xFF, 0xEF, 0x00};
  std::string out = "b64:";
  appendBase64(out, bytes, sizeof bytes);
  appendBase64(out, bytes, 0);
  EXPECT_EQ(out, "b64:/+8A");
}

TEST(Base64, InvalidTextsAreRejected) {
  const std::string_view rows[] = {
      "QQ",                          // padding missing
      "QUI",                         // padding missing
      "QQ=",                         // short padding
      "Q===",                        // three padding characters
      "====",                        //
      "QUJD=",                       // padding after a full quad
      "QQ==QUJD",                    // padding inside the text
      "QQ==QQ==",                    //
      "Q=Q=",                        // '=' in the middle of a quad
      "QR==",                        // non-zero bits left over after one byte
      "QUJ=",                        // non-zero bits left over after two bytes
      "QUJD\n",                      // trailing line break
      "QUJD\r\nQUJD",                // line break between quads
      "QUJD QUJD",                   // space
      " QUJD",                       //
      "QU-D",                        // URL-safe alphabet
      "QU_D",                        //
      "QUJ\xC3\xA9",                 // non-ASCII
      std::string_view("QU\0D", 4),  // NUL
      "QUJD*===",                    //
  };
  for (std::string_view text : rows) {
    SCOPED_TRACE(std::string(text));
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(decodeBase64Strict(text, out));
    EXPECT_FALSE(isStrictBase64(text));
    std::vector<std::uint8_t> reference;
    EXPECT_FALSE(sodiumDecode(text, reference)) << "the reference disagrees";
  }
}

TEST(Base64, RandomBytesMatchLibsodiumBothWays) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(20240611);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 70; ++n) sizes.push_back(n);
  for (std::size_t n : {127u, 128u, 129u, 990u, 4096u, 65535u, 65536u, 200001u}) sizes.push_back(n);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string ours = encodeBase64(bytes.data(), bytes.size());
    ASSERT_EQ(ours, sodiumEncode(bytes));
    std::vector<std::uint8_t> decoded;
    ASSERT_TRUE(decodeBase64Strict(ours, decoded));
    ASSERT_EQ(decoded, bytes);
  }
}

// Short texts drawn from the alphabet, padding and a few foreign characters: ours accepts
// exactly what libsodium accepts, and both give the same bytes.
TEST(Base64, RandomTextsJudgedLikeLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(7);
  const std::string_view pool =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
      "AAAAQQgw====\n -_.";
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text(rng() % 13, '\0');
    for (char& c : text) c = pool[rng() % pool.size()];
    std::vector<std::uint8_t> ours;
    std::vector<std::uint8_t> reference;
    const bool oursOk = decodeBase64Strict(text, ours);
    ASSERT_EQ(oursOk, sodiumDecode(text, reference)) << '"' << text << '"';
    ASSERT_EQ(isStrictBase64(text), oursOk) << '"' << text << '"';
    if (oursOk) {
      ASSERT_EQ(ours, reference) << text;
      ++accepted;
    }
  }
  // The draw must exercise both sides, or the comparison above proves little.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace trelmo
