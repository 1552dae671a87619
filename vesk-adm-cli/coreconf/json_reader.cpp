// The reader: one grammar walk, run twice. The first run checks the whole text and counts
// the children of every array and object; the second, on a text known to be valid, fills
// blocks allocated once at their exact size.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <vector>

#include "common/text.h"
#include "vesk-adm-cli/coreconf/json_tree.h"

namespace coreconf::json {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNumberChar(char c) { return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The double a valid JSON number text reads as; out-of-range results are decided by the
// caller (see MakeNumber).
bool ToDouble(std::string_view text, double* d) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *d);
  return r.ec == std::errc();
}

}  // namespace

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

std::string_view Value::Storage::Raw(const Node& n) const {
  const char* p = text.data() + n.pos;
  const size_t left = text.size() - n.pos;
  switch (KindOf(n)) {
    case kIntKind:
    case kNumberKind:
    case kLiteralKind:
    case kHugeKind: {
      size_t len = 0;
      while (len < left && IsNumberChar(p[len])) ++len;
      return {p, len};
    }
    case kStringKind:
    case kEscapedKind: {
      if (CountOf(n) != kLongText) return {p, CountOf(n)};
      size_t len = 0;
      while (p[len] != '"') len += p[len] == '\\' ? 2 : 1;
      return {p, len};
    }
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------------------
// Value

Type Value::type() const {
  switch (KindOf(*node_)) {
    case kNullKind:
    case kHugeKind:
      return Type::kNull;
    case kFalseKind:
    case kTrueKind:
      return Type::kBool;
    case kIntKind:
    case kNumberKind:
    case kLiteralKind:
      return Type::kNumber;
    case kStringKind:
    case kEscapedKind:
      return Type::kString;
    case kArrayKind:
      return Type::kArray;
    case kObjectKind:
      return Type::kObject;
  }
  return Type::kNull;
}

bool Value::boolean() const { return KindOf(*node_) == kTrueKind; }

double Value::number() const {
  double d = 0;
  switch (KindOf(*node_)) {
    case kIntKind:
    case kNumberKind:
      ToDouble(st_->Raw(*node_), &d);
      return d;
    case kLiteralKind: {
      // Kept literals are in range or below it (underflow reads as a signed zero).
      const std::string_view t = st_->Raw(*node_);
      if (!ToDouble(t, &d)) d = (t[0] == '-') ? -0.0 : 0.0;
      return d;
    }
    default:
      return 0;
  }
}

std::string_view Value::literal() const {
  const Kind k = KindOf(*node_);
  if (k == kLiteralKind || k == kHugeKind) return st_->Raw(*node_);
  return {};
}

std::string Value::string() const {
  std::string out;
  const Kind k = KindOf(*node_);
  if (k == kStringKind || k == kEscapedKind) DecodeText(st_->Raw(*node_), out);
  return out;
}

size_t Value::size() const {
  const Kind k = KindOf(*node_);
  return (k == kArrayKind || k == kObjectKind) ? CountOf(*node_) : 0;
}

Value Value::element(size_t i) const { return Value(st_, &st_->elements[node_->pos + i]); }

std::string_view Value::name(size_t i) const { return st_->Name(st_->members[node_->pos + i]); }

Value Value::member(size_t i) const { return Value(st_, &st_->members[node_->pos + i].value); }

namespace {

// The member of that name in a sorted block, or nullptr.
MemberNode* FindMember(const Value::Storage& st, MemberNode* first, size_t n, std::string_view name) {
  MemberNode* last = first + n;
  MemberNode* it = std::lower_bound(first, last, name,
                                    [&](const MemberNode& m, std::string_view x) { return st.Name(m) < x; });
  if (it == last || st.Name(*it) != name) return nullptr;
  return it;
}

}  // namespace

std::optional<Value> Value::Find(std::string_view name) const {
  if (KindOf(*node_) != kObjectKind) return std::nullopt;
  MemberNode* m = FindMember(*st_, &st_->members[node_->pos], CountOf(*node_), name);
  if (!m) return std::nullopt;
  return Value(st_, &m->value);
}

bool Value::Erase(std::string_view name) {
  if (KindOf(*node_) != kObjectKind) return false;
  MemberNode* first = &st_->members[node_->pos];
  const uint32_t n = CountOf(*node_);
  MemberNode* m = FindMember(*st_, first, n, name);
  if (!m) return false;
  std::move(m + 1, first + n, m);
  *node_ = MakeNode(kObjectKind, n - 1, node_->pos);
  return true;
}

bool operator==(const Value& a, const Value& b) {
  // Depth-first over both trees at once, without recursion.
  std::vector<std::pair<Value, Value>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x.type() != y.type() || x.literal() != y.literal()) return false;
    switch (x.type()) {
      case Type::kNull:
        break;
      case Type::kBool:
        if (x.boolean() != y.boolean()) return false;
        break;
      case Type::kNumber: {
        const double dx = x.number(), dy = y.number();
        if (std::memcmp(&dx, &dy, sizeof dx) != 0) return false;
        break;
      }
      case Type::kString:
        if (x.string() != y.string()) return false;
        break;
      case Type::kArray:
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) todo.emplace_back(x.element(i), y.element(i));
        break;
      case Type::kObject:
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
          if (x.name(i) != y.name(i)) return false;
          todo.emplace_back(x.member(i), y.member(i));
        }
        break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Document

Document::Document() : storage_(std::make_unique<Value::Storage>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Value Document::root() const { return Value(storage_.get(), &storage_->root); }

std::string_view Document::text() const { return storage_ ? std::string_view(storage_->text) : std::string_view(); }

// ---------------------------------------------------------------------------------------
// Numbers

namespace {

constexpr int64_t kExpCap = int64_t{1} << 40;

// The normalised decimal of a number text: significant digits without leading or trailing
// zeros, and the exponent of the first of them (d.ddd x 10^exp). Zero has no digits.
struct Decimal {
  std::string digits;
  int64_t exp = 0;
};

Decimal Normalise(std::string_view t) {
  Decimal d;
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  int64_t point = 0;  // digits before the decimal point, counted after leading zeros go
  bool seen_point = false;
  int64_t lead_frac_zeros = 0;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    const char c = t[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (d.digits.empty() && c == '0') {
      if (seen_point) ++lead_frac_zeros;
      continue;
    }
    d.digits += c;
    if (!seen_point) ++point;
  }
  int64_t e = 0;
  if (i < t.size()) {
    ++i;  // e or E
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    for (; i < t.size(); ++i) e = std::min(kExpCap, e * 10 + (t[i] - '0'));
    if (neg) e = -e;
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) return Decimal{};
  // Value = 0.DIGITS x 10^(point - lead_frac_zeros + e)  ->  D.IGITS x 10^(that - 1)
  d.exp = (point > 0 ? point : -lead_frac_zeros) + e - 1;
  return d;
}

// The normalised decimal of a double's shortest round-trip form.
Decimal Shortest(double v) {
  if (v == 0) return Decimal{};
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Decimal d;
  size_t i = (s[0] == '-') ? 1 : 0;
  for (; s[i] != 'e'; ++i)
    if (s[i] != '.') d.digits += s[i];
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  std::from_chars(s.data() + i + 1 + (s[i + 1] == '+'), s.data() + s.size(), d.exp);
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The grammar walk

class Builder {
 public:
  Builder(std::string_view text, Value::Storage* st) : s_(text), st_(st) {}

  // kBuild false: check and count. kBuild true: build into st_ from the counts of a
  // checking run (the text must be valid).
  template <bool kBuild>
  bool Run();

  std::vector<uint32_t> counts_;  // children of each non-empty container, in opening order
  uint64_t elements_ = 0, members_ = 0;
  uint32_t depth_ = 0;
  bool too_big_ = false;

 private:
  static constexpr uint32_t kObjectBit = uint32_t{1} << 31;

  void SkipWs() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }
  bool Eat(std::string_view word) {
    if (s_.compare(i_, word.size(), word) != 0) return false;
    i_ += word.size();
    return true;
  }

  bool ScanString(size_t* begin, size_t* end, bool* escaped, bool* ascii);
  bool ScanNumber(size_t* begin);
  // A member's name, the colon and the white space around it.
  template <bool kBuild>
  bool MemberName() {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    size_t b, e;
    bool escaped, ascii;
    if (!ScanString(&b, &e, &escaped, &ascii)) return false;
    if constexpr (kBuild) st_->members[stack_.back() & ~kObjectBit].name = NameRef(b, e, escaped || !ascii);
    SkipWs();
    if (i_ >= s_.size() || s_[i_] != ':') return false;
    ++i_;
    SkipWs();
    return true;
  }
  uint32_t NameRef(size_t begin, size_t end, bool decode);
  Kind NumberKind(std::string_view text);
  // Checking run: one more child in the innermost container.
  void Count() {
    if (stack_.empty()) return;
    const uint32_t top = stack_.back();
    if (++counts_[top & ~kObjectBit] > kMaxCount) too_big_ = true;
    ++((top & kObjectBit) ? members_ : elements_);
  }
  // Building run: the node as the next child of the innermost container, or as the root.
  void Emit(const Node& n) {
    if (stack_.empty()) {
      st_->root = n;
      return;
    }
    uint32_t& top = stack_.back();
    const uint32_t at = top & ~kObjectBit;
    if (top & kObjectBit) {
      st_->members[at].value = n;
    } else {
      st_->elements[at] = n;
    }
    ++top;
  }
  void CloseObject(Node* node);

  std::string_view s_;
  size_t i_ = 0;
  Value::Storage* st_;
  // Checking run: the number of each open container; building run: the slot of its next
  // child. The top bit marks an object.
  std::vector<uint32_t> stack_;
  size_t next_container_ = 0;
  uint64_t used_elements_ = 0, used_members_ = 0;
  std::string scratch_;
};

// The body of a string from the opening quote at i_; leaves i_ after the closing quote.
bool Builder::ScanString(size_t* begin, size_t* end, bool* escaped, bool* ascii) {
  ++i_;
  *begin = i_;
  *escaped = false;
  *ascii = true;
  const size_t n = s_.size();
  while (i_ < n) {
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      *end = i_++;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      *escaped = true;
      if (++i_ >= n) return false;
      switch (s_[i_]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          break;
        case 'u':
          if (i_ + 4 >= n) return false;
          for (size_t k = 1; k <= 4; ++k)
            if (vesk::HexDigit(s_[i_ + k]) < 0) return false;
          i_ += 5;
          break;
        default:
          return false;
      }
      continue;
    }
    if (c >= 0x80) *ascii = false;
    ++i_;
  }
  return false;
}

bool Builder::ScanNumber(size_t* begin) {
  *begin = i_;
  const size_t n = s_.size();
  if (i_ < n && s_[i_] == '-') ++i_;
  if (i_ >= n) return false;
  if (s_[i_] == '0') {
    ++i_;
  } else if (s_[i_] >= '1' && s_[i_] <= '9') {
    while (i_ < n && IsDigit(s_[i_])) ++i_;
  } else {
    return false;
  }
  if (i_ < n && s_[i_] == '.') {
    ++i_;
    if (i_ >= n || !IsDigit(s_[i_])) return false;
    while (i_ < n && IsDigit(s_[i_])) ++i_;
  }
  if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= n || !IsDigit(s_[i_])) return false;
    while (i_ < n && IsDigit(s_[i_])) ++i_;
  }
  return true;
}

