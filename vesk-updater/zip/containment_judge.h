// Containment on the physical location: every directory an entry's path passes through,
// and every link the run makes, must lie inside the target directory once links are
// resolved (the lexical rules are containment.h's). Directories judged once are
// remembered, as a tree of names below the target directory, so a path is looked up at
// the cost of its length and only the rest is looked at on disk.
//
// Where the system compares names case-blind (Windows), the memory finds and forgets them
// case-blind too: it keeps each name in the file layer's NameKey form.
//
// Threads: the extractor's calling thread alone (both passes). Before it looks at a path
// on disk it calls waitIdle with that path's NameKey, which returns once no worker is
// writing there.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/path.h"
#include "common/text.h"
#include "vesk-updater/zip/fs.h"

namespace zip::containment {

class PhysicalJudge {
 public:
  enum class Mode {
    kCheck,          // judge what exists; nothing is made
    kMakeParents,    // make what is missing; every component must end up a directory
    kMakeDirectory,  // the same, but the last component is a directory entry: whatever of
                     // that name exists already counts as success
  };

  // target: the clean absolute target directory. waitIdle may be empty (nothing to wait for).
  PhysicalJudge(FileSystem& fs, std::string target, std::function<void(const std::string&)> waitIdle)
      : fs_(fs),
        style_(fs.Style()),
        target_(std::move(target)),
        targetKey_(fs.NameKey(target_)),
        waitIdle_(std::move(waitIdle)) {}

  // The target directory's physical location, set at the start of a run (which also
  // starts a new list of the links the run made).
  void SetRealTarget(std::string realTarget) {
    realTarget_ = std::move(realTarget);
    made_.clear();
  }

  // The refusal of a path outside the target directory.
  vesk::Error Outside(const std::string& path) const {
    return vesk::Error{path + " cannot be extracted outside of chroot (" + target_ + ")"};
  }

  // Judges the directories on the way from the target directory down to path (path
  // included): each must lie physically inside the target directory. Components judged
  // before are looked up in safe_, not on disk, and only the rest is looked at, one
  // component each: a real directory below a judged one is inside; a link is resolved;
  // a dangling link is judged by its target text. shown: the path (path itself or below
  // it) whose physical location a refusal names.
  vesk::Status Judge(const std::string& path, const std::string& shown, Mode mode);

  // A new link must lead inside the physical target directory. Gives where the link itself
  // lies physically (its real directory and its name).
  vesk::Result<std::string> CheckPhysicalLink(const std::string& linkPath, const std::string& text);
  // The run made a link there (a place CheckPhysicalLink gave).
  void LinkMade(std::string physical) { made_.push_back(std::move(physical)); }
  // Judges every link the run made once more, against the tree as it is now: a later link
  // on the way of an earlier one (a directory it passed replaced by a link) can re-aim it.
  // Each link that now leads outside, or can no longer be judged, is removed; the first of
  // them is the failure (the containment error naming where it led). Linear: one walk of
  // each link's text, whatever the links made after it.
  vesk::Status RecheckLinks();

  // Remembered directories are forgotten where the run replaces a component: a file
  // entry's path (its worker removes what is there) and a new link's path. A directory
  // remembered through a link depends on other paths too, so a new link, which may sit
  // on the way of any of them, then clears everything.
  // key: path's NameKey, where the caller has it already.
  void Forget(const std::string& path, bool newLink = false) { Forget(path, fs_.NameKey(path), newLink); }
  void Forget(const std::string& path, const std::string& key, bool newLink = false);
  void ForgetAll();

 private:
  // Whether path is a name right in the directory Judge judged last, with nothing forgotten
  // since (the files of one directory come together).
  bool InLastJudged(const std::string& path) const {
    const char sep = vesk::path::Sep(style_);
    return lastValid_ && path.size() > last_.size() + 1 && path.compare(0, last_.size(), last_) == 0 &&
           path[last_.size()] == sep && path.find(sep, last_.size() + 1) == std::string::npos;
  }
  // How far a path's components lead through the judged directories, given the path's
  // NameKey: the last node reached (0, the target directory, when none), its parent and its
  // name, how many components were found, and where the first component not found begins
  // in the key (past its end when every one was found).
  struct Known {
    size_t node = 0;
    size_t parent = 0;
    std::string_view name;
    size_t found = 0;
    size_t at = 0;
  };
  Known Descend(const std::string& key) const;
  // Where the first component below the target directory begins in a path (or, with the
  // target's key, in a path's key).
  static size_t BelowTarget(const std::string& path, const std::string& target, vesk::path::Style style);
  // A component that exists but is no directory (or a link that leads to none).
  vesk::Status NotADir(const std::string& path, Mode mode, bool last) const;
  // An existing link on the way: refused when it leads outside; else whether it leads to
  // a directory. A dangling one is walked from its target text like a new link.
  vesk::Result<bool> JudgeLink(const std::string& path, const std::string& shown);
  // Where a link at linkPath with this text physically leads, walked component by
  // component from the link's real directory (links on the way resolved).
  // realDir: set to the link's real directory.
  vesk::Result<std::string> LinkLeads(const std::string& linkPath, const std::string& text,
                                      std::string* realDir = nullptr);
  void WaitIdle(const std::string& path) {
    if (waitIdle_) waitIdle_(path);
  }

  FileSystem& fs_;
  const vesk::path::Style style_;
  const std::string target_;
  const std::string targetKey_;  // fs_.NameKey(target_)
  std::string realTarget_;  // set at the start of a run, before the first hand-over
  const std::function<void(const std::string&)> waitIdle_;

  // Where the links this run made lie physically, in the order made.
  std::vector<std::string> made_;

  // Directories judged to exist and to lie physically inside, as a tree of names (their
  // NameKey forms) below the target directory (safe_[0]). The nodes sit in one vector, linked by index, so no
  // tree however deep is freed by recursion.
  struct SafeDir {
    std::unordered_map<std::string, size_t, vesk::TextHash, std::equal_to<>> kids;
  };
  std::vector<SafeDir> safe_ = std::vector<SafeDir>(1);
  bool linked_ = false;  // some remembered directory was reached through a link
  // The last path Judge found or made wholly judged, and its node: the files of one
  // directory come one after another. Dropped whenever a remembered name is.
  std::string last_;
  size_t lastNode_ = 0;
  bool lastValid_ = false;
};

}  // namespace zip::containment
