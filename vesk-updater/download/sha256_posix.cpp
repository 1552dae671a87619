#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "vesk-updater/download/sha256.h"

namespace download {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {
[[noreturn]] void CryptoFailure(const char* what) {
  // Only reachable when libcrypto cannot run SHA-256 at all (out of memory).
  std::fprintf(stderr, "sha256: %s failed\n", what);
  std::abort();
}
}  // namespace

Sha256::Sha256() : state_(new State) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) CryptoFailure("init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::Update(const void* data, size_t size) {
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1) CryptoFailure("update");
}

std::array<unsigned char, 32> Sha256::Final() {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &n) != 1 || n != out.size()) CryptoFailure("final");
  return out;
}

}  // namespace download
