#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "vesk-updater/download/sha256.h"

namespace download {

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

namespace {

// STATUS_NO_MEMORY: CNG could not allocate what it needs.
constexpr NTSTATUS kNoMemory = static_cast<NTSTATUS>(0xC0000017L);

// A failed call: std::bad_alloc when memory ran out, else the call and its status.
void Check(NTSTATUS status, const char* what) {
  if (BCRYPT_SUCCESS(status)) return;
  if (status == kNoMemory) throw std::bad_alloc();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  throw std::runtime_error(std::string("sha256: ") + what + " failed (" + code + ")");
}

// One algorithm provider for the process, opened on first use (again on the next use when
// opening it failed).
BCRYPT_ALG_HANDLE Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    Check(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0), "open provider");
    return h;
  }();
  return alg;
}

}  // namespace

Sha256::Sha256() : state_(new State) {
  // A null object buffer lets CNG manage the hash object's memory (Windows 7 and later).
  Check(BCryptCreateHash(Provider(), &state_->hash, nullptr, 0, nullptr, 0, 0), "create");
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) {
  auto p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ULONG n = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    Check(BCryptHashData(state_->hash, const_cast<PUCHAR>(p), n, 0), "update");
    p += n;
    size -= n;
  }
}

std::array<unsigned char, 32> Sha256::Final() {
  std::array<unsigned char, 32> out{};
  Check(BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0), "final");
  return out;
}

}  // namespace download