uint32_t Builder::NameRef(size_t begin, size_t end, bool decode) {
  const std::string_view raw = s_.substr(begin, end - begin);
  if (decode) {
    scratch_.clear();
    DecodeText(raw, scratch_);
    decode = scratch_ != raw;  // valid UTF-8 without escapes is its own decoding
  }
  if (!decode) return static_cast<uint32_t>(begin);
  const size_t at = st_->names.size();
  if (at + sizeof(uint32_t) + scratch_.size() >= kSideName) throw std::bad_alloc();
  const auto len = static_cast<uint32_t>(scratch_.size());
  st_->names.append(reinterpret_cast<const char*>(&len), sizeof len);
  st_->names += scratch_;
  return static_cast<uint32_t>(at) | kSideName;
}

Kind Builder::NumberKind(std::string_view text) {
  // A whole number of at most 15 digits is exact in a double and is its own shortest form.
  const size_t digits = text.size() - (text[0] == '-');
  bool simple = digits <= 15;
  for (size_t k = text[0] == '-'; simple && k < text.size(); ++k) simple = IsDigit(text[k]);
  if (simple) return kIntKind;
  const Decimal lit = Normalise(text);
  double d = 0;
  if (!ToDouble(text, &d)) {
    // Out of range: above it the value is held as null, below it as a signed zero.
    if (!lit.digits.empty() && lit.exp > 0) return kHugeKind;
    d = text[0] == '-' ? -0.0 : 0.0;
  }
  const Decimal shortest = Shortest(d);
  return (shortest.digits == lit.digits && shortest.exp == lit.exp) ? kNumberKind : kLiteralKind;
}

