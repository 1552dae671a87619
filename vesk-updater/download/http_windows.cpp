// The HTTP client on Windows: WinHTTP in synchronous mode, one session for the process.
// WinHTTP is told to follow no redirect, to use exactly the proxy it is given, to send
// no automatic credentials and to keep no cookies; gzip bodies are decoded here with
// zlib (gunzip.h), so the result does not depend on the Windows version's decompression
// support and is the same as on Linux.
#include "vesk-updater/download/http_windows.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/handle_windows.h"
#include "common/text.h"
#include "common/wide.h"
#include "vesk-updater/download/gunzip.h"
#include "vesk-updater/download/http.h"

namespace download::http {

using vesk::Narrow;
using vesk::Wide;

WinHttpCalls& Calls() {
  static WinHttpCalls calls;
  return calls;
}

namespace {

// WinHTTP's texts live in winhttp.dll's message table; a few common ones are spelled out
// for systems whose library carries none.
std::string Reason(DWORD code) {
  std::string text = vesk::FirstMessage([code](unsigned language) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   GetModuleHandleW(L"winhttp.dll"), code, language,
                                   reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string found;
    if (n != 0 && buf) found = Narrow(std::wstring(buf, n));
    if (buf) LocalFree(buf);
    return found;
  });
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (!text.empty()) return text;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred (certificate not trusted or invalid)";
    case 12157: return "An error occurred in the secure channel support";  // ERROR_WINHTTP_SECURE_CHANNEL_ERROR
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server response could not be parsed";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was canceled";
    default: return "WinHTTP error " + std::to_string(code);
  }
}

std::string LastReason() { return Reason(GetLastError()); }

struct WinHttpCloser {
  static bool Close(HINTERNET h) { return WinHttpCloseHandle(h) != 0; }
};
// A connection or request of WinHTTP (a HINTERNET, NULL when the call failed).
using InternetHandle = vesk::BasicScopedHandle<WinHttpCloser>;

