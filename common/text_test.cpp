#include "common/text.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  struct Case { std::string in; std::u16string want; };
  const Case cases[] = {
      {"abc", u"abc"},
      {"fran\x87" "ais", u"fran\uFFFDais"},            // code page 437 byte
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // encoded surrogate
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                     // overlong
      {"\xE4\xB8", u"\uFFFD\uFFFD"},                     // cut off
      {"\xF0\x9F\x98\x80", u"\U0001F600"},               // astral plane, surrogate pair
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.want) << c.in;
}

TEST(Utf8, RoundTripAndSanitize) {
  EXPECT_EQ(Utf16ToUtf8(u"\u4e16\u754c"), "\xE4\xB8\x96\xE7\x95\x8C");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(SanitizeUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Ascii, HexDigitsAndLowerCase) {
  struct Case { char c; int hex; char lower; };
  const Case cases[] = {
      {'0', 0, '0'}, {'9', 9, '9'}, {'a', 10, 'a'}, {'f', 15, 'f'}, {'A', 10, 'a'}, {'F', 15, 'f'},
      {'g', -1, 'g'}, {'G', -1, 'g'}, {'Z', -1, 'z'}, {'/', -1, '/'}, {':', -1, ':'}, {'@', -1, '@'},
      {'[', -1, '['}, {'`', -1, '`'}, {'\xC3', -1, '\xC3'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexDigit(c.c), c.hex) << c.c;
    EXPECT_EQ(AsciiLower(c.c), c.lower) << c.c;
  }
  // Only ASCII letters change: UTF-8 bytes stay.
  EXPECT_EQ(AsciiLower("HTTPS://Ex\xC3\x89mple.COM"), "https://ex\xC3\x89mple.com");
}

TEST(Ascii, TrimSpace) {
  struct Case { std::string_view in, want; };
  const Case cases[] = {
      {"", ""}, {" \t\r\n", ""}, {"gzip", "gzip"}, {" \tgzip \r\n", "gzip"}, {"a b", "a b"}, {"\va\f", "\va\f"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(ParseBoolWord, TheTwelveWords) {
  struct Case { std::string_view word; std::optional<bool> want; };
  const Case cases[] = {
      {"1", true},          {"t", true},         {"T", true},          {"TRUE", true},   {"true", true},
      {"True", true},       {"0", false},        {"f", false},         {"F", false},     {"FALSE", false},
      {"false", false},     {"False", false},    {"", std::nullopt},   {"yes", std::nullopt},
      {"tRUE", std::nullopt}, {"2", std::nullopt}, {" true", std::nullopt}, {"on", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBoolWord(c.word), c.want) << c.word;
}

TEST(Quote, EscapesLikeMessagesExpect) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"", "\"\""},
      {"C:\\Program Files\\x", "\"C:\\\\Program Files\\\\x\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\tb\nc\x01", "\"a\\tb\\nc\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"\xFF", "\"\\xff\""},
      {"\xC2\x80", "\"\\u0080\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Quote, ListUsesBackQuotesWherePossible) {
  EXPECT_EQ(QuoteList({"foo", "bar"}), "[`foo` `bar`]");
  EXPECT_EQ(QuoteList({"a`b", "x\ny"}), "[\"a`b\" \"x\\ny\"]");
  EXPECT_EQ(QuoteList({}), "[]");
}

}  // namespace
}  // namespace vesk
