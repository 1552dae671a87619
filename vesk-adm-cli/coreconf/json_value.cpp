// The tree's values and the document that holds them: views of nodes, read from the text on
// demand.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vesk-adm-cli/coreconf/json_number.h"
#include "vesk-adm-cli/coreconf/json_tree.h"

namespace coreconf::json {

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

}  // namespace coreconf::json
