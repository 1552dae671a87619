// URL handling the download relies on: the parts a request needs, the form shown in
// messages (password hidden), and the resolution of a redirect's Location.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace download {

struct URL {
  std::string scheme;    // lower case
  bool hasAuthority = false;  // "//" follows the scheme
  bool hasUser = false;  // user-info present ("user@" or "user:pass@")
  std::string user;      // as written (percent escapes kept)
  bool hasPassword = false;
  std::string password;  // as written
  std::string host;      // as written, IPv6 without brackets
  std::string port;      // digits, empty when absent
  std::string path;      // as written, may be empty
  std::string query;     // without "?", as written
  bool hasQuery = false;
  std::string fragment;  // without "#"
  bool hasFragment = false;

  // The host in lower case (the name a connection is made to and proxy rules match).
  std::string Hostname() const;
  // The port, or the scheme's default (80 for http, 443 for https).
  std::string PortOrDefault() const;
  // "host:port" with brackets around an IPv6 host, as the wire wants it.
  std::string HostPort() const;
  // What goes on the request line: path (or "/") and "?query".
  std::string RequestTarget() const;
  // The whole URL again (fragment dropped), with user-info.
  std::string String() const;
};

// Parses an absolute or relative reference. Fails on control characters, bad percent
// escapes and a non-numeric port; the error names the text.
vesk::Result<URL> ParseURL(std::string_view text);

// Resolves a reference (a redirect's Location) against a base URL (RFC 3986, 5.2).
vesk::Result<URL> ResolveReference(const URL& base, std::string_view ref);

// The text as given, with the password of its user-info (if any) replaced by "xxxxx".
// Works on any text: only an "scheme://user:password@" authority is changed.
std::string Redact(std::string_view text);

// The bytes that percent escapes stand for ("%41" -> "A"); invalid escapes stay as they are.
std::string PercentDecode(std::string_view s);

// Dot-segment removal (RFC 3986, 5.2.4).
std::string RemoveDotSegments(std::string_view path);

}  // namespace download
