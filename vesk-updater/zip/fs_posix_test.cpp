// The POSIX layer: the removal of leftovers never touches a link of a leftover's name; a
// walk looks each name up relative to the directory it holds open, with the answers of
// the path calls.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/zip/test_util.h"
#include "vesk-updater/zip/containment_judge.h"
#include "vesk-updater/zip/fs.h"

namespace zip {
namespace {

namespace fs = std::filesystem;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;

TEST(RemoveLeftovers, LinksOfTheNameStayAndSoDoTheirTargets) {
  TempDir dir;
  const fs::path d = dir.path();
  WriteBytes(d / "target.txt", "target");
  fs::create_directory(d / "target-dir");
  WriteBytes(d / "target-dir" / "inner", "inner");
  struct Link {
    const char* name;
    fs::path to;
  };
  const Link links[] = {
      {".vesk-updater.old-1-2", d / "target.txt"},
      {".vesk-updater.old-1-3", "target.txt"},
      {".vesk-updater.old-1-4", d / "target-dir"},
      {".vesk-updater.old-1-5", d / "nothing-here"},
  };
  for (const auto& l : links) fs::create_symlink(l.to, d / l.name);
  WriteBytes(d / ".vesk-updater.old-2-0", "old program");

  RemoveLeftoversIn(dir.str(), "vesk-updater");

  EXPECT_FALSE(fs::exists(fs::symlink_status(d / ".vesk-updater.old-2-0")));
  for (const auto& l : links) {
    ASSERT_TRUE(fs::is_symlink(d / l.name)) << l.name;
    EXPECT_EQ(fs::read_symlink(d / l.name), l.to) << l.name;
  }
  EXPECT_EQ(ReadBytes(d / "target.txt"), "target");
  EXPECT_EQ(ReadBytes(d / "target-dir" / "inner"), "inner");
  EXPECT_FALSE(fs::exists(d / "nothing-here"));
}

// Where the path of a walk is longer than the system takes in one path, the walk still
// goes on (each look-up is of one name, from the open directory), where every path call
// fails: the walk does not look paths up whole.
TEST(NativeWalk, StepsFromTheOpenDirectoryBeyondThePathLimit) {
  TempDir dir;
  const std::string name(200, 'n');
  const int depth = PATH_MAX / 200 + 4;
  // Made relative to open directories too: no path call can reach the bottom.
  int fd = ::open(dir.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  std::string up;
  for (int i = 0; i < depth; ++i) up += "../";
  ASSERT_EQ(::symlinkat(up.c_str(), fd, "top"), 0);
  const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);

  auto layer = NativeFileSystem();
  const std::string real = fs::canonical(dir.path()).string();
  auto walk = layer->Walk(dir.str(), true);
  ASSERT_TRUE(walk) << walk.error().message;
  DirWalk& w = **walk;
  EXPECT_EQ(w.Path(), real);
  std::string bottom = real;
  for (int i = 0; i < depth; ++i) {
    auto kind = w.Step(name);
    ASSERT_TRUE(kind) << i << ": " << kind.error().message;
    ASSERT_EQ(*kind, FileKind::kDirectory) << i;
    bottom += "/" + name;
  }
  EXPECT_EQ(w.Path(), bottom);
  ASSERT_GT(bottom.size(), size_t{PATH_MAX});
  EXPECT_FALSE(layer->Lstat(bottom + "/f")) << "the path call reaches it: the test shows nothing";

  auto kind = w.Step("f");
  ASSERT_TRUE(kind && *kind == FileKind::kFile);
  EXPECT_EQ(w.Path(), bottom + "/f");
  kind = w.Step("x");  // nothing is below a file
  ASSERT_TRUE(kind && *kind == FileKind::kNone);
  w.Up();
  EXPECT_EQ(w.Path(), bottom);
  kind = w.Step("top");
  ASSERT_TRUE(kind && *kind == FileKind::kSymlink);
  ASSERT_TRUE(w.Resolve());
  EXPECT_EQ(w.Path(), real);
  kind = w.Step(name);  // and it is in that directory
  ASSERT_TRUE(kind && *kind == FileKind::kDirectory);
  w.Up();
  w.Up();
  EXPECT_EQ(w.Path(), fs::path(real).parent_path().string());

  // rm -r takes a tree deeper than the path limit.
  ASSERT_EQ(std::system(("rm -rf '" + dir.str() + "/" + name + "'").c_str()), 0);
}

// Links resolved by the walk land where realpath says, and fail where it fails, with its
// error: links to directories and to files, chains of links, absolute texts, "..", a file
// asked to be a directory, dangling links and loops, and the most links one look-up takes.
TEST(NativeWalk, ResolvesLinksAsRealpathDoes) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "a" / "b");
  WriteBytes(d / "a" / "f", "file");
  const std::pair<const char*, std::string> links[] = {
      {"to-dir", "a/b"},
      {"to-file", "a/f"},
      {"to-link", "to-dir"},
      {"abs", (d / "a").string()},
      {"up", "a/b/../.."},
      {"up-through-link", "to-dir/../f"},
      {"dot", "."},
      {"root", "/"},
      {"file-as-dir", "a/f/x"},
      {"file-slash", "a/f/"},
      {"file-dot", "a/f/."},
      {"file-dot-dot", "a/f/.."},
      {"link-to-file-slash", "to-file/"},
      {"link-to-file-then", "to-file/.."},
      {"dangling", "nothing-here"},
      {"dangling-inside", "a/nothing/.."},
      {"through-dangling", "dangling/.."},
      {"loop1", "loop2"},
      {"loop2", "loop1/x"},
      {"self", "self"},
      {"empty-parts", "a//b/./"},
  };
  for (const auto& [name, text] : links) fs::create_symlink(text, d / name);
  // Chains of 40 links (as many as one look-up takes) and of 41.
  for (int i = 1; i <= 41; ++i) fs::create_symlink("c" + std::to_string(i - 1), d / ("c" + std::to_string(i)));
  fs::create_directory(d / "c0");
  std::vector<std::string> names;
  for (const auto& l : links) names.push_back(l.first);
  names.push_back("c39");
  names.push_back("c40");
  names.push_back("c41");

