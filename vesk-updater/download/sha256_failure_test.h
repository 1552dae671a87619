// What the SHA-256 layer's failure tests of both systems run once a library call is set to
// fail: the digest of "abc", and the words the program's boundary would print for what it
// threw.
#pragma once

#include <exception>
#include <string>

#include "common/error.h"
#include "vesk-updater/download/sha256.h"

namespace download {

// The boundary's words for what digesting "abc" threw; "" when nothing was thrown.
inline std::string AbcDigestFailure() {
  try {
    Sha256 h;
    h.Update("abc", 3);
    (void)h.Final();
  } catch (...) {
    return std::string(vesk::ExceptionText(std::current_exception()));
  }
  return "";
}

// The digest of "abc" in lower-case hex, with nothing set to fail.
inline std::string AbcDigestHex() {
  Sha256 h;
  h.Update("abc", 3);
  const auto d = h.Final();
  return HexLower(d.data(), d.size());
}

inline constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

}  // namespace download
