#include "vesk-updater/download/download.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/stdio.h"
#include "common/text.h"
#include "vesk-updater/download/digest_thread.h"
#include "vesk-updater/download/download_internal.h"
#include "vesk-updater/download/file.h"
#include "vesk-updater/download/sha256.h"
#include "vesk-updater/log/log.h"

namespace download {

bool Verbose = false;
std::function<void()> afterDownloadClosed;
uint64_t filesDigestedByReading = 0;

Verified::Verified() = default;
Verified::Verified(std::unique_ptr<File> file) : file_(std::move(file)) {}
Verified::Verified(Verified&&) noexcept = default;
Verified& Verified::operator=(Verified&&) noexcept = default;
Verified::~Verified() = default;
void Verified::Release() { file_.reset(); }

// The file a download wrote in full, still open, with the digest of what it wrote.
struct Downloaded::Written {
  std::string fileName;
  std::unique_ptr<File> file;
  DigestThread::Digest digest;
};

Downloaded::Downloaded() = default;
Downloaded::Downloaded(Downloaded&&) noexcept = default;
Downloaded& Downloaded::operator=(Downloaded&&) noexcept = default;
Downloaded::~Downloaded() = default;
void Downloaded::Reset() { written_.reset(); }

struct DownloadedAccess {
  static std::unique_ptr<Downloaded::Written>& Of(Downloaded& d) { return d.written_; }
};

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Gathers the body into a buffer and writes it to the file whenever it is full. With a
// digest thread, the buffers come from its pool and each one goes to the digest once it is
// written, so the digest covers exactly the bytes that reached the file, in order. Without
// one, a single 32 KiB buffer, and whole buffers' worth arriving at once go straight to the
// file. A redirect's body is declined and never touches the file.
class FileReceiver : public http::Receiver {
 public:
  FileReceiver(File& file, DigestThread* digest) : file_(file), digest_(digest) {
    if (digest_) {
      buf_ = digest_->Acquire();
    } else {
      own_.resize(kBufferSize);
      buf_ = own_.data();
    }
  }

  bool Head(int status, const std::string& location) override {
    redirect_ = IsRedirect(status) && !location.empty();
    location_ = redirect_ ? location : std::string();
    return !redirect_;
  }

