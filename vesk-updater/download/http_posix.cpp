// The HTTP client on Linux: libcurl, one easy and one multi handle kept for the process
// so that a second download can reuse the connection. Redirects, proxies and their environment
// variables are not left to curl: the caller decides each hop and its proxy. Nor are
// content codings: curl would decode every coding it knows (deflate, which was never
// offered, too) and fail on the others; here gzip alone is decoded (gunzip.h), as on Windows.
#include <curl/curl.h>

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "common/text.h"
#include "vesk-updater/download/gunzip.h"
#include "vesk-updater/download/http.h"

namespace download::http {
namespace {

using Clock = std::chrono::steady_clock;

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (vesk::AsciiLower(s[i]) != prefix[i]) return false;
  }
  return true;
}

struct Exchange {
  CURL* easy = nullptr;
  Receiver* receiver = nullptr;
  bool https = false;
  Clock::time_point start;
  int status = 0;
  std::string location;
  std::string encoding;  // the Content-Encoding lines, joined by ","
  std::optional<Gunzip> gunzip;  // when the body is in the gzip coding
  std::string decodeError;
  bool headDone = false;
  bool declined = false;
  bool receiverFailed = false;
  std::string timeout;  // set when our own connect/handshake limit stopped the transfer
  std::vector<curl_socket_t> sockets;  // opened for this exchange
  std::optional<Clock::time_point> tcpConnected;
};

curl_socket_t OnOpenSocket(void* user, curlsocktype, struct curl_sockaddr* addr) {
  auto* x = static_cast<Exchange*>(user);
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) x->sockets.push_back(fd);
  return fd;
}

// Whether one of this exchange's sockets has its TCP connection up.
bool AnyConnected(const Exchange& x) {
  for (curl_socket_t fd : x.sockets) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (x->headDone) return n;  // trailers of a chunked body
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    x->status = 0;
    x->location.clear();
    x->encoding.clear();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        x->status = x->status * 10 + (line[i] - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    if (x->status >= 200) {
      x->headDone = true;
      x->declined = !x->receiver->Head(x->status, x->location);
      if (!x->declined && IsGzipCoding(x->encoding)) x->gunzip.emplace();
    }
  } else if (StartsWithNoCase(line, "location:")) {
    x->location = std::string(vesk::TrimSpace(line.substr(9)));
  } else if (StartsWithNoCase(line, "content-encoding:")) {
    if (!x->encoding.empty()) x->encoding += ',';
    x->encoding += vesk::TrimSpace(line.substr(17));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (x->declined) return CURL_WRITEFUNC_ERROR;
  if (x->gunzip) {
    x->decodeError = x->gunzip->Feed(data, n, *x->receiver, &x->receiverFailed);
    return x->decodeError.empty() ? n : CURL_WRITEFUNC_ERROR;
  }
  if (!x->receiver->Body(data, n)) {
    x->receiverFailed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// curl limits only the connect phase as a whole, so the dial (name lookup and TCP
// connect) and the TLS handshake get their own limits here, checked between rounds of
// the transfer loop (at least once a second). Once the request is on its way no limit
// applies. Returns the failure text when a limit is passed.
std::string LimitPassed(Exchange& x) {
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(x.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer > 0 || x.headDone) return "";
  const auto now = Clock::now();
  if (!x.tcpConnected && AnyConnected(x)) x.tcpConnected = now;
  if (!x.tcpConnected) {
    if (now - x.start > std::chrono::seconds(kConnectTimeoutSeconds))
      return "connection timed out after " + std::to_string(kConnectTimeoutSeconds) + " seconds";
  } else if (x.https && now - *x.tcpConnected > std::chrono::seconds(kTlsHandshakeTimeoutSeconds)) {
    return "TLS handshake timeout after " + std::to_string(kTlsHandshakeTimeoutSeconds) + " seconds";
  }
  return "";
}

// What an exchange came to: the stage it failed at and the reason, or complete.
Outcome OutcomeOf(const Exchange& x, CURLcode rc, const char* errbuf) {
  if (x.declined) return {Stage::kComplete, ""};
  if (x.receiverFailed) return {Stage::kReceiver, ""};
  if (!x.decodeError.empty()) return {Stage::kBody, x.decodeError};
  if (rc == CURLE_OK) {
    // A body that ends inside a gzip member is broken, however cleanly the connection closed.
    if (x.gunzip && !x.gunzip->Ended()) return {Stage::kBody, kUnexpectedEOF};
    return {Stage::kComplete, ""};
  }
  // A body that ends before its announced length or its last chunk reads the same as on
  // Windows, where the system gives no text of its own for it.
  if (rc == CURLE_PARTIAL_FILE && x.headDone) return {Stage::kBody, kUnexpectedEOF};
  std::string reason = !x.timeout.empty() ? x.timeout : errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  return {x.headDone ? Stage::kBody : Stage::kNoResponse, reason};
}

class CurlClient : public Client {
 public:
  CurlClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    headers_ = curl_slist_append(nullptr, kAcceptEncoding);
  }

  Outcome Get(const URL& url, const std::optional<Proxy>& proxy, Receiver& receiver) override {
    if (!easy_ || !multi_) return {Stage::kNoResponse, "cannot start the HTTP client"};
    Exchange x;
    x.easy = easy_;
    x.receiver = &receiver;
    x.https = url.scheme == "https";
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string target = url.String();
    const std::string proxyText = proxy ? proxy->String() : std::string();

    curl_easy_reset(easy_);
    Configure(x, target, proxyText, errbuf);
    x.start = Clock::now();
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return {Stage::kNoResponse, "cannot start the HTTP client"};
    const CURLcode rc = Transfer(x);
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
    return OutcomeOf(x, rc, errbuf);
  }

 private:
  // The request's options on the easy handle, its callbacks writing into x.
  void Configure(Exchange& x, const std::string& target, const std::string& proxyText, char* errbuf) {
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy turns curl's own proxy use off; an empty no-proxy list stops it
    // reading no_proxy from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, proxyText.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeoutSeconds + kTlsHandshakeTimeoutSeconds));
    // curl receives in 128 KiB pieces (fewer system calls); whole 32 KiB multiples of a
    // piece go straight to the file, the rest through the 32 KiB copy buffer.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  }

  // Runs the added easy handle until it is done or one of our limits passes; curl's result.
  CURLcode Transfer(Exchange& x) {
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
      if (running == 0) {
        int left = 0;
        CURLcode rc = CURLE_RECV_ERROR;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
          if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) rc = m->data.result;
        }
        return rc;
      }
      if (x.timeout = LimitPassed(x); !x.timeout.empty()) return CURLE_OPERATION_TIMEDOUT;
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;  // holds the connection cache between downloads
  curl_slist* headers_ = nullptr;  // the request's own header lines
};

}  // namespace

Client& DefaultClient() {
  static CurlClient client;
  return client;
}

}  // namespace download::http
