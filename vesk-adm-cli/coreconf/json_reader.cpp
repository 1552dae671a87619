// The reader: one grammar walk, run twice. The first run only checks the whole text; the
// second, on a text known to be valid, builds the tree.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "vesk-adm-cli/coreconf/json.h"

namespace coreconf::json {

// ---------------------------------------------------------------------------------------
// Value

Type Value::type() const {
  switch (kind()) {
    case kNullKind:
    case kHugeKind:
      return Type::kNull;
    case kFalseKind:
    case kTrueKind:
      return Type::kBool;
    case kNumberKind:
    case kLiteralKind:
      return Type::kNumber;
    case kStringKind:
      return Type::kString;
    case kArrayKind:
      return Type::kArray;
    case kObjectKind:
      return Type::kObject;
  }
  return Type::kNull;
}

namespace {

// The double a valid JSON number text reads as; out-of-range results are decided by the
// caller (see ReadNumber).
bool ToDouble(std::string_view text, double* d) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *d);
  return r.ec == std::errc();
}

}  // namespace

double Value::number() const {
  if (kind() == kNumberKind) return num_;
  if (kind() == kLiteralKind) {
    // Kept literals are in range or below it (underflow reads as a signed zero).
    double d = 0;
    if (!ToDouble(literal(), &d)) d = (str_[0] == '-') ? -0.0 : 0.0;
    return d;
  }
  return 0;
}

std::string_view Value::literal() const {
  if (kind() == kLiteralKind || kind() == kHugeKind) return {str_, size()};
  return {};
}

std::span<const Member> Value::members() const {
  if (kind() != kObjectKind) return {};
  return {mem_, size()};
}

std::span<Member> Value::members() {
  if (kind() != kObjectKind) return {};
  return {mem_, size()};
}

