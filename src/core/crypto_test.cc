/*
 * Checks the hex, HMAC, comparison and base64 helpers against fixed answers and refused inputs.
 * The base64url and plain base64 tests share the bytes FB FF, whose encodings use both characters
 * on which the two alphabets differ, so a mixed-up alphabet shows at once. Decoders answer nullopt
 * for refused text, which is kept apart from the empty string that empty input decodes to.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace larko {
namespace {

TEST(RandomHex, GivesFreshLowercaseDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string hex = random_hex(16);
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    seen.insert(hex);
  }
  // Sixteen random bytes make a repeat among 50 draws practically impossible, so a smaller set
  // means the generator repeats itself.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(random_hex(0), "");
}

TEST(HmacSha256, MatchesPublishedVectors) {
  // RFC 4231 test cases 2 and 6 (a key longer than the block size).
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(EqualConstantTime, ComparesWholeTexts) {
  EXPECT_TRUE(equal_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_constant_time("abc", "abd"));
  // One text is a prefix of the other, so comparing just the shared length would wrongly pass.
  EXPECT_FALSE(equal_constant_time("abc", "abcd"));
  EXPECT_TRUE(equal_constant_time("", ""));
}

TEST(Base64Url, EncodesWithoutPadding) {
  EXPECT_EQ(base64url_encode("mock1:left-index"), "bW9jazE6bGVmdC1pbmRleA");
  EXPECT_EQ(base64url_encode(""), "");
  // The bits 11111011 11111111 split into 111110, 111111 and 1111 padded with 00, which are 62, 63
  // and 60: "-", "_" and "8".
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Base64Url, DecodesOnlyStrictInput) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"bW9jazE6bGVmdC1pbmRleA", "mock1:left-index"},
      {"", ""},
      {"-_8", "\xfb\xff"},
      {"bW9jazE6bGVmdC1pbmRleA==", std::nullopt},  // padding
      {"bW9jazE6bGVmdC1pbmRleA=", std::nullopt},
      {"+/8", std::nullopt},                     // standard alphabet
      {"bW9j azE", std::nullopt},                // space
      {"bW9jazE6bGVmdC1pbmRleB", std::nullopt},  // non-zero trailing bits
      {"-_9", std::nullopt},                     // non-zero trailing bits
      {"a", std::nullopt},                       // impossible length
      {"bW9jazE\n", std::nullopt},
      {"bW9jazE6YQ\xc3\xa9", std::nullopt},  // outside ASCII
      {"bW9jazE6\xff\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes);
  }
}

TEST(Base64, EncodesWithPaddingInTheStandardAlphabet) {
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode(""), "");
  // The explicit length of 12 keeps the NUL byte, where a plain literal conversion would stop.
  const std::string bytes("any bytes\n\x00\x80", 12);
  EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
}

TEST(Base64, DecodesPaddedStandardAlphabet) {
  EXPECT_EQ(base64_decode("+/8="), "\xfb\xff");
  EXPECT_EQ(base64_decode("+/8"), std::nullopt);
  EXPECT_EQ(base64_decode("-_8="), std::nullopt);
}

}  // namespace
}  // namespace larko
