// The reader: one grammar walk, run twice. The first run checks the whole text and counts
// the children of every array and object; the second, on a text known to be valid, fills
// blocks allocated once at their exact size.
#include <algorithm>
#include <new>
#include <vector>

#include "common/text.h"
#include "vesk-adm-cli/coreconf/json_number.h"
#include "vesk-adm-cli/coreconf/json_tree.h"

namespace coreconf::json {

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
  bool tooBig_ = false;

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

  // What reading a value did: refused the text, opened a container whose first child comes
  // next, or read a whole value.
  enum class Read { kBad, kOpened, kValue };
  // What follows a value: the text is refused, a next value comes, or the text ends well.
  enum class Next { kBad, kValue, kDone };
  // The steps of Run, the reader's hot loop, are inlined into it as when it was one function.
  template <bool kBuild>
  [[gnu::always_inline]] inline Read ReadValue();
  template <bool kBuild>
  [[gnu::always_inline]] inline Read Open(bool obj);
  template <bool kBuild>
  [[gnu::always_inline]] inline bool String();
  template <bool kBuild>
  [[gnu::always_inline]] inline bool Number();
  template <bool kBuild>
  [[gnu::always_inline]] inline Next AfterValue();

  // The node as the next child (checking run: counts it).
  template <bool kBuild>
  void Add(const Node& n) {
    if constexpr (kBuild) {
      Emit(n);
    } else {
      Count();
    }
  }
  // Checking run: one more child in the innermost container.
  void Count() {
    if (stack_.empty()) return;
    const uint32_t top = stack_.back();
    if (++counts_[top & ~kObjectBit] > kMaxCount) tooBig_ = true;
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
  // Building run: the node of the container just closed, in the slot last filled in its
  // parent, or the root.
  Node* Closed() {
    if (stack_.empty()) return &st_->root;
    const uint32_t at = (stack_.back() & ~kObjectBit) - 1;
    return (stack_.back() & kObjectBit) ? &st_->members[at].value : &st_->elements[at];
  }
  void CloseObject(Node* node);

  std::string_view s_;
  size_t i_ = 0;
  Value::Storage* st_;
  // Checking run: the number of each open container; building run: the slot of its next
  // child. The top bit marks an object.
  std::vector<uint32_t> stack_;
  size_t nextContainer_ = 0;
  uint64_t usedElements_ = 0, usedMembers_ = 0;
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

// One value at i_: a scalar, an empty container, or the opening of a non-empty one (with
// an object's first name and colon).
template <bool kBuild>
Builder::Read Builder::ReadValue() {
  if (i_ >= s_.size()) return Read::kBad;
  const char c = s_[i_];
  if (c == '{' || c == '[') return Open<kBuild>(c == '{');
  if (c == '"') return String<kBuild>() ? Read::kValue : Read::kBad;
  if (c == '-' || IsDigit(c)) return Number<kBuild>() ? Read::kValue : Read::kBad;
  if (Eat("true")) {
    Add<kBuild>(MakeNode(kTrueKind, 0, 0));
  } else if (Eat("false")) {
    Add<kBuild>(MakeNode(kFalseKind, 0, 0));
  } else if (Eat("null")) {
    Add<kBuild>(MakeNode(kNullKind, 0, 0));
  } else {
    return Read::kBad;
  }
  return Read::kValue;
}

template <bool kBuild>
Builder::Read Builder::Open(bool obj) {
  ++i_;
  SkipWs();
  const Kind kind = obj ? kObjectKind : kArrayKind;
  if (i_ < s_.size() && s_[i_] == (obj ? '}' : ']')) {
    ++i_;
    Add<kBuild>(MakeNode(kind, 0, 0));
    return Read::kValue;
  }
  if constexpr (kBuild) {
    const uint32_t count = counts_[nextContainer_++];
    uint64_t& used = obj ? usedMembers_ : usedElements_;
    Emit(MakeNode(kind, count, static_cast<uint32_t>(used)));
    stack_.push_back(static_cast<uint32_t>(used) | (obj ? kObjectBit : 0));
    used += count;
  } else {
    Count();
    if (counts_.size() >= kObjectBit) tooBig_ = true;
    stack_.push_back(static_cast<uint32_t>(counts_.size()) | (obj ? kObjectBit : 0));
    counts_.push_back(0);
    depth_ = std::max(depth_, static_cast<uint32_t>(stack_.size()));
  }
  if (obj && !MemberName<kBuild>()) return Read::kBad;  // the first member's name and colon
  return Read::kOpened;
}

template <bool kBuild>
bool Builder::String() {
  size_t b, e;
  bool escaped, ascii;
  if (!ScanString(&b, &e, &escaped, &ascii)) return false;
  if constexpr (kBuild) {
    const uint32_t len = e - b < kLongText ? static_cast<uint32_t>(e - b) : kLongText;
    Emit(MakeNode(escaped ? kEscapedKind : kStringKind, len, static_cast<uint32_t>(b)));
  } else {
    Count();
  }
  return true;
}

template <bool kBuild>
bool Builder::Number() {
  size_t b;
  if (!ScanNumber(&b)) return false;
  if constexpr (kBuild) {
    Emit(MakeNode(NumberKind(s_.substr(b, i_ - b)), 0, static_cast<uint32_t>(b)));
  } else {
    Count();
  }
  return true;
}

// The punctuation after a value: a comma (and an object's next name and colon) before the
// next value, or the ends of the containers that close here. Only white space may follow
// the top-level value.
template <bool kBuild>
Builder::Next Builder::AfterValue() {
  for (;;) {
    SkipWs();
    if (stack_.empty()) return i_ == s_.size() ? Next::kDone : Next::kBad;
    if (i_ >= s_.size()) return Next::kBad;
    const bool inObject = stack_.back() & kObjectBit;
    const char p = s_[i_++];
    if (p == ',') {
      SkipWs();
      if (inObject && !MemberName<kBuild>()) return Next::kBad;
      return Next::kValue;
    }
    if (p != (inObject ? '}' : ']')) return Next::kBad;
    stack_.pop_back();
    if constexpr (kBuild) {
      if (inObject) CloseObject(Closed());
    }
  }
}

template <bool kBuild>
bool Builder::Run() {
  if constexpr (kBuild) stack_.reserve(depth_);
  SkipWs();
  // Each turn of the loop reads one value, then the punctuation that follows it, closing
  // any containers that end there.
  for (;;) {
    const Read r = ReadValue<kBuild>();
    if (r == Read::kBad) return false;
    if (r == Read::kOpened) continue;
    switch (AfterValue<kBuild>()) {
      case Next::kBad: return false;
      case Next::kDone: return true;
      case Next::kValue: break;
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
    if (check.tooBig_ || text.size() >= kSideName) throw std::bad_alloc();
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
