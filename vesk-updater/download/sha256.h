// SHA-256 from the system's crypto library (OpenSSL libcrypto / Windows CNG).
// The library failing throws, as memory running out does anywhere: std::bad_alloc when the
// digest's state cannot be allocated, std::runtime_error "sha256: <step> failed" for any
// other failure of the library. The program's boundary makes either its one error line.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace download {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  // The digest of everything fed so far; the object is spent afterwards.
  std::array<unsigned char, 32> Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal, two digits per byte, high half first.
inline std::string HexLower(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace download
