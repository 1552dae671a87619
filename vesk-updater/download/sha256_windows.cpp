#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "vesk-updater/download/sha256.h"

namespace download {

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

[[noreturn]] void CryptoFailure(const char* what) {
  std::fprintf(stderr, "sha256: %s failed\n", what);
  std::abort();
}

// One algorithm provider for the process, opened on first use.
BCRYPT_ALG_HANDLE Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      CryptoFailure("open provider");
    return h;
  }();
  return alg;
}

}  // namespace

Sha256::Sha256() : state_(new State) {
  // A null object buffer lets CNG manage the hash object's memory (Windows 7 and later).
  if (!BCRYPT_SUCCESS(BCryptCreateHash(Provider(), &state_->hash, nullptr, 0, nullptr, 0, 0)))
    CryptoFailure("create");
}

Sha256::~Sha256() {
  if (state_->hash) BCryptDestroyHash(state_->hash);
}

void Sha256::Update(const void* data, size_t size) {
  auto p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ULONG n = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<PUCHAR>(p), n, 0))) CryptoFailure("update");
    p += n;
    size -= n;
  }
}

std::array<unsigned char, 32> Sha256::Final() {
  std::array<unsigned char, 32> out{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0)))
    CryptoFailure("final");
  return out;
}

}  // namespace download
