#include "vesk-updater/serviceconfig/serviceconfig.h"

#include <unordered_map>

namespace serviceconfig {

ServiceConfig Load() {
  // Built afresh on every call; the updater calls it once.
  std::unordered_map<std::string, ServiceConfig> table;
  table["windows"] = ServiceConfig{"vesk-core", "Morvel Backup Client.exe", "", 0, "", "", false, kVersion};
  table["linux"] = ServiceConfig{"vesk-core", "morvel-backup-client", "", 0, "", "", false, kVersion};
  return table.at("windows");
}

}  // namespace serviceconfig
