// String bodies as they stand in the text: their escapes, and the bytes they decode to.
#include "common/text.h"
#include "vesk-adm-cli/coreconf/json_tree.h"

namespace coreconf::json {

unsigned ReadEscape(std::string_view raw, size_t* at) {
  size_t i = *at;
  const char e = raw[i + 1];
  i += 2;
  unsigned cp;
  switch (e) {
    case 'b': cp = '\b'; break;
    case 'f': cp = '\f'; break;
    case 'n': cp = '\n'; break;
    case 'r': cp = '\r'; break;
    case 't': cp = '\t'; break;
    case 'u': {
      auto hex4 = [&](size_t k) {
        return static_cast<unsigned>((vesk::HexDigit(raw[k]) << 12) | (vesk::HexDigit(raw[k + 1]) << 8) |
                                     (vesk::HexDigit(raw[k + 2]) << 4) | vesk::HexDigit(raw[k + 3]));
      };
      cp = hex4(i);
      i += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate counts only with a low one in the very next escape.
        cp = 0xFFFD;
        if (i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
          const unsigned hi = hex4(i - 4), lo = hex4(i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      break;
    }
    default:  // " \ /
      cp = static_cast<unsigned char>(e);
      break;
  }
  *at = i;
  return cp;
}

void DecodeText(std::string_view raw, std::string& out) {
  for (size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      vesk::AppendUtf8(out, ReadEscape(raw, &i));
    } else if (c < 0x80) {
      // A run of plain ASCII at once.
      size_t j = i + 1;
      while (j < raw.size() && static_cast<unsigned char>(raw[j]) < 0x80 && raw[j] != '\\') ++j;
      out.append(raw.data() + i, j - i);
      i = j;
    } else {
      size_t len;
      const int cp = vesk::DecodeUtf8(raw, i, &len);
      if (cp < 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(raw.data() + i, len);
      }
      i += len;
    }
  }
}

}  // namespace coreconf::json
