// One HTTP GET exchange, without following redirects (the caller follows them so that
// each hop gets its own proxy decision, the same on every system). Implemented with
// libcurl (http_posix.cpp) and WinHTTP (http_windows.cpp).
//
// What every client guarantees:
//  - the server's certificate is checked against the system's trusted roots, always;
//  - "Accept-Encoding: gzip" is offered and the body handed over decoded;
//  - connecting is limited to 30 s and the TLS handshake to about 10 s; nothing limits
//    the wait for the response or the transfer of the body;
//  - user-info in the URL is sent as Basic credentials;
//  - the proxy given (or none) is used, and nothing else from the environment.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "vesk-updater/download/proxy.h"
#include "vesk-updater/download/url.h"

namespace download::http {

class Receiver {
 public:
  virtual ~Receiver() = default;
  // The response's status line and headers are in (interim 1xx answers are not
  // reported). location is the Location header as sent, or empty. Returning false
  // declines the body: the client stops and the exchange counts as complete.
  virtual bool Head(int status, const std::string& location) = 0;
  // The next piece of the decoded body. An error stops the transfer.
  virtual vesk::Status Body(const char* data, size_t size) = 0;
};

enum class Stage {
  kComplete,    // the whole body was received (or declined)
  kNoResponse,  // failed before the response head was complete
  kBody,        // failed while the body was being received
  kReceiver,    // the receiver's Body returned an error
};

struct Outcome {
  Stage stage = Stage::kComplete;
  std::string reason;  // the client's text for a failure
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Outcome Get(const URL& url, const std::optional<Proxy>& proxy, Receiver& receiver) = 0;
};

// The process-wide client of this system, made on first use.
Client& DefaultClient();

// The same limits on both systems.
inline constexpr int kConnectTimeoutSeconds = 30;
inline constexpr int kTlsHandshakeTimeoutSeconds = 10;
inline constexpr const char* kUserAgent = "vesk-updater";
// The reason of a body that ends early: before its Content-Length, its last chunk or the
// end of a gzip member.
inline constexpr const char* kUnexpectedEOF = "unexpected EOF";

}  // namespace download::http
