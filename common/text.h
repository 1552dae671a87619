// Text helpers: UTF-8 <-> UTF-16, ASCII case and hex digits, and the quoting forms used by
// both programs' messages.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// UTF-8 to UTF-16; each byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);
// Valid UTF-8 where every invalid byte is replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view s);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets len; an invalid
// byte gives -1 with len 1. Overlong forms, surrogates and values above U+10FFFF are invalid.
int DecodeUtf8(std::string_view s, size_t i, size_t* len);
void AppendUtf8(std::string& out, unsigned cp);

// The value of a hexadecimal digit of either case, or -1 for any other byte.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// ASCII letters in lower case; every other byte (UTF-8 included) as it is.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLower(std::string_view s);
// A blank, tab, carriage return or line feed.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The text without IsSpace characters at either end.
std::string_view TrimSpace(std::string_view s);

// A boolean word of either program's command line: 1 t T TRUE true True / 0 f F FALSE false
// False, nothing else (no other case, no blanks); nullopt for any other word.
std::optional<bool> ParseBoolWord(std::string_view word);

// A hash of texts for unordered containers keyed by std::string that are also searched
// with a std::string_view (with std::equal_to<>), so that a lookup builds no string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \", other control
// and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid bytes as \xNN.
std::string Quote(std::string_view s);
// The text in back quotes when it can be written so (no back quote, no control character
// but tab, valid UTF-8, no U+FEFF), else Quote(s).
std::string QuoteBack(std::string_view s);
// A list of texts: "[" + each QuoteBack'd, separated by one blank + "]".
std::string QuoteList(const std::vector<std::string>& words);

}  // namespace vesk
