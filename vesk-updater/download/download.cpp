#include "vesk-updater/download/download.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "vesk-updater/download/download_internal.h"
#include "vesk-updater/download/file.h"
#include "vesk-updater/download/sha256.h"
#include "vesk-updater/log/log.h"

namespace download {

bool Verbose = false;

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Gathers the body into one 32 KiB buffer and writes it to the file whenever it is full.
// A redirect's body is declined and never touches the file.
class FileReceiver : public http::Receiver {
 public:
  explicit FileReceiver(File& file) : file_(file), buf_(kBufferSize) {}

  bool Head(int status, const std::string& location) override {
    if (IsRedirect(status) && !location.empty()) {
      redirect_ = true;
      location_ = location;
      return false;
    }
    return true;
  }

  vesk::Status Body(const char* data, size_t size) override {
    // Whole buffers' worth arriving while the buffer is empty go straight to the file.
    if (used_ == 0 && size >= buf_.size() && !writeError_) {
      const size_t whole = size - size % buf_.size();
      if (auto ok = file_.Write(data, whole); !ok) {
        writeError_ = ok.error();
        return ok;
      }
      count_ += whole;
      data += whole;
      size -= whole;
    }
    while (size > 0) {
      const size_t n = std::min(size, buf_.size() - used_);
      std::memcpy(buf_.data() + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
      if (used_ == buf_.size()) {
        if (auto ok = Flush(); !ok) return ok;
      }
    }
    return {};
  }

  // Writes what is buffered; once a write has failed, every later call fails the same way.
  vesk::Status Flush() {
    if (writeError_) return vesk::Fail(*writeError_);
    if (used_ == 0) return {};
    if (auto ok = file_.Write(buf_.data(), used_); !ok) {
      writeError_ = ok.error();
      return ok;
    }
    count_ += used_;
    used_ = 0;
    return {};
  }

  bool redirect() const { return redirect_; }
  const std::string& location() const { return location_; }
  uint64_t count() const { return count_; }

 private:
  File& file_;
  std::vector<char> buf_;
  size_t used_ = 0;
  uint64_t count_ = 0;
  bool redirect_ = false;
  std::string location_;
  std::optional<vesk::Error> writeError_;
};

[[noreturn]] void FatalGet(const std::string& shownURL, const std::string& reason) {
  logging::Fatal("Get " + vesk::Quote(Redact(shownURL)) + ": " + Redact(reason));
}

}  // namespace

vesk::Result<std::string> FromURLWith(http::Client& client, const ProxyEnv& env, const std::string& fileName,
                                      const std::string& url) {
  auto file = CreateForWrite(fileName);
  if (!file) logging::Fatal(file.error().message);
  if (Verbose) logging::Line("Downloading " + Redact(url) + " => " + fileName + "\n");

  // The request of each hop: its URL and the text that names it in messages (the URL as
  // given for the first one, the resolved form for redirected ones).
  std::string shown = url;
  auto parsed = ParseURL(url);
  if (!parsed) FatalGet(shown, parsed.error().message);
  URL current = *parsed;

  for (int request = 1;; ++request) {
    if (current.scheme != "http" && current.scheme != "https")
      FatalGet(shown, "unsupported protocol scheme " + vesk::Quote(current.scheme));
    if (current.host.empty()) FatalGet(shown, "no host in request URL");
    auto proxy = ChooseProxy(env, current);
    if (!proxy) FatalGet(shown, proxy.error().message);

    FileReceiver receiver(**file);
    const http::Outcome out = client.Get(current, *proxy, receiver);
    std::optional<vesk::Error> failure;
    switch (out.stage) {
      case http::Stage::kNoResponse:
        FatalGet(shown, out.reason);
      case http::Stage::kReceiver:
      case http::Stage::kBody:
        // A receiver that failed or a body that broke off: what arrived before stays in the file.
        if (auto ok = receiver.Flush(); !ok) {
          failure = ok.error();
        } else {
          failure = vesk::Error{out.reason};
        }
        break;
      case http::Stage::kComplete:
        if (receiver.redirect()) {
          if (request >= kMaxRequests) FatalGet(receiver.location(), "stopped after 10 redirects");
          auto next = ResolveReference(current, receiver.location());
          if (!next)
            FatalGet(shown, "failed to parse Location header " + vesk::Quote(Redact(receiver.location())) + ": " +
                                next.error().message);
          current = *next;
          shown = current.String();
          continue;
        }
        if (auto ok = receiver.Flush(); !ok) failure = ok.error();
        break;
    }
    if (failure) {
      vesk::WriteStdout("Error while downloading " + Redact(url) + " - " + Redact(failure->message) + "\n");
      return vesk::Fail(*failure);
    }
    if (Verbose) logging::Line("Downloaded " + std::to_string(receiver.count()) + " bytes");
    return fileName;
  }
}

vesk::Result<std::string> FromURL(const std::string& fileName, const std::string& url) {
  return FromURLWith(http::DefaultClient(), ProcessProxyEnv(), fileName, url);
}

vesk::Status VerifyChecksum(const std::string& fileName, const std::string& expected) {
  auto file = OpenForRead(fileName);
  if (!file) logging::Fatal(file.error().message);
  Sha256 digest;
  std::vector<char> buf(kBufferSize);
  for (;;) {
    auto n = (*file)->Read(buf.data(), buf.size());
    if (!n) logging::Fatal(n.error().message);
    if (*n == 0) break;
    digest.Update(buf.data(), *n);
  }
  const auto sum = digest.Final();
  const std::string computed = HexLower(sum.data(), sum.size());
  if (computed == expected) return {};
  if (Verbose) logging::Line("Checksum mismatch! " + expected + " != " + computed + "\n");
  return vesk::Fail("Checksum mismatched");
}

std::string HexLower(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace download
