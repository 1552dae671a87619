// The SHA-256 layer when libcrypto fails: its calls are replaced in this test program
// (a definition here comes before the shared library's), and each one in turn fails.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vesk-updater/download/sha256_failure_test.h"

namespace {
const char* failing = "";  // the name of the libcrypto call that fails
bool Fails(const char* name) { return std::strcmp(failing, name) == 0; }
template <class F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
EVP_MD_CTX* EVP_MD_CTX_new() {
  if (Fails("EVP_MD_CTX_new")) return nullptr;
  return Real<EVP_MD_CTX* (*)()>("EVP_MD_CTX_new")();
}
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  if (Fails("EVP_DigestInit_ex")) return 0;
  return Real<int (*)(EVP_MD_CTX*, const EVP_MD*, ENGINE*)>("EVP_DigestInit_ex")(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  if (Fails("EVP_DigestUpdate")) return 0;
  return Real<int (*)(EVP_MD_CTX*, const void*, size_t)>("EVP_DigestUpdate")(ctx, d, cnt);
}
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  if (Fails("EVP_DigestFinal_ex")) return 0;
  return Real<int (*)(EVP_MD_CTX*, unsigned char*, unsigned int*)>("EVP_DigestFinal_ex")(ctx, md, s);
}
}

namespace download {
namespace {

TEST(Sha256Failure, EachLibraryFailureIsAnExceptionTheBoundaryWords) {
  struct Case {
    const char* call;
    std::string text;  // what the program's boundary prints
  } cases[] = {
      {"EVP_MD_CTX_new", "out of memory"},
      {"EVP_DigestInit_ex", "sha256: init failed"},
      {"EVP_DigestUpdate", "sha256: update failed"},
      {"EVP_DigestFinal_ex", "sha256: final failed"},
  };
  for (const auto& c : cases) {
    failing = c.call;
    const std::string text = AbcDigestFailure();
    failing = "";
    EXPECT_EQ(text, c.text) << c.call;
  }
  // With nothing failing the replaced calls lead to the library's own.
  EXPECT_EQ(AbcDigestHex(), kAbcSha256);
}

}  // namespace
}  // namespace download
