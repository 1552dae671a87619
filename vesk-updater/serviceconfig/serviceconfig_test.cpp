#include "vesk-updater/serviceconfig/serviceconfig.h"

#include <gtest/gtest.h>

namespace serviceconfig {
namespace {

TEST(ServiceConfig, LoadGivesTheWindowsEntry) {
  const ServiceConfig c = Load();
  EXPECT_EQ(c.ServiceName, "vesk-core");
  EXPECT_EQ(c.AppName, "Morvel Backup Client.exe");
  EXPECT_EQ(c.Version, "beta-0.0.1");
  EXPECT_EQ(c.Host, "");
  EXPECT_EQ(c.Port, 0);
  EXPECT_EQ(c.SnapshotMountDirectory, "");
  EXPECT_EQ(c.RegistryFile, "");
  EXPECT_FALSE(c.Debug);
  EXPECT_EQ(Load(), c);  // a fresh, equal copy each time
}

}  // namespace
}  // namespace serviceconfig
