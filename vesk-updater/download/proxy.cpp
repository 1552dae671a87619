#include "vesk-updater/download/proxy.h"

#include <algorithm>
#include <vector>

#include "common/env.h"
#include "common/text.h"

namespace download {
namespace {

std::optional<std::array<unsigned char, 4>> ParseIPv4(std::string_view s) {
  std::array<unsigned char, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 3) v = v * 10 + (s[n++] - '0');
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[i] = static_cast<unsigned char>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

std::optional<IP> ParseIPv6(std::string_view s) {
  IP ip{};
  int ellipsis = -1;
  size_t i = 0;  // bytes filled
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 16) {
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && vesk::HexDigit(s[n]) >= 0) v = v * 16 + vesk::HexDigit(s[n++]);
    if (n == 0) return std::nullopt;
    if (n < s.size() && s[n] == '.') {
      // An IPv4 tail fills the last 4 bytes.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = ParseIPv4(s);
      if (!v4) return std::nullopt;
      for (size_t k = 0; k < 4; ++k) ip[i + k] = (*v4)[k];
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<unsigned char>(v >> 8);
    ip[i + 1] = static_cast<unsigned char>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    const size_t n = 16 - i;
    const size_t from = static_cast<size_t>(ellipsis);  // not negative here
    for (size_t k = i; k-- > from;) ip[k + n] = ip[k];
    for (size_t k = from; k < from + n; ++k) ip[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

bool IsV4Mapped(const IP& ip) {
  for (size_t k = 0; k < 10; ++k)
    if (ip[k] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

struct Matcher {
  enum Kind { kAll, kCidr, kIP, kDomain };
  explicit Matcher(Kind k) : kind(k) {}
  Kind kind;
  IP ip{};
  int bits = 0;
  std::string host;  // kDomain: starts with "."
  bool matchHost = false;
  std::string port;
};

// NO_PROXY: comma-separated entries; "*" matches everything; an IP, a CIDR block, or a
// domain ("example.com" also matches its subdomains, ".example.com" and
// "*.example.com" only them), each optionally with ":port".
std::vector<Matcher> ParseNoProxy(std::string_view list) {
  std::vector<Matcher> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string p = vesk::AsciiLower(vesk::TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") return {Matcher{Matcher::kAll}};
    if (auto slash = p.find('/'); slash != std::string::npos) {
      auto ip = ParseIP(p.substr(0, slash));
      const std::string len = p.substr(slash + 1);
      if (ip && !len.empty() && len.size() <= 3 && len.find_first_not_of("0123456789") == std::string::npos) {
        const bool v4 = p.find(':') == std::string::npos;
        const int n = std::stoi(len);
        if (n <= (v4 ? 32 : 128)) {
          Matcher m{Matcher::kCidr};
          m.ip = *ip;
          m.bits = v4 ? n + 96 : n;
          out.push_back(m);
          continue;
        }
      }
    }
    std::string phost = p, pport;
    if (p[0] == '[') {
      const auto close = p.find(']');
      if (close != std::string::npos && close + 1 < p.size() && p[close + 1] == ':') {
        phost = p.substr(1, close - 1);
        pport = p.substr(close + 2);
      } else if (close == p.size() - 1) {
        phost = p.substr(1, close - 1);
      }
    } else if (std::count(p.begin(), p.end(), ':') == 1) {
      const auto colon = p.find(':');
      phost = p.substr(0, colon);
      pport = p.substr(colon + 1);
      if (phost.empty()) continue;
    }
    if (auto ip = ParseIP(phost)) {
      Matcher m{Matcher::kIP};
      m.ip = *ip;
      m.port = pport;
      out.push_back(m);
      continue;
    }
    if (phost.empty()) continue;
    if (phost.starts_with("*.")) phost = phost.substr(1);
    Matcher m{Matcher::kDomain};
    if (phost[0] != '.') {
      m.matchHost = true;
      phost = "." + phost;
    }
    m.host = phost;
    m.port = pport;
    out.push_back(m);
  }
  return out;
}

bool UseProxy(const std::string& noProxy, const std::string& host, const std::string& port) {
  if (host == "localhost") return false;
  const auto ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return false;
  for (const Matcher& m : ParseNoProxy(noProxy)) {
    switch (m.kind) {
      case Matcher::kAll:
        return false;
      case Matcher::kCidr:
        if (ip) {
          bool in = true;
          for (int b = 0; b < m.bits && in; ++b) {
            const int mask = 0x80 >> (b % 8);
            const size_t at = static_cast<size_t>(b / 8);
            in = ((*ip)[at] & mask) == (m.ip[at] & mask);
          }
          if (in) return false;
        }
        break;
      case Matcher::kIP:
        if (ip && *ip == m.ip && (m.port.empty() || m.port == port)) return false;
        break;
      case Matcher::kDomain:
        if ((host.ends_with(m.host) || (m.matchHost && host == m.host.substr(1))) &&
            (m.port.empty() || m.port == port))
          return false;
        break;
    }
  }
  return true;
}

std::string FirstNonEmpty(const EnvLookup& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto v = getenv(name); v && !v->empty()) return *v;
  }
  return "";
}

// The setting as messages show it: its password masked, also where it has no scheme and
// is read as "http://" + setting ("user:pass@host:port").
std::string ShownSetting(const std::string& setting) {
  if (setting.find("//") != std::string::npos) return Redact(setting);
  return Redact("http://" + setting).substr(7);
}

vesk::Result<Proxy> ParseProxy(const std::string& setting) {
  auto u = ParseURL(setting);
  if (!u || u->scheme.empty() || !u->hasAuthority || u->host.empty()) {
    if (auto retry = ParseURL("http://" + setting); retry && !retry->host.empty()) u = retry;
  }
  const std::string shown = vesk::Quote(ShownSetting(setting));
  if (!u) {
    // The parser's text names the setting too: in the same masked form.
    std::string why = u.error().message;
    if (const std::string named = vesk::Quote(Redact(setting)); named != shown) {
      if (const size_t at = why.find(named); at != std::string::npos) why.replace(at, named.size(), shown);
    }
    return vesk::Fail("invalid proxy address " + shown + ": " + why);
  }
  if (u->host.empty()) return vesk::Fail("invalid proxy address " + shown + ": no host");
  const std::string& s = u->scheme;
  if (s != "http" && s != "https" && s != "socks5" && s != "socks5h")
    return vesk::Fail("invalid proxy address " + shown + ": unsupported proxy scheme " + vesk::Quote(s));
  Proxy p;
  p.url = *u;
  if (p.url.port.empty()) p.url.port = s == "https" ? "443" : s == "http" ? "80" : "1080";
  p.url.path.clear();
  p.url.hasQuery = false;
  p.url.hasFragment = false;
  return p;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view s) {
  if (auto v4 = ParseIPv4(s)) {
    IP ip{};
    ip[10] = ip[11] = 0xff;
    for (size_t k = 0; k < 4; ++k) ip[12 + k] = (*v4)[k];
    return ip;
  }
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  return ParseIPv6(s);
}

bool IsLoopback(const IP& ip) {
  if (IsV4Mapped(ip)) return ip[12] == 127;
  for (size_t k = 0; k < 15; ++k)
    if (ip[k] != 0) return false;
  return ip[15] == 1;
}

std::string Proxy::String() const { return url.String(); }

ProxyEnv ReadProxyEnv(const EnvLookup& getenv) {
  ProxyEnv env;
  env.httpProxy = FirstNonEmpty(getenv, "HTTP_PROXY", "http_proxy");
  env.httpsProxy = FirstNonEmpty(getenv, "HTTPS_PROXY", "https_proxy");
  env.noProxy = FirstNonEmpty(getenv, "NO_PROXY", "no_proxy");
  auto method = getenv("REQUEST_METHOD");
  env.cgi = method && !method->empty();
  return env;
}

ProxyEnv ProcessProxyEnv() { return ReadProxyEnv([](const std::string& n) { return vesk::GetEnv(n); }); }

vesk::Result<std::optional<Proxy>> ChooseProxy(const ProxyEnv& env, const URL& request) {
  const std::string* setting = nullptr;
  if (request.scheme == "https") {
    setting = &env.httpsProxy;
  } else if (request.scheme == "http") {
    setting = &env.httpProxy;
    if (!setting->empty() && env.cgi)
      return vesk::Fail("refusing to use HTTP_PROXY value in CGI environment (REQUEST_METHOD is set)");
  }
  if (!setting || setting->empty()) return std::optional<Proxy>();
  if (!UseProxy(env.noProxy, request.Hostname(), request.PortOrDefault())) return std::optional<Proxy>();
  auto p = ParseProxy(*setting);
  if (!p) return vesk::Fail(p.error());
  return std::optional<Proxy>(*p);
}

}  // namespace download
