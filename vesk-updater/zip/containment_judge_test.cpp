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
TEST(ContainmentJudge, PhysicalContainment) {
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
    const std::string want = s.Expand(c.want, true);
    EXPECT_EQ(st.error().message, want) << c.what;
    EXPECT_TRUE(fs::is_empty(s.dir.path() / "outside")) << c.what;
    EXPECT_FALSE(fs::exists(s.dir.path() / "x")) << c.what;
    EXPECT_FALSE(fs::exists(s.dir.path() / "nothing-here")) << c.what;
  }
}

// The system takes a link's text up to its first NUL byte, so such a text is refused before
// anything judges it or a link is made: "..\0" would be the installation's parent, and the
// second text, inside when read whole, would be /etc.
TEST(ContainmentJudge, LinkTextWithANulByteIsRefused) {
  for (const std::string& text : {std::string("..\0", 3), std::string("/etc\0/../{T}/sub", 16)}) {
    Scratch s;
    std::string t = text;
    if (size_t at = t.find("{T}"); at != std::string::npos) t.replace(at, 3, s.T());
    auto rec = std::make_shared<RecordingFs>(NativeFileSystem());
    auto st = s.Run(Build({{.name = "l", .data = t, .attrs = kLink}}), 2, rec);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "symlink " + s.In("l") + ": link target text holds a NUL byte");
    for (const auto& call : rec->Calls()) EXPECT_NE(call.rfind("symlink", 0), 0u) << call;
    EXPECT_FALSE(fs::is_symlink(s.target / "l"));
  }
}

// A later entry can turn a directory on an earlier link's way into a link, which re-aims
// the earlier one. Every link the run made is judged again before it ends: one that now
// leads outside is removed and the run fails naming where it led; one that stays inside
// stays.
TEST(ContainmentJudge, LinksReaimedByLaterLinksAreJudgedAgain) {
  REQUIRE_SYMLINKS();
  struct Case {
    const char* what;
    std::vector<Crafted> entries;
    std::string want;  // "" for success
  } cases[] = {
      {"a directory on the way becomes a link to its parent",
       {{.name = "d/d/", .attrs = kDir755},
        {.name = "x", .data = "d/d/../outside", .attrs = kLink},  // <T>/d/outside when made
        {.name = "d/d", .data = "..", .attrs = kLink}},          // <T>: inside
       "{P}/outside cannot be extracted outside of chroot ({T})"},
      {"a link on the way replaced by a link",
       {{.name = "d/e/", .attrs = kDir755},
        {.name = "s", .data = "d/e", .attrs = kLink},
        {.name = "x", .data = "s/../../outside", .attrs = kLink},  // <T>/outside when made
        {.name = "s", .data = "d", .attrs = kLink}},
       "{P}/outside cannot be extracted outside of chroot ({T})"},
      {"re-aimed, still inside",
       {{.name = "d/d/", .attrs = kDir755},
        {.name = "e/", .attrs = kDir755},
        {.name = "x", .data = "d/d/../y", .attrs = kLink},  // <T>/d/y when made
        {.name = "d/d", .data = "../e", .attrs = kLink},    // x now leads to <T>/y
        {.name = "y", .data = "why"}},
       ""},
  };
  for (const auto& c : cases) {
    Scratch s;
    fs::create_directory(s.dir.path() / "outside");
    auto st = s.Run(Build(c.entries), 2);
    const std::string want = s.Expand(c.want, true);
    EXPECT_EQ(st ? "" : st.error().message, want) << c.what;
    if (want.empty()) {
      EXPECT_TRUE(fs::is_symlink(s.target / "x")) << c.what;
      EXPECT_EQ(ReadBytes(s.target / "x"), "why") << c.what;
    } else {
      EXPECT_FALSE(fs::is_symlink(s.target / "x")) << c.what;
    }
    EXPECT_TRUE(fs::is_empty(s.dir.path() / "outside")) << c.what;
  }
}

#if defined(__linux__)
// The shape as found: 40 nested directories, a link down them and 40 levels back up to
// "etc" (inside when made), then the innermost directory replaced by a link 39 levels up
// (the installation itself): the first link would lead to /etc.
TEST(ContainmentJudge, DeepLinkReaimedToTheSystemIsRemoved) {
  REQUIRE_SYMLINKS();
  std::string dirs, ups;
  for (int i = 0; i < 40; ++i) dirs += "d/", ups += "../";
  Scratch s;
  auto st = s.Run(Build({{.name = dirs, .attrs = kDir755},
                         {.name = "x", .data = dirs + ups + "etc", .attrs = kLink},
                         {.name = dirs.substr(0, dirs.size() - 1), .data = ups.substr(3), .attrs = kLink}}),
                  2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "/etc cannot be extracted outside of chroot (" + s.T() + ")");
  EXPECT_FALSE(fs::is_symlink(s.target / "x"));
}
#endif

}  // namespace
}  // namespace zip