  auto layer = NativeFileSystem();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = dir.str() + "/" + name;
    auto want = layer->RealPath(path);
    auto walk = layer->Walk(dir.str(), false);
    ASSERT_TRUE(walk);
    auto kind = (*walk)->Step(name);
    ASSERT_TRUE(kind && *kind == FileKind::kSymlink);
    auto got = (*walk)->Resolve();
    ASSERT_EQ(bool(got), bool(want)) << (want ? *want : want.error().message);
    if (want) {
      EXPECT_EQ((*walk)->Path(), *want);
    } else {
      EXPECT_EQ(got.error().message, want.error().message);
      EXPECT_EQ(got.error().code, want.error().code);
      EXPECT_EQ((*walk)->Path(), path);
    }
  }
}

// A new link's text judged through the native walk and through the path calls (a layer
// that keeps the default walk) gives the same answer, place or refusal, for every shape.
TEST(NativeWalk, JudgesLinkTextsAsThePathCallsDo) {
  TempDir dir;
  const fs::path d = dir.path();
  const fs::path t = d / "t";
  fs::create_directories(t / "d" / "e");
  fs::create_directories(d / "outside");
  WriteBytes(t / "f", "file");
  fs::create_symlink("d/e", t / "le");
  fs::create_symlink("f", t / "lf");
  fs::create_symlink("../outside", t / "lout");
  fs::create_symlink("gone", t / "dangling");
  fs::create_symlink("loop", t / "loop");
  const std::string texts[] = {
      "d/e",        "d/../f",      "f/../d",    "f/x/..",   "lf/..",       "lf/x",     "le/..",
      "le/../../x", "lout",        "lout/../t", "dangling", "dangling/x",  "loop/x",   "missing/x",
      "missing/..", "../t/d",      "..",        "/",        "d//e/./",     "d/e/../../../t/lf",
      (d / "t" / "d").string(),    (d / "outside").string(),
  };
  auto native = NativeFileSystem();
  auto byPath = std::make_shared<testutil::RecordingFs>(native);
  const std::string target = dir.str() + "/t";
  const std::string real = fs::canonical(t).string();
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string answers[2];
    int i = 0;
    for (FileSystem* layer : {static_cast<FileSystem*>(native.get()), static_cast<FileSystem*>(byPath.get())}) {
      containment::PhysicalJudge judge(*layer, target, nullptr);
      judge.SetRealTarget(real);
      auto r = judge.CheckPhysicalLink(target + "/d/new", text);
      answers[i++] = r ? "at " + *r : "error " + r.error().message;
    }
    EXPECT_EQ(answers[0], answers[1]);
  }
}

}  // namespace
}  // namespace zip
