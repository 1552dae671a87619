#include "vesk-updater/download/url.h"

#include <algorithm>

#include "common/text.h"

namespace download {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return vesk::HexDigit(c) >= 0; }

// The first bad percent escape in s ("%zz", "%4", "%"), or empty.
std::string BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
    }
  }
  return "";
}

vesk::Error ParseError(std::string_view text, const std::string& why) {
  return vesk::Error{"parse " + vesk::Quote(Redact(text)) + ": " + why};
}

// Fails on a bad percent escape in part, naming the whole text.
vesk::Status CheckEscapes(std::string_view text, std::string_view part) {
  if (auto bad = BadEscape(part); !bad.empty())
    return vesk::Fail(ParseError(text, "invalid URL escape " + vesk::Quote(bad)));
  return {};
}

// Cuts rest at its first sep: what follows it goes to *part (and *has is set).
void CutAt(std::string_view& rest, char sep, bool* has, std::string* part) {
  const size_t at = rest.find(sep);
  if (at == std::string_view::npos) return;
  *has = true;
  *part = std::string(rest.substr(at + 1));
  rest = rest.substr(0, at);
}

// Where the ":" of a scheme at s[pos] lies: a letter, then letters, digits, "+", "-" or
// ".", then ":"; npos when there is none.
size_t SchemeEnd(std::string_view s, size_t pos) {
  if (pos >= s.size() || !IsAlpha(s[pos])) return std::string_view::npos;
  size_t i = pos + 1;
  while (i < s.size() && (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  return i < s.size() && s[i] == ':' ? i : std::string_view::npos;
}

// A scheme at the start of rest, taken off it. A text that starts with ":" has none.
vesk::Status ReadScheme(std::string_view text, std::string_view& rest, URL& u) {
  if (const size_t i = SchemeEnd(rest, 0); i != std::string_view::npos) {
    u.scheme = vesk::AsciiLower(rest.substr(0, i));
    rest = rest.substr(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return vesk::Fail(ParseError(text, "missing protocol scheme"));
  }
  return {};
}

// The user-info before the authority's last "@", taken off auth.
vesk::Status ReadUserInfo(std::string_view text, std::string_view& auth, URL& u) {
  const size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view info = auth.substr(0, at);
  auth = auth.substr(at + 1);
  u.hasUser = true;
  if (auto colon = info.find(':'); colon != std::string_view::npos) {
    u.hasPassword = true;
    u.password = std::string(info.substr(colon + 1));
    info = info.substr(0, colon);
  }
  u.user = std::string(info);
  if (auto bad = BadEscape(u.user + u.password); !bad.empty()) return vesk::Fail(ParseError(text, "invalid userinfo"));
  return {};
}

// The host (an IPv6 one in brackets) and the port after it.
vesk::Status ReadHostPort(std::string_view text, std::string_view auth, URL& u) {
  std::string_view portPart;  // ":digits", or empty
  if (auth.starts_with("[")) {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return vesk::Fail(ParseError(text, "missing ']' in host"));
    u.host = std::string(auth.substr(1, close - 1));
    portPart = auth.substr(close + 1);
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(auth.substr(0, colon));
    portPart = auth.substr(colon);
  } else {
    u.host = std::string(auth);
  }
  if (!portPart.empty()) {
    const std::string_view digits = portPart.substr(1);
    if (portPart[0] != ':' || !std::all_of(digits.begin(), digits.end(), IsDigit))
      return vesk::Fail(ParseError(text, "invalid port " + vesk::Quote(portPart) + " after host"));
    u.port = std::string(digits);
  }
  return CheckEscapes(text, u.host);
}

}  // namespace

std::string URL::Hostname() const { return vesk::AsciiLower(host); }

std::string URL::PortOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

std::string URL::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + PortOrDefault();
}

std::string URL::RequestTarget() const {
  std::string t = path.empty() ? "/" : path;
  if (hasQuery) t += "?" + query;
  return t;
}

std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (hasAuthority) {
    s += "//";
    if (hasUser) {
      s += user;
      if (hasPassword) s += ":" + password;
      s += "@";
    }
    s += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) s += ":" + port;
  }
  s += path;
  if (hasQuery) s += "?" + query;
  return s;
}

