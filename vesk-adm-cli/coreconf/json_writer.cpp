// The writer: compact text, members in byte order (the tree keeps them so), the escape
// table below, shortest round-trip numbers (FormatNumber, json_number.cpp).
#include <algorithm>
#include <vector>

#include "common/text.h"
#include "vesk-adm-cli/coreconf/json_number.h"
#include "vesk-adm-cli/coreconf/json_tree.h"

namespace coreconf::json {

namespace {

// 0: the byte is written as it is. 1: ASCII written as an escape (or, in the source, the
// backslash of one). 2: non-ASCII, checked as UTF-8.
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

  // A string: decoded text (escapes false), or the body of a string in the source with
  // its escapes decoded on the way (escapes true). Bytes that are not valid UTF-8 are
  // written as U+FFFD, as the reader decodes them. Long texts go out in pieces.
  void Text(std::string_view s, bool escapes) {
    out_ += '"';
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
      const size_t stop = std::min(n, i + kChunk);
      size_t j = i;
      while (j < stop && kEscapes.kind[static_cast<unsigned char>(s[j])] == 0) ++j;
      out_.append(s.data() + i, j - i);
      i = j;
      if (i < n && i < stop) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\' && escapes) {
          CodePoint(ReadEscape(s, &i));
        } else if (c < 0x80) {
          Ascii(c);
          ++i;
        } else {
          size_t len;
          const int cp = vesk::DecodeUtf8(s, i, &len);
          if (cp == 0x2028 || cp == 0x2029) {
            CodePoint(static_cast<unsigned>(cp));
          } else if (cp < 0) {
            out_ += "\xEF\xBF\xBD";
          } else {
            out_.append(s.data() + i, len);
          }
          i += len;
        }
      }
      MaybeFlush();
    }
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

  void Ascii(unsigned char c) {
    if (kEscapes.kind[c] == 0) {
      out_ += static_cast<char>(c);
      return;
    }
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
  }
  void CodePoint(unsigned cp) {
    if (cp < 0x80) {
      Ascii(static_cast<unsigned char>(cp));
    } else if (cp == 0x2028) {
      out_ += "\\u2028";
    } else if (cp == 0x2029) {
      out_ += "\\u2029";
    } else {
      vesk::AppendUtf8(out_, cp);
    }
  }

  const std::function<bool(std::string_view)>* sink_;
  std::string out_;
  bool ok_ = true;
};

}  // namespace

class Writer {
 public:
  static bool Run(const Value& root, Encoder& enc) {
    const Value::Storage& st = *root.st_;
    // One frame per open container: the next child and the end of its children; the top
    // bit of the end marks an object.
    constexpr uint32_t kObjectBit = uint32_t{1} << 31;
    struct Frame {
      uint32_t next;
      uint32_t end;
    };
    std::vector<Frame> stack;
    stack.reserve(st.depth);
    const Node* cur = root.node_;
    for (;;) {
      if (cur) {
        const Kind k = KindOf(*cur);
        switch (k) {
          case kNullKind: enc.Put("null"); break;
          case kFalseKind: enc.Put("false"); break;
          case kTrueKind: enc.Put("true"); break;
          case kIntKind:
          case kLiteralKind:
          case kHugeKind:
            enc.Put(st.Raw(*cur));
            break;
          case kNumberKind: {
            double d = 0;
            ToDouble(st.Raw(*cur), &d);
            enc.Put(FormatNumber(d));
            break;
          }
          case kStringKind:
          case kEscapedKind:
            enc.Text(st.Raw(*cur), k == kEscapedKind);
            break;
          case kArrayKind:
          case kObjectKind: {
            const bool obj = k == kObjectKind;
            const uint32_t n = CountOf(*cur);
            enc.Put(obj ? '{' : '[');
            if (n == 0) {
              enc.Put(obj ? '}' : ']');
              break;
            }
            stack.push_back(Frame{cur->pos + 1, (cur->pos + n) | (obj ? kObjectBit : 0)});
            if (obj) {
              const MemberNode& m = st.members[cur->pos];
              enc.Text(st.Name(m), false);
              enc.Put(':');
              cur = &m.value;
            } else {
              cur = &st.elements[cur->pos];
            }
            if (!enc.MaybeFlush()) return false;
            continue;
          }
        }
        if (!enc.MaybeFlush()) return false;
        cur = nullptr;
      }
      if (stack.empty()) break;
      Frame& f = stack.back();
      const bool obj = f.end & kObjectBit;
      if (f.next == (f.end & ~kObjectBit)) {
        enc.Put(obj ? '}' : ']');
        stack.pop_back();
        continue;
      }
      enc.Put(',');
      if (obj) {
        const MemberNode& m = st.members[f.next++];
        enc.Text(st.Name(m), false);
        enc.Put(':');
        cur = &m.value;
      } else {
        cur = &st.elements[f.next++];
      }
    }
    return enc.Flush();
  }
};

std::string Encode(const Value& v) {
  Encoder enc(nullptr);
  Writer::Run(v, enc);
  return std::move(enc.text());
}

bool EncodeTo(const Value& v, const std::function<bool(std::string_view)>& sink) {
  Encoder enc(&sink);
  return Writer::Run(v, enc);
}

}  // namespace coreconf::json
