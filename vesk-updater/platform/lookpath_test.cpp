#include "vesk-updater/platform/lookpath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace platform {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(PathExtensions, Rules) {
  struct Case {
    std::optional<std::string> var;
    Strings want;
  } cases[] = {
      {std::nullopt, {".com", ".exe", ".bat", ".cmd"}},
      {"", {".com", ".exe", ".bat", ".cmd"}},
      {".COM;.EXE;.BAT;.CMD;.VBS", {".com", ".exe", ".bat", ".cmd", ".vbs"}},
      {"EXE;.Cmd", {".exe", ".cmd"}},
      {";;.exe;;;com;", {".exe", ".com"}},
      {".exe;.exe", {".exe", ".exe"}},
      // Nothing usable is a list without extensions, not the default list.
      {";", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathExtensions(c.var), c.want) << (c.var ? *c.var : "<unset>");
  }
}

TEST(SplitPathList, Entries) {
  struct Case {
    std::string list;
    char sep;
    Strings want;
  } cases[] = {
      {"", ';', {}},
      {R"(C:\Windows\system32;C:\Windows)", ';', {R"(C:\Windows\system32)", R"(C:\Windows)"}},
      {";;a;;b;", ';', {"a", "b"}},
      {R"("C:\odd;dir";C:\x)", ';', {R"(C:\odd;dir)", R"(C:\x)"}},
      {"/usr/bin:/bin", ':', {"/usr/bin", "/bin"}},
      {"/a;b:/c", ':', {"/a;b", "/c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitPathList(c.list, c.sep), c.want) << c.list;
}

TEST(HasExtension, LastElementOnly) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"vesk-nssm.exe", true}, {"taskkill", false},        {"a.b\\c", false}, {"a.b/c", false},
      {"C:x.exe", true},       {"dir.d/tool.", true},      {"", false},       {".hidden", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HasExtension(c.name), c.want) << c.name;
}

TEST(NotFoundText, QuotesTheName) {
  EXPECT_EQ(NotFoundText("taskkill"), R"(exec: "taskkill": executable file not found in %PATH%)");
  EXPECT_EQ(NotFoundText("a\"b"), R"(exec: "a\"b": executable file not found in %PATH%)");
}

// A tree of directories in a fresh temporary directory: "wd" is the working directory,
// the others are PATH entries.
class LookPathTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("vesk-lookpath-" + std::to_string(rd()));
    fs::create_directories(root_ / "wd");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void File(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  void Dir(const std::string& rel) { fs::create_directories(root_ / rel); }
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }

  SearchSystem System(const Strings& pathDirs, std::optional<std::string> pathext, Strings* probed = nullptr) {
    SearchSystem sys;
    sys.workDir = P("wd");
    std::string path;
    for (size_t i = 0; i < pathDirs.size(); ++i) path += (i ? ";" : "") + (pathDirs[i].empty() ? "" : P(pathDirs[i]));
    sys.path = path;
    sys.pathext = std::move(pathext);
    sys.listSeparator = ';';
    sys.dirSeparator = '/';
    sys.isFile = [probed](const std::string& p) {
      if (probed) probed->push_back(p);
      std::error_code ec;
      return fs::exists(p, ec) && !fs::is_directory(p, ec);
    };
    return sys;
  }

  fs::path root_;
};

