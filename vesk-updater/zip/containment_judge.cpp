#include "vesk-updater/zip/containment_judge.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "vesk-updater/zip/containment.h"

namespace zip::containment {

namespace {

// Where the component after n more separators begins in s, from at (past the end when
// fewer follow).
size_t Skip(const std::string& s, size_t at, size_t n, char sep) {
  for (; n > 0 && at < s.size(); --n) at = std::min(s.find(sep, at), s.size()) + 1;
  return at;
}

}  // namespace

vesk::Status PhysicalJudge::Judge(const std::string& path, const std::string& shown, Mode mode) {
  if (lastValid_ && path == last_) return {};  // judged whole, and nothing forgotten since
  const char sep = vesk::path::Sep(style_);
  // The key has path's components, each in the form the system compares names by.
  const std::string key = fs_.NameKey(path);
  const Known known = Descend(key);
  size_t node = known.node;
  size_t at = Skip(path, BelowTarget(path, target_, style_), known.found, sep);
  size_t kat = known.at;
  bool missing = false;
  while (at < path.size()) {
    const size_t end = std::min(path.find(sep, at), path.size());
    const size_t kend = std::min(key.find(sep, kat), key.size());
    const bool last = end == path.size();
    const std::string prefix = path.substr(0, end);
    const std::string_view name = std::string_view(key).substr(kat, kend - kat);
    at = end + 1;
    kat = kend + 1;
    WaitIdle(key.substr(0, kend));
    bool linked = false;
    if (!missing) {
      auto kind = fs_.Lstat(prefix);
      if (!kind) return vesk::Fail(kind.error());
      if (*kind == FileKind::kNone) {
        missing = true;
      } else if (*kind == FileKind::kSymlink) {
        auto dir = JudgeLink(prefix, shown);
        if (!dir) return vesk::Fail(dir.error());
        if (!*dir) return NotADir(prefix, mode, last);
        linked = true;
      } else if (*kind != FileKind::kDirectory) {
        return NotADir(prefix, mode, last);
      }
    }
    if (missing) {
      if (mode == Mode::kCheck) return {};
      auto made = fs_.MakeDir(prefix);
      if (!made) {
        if (made.error().kind != vesk::Error::Kind::kExists) return made;
        // Made by someone else since: not judged, so not remembered.
        if (mode == Mode::kMakeDirectory && last) return {};
        auto kind = fs_.Stat(prefix);
        if (!kind) return vesk::Fail(kind.error());
        if (*kind != FileKind::kDirectory) return vesk::Fail(fs_.NotADirectory("mkdir", prefix));
        return Judge(path, shown, mode);  // from the top: now it is there to be judged
      }
    }
    if (linked) linked_ = true;
    const size_t kid = safe_.size();
    safe_.emplace_back();
    node = safe_[node].kids.try_emplace(std::string(name), kid).first->second;
  }
  last_ = path;
  lastNode_ = node;
  lastValid_ = true;
  return {};
}

size_t PhysicalJudge::BelowTarget(const std::string& path, const std::string& target, vesk::path::Style style) {
  if (path.size() <= target.size()) return path.size();
  return target.size() + (vesk::path::IsSep(target.back(), style) ? 0 : 1);
}

vesk::Status PhysicalJudge::NotADir(const std::string& path, Mode mode, bool last) const {
  if (mode == Mode::kCheck || (mode == Mode::kMakeDirectory && last)) return {};
  return vesk::Fail(fs_.NotADirectory("mkdir", path));
}

vesk::Result<bool> PhysicalJudge::JudgeLink(const std::string& path, const std::string& shown) {
  auto located = [&](const std::string& real) {
    const std::string rest = shown.substr(path.size());
    return rest.empty() ? real : vesk::path::Clean(real + rest, style_);
  };
  auto real = fs_.RealPath(path);
  if (real) {
    if (!Contained(*real, realTarget_, style_)) return vesk::Fail(Outside(located(*real)));
    auto kind = fs_.Stat(path);
    if (!kind) return vesk::Fail(kind.error());
    return *kind == FileKind::kDirectory;
  }
  if (real.error().kind != vesk::Error::Kind::kNotFound) return vesk::Fail(real.error());
  auto text = fs_.ReadLink(path);
  if (!text) return vesk::Fail(text.error());
  auto leads = LinkLeads(path, *text);
  if (!leads) return vesk::Fail(leads.error());
  if (!Contained(*leads, realTarget_, style_)) return vesk::Fail(Outside(located(*leads)));
  return false;
}

void PhysicalJudge::Forget(const std::string& path, const std::string& key, bool newLink) {
  if (newLink && linked_) {
    ForgetAll();
    return;
  }
  const char sep = vesk::path::Sep(style_);
  if (InLastJudged(path)) {
    // A name in the directory judged last (a file beside the one before, mostly).
    const auto& kids = safe_[lastNode_].kids;
    if (kids.find(std::string_view(key).substr(key.rfind(sep) + 1)) == kids.end()) return;
  }
  const Known known = Descend(key);
  if (known.node == 0 || known.at <= key.size()) return;  // not remembered
  auto& kids = safe_[known.parent].kids;
  kids.erase(kids.find(known.name));  // its subtree stays unreachable until ForgetAll
  lastValid_ = false;
}

PhysicalJudge::Known PhysicalJudge::Descend(const std::string& key) const {
  const char sep = vesk::path::Sep(style_);
  Known k;
  k.at = BelowTarget(key, targetKey_, style_);
  while (k.at < key.size()) {
    const size_t end = std::min(key.find(sep, k.at), key.size());
    const std::string_view name = std::string_view(key).substr(k.at, end - k.at);
    auto it = safe_[k.node].kids.find(name);
    if (it == safe_[k.node].kids.end()) break;
    k.parent = k.node;
    k.name = name;
    k.node = it->second;
    ++k.found;
    k.at = end + 1;
  }
  return k;
}

void PhysicalJudge::ForgetAll() {
  lastValid_ = false;
  safe_.clear();
  safe_.emplace_back();  // the target directory
  linked_ = false;
}

vesk::Result<std::string> PhysicalJudge::LinkLeads(const std::string& linkPath, const std::string& text,
                                                   std::string* realDir) {
  // One walk from the link's real directory, a look-up per component of the text.
  auto walk = fs_.Walk(vesk::path::Dir(linkPath, style_), true);
  if (!walk) return vesk::Fail(walk.error());
  if (realDir) *realDir = (*walk)->Path();
  const char sep = vesk::path::Sep(style_);
  std::string t = NativeSeps(text, style_);
  size_t start = 0;
  const size_t vol = vesk::path::VolumeLen(t, style_);
  std::string root;
  if (vol > 0) {
    root = t.substr(0, vol) + sep;
    start = vol;
  } else if (!t.empty() && vesk::path::IsSep(t[0], style_)) {
    const std::string& at = (*walk)->Path();
    root = at.substr(0, vesk::path::VolumeLen(at, style_)) + sep;
  }
  if (!root.empty()) {
    walk = fs_.Walk(root, false);
    if (!walk) return vesk::Fail(walk.error());
  }
  DirWalk& w = **walk;
  // Names below one that does not exist yet are not looked up: cur is then the walk's
  // place with them added. cur stays clean: a root ends in a separator, nothing else does.
  std::string cur;
  bool missing = false;
  size_t i = start;
  while (i <= t.size()) {
    size_t j = i;
    while (j < t.size() && !vesk::path::IsSep(t[j], style_)) ++j;
    const std::string_view comp = std::string_view(t).substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // Below a name that does not exist yet, ".." cannot be judged: what appears there
      // later decides where it leads.
      if (missing) return vesk::Fail(Outside(LinkTarget(linkPath, text, style_)));
      w.Up();
      continue;
    }
    if (missing) {
      cur += sep;
      cur.append(comp);
      continue;
    }
    auto kind = w.Step(comp);
    if (!kind) return vesk::Fail(kind.error());
    if (*kind == FileKind::kNone) {
      missing = true;
      cur = w.Path();
      if (cur.back() != sep) cur += sep;
      cur.append(comp);
    } else if (*kind == FileKind::kSymlink) {
      if (auto st = w.Resolve(); !st) {
        if (st.error().kind != vesk::Error::Kind::kNotFound) return vesk::Fail(st.error());
        return vesk::Fail(Outside(w.Path()));  // a dangling link
      }
    }
  }
  return missing ? cur : w.Path();
}

