/*
 * Checks the UTF-8 helpers on literal byte sequences: validation, decoding one character at a
 * position, appending a code point, replacing invalid bytes and quoting text for debug output. The
 * tests are independent of each other and share no state. Between them they fix that invalid input
 * is reported by the validator and the decoder, but turned into U+FFFD by the functions that
 * produce text.
 */
#include "kvt_common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utf8 = kvt_common::utf8;

TEST(Utf8Test, WellFormedness) {
  struct Case {
    // Holds a `std::string` so that a case can contain a NUL; a C string would end there.
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain {\"t\":\"Test\"}", true},
      {"eight ascii bytes then \xc3\xa9", true},
      {"\xc3\xa9t\xc3\xa9", true},     // é
      {"\xe2\x82\xac", true},          // €
      {"\xf0\x9f\x98\x80", true},      // U+1F600
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a character
      {"\xff", false},
      {"a\xffz", false},
      {"\x80", false},              // continuation byte alone
      {"\xc3", false},              // truncated
      {"\xe2\x82", false},          // truncated
      {"0123456789\xe2\x82", false},  // truncated after an ASCII run
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x28\xa1", false},  // bad continuation
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8::is_valid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8Test, DecodeAtGivesScalarAndLength) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const std::vector<std::pair<char32_t, std::size_t>> expected = {
      {U'a', 1}, {U'\u00e9', 2}, {U'\u20ac', 3}, {U'\U0001F600', 4}};
  std::size_t i = 0;
  for (auto [cp, len] : expected) {
    char32_t got = 0;
    std::size_t got_len = 0;
    ASSERT_TRUE(utf8::decode_at(text, i, got, got_len));
    EXPECT_EQ(got, cp);
    EXPECT_EQ(got_len, len);
    // The reported length leads to the next character: the starts are 0, 1, 3 and 6 in a text of
    // 10 bytes.
    i += got_len;
  }
  char32_t cp;
  std::size_t len;
  EXPECT_FALSE(utf8::decode_at("\xed\xa0\x80", 0, cp, len));
}

TEST(Utf8Test, AppendReplacesWhatHasNoUtf8Form) {
  std::string out;
  utf8::append(out, U'\u20ac');
  // A surrogate and a value above U+10FFFF each add one U+FFFD, the bytes EF BF BD.
  utf8::append(out, 0xD800);
  utf8::append(out, 0x110000);
  EXPECT_EQ(out, "\xe2\x82\xac\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8Test, LossyReplacesEachInvalidSequenceOnce) {
  EXPECT_EQ(utf8::lossy("ok"), "ok");
  EXPECT_EQ(utf8::lossy("a\xffz"), "a\xef\xbf\xbdz");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(utf8::lossy("\xe2\x82z"), "\xef\xbf\xbdz");
}

TEST(Utf8Test, DebugQuoted) {
  EXPECT_EQ(utf8::debug_quoted(""), "\"\"");
  // Newline and tab have short escapes; another control character is written as its hex value in
  // braces, without leading zeros.
  EXPECT_EQ(utf8::debug_quoted("a \"b\"\\\n\t\x01"), "\"a \\\"b\\\"\\\\\\n\\t\\u{1}\"");
}
