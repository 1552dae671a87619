// UTF-8 text to and from the wide strings of the Windows API (wchar_t is UTF-16 there).
// Invalid UTF-8 bytes and unpaired surrogates become U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "common/text.h"

namespace vesk {

inline std::wstring Wide(std::string_view s) {
  const std::u16string w = Utf8ToUtf16(s);
  return std::wstring(w.begin(), w.end());
}

inline std::string Narrow(std::wstring_view w) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace vesk
