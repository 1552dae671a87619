// Inside the JSON tree: what its nodes hold and where, shared by the reader and the writer.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "vesk-adm-cli/coreconf/json.h"

namespace coreconf::json {

enum Kind : uint32_t {
  kNullKind, kFalseKind, kTrueKind,
  kIntKind,      // a whole number of at most 15 digits: its text is its written form
  kNumberKind,   // a number its double holds without loss: written in the double's form
  kLiteralKind,  // a number in range whose double loses information: written as its text
  kHugeKind,     // a number beyond the double range: type null, written as its text
  kStringKind,   // a text without escapes (its bytes may still need U+FFFD)
  kEscapedKind,  // a text with escapes
  kArrayKind, kObjectKind,
};

inline constexpr uint32_t kMaxCount = (uint32_t{1} << 28) - 1;
// A text length that does not fit the head: found again by scanning.
inline constexpr uint32_t kLongText = kMaxCount;
inline constexpr uint32_t kSideName = uint32_t{1} << 31;

// The decoded bytes of a valid string body (the text between its quotes), appended to out.
void DecodeText(std::string_view raw, std::string& out);
// The code point of the escape at raw[*at] (a backslash) in a valid string body; *at moves
// past it (past both escapes of a surrogate pair). Unpaired surrogates give U+FFFD.
unsigned ReadEscape(std::string_view raw, size_t* at);

inline Kind KindOf(const Node& n) { return static_cast<Kind>(n.head & 0xF); }
inline uint32_t CountOf(const Node& n) { return n.head >> 4; }
inline Node MakeNode(Kind k, uint32_t count, uint32_t pos) { return Node{static_cast<uint32_t>(k) | (count << 4), pos}; }

struct Value::Storage {
  std::string text;                         // the input, never changed
  std::unique_ptr<Node[]> elements;         // the elements of every array
  std::unique_ptr<MemberNode[]> members;    // the members of every object
  std::string names;                        // names that decode to other bytes: length, bytes
  Node root{};
  uint32_t depth = 0;                       // deepest nesting of arrays and objects

  std::string_view Name(const MemberNode& m) const {
    if (m.name & kSideName) {
      const size_t at = m.name & ~kSideName;
      uint32_t len;
      std::memcpy(&len, names.data() + at, sizeof len);
      return {names.data() + at + sizeof len, len};
    }
    // Names kept in the text have neither escapes nor quotes: the next quote ends them.
    const char* p = text.data() + m.name;
    const void* q = std::memchr(p, '"', text.size() - m.name);
    return {p, static_cast<size_t>(static_cast<const char*>(q) - p)};
  }

  // The raw bytes of a string or number node, between the quotes for a string.
  std::string_view Raw(const Node& n) const;
};

}  // namespace coreconf::json
