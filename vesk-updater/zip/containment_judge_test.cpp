// Containment on the physical location, through real directories and links: links old or
// new never lead writes outside the target directory.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "tests/zip/scratch.h"
#include "tests/zip/test_util.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/zip.h"

namespace zip {
namespace {

using namespace testutil;

// Containment on the physical location: links, old or new, never lead writes outside.
TEST(Extract, PhysicalContainment) {
  REQUIRE_SYMLINKS();
  struct Case {
    const char* what;
    std::string oldLink;  // text of a link t/out made before the run ("" for none)
    std::vector<Crafted> entries;
    std::string want;
  } cases[] = {
      {"file through an old link", "{P}/outside", {{.name = "out/x", .data = "evil"}},
       "{P}/outside/x cannot be extracted outside of chroot ({T})"},
      {"new directory through an old link", "{P}/outside", {{.name = "out/new/x", .data = "evil"}},
       "{P}/outside/new/x cannot be extracted outside of chroot ({T})"},
      {"directory entry through an old link", "{P}/outside", {{.name = "out/", .attrs = kDir755}},
       "{P}/outside cannot be extracted outside of chroot ({T})"},
      {"link leading up through a new link", "",
       {{.name = "d1/d2/s", .data = "../..", .attrs = kLink}, {.name = "d1/d2/s/up", .data = "..", .attrs = kLink}},
       "{P} cannot be extracted outside of chroot ({T})"},
      {"dot-dot after a link to the top", "",
       {{.name = "l", .data = ".", .attrs = kLink}, {.name = "m", .data = "l/../outside", .attrs = kLink}},
       "{P}/outside cannot be extracted outside of chroot ({T})"},
      {"link through an old link", "{P}/outside", {{.name = "l", .data = "out/x", .attrs = kLink}},
       "{P}/outside/x cannot be extracted outside of chroot ({T})"},
      {"dot-dot below a missing name", "", {{.name = "l", .data = "nothing/../x", .attrs = kLink}},
       "{T}/x cannot be extracted outside of chroot ({T})"},
      {"file through an old dangling link", "../nothing-here", {{.name = "out/x", .data = "evil"}},
       "{P}/nothing-here/x cannot be extracted outside of chroot ({T})"},
      {"directory through an old dangling link", "../nothing-here", {{.name = "out/d/", .attrs = kDir755}},
       "{P}/nothing-here/d cannot be extracted outside of chroot ({T})"},
  };
  for (const auto& c : cases) {
    Scratch s;
    fs::create_directory(s.dir.path() / "outside");
    if (!c.oldLink.empty()) {
      std::string text = c.oldLink;
      if (text.rfind("{P}", 0) == 0) text = s.P() + text.substr(3);
      ASSERT_TRUE(MakeLink(text, s.target / "out"));
    }
    auto st = s.Run(Build(c.entries), 2);
    ASSERT_FALSE(st) << c.what;
    std::string want = c.want;
    auto repl = [&](const std::string& from, const std::string& to) {
      for (size_t at; (at = want.find(from)) != std::string::npos;) want.replace(at, from.size(), to);
    };
    repl("{T}", s.T());
    repl("{P}", TempDir::U8(fs::canonical(s.dir.path())));
    if (kWindows) repl("/", "\\");
    EXPECT_EQ(st.error().message, want) << c.what;
    EXPECT_TRUE(fs::is_empty(s.dir.path() / "outside")) << c.what;
    EXPECT_FALSE(fs::exists(s.dir.path() / "x")) << c.what;
    EXPECT_FALSE(fs::exists(s.dir.path() / "nothing-here")) << c.what;
  }
}

}  // namespace
}  // namespace zip
