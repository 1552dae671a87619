// A JSON value tree with its reader and writer, made for the coreconf document.
//
// Reading: the whole text is checked against the RFC 8259 grammar before anything is
// decoded; only blanks, tabs, CR and LF may surround the one value. Objects are maps: a
// later duplicate name replaces the earlier member, and members are kept in byte order
// of their names. Texts are decoded from their escapes; bytes that are not valid UTF-8
// and escapes of unpaired surrogates become U+FFFD. Numbers are held as doubles; a
// number beyond the double range is held as null.
//
// Keeping data: a number whose double loses information (its normalised decimal differs
// from that of the double's shortest round-trip form, or it lies beyond the double
// range) also keeps its literal text from the file, and the writer puts that text back.
//
// Writing: compact, names in byte order at every depth, the fixed escape table, numbers in
// their shortest round-trip form (plain from 1e-6 up to below 1e21, otherwise exponent).
//
// Layout: the document keeps the text it was read from, unchanged, and the tree refers
// into it. A value is a node of 8 bytes: numbers and texts are positions in the text (a
// text is decoded when it is written or asked for), arrays and objects a count and the
// first of their children in one of two blocks allocated once, at their exact size, from
// counts taken while the text is checked. A member is 12 bytes: its value and its name,
// a position in the text or, for a name that decodes to other bytes, in a small side
// buffer. So the tree costs at most 4 bytes per byte of text (an array of one-digit
// numbers) and usually much less; while it is built, 4 bytes per non-empty array or
// object (its count) and 4 per level of the deepest nesting come on top. Nothing here
// recurses: nesting depth is unlimited.
//
// Limits, reported as std::bad_alloc like any other lack of memory: a text of 2 GiB or
// more, or an array or object of more than 268 million (2^28 - 1) values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace coreconf::json {

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Node {
  uint32_t head;  // kind in the low 4 bits, a count or length above them
  uint32_t pos;   // a position in the text, or the first child in a block
};

struct MemberNode {
  uint32_t name;  // position in the text, or (top bit set) in the side buffer of names
  Node value;
};

class Document;

// A view of one value of a document: cheap to copy, valid while the document lives.
class Value {
 public:
  Type type() const;
  bool boolean() const;
  // The held double. A number beyond the double range has type() kNull.
  double number() const;
  // The number's text from the file when the double loses information, else empty.
  std::string_view literal() const;
  // The decoded text of a string.
  std::string string() const;

  // Elements of an array, or members of an object (in ascending byte order of their
  // names, which are unique).
  size_t size() const;
  Value element(size_t i) const;
  std::string_view name(size_t i) const;
  Value member(size_t i) const;

  // The member's value, or nullopt when this is no object or has no such member.
  std::optional<Value> Find(std::string_view name) const;
  // Removes the member of that name from this object; false when there was none.
  bool Erase(std::string_view name);

  // Same tree: same types, equal texts and names, numbers with the same bits and the same
  // kept literal.
  friend bool operator==(const Value& a, const Value& b);

  struct Storage;

 private:
  friend class Document;
  friend class Builder;
  friend class Writer;
  Value(Storage* st, Node* node) : st_(st), node_(node) {}
  Storage* st_;
  Node* node_;
};

// A tree together with the text and the blocks its values point into.
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const;
  // The text the tree was read from, unchanged.
  std::string_view text() const;

 private:
  friend std::optional<Document> Parse(std::string text);
  Document();
  std::unique_ptr<Value::Storage> storage_;
};

// True when the whole text is one JSON value surrounded by nothing but JSON white space.
bool Valid(std::string_view text);
// The tree of a valid text (any type of value at the top); nullopt when Valid() is false.
std::optional<Document> Parse(std::string text);

// The compact text of a value. EncodeTo hands it to `sink` in pieces of about 64 KiB and
// stops at the first piece the sink refuses (returns false); it returns whether all went.
std::string Encode(const Value& v);
bool EncodeTo(const Value& v, const std::function<bool(std::string_view)>& sink);

// A number in its written form: "-0", "1", "0.000001", "1e+21", "1e-7", "1.5e+300".
std::string FormatNumber(double d);

}  // namespace coreconf::json
