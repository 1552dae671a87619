// The service settings built into the updater: one entry per platform.
#pragma once

#include <cstdint>
#include <string>

#include "vesk-updater/version.h"

namespace serviceconfig {

// One platform's service settings. JSON member names, for reference: name, appName, host,
// port, snapshotMountDirectory, registryFile, debug, version.
struct ServiceConfig {
  std::string ServiceName;             // "name"
  std::string AppName;                 // "appName"
  std::string Host;                    // "host"
  uint16_t Port = 0;                   // "port"
  std::string SnapshotMountDirectory;  // "snapshotMountDirectory"
  std::string RegistryFile;            // "registryFile"
  bool Debug = false;                  // "debug"
  std::string Version;                 // "version"

  bool operator==(const ServiceConfig&) const = default;
};

// The updater's version text, the same in every entry.
inline constexpr const char* kVersion = VESK_UPDATER_VERSION;

// A copy of the "windows" entry, whatever platform the program runs on.
ServiceConfig Load();

}  // namespace serviceconfig
