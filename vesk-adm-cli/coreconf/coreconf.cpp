#include "vesk-adm-cli/coreconf/coreconf.h"

#include <algorithm>
#include <vector>

#include "common/console.h"
#include "vesk-adm-cli/coreconf/file.h"

namespace coreconf {

std::optional<std::string> DefaultLocation(PathStyle style, const std::optional<std::string>& windir) {
  if (!windir) return std::nullopt;
  return JoinPath(style, {*windir, "SysNative", "config", "systemprofile", "vesk-core", "coreconf"});
}

std::string getWindowsCoreconf() {
  std::optional<std::string> loc = DefaultLocation(HostPathStyle(), vesk::GetEnv("WINDIR"));
  if (!loc) {
    vesk::WriteStdout("Unable to found WINDIR env\n");
    vesk::ExitNow(-1);
  }
  return *loc;
}

std::string coreconfLocation() { return getWindowsCoreconf(); }

vesk::Result<std::string> GetCoreconfContent(std::string& coreconfFile, FileStamp* stamp) {
  if (coreconfFile.empty()) coreconfFile = coreconfLocation();
  auto content = ReadWholeFile(coreconfFile, stamp);
  if (!content) return content;
  if (content->empty()) return vesk::Fail("empty coreconf file");
  return content;
}

std::optional<json::Document> ParseCoreconf(std::string content) {
  std::optional<json::Document> doc = json::Parse(std::move(content));
  if (doc && doc->root().type() != json::Type::kObject) doc.reset();
  return doc;
}

vesk::Result<std::optional<json::Document>> GetCoreconf(std::string& coreconfFile, FileStamp* stamp) {
  auto content = GetCoreconfContent(coreconfFile, stamp);
  if (!content) return vesk::Fail(content.error());
  return ParseCoreconf(std::move(*content));
}

vesk::Result<json::Document> GetUsers(std::string& coreconfFile, FileStamp* stamp) {
  auto doc = GetCoreconf(coreconfFile, stamp);
  if (!doc) return vesk::Fail("coreconf error: " + doc.error().message, doc.error().code);
  if (!*doc) return vesk::Fail("coreconf error: File does not contain users");
  const json::Value* users = (*doc)->root().Find("users");
  if (!users || users->type() == json::Type::kNull)
    return vesk::Fail("coreconf error: File does not contain users");
  // The account commands treat "users" as a map of accounts; anything else is refused
  // before the file could be touched.
  if (users->type() != json::Type::kObject) return vesk::Fail("coreconf error: \"users\" is not an object");
  return std::move(**doc);
}

vesk::Status SaveCoreconf(const std::string& coreconfFile, const json::Document& doc, const json::Value& users,
                          const FileStamp& stamp) {
  // The top level as read, with "users" standing for the given object.
  const auto top = doc.root().members();
  std::vector<json::Member> members(top.begin(), top.end());
  auto it = std::lower_bound(members.begin(), members.end(), std::string_view("users"),
                             [](const json::Member& m, std::string_view n) { return m.name < n; });
  if (it != members.end() && it->name == "users") {
    it->value = users;
  } else {
    members.insert(it, json::Member{"users", users});
  }
  const json::Value out = json::Value::ObjectOf(members);

  FileReplacement file;
  if (auto st = file.Open(coreconfFile); !st) return st;
  json::EncodeTo(out, [&](std::string_view bytes) { return file.Write(bytes); });
  const Expected expected{stamp, doc.text()};
  return file.Commit(&expected);
}

}  // namespace coreconf