void Builder::CloseObject(Node* node) {
  MemberNode* first = &st_->members[node->pos];
  MemberNode* last = first + CountOf(*node);
  const Value::Storage& st = *st_;
  auto less = [&st](const MemberNode& a, const MemberNode& b) { return st.Name(a) < st.Name(b); };
  // Already strictly ascending (the usual case) needs no sorting. Otherwise a stable
  // order keeps duplicates in file order; the last of each run of equal names wins.
  if (std::adjacent_find(first, last, [&](const MemberNode& a, const MemberNode& b) { return !less(a, b); }) == last)
    return;
  if (last - first <= 16) {
    // Insertion sort: stable, and no buffer for the many small records.
    for (MemberNode* it = first + 1; it != last; ++it) {
      const MemberNode m = *it;
      MemberNode* j = it;
      for (; j != first && less(m, *(j - 1)); --j) *j = *(j - 1);
      *j = m;
    }
  } else {
    std::stable_sort(first, last, less);
  }
  MemberNode* out = first;
  for (MemberNode* it = first; it != last; ++it) {
    if (it + 1 != last && st.Name(it[1]) == st.Name(*it)) continue;
    *out++ = *it;
  }
  *node = MakeNode(kObjectKind, static_cast<uint32_t>(out - first), node->pos);
}