namespace {

template <class M>
M* FindMember(std::span<M> ms, std::string_view name) {
  auto it = std::lower_bound(ms.begin(), ms.end(), name,
                             [](const Member& m, std::string_view n) { return m.name < n; });
  if (it == ms.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace

const Value* Value::Find(std::string_view name) const {
  const Member* m = FindMember(members(), name);
  return m ? &m->value : nullptr;
}

Value* Value::Find(std::string_view name) {
  Member* m = FindMember(members(), name);
  return m ? &m->value : nullptr;
}

bool Value::Erase(std::string_view name) {
  Member* m = FindMember(members(), name);
  if (!m) return false;
  Member* end = mem_ + size();
  std::move(m + 1, end, m);
  bits_ = Bits(kObjectKind, size() - 1);
  return true;
}

Value Value::Bool(bool b) {
  Value v;
  v.bits_ = Bits(b ? kTrueKind : kFalseKind, 0);
  return v;
}

Value Value::Number(double d) {
  Value v;
  v.bits_ = Bits(kNumberKind, 0);
  v.num_ = d;
  return v;
}

Value Value::String(std::string_view s) {
  Value v;
  v.bits_ = Bits(kStringKind, s.size());
  v.str_ = s.data();
  return v;
}

Value Value::ObjectOf(std::span<Member> sorted_members) {
  Value v;
  v.bits_ = Bits(kObjectKind, sorted_members.size());
  v.mem_ = sorted_members.data();
  return v;
}

bool operator==(const Value& a, const Value& b) {
  // Depth-first over both trees at once, without recursion.
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->bits_ != y->bits_) return false;
    switch (x->kind()) {
      case Value::kNullKind:
      case Value::kFalseKind:
      case Value::kTrueKind:
        break;
      case Value::kNumberKind: {
        uint64_t bx, by;
        std::memcpy(&bx, &x->num_, 8);
        std::memcpy(&by, &y->num_, 8);
        if (bx != by) return false;
        break;
      }
      case Value::kLiteralKind:
      case Value::kHugeKind:
      case Value::kStringKind:
        if (x->string() != y->string()) return false;
        break;
      case Value::kArrayKind:
        for (size_t i = 0; i < x->size(); ++i) todo.emplace_back(&x->arr_[i], &y->arr_[i]);
        break;
      case Value::kObjectKind:
        for (size_t i = 0; i < x->size(); ++i) {
          if (x->mem_[i].name != y->mem_[i].name) return false;
          todo.emplace_back(&x->mem_[i].value, &y->mem_[i].value);
        }
        break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Storage: the input text and an arena for decoded texts, elements and members.

struct Document::Storage {
  std::string text;  // the input; plain texts and literals point into it
  std::vector<std::unique_ptr<char[]>> blocks;
  char* cur = nullptr;
  size_t left = 0;

  void* Alloc(size_t n, size_t align) {
    size_t pad = (align - reinterpret_cast<uintptr_t>(cur) % align) % align;
    if (cur == nullptr || pad + n > left) {
      const size_t want = std::max<size_t>(n + align, 256 * 1024);
      blocks.push_back(std::make_unique_for_overwrite<char[]>(want));
      cur = blocks.back().get();
      left = want;
      pad = (align - reinterpret_cast<uintptr_t>(cur) % align) % align;
    }
    char* p = cur + pad;
    cur = p + n;
    left -= pad + n;
    return p;
  }
};

Document::Document() : storage_(std::make_unique<Storage>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;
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
  Builder(std::string_view text, Document::Storage* st) : s_(text), st_(st) {}

  // kBuild false: check only. kBuild true: build into st_ (the text must be valid).
  template <bool kBuild>
  bool Run(Value* root);

 private:
  enum : uint8_t { kInArray, kInObject };
  struct Frame {
    uint8_t kind;
    size_t start;  // first index in vals_ or mems_
  };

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
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool ScanString(size_t* begin, size_t* end, bool* plain);
  // A member's name, the colon and the white space around it.
  template <bool kBuild>
  bool MemberName() {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    size_t b, e;
    bool plain;
    if (!ScanString(&b, &e, &plain)) return false;
    if constexpr (kBuild) mems_.push_back(Member{DecodeString(b, e, plain), Value()});
    SkipWs();
    if (i_ >= s_.size() || s_[i_] != ':') return false;
    ++i_;
    SkipWs();
    return true;
  }
  bool ScanNumber(size_t* begin);
  std::string_view DecodeString(size_t begin, size_t end, bool plain);
  Value MakeNumber(std::string_view text);
  Value CloseArray(size_t start);
  Value CloseObject(size_t start);
  void Emit(const Value& v, Value* root);

  std::string_view s_;
  size_t i_ = 0;
  Document::Storage* st_;
  std::vector<Frame> stack_;
  std::vector<Value> vals_;
  std::vector<Member> mems_;
  std::string scratch_;
};

// The body of a string from the opening quote at i_; leaves i_ after the closing quote.
// plain: no escapes and only ASCII, so the text is its own decoding.
bool Builder::ScanString(size_t* begin, size_t* end, bool* plain) {
  ++i_;
  *begin = i_;
  *plain = true;
  const size_t n = s_.size();
  while (i_ < n) {
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      *end = i_++;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      *plain = false;
      if (++i_ >= n) return false;
      switch (s_[i_]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          break;
        case 'u':
          if (i_ + 4 >= n) return false;
          for (int k = 1; k <= 4; ++k)
            if (Hex(s_[i_ + k]) < 0) return false;
          i_ += 5;
          break;
        default:
          return false;
      }
      continue;
    }
    if (c >= 0x80) *plain = false;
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

std::string_view Builder::DecodeString(size_t begin, size_t end, bool plain) {
  std::string_view raw = s_.substr(begin, end - begin);
  if (plain) return raw;
  scratch_.clear();
  for (size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      const char e = raw[i + 1];
      i += 2;
      switch (e) {
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          auto hex4 = [&](size_t at) {
            return static_cast<unsigned>((Hex(raw[at]) << 12) | (Hex(raw[at + 1]) << 8) | (Hex(raw[at + 2]) << 4) |
                                         Hex(raw[at + 3]));
          };
          unsigned cp = hex4(i);
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate counts only with a low one in the very next escape.
            if (i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
              const unsigned lo = hex4(i + 2);
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              } else {
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          vesk::AppendUtf8(scratch_, cp);
          break;
        }
        default:  // " \ /
          scratch_ += e;
          break;
      }
    } else if (c < 0x80) {
      scratch_ += static_cast<char>(c);
      ++i;
    } else {
      size_t len;
      const int cp = vesk::DecodeUtf8(raw, i, &len);
      if (cp < 0) {
        scratch_ += "\xEF\xBF\xBD";
      } else {
        scratch_.append(raw.data() + i, len);
      }
      i += len;
    }
  }
  // Text that decodes to itself (valid UTF-8 without escapes) stays where it is.
  if (scratch_.size() == raw.size() && scratch_ == raw) return raw;
  char* p = static_cast<char*>(st_->Alloc(scratch_.size() + 1, 1));
  std::memcpy(p, scratch_.data(), scratch_.size());
  return {p, scratch_.size()};
}

Value Builder::MakeNumber(std::string_view text) {
  Value v;
  // A whole number of at most 15 digits is exact in a double and is its own shortest form.
  const size_t digits = text.size() - (text[0] == '-');
  bool simple = digits <= 15;
  for (size_t k = text[0] == '-'; simple && k < text.size(); ++k) simple = IsDigit(text[k]);
  double d = 0;
  if (simple) {
    ToDouble(text, &d);
    v.bits_ = Value::Bits(Value::kNumberKind, 0);
    v.num_ = d;
    return v;
  }
  const Decimal lit = Normalise(text);
  if (!ToDouble(text, &d)) {
    // Out of range: above it the value is held as null, below it as a signed zero.
    if (!lit.digits.empty() && lit.exp > 0) {
      v.bits_ = Value::Bits(Value::kHugeKind, text.size());
      v.str_ = text.data();
      return v;
    }
    d = text[0] == '-' ? -0.0 : 0.0;
  }
  const Decimal shortest = Shortest(d);
  if (shortest.digits == lit.digits && shortest.exp == lit.exp) {
    v.bits_ = Value::Bits(Value::kNumberKind, 0);
    v.num_ = d;
  } else {
    v.bits_ = Value::Bits(Value::kLiteralKind, text.size());
    v.str_ = text.data();
  }
  return v;
}

Value Builder::CloseArray(size_t start) {
  const size_t n = vals_.size() - start;
  Value v;
  v.bits_ = Value::Bits(Value::kArrayKind, n);
  Value* p = n ? static_cast<Value*>(st_->Alloc(n * sizeof(Value), alignof(Value))) : nullptr;
  if (n) std::copy(vals_.begin() + static_cast<ptrdiff_t>(start), vals_.end(), p);
  v.arr_ = p;
  vals_.resize(start);
  return v;
}

Value Builder::CloseObject(size_t start) {
  auto first = mems_.begin() + static_cast<ptrdiff_t>(start);
  auto last = mems_.end();
  auto less = [](const Member& a, const Member& b) { return a.name < b.name; };
  // Stable order keeps duplicates in file order; the last of each run of equal names wins.
  // Already strictly ascending (the usual case) needs no sorting.
  if (std::adjacent_find(first, last, [](const Member& a, const Member& b) { return !(a.name < b.name); }) != last) {
    if (last - first <= 16) {
      // Insertion sort: stable, and no buffer for the many small records.
      for (auto it = first + 1; it != last; ++it) {
        const Member m = *it;
        auto j = it;
        for (; j != first && less(m, *(j - 1)); --j) *j = *(j - 1);
        *j = m;
      }
    } else {
      std::stable_sort(first, last, less);
    }
  }
  auto out = first;
  for (auto it = first; it != last; ++it) {
    if (it + 1 != last && (it + 1)->name == it->name) continue;
    *out++ = *it;
  }
  const size_t n = static_cast<size_t>(out - first);
  Value v;
  v.bits_ = Value::Bits(Value::kObjectKind, n);
  Member* p = n ? static_cast<Member*>(st_->Alloc(n * sizeof(Member), alignof(Member))) : nullptr;
  if (n) std::copy(first, out, p);
  v.mem_ = p;
  mems_.resize(start);
  return v;
}

void Builder::Emit(const Value& v, Value* root) {
  if (stack_.empty()) {
    *root = v;
  } else if (stack_.back().kind == kInArray) {
    vals_.push_back(v);
  } else {
    mems_.back().value = v;
  }
}

template <bool kBuild>
bool Builder::Run(Value* root) {
  const size_t n = s_.size();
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
      if (i_ < n && s_[i_] == (obj ? '}' : ']')) {
        ++i_;
        if constexpr (kBuild) Emit(obj ? Value::ObjectOf({}) : CloseArray(vals_.size()), root);
      } else {
        stack_.push_back(Frame{obj ? kInObject : kInArray, obj ? mems_.size() : vals_.size()});
        if (obj) {
          if (!MemberName<kBuild>()) return false;  // the first member's name and colon
        }
        continue;
      }
    } else if (c == '"') {
      size_t b, e;
      bool plain;
      if (!ScanString(&b, &e, &plain)) return false;
      if constexpr (kBuild) Emit(Value::String(DecodeString(b, e, plain)), root);
    } else if (c == '-' || IsDigit(c)) {
      size_t b;
      if (!ScanNumber(&b)) return false;
      if constexpr (kBuild) Emit(MakeNumber(s_.substr(b, i_ - b)), root);
    } else if (Eat("true")) {
      if constexpr (kBuild) Emit(Value::Bool(true), root);
    } else if (Eat("false")) {
      if constexpr (kBuild) Emit(Value::Bool(false), root);
    } else if (Eat("null")) {
      if constexpr (kBuild) Emit(Value(), root);
    } else {
      return false;
    }
    // What follows the value.
    for (;;) {
      SkipWs();
      if (stack_.empty()) return i_ == n;
      if (i_ >= n) return false;
      const Frame f = stack_.back();
      const char p = s_[i_++];
      if (p == ',') {
        SkipWs();
        if (f.kind == kInObject) {
          if (!MemberName<kBuild>()) return false;
        }
        break;  // read the next value
      }
      if (p != (f.kind == kInObject ? '}' : ']')) return false;
      stack_.pop_back();
      if constexpr (kBuild) Emit(f.kind == kInObject ? CloseObject(f.start) : CloseArray(f.start), root);
    }
  }
}

bool Valid(std::string_view text) {
  Builder b(text, nullptr);
  Value root;
  return b.Run<false>(&root);
}

std::optional<Document> Parse(std::string text) {
  if (!Valid(text)) return std::nullopt;
  Document doc;
  auto& st = *doc.storage_;
  // The storage sits on the heap and keeps the string, so views into it survive moves.
  st.text = std::move(text);
  Builder b(st.text, &st);
  b.Run<true>(&doc.root_);
  return doc;
}

}  // namespace coreconf::json
