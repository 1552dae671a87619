#include "vesk-adm-cli/coreconf/coreconf.h"

#include "common/env.h"
#include "common/process.h"
#include "common/stdio.h"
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
  if (!doc) return vesk::Fail(vesk::Error{"coreconf error: " + doc.error().message, doc.error().code, doc.error().kind});
  if (!*doc) return vesk::Fail("coreconf error: File does not contain users");
  const std::optional<json::Value> users = (*doc)->root().Find("users");
  if (!users || users->type() == json::Type::kNull)
    return vesk::Fail("coreconf error: File does not contain users");
  // The account commands treat "users" as a map of accounts; anything else is refused
  // before the file could be touched.
  if (users->type() != json::Type::kObject) return vesk::Fail("coreconf error: \"users\" is not an object");
  return std::move(**doc);
}

vesk::Status SaveCoreconf(const std::string& coreconfFile, const json::Document& doc, const FileStamp& stamp) {
  // The document as read, with its "users" member as changed in place: every other
  // top-level member is written back too.
  FileReplacement file;
  if (auto st = file.Open(coreconfFile); !st) return st;
  json::EncodeTo(doc.root(), [&](std::string_view bytes) { return file.Write(bytes); });
  const Expected expected{stamp, doc.text()};
  return file.Commit(&expected);
}

}  // namespace coreconf