TEST_F(LookPathTree, FindsTheFirstCandidate) {
  struct Case {
    const char* what;
    Strings files, dirs, path;
    std::optional<std::string> pathext;
    std::string name;
    std::string want;  // relative to the tree; empty: not found
  } cases[] = {
      {"working directory wins over PATH", {"wd/vesk-nssm.exe", "p1/vesk-nssm.exe"}, {}, {"p1"}, std::nullopt,
       "vesk-nssm.exe", "wd/vesk-nssm.exe"},
      {"PATH in order", {"p2/vesk-nssm.exe", "p3/vesk-nssm.exe"}, {"p1"}, {"p1", "p2", "p3"}, std::nullopt,
       "vesk-nssm.exe", "p2/vesk-nssm.exe"},
      {"name without extension gets one", {"p1/taskkill", "p1/taskkill.exe"}, {}, {"p1"}, std::nullopt, "taskkill",
       "p1/taskkill.exe"},
      {"bare name alone is never run", {"p1/taskkill"}, {}, {"p1"}, std::nullopt, "taskkill", ""},
      {"default list order: .com before .exe", {"p1/taskkill.exe", "p1/taskkill.com"}, {}, {"p1"}, std::nullopt,
       "taskkill", "p1/taskkill.com"},
      {"PATHEXT order", {"p1/taskkill.com", "p1/taskkill.exe"}, {}, {"p1"}, "EXE;.COM", "taskkill",
       "p1/taskkill.exe"},
      {"PATHEXT replaces the default", {"p1/taskkill.exe"}, {}, {"p1"}, ".cmd", "taskkill", ""},
      {"name with extension tried unchanged first", {"p1/vesk-nssm.exe", "p1/vesk-nssm.exe.com"}, {}, {"p1"},
       std::nullopt, "vesk-nssm.exe", "p1/vesk-nssm.exe"},
      {"then with an extension appended", {"p1/vesk-nssm.exe.bat"}, {}, {"p1"}, std::nullopt, "vesk-nssm.exe",
       "p1/vesk-nssm.exe.bat"},
      {"a directory is no candidate", {"p2/vesk-nssm.exe"}, {"wd/vesk-nssm.exe", "p1/vesk-nssm.exe"}, {"p1", "p2"},
       std::nullopt, "vesk-nssm.exe", "p2/vesk-nssm.exe"},
      {"a directory with an extension appended is skipped too", {"p1/taskkill.exe"}, {"wd/taskkill.com"}, {"p1"},
       std::nullopt, "taskkill", "p1/taskkill.exe"},
      {"empty PATH entries are skipped", {"p1/taskkill.exe"}, {}, {"", "p1", ""}, std::nullopt, "taskkill",
       "p1/taskkill.exe"},
      {"missing everywhere", {"p1/other.exe"}, {}, {"p1"}, std::nullopt, "vesk-nssm.exe", ""},
      {"PATH entry that does not exist", {"p2/vesk-nssm.exe"}, {}, {"nope", "p2"}, std::nullopt, "vesk-nssm.exe",
       "p2/vesk-nssm.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const auto& f : c.files) File(f);
    for (const auto& d : c.dirs) Dir(d);
    auto got = LookPath(c.name, System(c.path, c.pathext));
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, NotFoundText(c.name));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(fs::path(*got), fs::path(P(c.want)));
    }
  }
}

TEST_F(LookPathTree, ProbesInOrderAndStopsAtTheFirstHit) {
  File("p2/taskkill.bat");
  Strings probed;
  auto got = LookPath("taskkill", System({"p1", "p2"}, std::nullopt, &probed));
  ASSERT_TRUE(got.has_value());
  const Strings want = {
      P("wd") + "/taskkill.com", P("wd") + "/taskkill.exe", P("wd") + "/taskkill.bat", P("wd") + "/taskkill.cmd",
      P("p1") + "/taskkill.com", P("p1") + "/taskkill.exe", P("p1") + "/taskkill.bat", P("p1") + "/taskkill.cmd",
      P("p2") + "/taskkill.com", P("p2") + "/taskkill.exe", P("p2") + "/taskkill.bat",
  };
  EXPECT_EQ(probed, want);
}

TEST_F(LookPathTree, NameWithSeparatorIsNotSearched) {
  File("p1/tool.exe");
  File("wd/sub/tool.exe");
  auto sys = System({"p1"}, std::nullopt);
  auto got = LookPath(P("p1") + "/tool", sys);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, P("p1") + "/tool.exe");
  // A relative path is not looked up in the PATH directories.
  auto rel = LookPath("sub/tool.exe", sys);
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().message, NotFoundText("sub/tool.exe"));
}

TEST_F(LookPathTree, EmptyNameIsNotFound) {
  File("wd/.exe");
  auto got = LookPath("", System({}, std::nullopt));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, NotFoundText(""));
}

TEST_F(LookPathTree, UnsetPathSearchesOnlyTheWorkingDirectory) {
  File("wd/vesk-nssm.exe");
  auto sys = System({}, std::nullopt);
  sys.path = std::nullopt;
  auto got = LookPath("vesk-nssm.exe", sys);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, P("wd") + "/vesk-nssm.exe");
  EXPECT_FALSE(LookPath("taskkill", sys).has_value());
}

TEST(LookPathJoin, WorkingDirectoryWithTrailingSeparator) {
  Strings probed;
  SearchSystem sys;
  sys.workDir = "C:\\";
  sys.pathext = ".exe";
  sys.path = "D:\\tools\\;E:\\bin";
  sys.dirSeparator = '\\';
  sys.isFile = [&](const std::string& p) {
    probed.push_back(p);
    return false;
  };
  EXPECT_FALSE(LookPath("taskkill", sys).has_value());
  EXPECT_EQ(probed, (Strings{"C:\\taskkill.exe", "D:\\tools\\taskkill.exe", "E:\\bin\\taskkill.exe"}));
}

}  // namespace
}  // namespace platform
