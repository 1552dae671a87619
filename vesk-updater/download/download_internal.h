// The download with its collaborators passed in, so tests can give it a scripted client
// and an environment of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "vesk-updater/download/download.h"
#include "vesk-updater/download/digest_thread.h"
#include "vesk-updater/download/http.h"
#include "vesk-updater/download/proxy.h"

namespace download {

// At most this many requests per download: the first and up to 9 redirected ones.
inline constexpr int kMaxRequests = 10;
// The copy and digest buffers: the digest thread's slots, which the download fills.
inline constexpr size_t kBufferSize = DigestThread::kSlotSize;

// For tests: what runs in VerifyChecksum between the close of the downloaded file and the
// open that holds it again; and how many files the verifications have read to digest them.
extern std::function<void()> afterDownloadClosed;
extern uint64_t filesDigestedByReading;
vesk::Result<std::string> FromURLWith(http::Client& client, const ProxyEnv& env, const std::string& fileName,
                                      const std::string& url, Downloaded* left = nullptr);

}  // namespace download