vesk::Result<std::string> PhysicalJudge::CheckPhysicalLink(const std::string& linkPath, const std::string& text) {
  std::string dir;
  auto leads = LinkLeads(linkPath, text, &dir);
  if (!leads) return vesk::Fail(leads.error());
  if (!Contained(*leads, realTarget_, style_)) return vesk::Fail(Outside(*leads));
  const size_t cut = linkPath.find_last_of(vesk::path::Sep(style_));
  return vesk::path::Join(dir, linkPath.substr(cut == std::string::npos ? 0 : cut + 1), style_);
}

vesk::Status PhysicalJudge::RecheckLinks() {
  // A link can only be re-aimed by a link made after it.
  if (made_.size() < 2) return {};
  std::optional<vesk::Error> first;
  std::unordered_set<std::string> seen;
  for (const std::string& link : made_) {
    if (!seen.insert(link).second) continue;
    auto kind = fs_.Lstat(link);
    if (kind && *kind != FileKind::kSymlink) continue;  // a later entry took its place
    vesk::Result<std::string> leads = kind ? fs_.ReadLink(link) : vesk::Fail(kind.error());
    if (leads) leads = LinkLeads(link, *leads);
    if (leads && Contained(*leads, realTarget_, style_)) continue;
    // Outside, or no longer to be judged: it goes.
    vesk::Error why = leads ? Outside(*leads) : leads.error();
    if (auto st = fs_.Remove(link); !st) why = st.error();
    if (!first) first = std::move(why);
  }
  made_.clear();
  if (first) return vesk::Fail(std::move(*first));
  return {};
}

}  // namespace zip::containment
