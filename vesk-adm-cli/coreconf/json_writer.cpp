// The writer: compact text, members in byte order (the tree keeps them so), the escape
// table below, shortest round-trip numbers.
#include <charconv>
#include <cmath>
#include <vector>

#include "common/text.h"
#include "vesk-adm-cli/coreconf/json.h"

namespace coreconf::json {

std::string FormatNumber(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  size_t i = 0;
  if (s[0] == '-') {
    out += '-';
    i = 1;
  }
  const size_t epos = s.find('e');
  std::string digits;
  for (size_t k = i; k < epos; ++k)
    if (s[k] != '.') digits += s[k];
  int exp = 0;
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+'), s.data() + s.size(), exp);
  const double mag = std::fabs(d);
  const auto k = static_cast<int>(digits.size());
  if (mag >= 1e-6 && mag < 1e21) {
    if (exp >= k - 1) {
      out += digits;
      out.append(static_cast<size_t>(exp - (k - 1)), '0');
    } else if (exp >= 0) {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exp + 1));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (k > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  const int a = exp < 0 ? -exp : exp;
  if (exp > 0 && a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

namespace {

// 0: the byte is written as it is. 1: ASCII written as an escape. 2: non-ASCII, checked
// as UTF-8.
struct EscapeTable {
  unsigned char kind[256];
  constexpr EscapeTable() : kind() {
    for (int c = 0; c < 0x20; ++c) kind[c] = 1;
    kind[static_cast<unsigned char>('"')] = 1;
    kind[static_cast<unsigned char>('\\')] = 1;
    kind[static_cast<unsigned char>('<')] = 1;
    kind[static_cast<unsigned char>('>')] = 1;
    kind[static_cast<unsigned char>('&')] = 1;
    for (int c = 0x80; c < 0x100; ++c) kind[c] = 2;
  }
};
constexpr EscapeTable kEscapes;

class Encoder {
 public:
  explicit Encoder(const std::function<bool(std::string_view)>* sink) : sink_(sink) {}

  void Text(std::string_view s) {
    out_ += '"';
    size_t run = 0;
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
      const auto c = static_cast<unsigned char>(s[i]);
      const unsigned char kind = kEscapes.kind[c];
      if (kind == 0) {
        ++i;
        continue;
      }
      out_.append(s.data() + run, i - run);
      if (kind == 1) {
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          default: {
            static const char kHex[] = "0123456789abcdef";
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
          }
        }
        ++i;
      } else {
        size_t len;
        const int cp = vesk::DecodeUtf8(s, i, &len);
        if (cp < 0) {
          out_ += "\\ufffd";
        } else if (cp == 0x2028) {
          out_ += "\\u2028";
        } else if (cp == 0x2029) {
          out_ += "\\u2029";
        } else {
          out_.append(s.data() + i, len);
        }
        i += len;
      }
      run = i;
    }
    out_.append(s.data() + run, n - run);
    out_ += '"';
  }

  void Put(std::string_view s) { out_ += s; }
  void Put(char c) { out_ += c; }

  // Hands a full buffer to the sink; false once the sink has refused.
  bool MaybeFlush() {
    if (sink_ && out_.size() >= kChunk) return Flush();
    return ok_;
  }
  bool Flush() {
    if (sink_ && ok_ && !out_.empty()) {
      ok_ = (*sink_)(out_);
      out_.clear();
    }
    return ok_;
  }
  std::string& text() { return out_; }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  const std::function<bool(std::string_view)>* sink_;
  std::string out_;
  bool ok_ = true;
};

bool Run(const Value& root, Encoder& enc) {
  // One frame per open container: the container and the next index to write.
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  const Value* cur = &root;
  for (;;) {
    if (cur) {
      switch (cur->type()) {
        case Type::kNull:
          if (cur->literal().empty()) {
            enc.Put("null");
          } else {
            enc.Put(cur->literal());
          }
          break;
        case Type::kBool:
          enc.Put(cur->boolean() ? "true" : "false");
          break;
        case Type::kNumber:
          if (cur->literal().empty()) {
            enc.Put(FormatNumber(cur->number()));
          } else {
            enc.Put(cur->literal());
          }
          break;
        case Type::kString:
          enc.Text(cur->string());
          break;
        case Type::kArray:
          enc.Put('[');
          stack.push_back(Frame{cur, 0});
          break;
        case Type::kObject:
          enc.Put('{');
          stack.push_back(Frame{cur, 0});
          break;
      }
      if (!enc.MaybeFlush()) return false;
      cur = nullptr;
    }
    if (stack.empty()) break;
    Frame& f = stack.back();
    if (f.v->type() == Type::kArray) {
      const auto els = f.v->elements();
      if (f.next == els.size()) {
        enc.Put(']');
        stack.pop_back();
        continue;
      }
      if (f.next) enc.Put(',');
      cur = &els[f.next++];
    } else {
      const auto ms = f.v->members();
      if (f.next == ms.size()) {
        enc.Put('}');
        stack.pop_back();
        continue;
      }
      if (f.next) enc.Put(',');
      enc.Text(ms[f.next].name);
      enc.Put(':');
      cur = &ms[f.next++].value;
    }
  }
  return enc.Flush();
}

}  // namespace

std::string Encode(const Value& v) {
  Encoder enc(nullptr);
  Run(v, enc);
  return std::move(enc.text());
}

bool EncodeTo(const Value& v, const std::function<bool(std::string_view)>& sink) {
  Encoder enc(&sink);
  return Run(v, enc);
}

}  // namespace coreconf::json