std::string Base64(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string BasicCredentials(const URL& u) {
  return "Basic " + Base64(PercentDecode(u.user) + ":" + PercentDecode(u.password));
}

bool QueryString(HINTERNET req, DWORD what, std::wstring* out) {
  DWORD size = 0;
  WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return false;
  buf.resize(size / sizeof(wchar_t));
  *out = buf;
  return true;
}

void SetDword(HINTERNET h, DWORD option, DWORD value) { Calls().setOption(h, option, &value, sizeof value); }

// A request ready to be sent: the connection it runs on, the request, and the headers
// that go with it.
struct Request {
  InternetHandle connect;
  InternetHandle req;
  std::wstring headers;
};

// What the response head tells the reading of the body.
struct Head {
  DWORD status = 0;
  std::wstring location;
  bool gzip = false;
  bool chunked = false;  // Transfer-Encoding ends in "chunked": the body ends with a last chunk
  std::optional<uint64_t> expected;  // Content-Length, when it is a plain number
};

// The request's credentials, Basic from the user-info of the URL and of the proxy's URL:
// the server's as a header; the proxy's as WinHTTP's proxy credentials and, for plain
// http, also as a header. Returns the headers to send beside WinHTTP's own.
std::wstring Credentials(HINTERNET req, const URL& url, const std::optional<Proxy>& proxy, bool https) {
  std::wstring headers = Wide(std::string(kAcceptEncoding) + "\r\n");
  if (url.hasUser) headers += Wide("Authorization: " + BasicCredentials(url) + "\r\n");
  if (proxy) {
    if (proxy->url.hasUser) {
      const std::wstring user = Wide(PercentDecode(proxy->url.user));
      const std::wstring pass = Wide(PercentDecode(proxy->url.password));
      WinHttpSetOption(req, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                       static_cast<DWORD>(user.size()));
      WinHttpSetOption(req, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(pass.c_str()),
                       static_cast<DWORD>(pass.size()));
      if (!https) headers += Wide("Proxy-Authorization: " + BasicCredentials(proxy->url) + "\r\n");
    }
  }
  return headers;
}

Head ReadHead(HINTERNET req) {
  Head head;
  DWORD size = sizeof head.status;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &head.status, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring encoding, length, transfer;
  QueryString(req, WINHTTP_QUERY_LOCATION, &head.location);
  head.gzip = QueryString(req, WINHTTP_QUERY_CONTENT_ENCODING, &encoding) && IsGzipCoding(Narrow(encoding));
  if (QueryString(req, WINHTTP_QUERY_TRANSFER_ENCODING, &transfer)) {
    const std::string t = vesk::AsciiLower(vesk::TrimSpace(Narrow(transfer)));
    head.chunked = t.ends_with("chunked");
  }
  if (QueryString(req, WINHTTP_QUERY_CONTENT_LENGTH, &length) && !length.empty() &&
      length.find_first_not_of(L"0123456789") == std::wstring::npos && length.size() < 19)
    head.expected = std::stoull(length);
  return head;
}

// Hands the body to the receiver, decoded when it is gzip.
Outcome ReadBody(HINTERNET req, const Head& head, Receiver& receiver) {
  std::vector<char> buf(32 * 1024);
  Gunzip gunzip;
  uint64_t raw = 0;
  bool receiverFailed = false;
  for (;;) {
    DWORD n = 0;
    if (!WinHttpReadData(req, buf.data(), static_cast<DWORD>(buf.size()), &n)) {
      // WinHTTP checks the chunks itself and fails the read with a lost connection when the
      // server closes before the last chunk (or, for a known length, before its end): the
      // same broken body as a short one, with the same text as on Linux.
      const DWORD code = GetLastError();
      const bool unfinished = head.chunked || (head.expected && raw < *head.expected);
      if (code == ERROR_WINHTTP_CONNECTION_ERROR && unfinished) return {Stage::kBody, kUnexpectedEOF};
      return {Stage::kBody, Reason(code)};
    }
    if (n == 0) break;
    raw += n;
    if (head.gzip) {
      const std::string err = gunzip.Feed(buf.data(), n, receiver, &receiverFailed);
      if (receiverFailed) return {Stage::kReceiver, ""};
      if (!err.empty()) return {Stage::kBody, err};
    } else if (!receiver.Body(buf.data(), n)) {
      return {Stage::kReceiver, ""};
    }
  }
  // A connection that ends before the announced length or inside a gzip member is a
  // broken body, however quietly the system reported the end.
  if ((head.expected && raw < *head.expected) || (head.gzip && !gunzip.Ended()))
    return {Stage::kBody, kUnexpectedEOF};
  return {Stage::kComplete, ""};
}

class WinHttpClient : public Client {
 public:
  // One session per proxy ("" for direct connections), made when first needed: a
  // session-wide named proxy is the form every WinHTTP version honours.
  HINTERNET Session(const std::wstring& proxyName) {
    auto it = sessions_.find(proxyName);
    if (it != sessions_.end()) return it->second;
    HINTERNET s = proxyName.empty()
                      ? WinHttpOpen(Wide(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0)
                      : WinHttpOpen(Wide(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyName.c_str(),
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (!s) return nullptr;
    // TLS 1.2 and 1.3 where the system has it; older systems refuse the 1.3 bit.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* TLS 1.3 */;
    if (!WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    sessions_.emplace(proxyName, s);
    return s;
  }

  Outcome Get(const URL& url, const std::optional<Proxy>& proxy, Receiver& receiver) override {
    Request request;
    if (auto failed = Open(url, proxy, &request)) return *failed;
    if (auto failed = SendAndWait(request.req.get(), request.headers)) return *failed;
    const Head head = ReadHead(request.req.get());
    if (!receiver.Head(static_cast<int>(head.status), Narrow(head.location))) return {Stage::kComplete, ""};
    return ReadBody(request.req.get(), head, receiver);
  }

 private:
  // Opens the request on a connection of the proxy's session (the direct one without a
  // proxy), with the options and limits every request gets and its credentials.
  std::optional<Outcome> Open(const URL& url, const std::optional<Proxy>& proxy, Request* out) {
    std::wstring proxyName;
    if (proxy) {
      if (proxy->url.scheme != "http")
        return Outcome{Stage::kNoResponse, "proxy scheme " + vesk::Quote(proxy->url.scheme) + " is not supported here"};
      proxyName = Wide(proxy->url.HostPort());
    }
    HINTERNET session = Session(proxyName);
    if (!session) return Outcome{Stage::kNoResponse, LastReason()};
    const bool https = url.scheme == "https";
    INTERNET_PORT port = https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    if (!url.port.empty()) {
      const unsigned long p = std::stoul(url.port.size() > 6 ? std::string("99999999") : url.port);
      if (p == 0 || p > 65535) return Outcome{Stage::kNoResponse, "invalid port " + vesk::Quote(url.port)};
      port = static_cast<INTERNET_PORT>(p);
    }
    out->connect.reset(WinHttpConnect(session, Wide(url.host).c_str(), port, 0));
    if (!out->connect) return Outcome{Stage::kNoResponse, LastReason()};
    out->req.reset(WinHttpOpenRequest(out->connect.get(), L"GET", Wide(url.RequestTarget()).c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                                          WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!out->req) return Outcome{Stage::kNoResponse, LastReason()};
    const HINTERNET req = out->req.get();

    SetDword(req, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
    SetDword(req, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
    SetDword(req, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES);
    SetSendTimeouts(req);
    out->headers = Credentials(req, url, proxy, https);
    return std::nullopt;
  }

  std::map<std::wstring, HINTERNET> sessions_;
};

}  // namespace

void SetSendTimeouts(HINTERNET req) {
  // Resolving the name and connecting 30 s each (a resolve timeout of 0 would wait for
  // ever); during the send (TCP connect, TLS handshake, request) each read and write waits
  // at most 10 s, which bounds a stalled handshake. Afterwards nothing is limited: the wait
  // for the response and the body may take as long as they take.
  Calls().setTimeouts(req, kConnectTimeoutSeconds * 1000, kConnectTimeoutSeconds * 1000,
                      kTlsHandshakeTimeoutSeconds * 1000, kTlsHandshakeTimeoutSeconds * 1000);
}

std::optional<Outcome> SendAndWait(HINTERNET req, const std::wstring& headers) {
  const WinHttpCalls& calls = Calls();
  // A server may ask for a client certificate without requiring one, in the send or when
  // the response is awaited: it gets none, once.
  bool certificateDeclined = false;
  auto declineCertificate = [&] {
    if (certificateDeclined || GetLastError() != ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED) return false;
    certificateDeclined = true;
    return calls.setOption(req, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0) != FALSE;
  };
  for (;;) {
    if (!calls.sendRequest(req, headers.c_str(), static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
                           0)) {
      if (declineCertificate()) continue;
      return Outcome{Stage::kNoResponse, LastReason()};
    }
    calls.setTimeouts(req, kConnectTimeoutSeconds * 1000, kConnectTimeoutSeconds * 1000, -1, -1);
    SetDword(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, INFINITE);
    if (calls.receiveResponse(req, nullptr)) return std::nullopt;
    if (declineCertificate()) {
      // The send's limits again for the second send.
      SetSendTimeouts(req);
      continue;
    }
    return Outcome{Stage::kNoResponse, LastReason()};
  }
}

Client& DefaultClient() {
  static WinHttpClient client;
  return client;
}

}  // namespace download::http
