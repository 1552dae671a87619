// The Windows rewrite when the old file's access list cannot be given to the new one.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/error.h"
#include "vesk-adm-cli/coreconf/file.h"

namespace coreconf::detail {
extern DWORD (*CopyAccessList)(HANDLE from, HANDLE to);
}

namespace coreconf {
namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FileReplacementWindows, AccessListThatCannotBeCopiedFailsTheRewrite) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-acl-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path file = dir / "coreconf";
  { std::ofstream(file, std::ios::binary) << "{\"users\":{}}"; }

  auto* const real = detail::CopyAccessList;
  detail::CopyAccessList = [](HANDLE, HANDLE) -> DWORD { return ERROR_ACCESS_DENIED; };
  {
    FileReplacement r;
    const auto st = r.Open(file.string());
    ASSERT_FALSE(st);
    // The system's own text: "Access is denied" on Windows, "Access denied" under wine.
    EXPECT_EQ(st.error().message, "SetSecurityInfo " + file.string() + ": " + vesk::SystemReason(static_cast<int>(ERROR_ACCESS_DENIED)));
  }
  detail::CopyAccessList = real;

  // The old file unchanged, and no temporary file beside it.
  EXPECT_EQ(ReadBytes(file), "{\"users\":{}}");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += e.path() != file;
  EXPECT_EQ(entries, 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace coreconf
