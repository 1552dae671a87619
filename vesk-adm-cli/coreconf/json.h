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
// Layout: a Value is 16 bytes and trivially copyable; texts, literals, elements and
// members live in the Document's storage (its input text or its arena), so a tree of
// any size is freed at once. Nothing here recurses: nesting depth is unlimited.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace coreconf::json {

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

class Value {
 public:
  Value() : bits_(kNullKind), num_(0) {}

  Type type() const;
  bool boolean() const { return kind() == kTrueKind; }
  // The held double. A number beyond the double range has type() kNull.
  double number() const;
  // The number's text from the file when the double loses information, else empty.
  std::string_view literal() const;
  std::string_view string() const { return {str_, size()}; }
  std::span<const Value> elements() const { return {arr_, size()}; }
  // Members in ascending byte order of their names; names are unique.
  std::span<const Member> members() const;
  std::span<Member> members();

  // The member's value, or null when this is no object or has no such member.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  // Removes the member of that name from this object; false when there was none.
  bool Erase(std::string_view name);

  static Value Bool(bool b);
  static Value Number(double d);
  static Value String(std::string_view s);  // s must outlive the value
  // An object over members the caller keeps alive, already in byte order and unique.
  static Value ObjectOf(std::span<Member> sorted_members);

  // Same tree: same types, equal texts and names, numbers with the same bits and the same
  // kept literal.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Builder;
  enum Kind : uint8_t {
    kNullKind, kFalseKind, kTrueKind,
    kNumberKind,      // num_
    kLiteralKind,     // a number in range with its literal kept: str_, size
    kHugeKind,        // a number beyond the double range, held as null: str_, size
    kStringKind, kArrayKind, kObjectKind,
  };
  Kind kind() const { return static_cast<Kind>(bits_ & 0xF); }
  size_t size() const { return static_cast<size_t>(bits_ >> 4); }
  static uint64_t Bits(Kind k, size_t n) { return static_cast<uint64_t>(k) | (static_cast<uint64_t>(n) << 4); }

  uint64_t bits_;
  union {
    double num_;
    const char* str_;
    const Value* arr_;
    Member* mem_;
  };
};

struct Member {
  std::string_view name;
  Value value;
};

// A tree together with the storage its values point into.
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const Value& root() const { return root_; }
  Value& root() { return root_; }
  // The text the tree was read from, unchanged.
  std::string_view text() const;

 private:
  friend std::optional<Document> Parse(std::string text);
  friend class Builder;
  struct Storage;
  Document();
  std::unique_ptr<Storage> storage_;
  Value root_;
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
