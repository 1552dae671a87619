#include "vesk-updater/download/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace download {
namespace {

std::string Digest(const std::string& data, size_t piece) {
  Sha256 h;
  for (size_t i = 0; i < data.size(); i += piece) h.Update(data.data() + i, std::min(piece, data.size() - i));
  const auto d = h.Final();
  return HexLower(d.data(), d.size());
}

TEST(Sha256, KnownDigestsInAnyPieces) {
  struct Case {
    std::string data;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{32768}, size_t{1} << 20}) {
      if (piece == 1 && c.data.size() > 100000) continue;
      EXPECT_EQ(Digest(c.data, piece), c.hex) << c.data.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(HexLower, TwoLowerCaseDigitsPerByteHighHalfFirst) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(HexLower(bytes, sizeof bytes), "000fa0ff5c");
  EXPECT_EQ(HexLower(bytes, 0), "");
}

}  // namespace
}  // namespace download
