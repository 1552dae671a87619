#include <openssl/evp.h>

#include <new>
#include <stdexcept>
#include <string>

#include "vesk-updater/download/sha256.h"

namespace download {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {
// Only reachable when libcrypto cannot run SHA-256 at all.
[[noreturn]] void CryptoFailure(const char* what) { throw std::runtime_error(std::string("sha256: ") + what + " failed"); }
}  // namespace

Sha256::Sha256() : state_(new State) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx) throw std::bad_alloc();
  if (EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) CryptoFailure("init");
}

Sha256::~Sha256() = default;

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