  vesk::Status Body(const char* data, size_t size) override {
    if (!digest_ && used_ == 0 && size >= kBufferSize && !writeError_) {
      const size_t whole = size - size % kBufferSize;
      if (auto ok = file_.Write(data, whole); !ok) {
        writeError_ = ok.error();
        return ok;
      }
      count_ += whole;
      data += whole;
      size -= whole;
    }
    while (size > 0) {
      const size_t n = std::min(size, kBufferSize - used_);
      std::memcpy(buf_ + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
      if (used_ == kBufferSize) {
        if (auto ok = Flush(); !ok) return ok;
      }
    }
    return {};
  }

  // Writes what is buffered; once a write has failed, every later call fails the same way.
  vesk::Status Flush() {
    if (writeError_) return vesk::Fail(*writeError_);
    if (used_ == 0) return {};
    if (auto ok = file_.Write(buf_, used_); !ok) {
      writeError_ = ok.error();
      return ok;
    }
    count_ += used_;
    if (digest_) {
      digest_->Submit(buf_, used_);
      buf_ = digest_->Acquire();
    }
    used_ = 0;
    return {};
  }

  bool redirect() const { return redirect_; }
  const std::string& location() const { return location_; }
  uint64_t count() const { return count_; }

 private:
  File& file_;
  DigestThread* digest_;
  std::vector<char> own_;
  char* buf_ = nullptr;  // kBufferSize bytes: the digest thread's slots are that size too
  size_t used_ = 0;
  uint64_t count_ = 0;
  bool redirect_ = false;
  std::string location_;
  std::optional<vesk::Error> writeError_;
};

// The digest thread of a download, or none when it cannot be started (no thread, no
// memory): the download goes on without it and the sum is then read from the file.
std::unique_ptr<DigestThread> StartDigest() {
  try {
    return std::make_unique<DigestThread>();
  } catch (...) {
    return nullptr;
  }
}

[[noreturn]] void FatalGet(const std::string& shownURL, const std::string& reason) {
  vesk::logging::Fatal("Get " + vesk::Quote(Redact(shownURL)) + ": " + Redact(reason));
}

}  // namespace

vesk::Result<std::string> FromURLWith(http::Client& client, const ProxyEnv& env, const std::string& fileName,
                                      const std::string& url, Downloaded* left) {
  // A download replaces the file: whatever digest an earlier one left is void from here.
  if (left) left->Reset();
  auto file = CreateForWrite(fileName);
  if (!file) vesk::logging::Fatal(file.error().message);
  if (Verbose) vesk::logging::Line("Downloading " + Redact(url) + " => " + fileName + "\n");

  // The request of each hop: its URL and the text that names it in messages (the URL as
  // given for the first one, the resolved form for redirected ones).
  std::string shown = url;
  auto parsed = ParseURL(url);
  if (!parsed) FatalGet(shown, parsed.error().message);
  URL current = *parsed;

  // Digested as it arrives only where the digest has somewhere to go.
  std::unique_ptr<DigestThread> digest = left ? StartDigest() : nullptr;
  FileReceiver receiver(**file, digest.get());
  for (int request = 1;; ++request) {
    if (current.scheme != "http" && current.scheme != "https")
      FatalGet(shown, "unsupported protocol scheme " + vesk::Quote(current.scheme));
    if (current.host.empty()) FatalGet(shown, "no host in request URL");
    auto proxy = ChooseProxy(env, current);
    if (!proxy) FatalGet(shown, proxy.error().message);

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
          if (request >= kMaxRequests)
            FatalGet(receiver.location(), "stopped after " + std::to_string(kMaxRequests) + " redirects");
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
    if (digest) {
      if (auto sum = digest->Finish())
        DownloadedAccess::Of(*left).reset(new Downloaded::Written{fileName, std::move(*file), *sum});
    }
    if (Verbose) vesk::logging::Line("Downloaded " + std::to_string(receiver.count()) + " bytes");
    return fileName;
  }
}

vesk::Result<std::string> FromURL(const std::string& fileName, const std::string& url, Downloaded* left) {
  return FromURLWith(http::DefaultClient(), ProcessProxyEnv(), fileName, url, left);
}

namespace {

// The file's SHA-256, read from its first byte to its end.
DigestThread::Digest ReadDigest(File& file) {
  ++filesDigestedByReading;
  Sha256 digest;
  std::vector<char> buf(kBufferSize);
  for (;;) {
    auto n = file.Read(buf.data(), buf.size());
    if (!n) vesk::logging::Fatal(n.error().message);
    if (*n == 0) break;
    digest.Update(buf.data(), *n);
  }
  return digest.Final();
}

}  // namespace

vesk::Result<Verified> VerifyChecksum(const std::string& fileName, const std::string& expected,
                                      Downloaded* from) {
  // Taken once: the digest of the download that wrote this very file in full, when nobody
  // else can have written it from its creation until it is held below. Then the download's
  // file closes (it shares no writing, so no other handle could hold the file meanwhile);
  // the moment until the hold is watched.
  std::unique_ptr<Downloaded::Written> written = from ? std::move(DownloadedAccess::Of(*from)) : nullptr;
  std::optional<DigestThread::Digest> downloaded;
  std::optional<FileId> writtenId;
  std::unique_ptr<Handover> handover;
  if (written && written->fileName == fileName && written->file->WrittenAlone()) {
    if (auto id = written->file->Id()) {
      handover = written->file->BeginHandover();
      writtenId = *id;
      downloaded = written->digest;
    }
  }
  written.reset();
  if (afterDownloadClosed) afterDownloadClosed();

  auto file = OpenForRead(fileName);
  if (!file) vesk::logging::Fatal(file.error().message);
  if (auto held = (*file)->Hold(); !held) vesk::logging::Fatal(held.error().message);
  bool reuse = false;
  if (handover && handover->Untouched(**file)) {
    auto id = (*file)->Id();
    reuse = id && *id == *writtenId;
  }
  const DigestThread::Digest sum = reuse ? *downloaded : ReadDigest(**file);
  const std::string computed = HexLower(sum.data(), sum.size());
  if (computed == expected) return Verified(std::move(*file));
  if (Verbose) vesk::logging::Line("Checksum mismatch! " + expected + " != " + computed + "\n");
  return vesk::Fail("Checksum mismatched");
}

}  // namespace download
