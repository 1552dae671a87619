// Which proxy a request goes through, decided from the environment by our own rules so
// that both HTTP clients behave alike: HTTP_PROXY for http URLs, HTTPS_PROXY for https
// URLs (each upper case first, then lower case, the first non-empty wins), NO_PROXY for
// the hosts that bypass it. Loopback hosts never use a proxy.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "vesk-updater/download/url.h"

namespace download {

struct ProxyEnv {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  bool cgi = false;  // REQUEST_METHOD is set: HTTP_PROXY may come from a request header
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
ProxyEnv ReadProxyEnv(const EnvLookup& getenv);
// The process environment's settings.
ProxyEnv ProcessProxyEnv();

// A proxy as handed to the client: scheme (http, https, socks5, socks5h), host, port
// (always explicit), and the user-info if the setting had one.
struct Proxy {
  URL url;
  // "scheme://[user[:password]@]host:port" with the port filled in.
  std::string String() const;
};

// The proxy for a request, or nullopt for a direct connection. Fails on a proxy setting
// that cannot be used (the error text hides a password).
vesk::Result<std::optional<Proxy>> ChooseProxy(const ProxyEnv& env, const URL& request);

// Internet addresses as 16 bytes (IPv4 mapped into IPv6), parsed from their text form.
using IP = std::array<unsigned char, 16>;
std::optional<IP> ParseIP(std::string_view s);
bool IsLoopback(const IP& ip);

}  // namespace download