vesk::Result<URL> ParseURL(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return vesk::Fail(ParseError(text, "invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  CutAt(rest, '#', &u.hasFragment, &u.fragment);
  if (auto st = ReadScheme(text, rest, u); !st) return vesk::Fail(st.error());
  CutAt(rest, '?', &u.hasQuery, &u.query);
  if (rest.starts_with("//")) {
    u.hasAuthority = true;
    rest = rest.substr(2);
    const size_t end = rest.find('/');
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto st = ReadUserInfo(text, auth, u); !st) return vesk::Fail(st.error());
    if (auto st = ReadHostPort(text, auth, u); !st) return vesk::Fail(st.error());
  }
  u.path = std::string(rest);
  if (auto st = CheckEscapes(text, u.path); !st) return vesk::Fail(st.error());
  return u;
}

std::string RemoveDotSegments(std::string_view in) {
  std::string input(in);
  std::string out;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input == "/.." ? "/" : input.substr(3);
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      if (next == std::string::npos) next = input.size();
      out += input.substr(0, next);
      input.erase(0, next);
    }
  }
  return out;
}

vesk::Result<URL> ResolveReference(const URL& base, std::string_view refText) {
  auto parsed = ParseURL(refText);
  if (!parsed) return parsed;
  URL r = *parsed;
  URL t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = RemoveDotSegments(r.path);
    return t;
  }
  if (r.hasAuthority) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    t = base;
    t.hasFragment = false;
    t.fragment.clear();
    if (r.path.empty()) {
      if (r.hasQuery) {
        t.hasQuery = true;
        t.query = r.query;
      }
    } else {
      std::string merged;
      if (r.path[0] == '/') {
        merged = r.path;
      } else if (base.hasAuthority && base.path.empty()) {
        merged = "/" + r.path;
      } else {
        const auto slash = base.path.rfind('/');
        merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + r.path;
      }
      t.path = RemoveDotSegments(merged);
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    }
  }
  t.scheme = base.scheme;
  t.hasFragment = r.hasFragment;
  t.fragment = r.fragment;
  return t;
}

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Where the authority of a URL-like text starting at pos begins: after "scheme:" and the
// slashes or backslashes that follow it (any number, in any mix: "http:\\", "http:/\"),
// or after leading separators alone ("//"). A "word:" followed by no separator is taken
// as the start of the user-info itself ("user:pass@host"): reading "user:" as a scheme
// would leave the password as a user name, in clear.
size_t AuthorityStart(std::string_view text, size_t pos) {
  if (const size_t j = SchemeEnd(text, pos); j != std::string_view::npos) {
    size_t k = j + 1;
    while (k < text.size() && IsSeparator(text[k])) ++k;
    return k > j + 1 ? k : pos;
  }
  size_t i = pos;
  while (i < text.size() && IsSeparator(text[i])) ++i;
  return i;
}

}  // namespace

std::string Redact(std::string_view text) {
  // A URL-like text may start at the beginning of the text and after each blank or double
  // quote (a URL named inside a message). Its authority runs to the first "/", "?" or "#"
  // (a backslash does not end it: it may be part of a password); the user-info ends at the
  // authority's last "@", and the password is what follows its first ":".
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = AuthorityStart(text, pos);
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view auth = text.substr(start, end - start);
    const size_t at = auth.rfind('@');
    size_t next = pos + 1;
    if (at != std::string_view::npos) {
      if (const size_t colon = auth.substr(0, at).find(':'); colon != std::string_view::npos) {
        out += text.substr(copied, start + colon + 1 - copied);
        out += "xxxxx";
        copied = start + at;
        next = copied;
      }
    }
    // On to the next place where a URL may start.
    while (next < text.size() && !vesk::IsSpace(text[next - 1]) && text[next - 1] != '"') ++next;
    pos = next;
  }
  out += text.substr(copied);
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out += static_cast<char>(vesk::HexDigit(s[i + 1]) * 16 + vesk::HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace download