template <bool kBuild>
bool Builder::Run() {
  const size_t n = s_.size();
  if constexpr (kBuild) stack_.reserve(depth_);
  SkipWs();
  // Each turn of the loop reads one value, then the punctuation that follows it, closing
  // any containers that end there.
  for (;;) {
    if (i_ >= n) return false;
    // A value.
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      ++i_;
      SkipWs();
      const bool obj = c == '{';
      const Kind kind = obj ? kObjectKind : kArrayKind;
      if (i_ < n && s_[i_] == (obj ? '}' : ']')) {
        ++i_;
        if constexpr (kBuild) {
          Emit(MakeNode(kind, 0, 0));
        } else {
          Count();
        }
      } else {
        if constexpr (kBuild) {
          const uint32_t count = counts_[next_container_++];
          uint64_t& used = obj ? used_members_ : used_elements_;
          Emit(MakeNode(kind, count, static_cast<uint32_t>(used)));
          stack_.push_back(static_cast<uint32_t>(used) | (obj ? kObjectBit : 0));
          used += count;
        } else {
          Count();
          if (counts_.size() >= kObjectBit) too_big_ = true;
          stack_.push_back(static_cast<uint32_t>(counts_.size()) | (obj ? kObjectBit : 0));
          counts_.push_back(0);
          depth_ = std::max(depth_, static_cast<uint32_t>(stack_.size()));
        }
        if (obj) {
          if (!MemberName<kBuild>()) return false;  // the first member's name and colon
        }
        continue;
      }
    } else if (c == '"') {
      size_t b, e;
      bool escaped, ascii;
      if (!ScanString(&b, &e, &escaped, &ascii)) return false;
      if constexpr (kBuild) {
        const uint32_t len = e - b < kLongText ? static_cast<uint32_t>(e - b) : kLongText;
        Emit(MakeNode(escaped ? kEscapedKind : kStringKind, len, static_cast<uint32_t>(b)));
      } else {
        Count();
      }
    } else if (c == '-' || IsDigit(c)) {
      size_t b;
      if (!ScanNumber(&b)) return false;
      if constexpr (kBuild) {
        Emit(MakeNode(NumberKind(s_.substr(b, i_ - b)), 0, static_cast<uint32_t>(b)));
      } else {
        Count();
      }
    } else if (Eat("true")) {
      if constexpr (kBuild) Emit(MakeNode(kTrueKind, 0, 0)); else Count();
    } else if (Eat("false")) {
      if constexpr (kBuild) Emit(MakeNode(kFalseKind, 0, 0)); else Count();
    } else if (Eat("null")) {
      if constexpr (kBuild) Emit(MakeNode(kNullKind, 0, 0)); else Count();
    } else {
      return false;
    }
    // What follows the value.
    for (;;) {
      SkipWs();
      if (stack_.empty()) return i_ == n;
      if (i_ >= n) return false;
      const bool in_object = stack_.back() & kObjectBit;
      const char p = s_[i_++];
      if (p == ',') {
        SkipWs();
        if (in_object) {
          if (!MemberName<kBuild>()) return false;
        }
        break;  // read the next value
      }
      if (p != (in_object ? '}' : ']')) return false;
      stack_.pop_back();
      if constexpr (kBuild) {
        if (in_object) {
          // The container's node sits in the slot just filled in its parent, or is the root.
          Node* node = &st_->root;
          if (!stack_.empty()) {
            const uint32_t at = (stack_.back() & ~kObjectBit) - 1;
            node = (stack_.back() & kObjectBit) ? &st_->members[at].value : &st_->elements[at];
          }
          CloseObject(node);
        }
      }
    }
  }
}

bool Valid(std::string_view text) {
  Builder b(text, nullptr);
  return b.Run<false>();
}

std::optional<Document> Parse(std::string text) {
  std::vector<uint32_t> counts;
  uint64_t elements, members;
  uint32_t depth;
  {
    Builder check(text, nullptr);
    if (!check.Run<false>()) return std::nullopt;
    // Positions are kept in 32 bits, counts in 28.
    if (check.too_big_ || text.size() >= kSideName) throw std::bad_alloc();
    counts = std::move(check.counts_);
    elements = check.elements_;
    members = check.members_;
    depth = check.depth_;
  }
  Document doc;
  Value::Storage& st = *doc.storage_;
  // The storage sits on the heap and keeps the string, so views into it survive moves.
  st.text = std::move(text);
  st.elements = std::make_unique_for_overwrite<Node[]>(static_cast<size_t>(elements));
  st.members = std::make_unique_for_overwrite<MemberNode[]>(static_cast<size_t>(members));
  st.depth = depth;
  Builder b(st.text, &st);
  b.counts_ = std::move(counts);
  b.depth_ = depth;
  b.Run<true>();
  return doc;
}

}  // namespace coreconf::json
