// The SHA-256 layer when CNG fails: its calls are replaced in this test program (a
// definition here is taken before the import library's), and each one in turn fails.
#include <windows.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vesk-updater/download/sha256_failure_test.h"

namespace {
const char* failing = "";   // the name of the CNG call that fails
NTSTATUS failure = 0;       // and the status it fails with
bool Fails(const char* name) { return std::strcmp(failing, name) == 0; }
template <class F>
F Real(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"bcrypt.dll"), name)));
}
constexpr NTSTATUS kNoMemory = static_cast<NTSTATUS>(0xC0000017L);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
}  // namespace

extern "C" {
NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE alg, BCRYPT_HASH_HANDLE* hash, PUCHAR object, ULONG objectSize,
                                 PUCHAR secret, ULONG secretSize, ULONG flags) {
  if (Fails("BCryptCreateHash")) return failure;
  return Real<NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG)>(
      "BCryptCreateHash")(alg, hash, object, objectSize, secret, secretSize, flags);
}
NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG size, ULONG flags) {
  if (Fails("BCryptHashData")) return failure;
  return Real<NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG)>("BCryptHashData")(hash, input, size, flags);
}
NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG size, ULONG flags) {
  if (Fails("BCryptFinishHash")) return failure;
  return Real<NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG)>("BCryptFinishHash")(hash, output, size,
                                                                                               flags);
}
}

namespace download {
namespace {

TEST(Sha256Failure, EachLibraryFailureIsAnExceptionTheBoundaryWords) {
  struct Case {
    const char* call;
    NTSTATUS status;
    std::string text;  // what the program's boundary prints
  } cases[] = {
      {"BCryptCreateHash", kNoMemory, "out of memory"},
      {"BCryptCreateHash", kInvalidParameter, "sha256: create failed (0xC000000D)"},
      {"BCryptHashData", kNoMemory, "out of memory"},
      {"BCryptHashData", kInvalidParameter, "sha256: update failed (0xC000000D)"},
      {"BCryptFinishHash", kInvalidParameter, "sha256: final failed (0xC000000D)"},
  };
  for (const auto& c : cases) {
    failing = c.call;
    failure = c.status;
    const std::string text = AbcDigestFailure();
    failing = "";
    EXPECT_EQ(text, c.text) << c.call;
  }
  // With nothing failing the replaced calls lead to the library's own.
  EXPECT_EQ(AbcDigestHex(), kAbcSha256);
}

}  // namespace
}  // namespace download
