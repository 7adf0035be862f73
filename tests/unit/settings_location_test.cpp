// Where the module of each pointer width keeps its settings: its own file beside it and its own
// registry value, so that a 32-bit and a 64-bit module can share a folder.
#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"

namespace {

TEST(SettingsLocation, EachPointerWidthHasItsOwnFileAndRegistryValue) {
  // pointer bytes, file beside the module, registry value
  const struct {
    size_t width;
    const char *file, *value;
  } cases[] = {{4, "ZEMU.INI", "IniFile"}, {8, "ZEMU64.INI", "IniFile64"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.width);
    zemu::SettingsLocation at = zemu::settingsLocationFor(c.width);
    EXPECT_STREQ(at.defaultFile, c.file);
    EXPECT_STREQ(at.registryValue, c.value);
  }
  EXPECT_STREQ(zemu::kSettingsLocation.defaultFile,
               zemu::settingsLocationFor(sizeof(void *)).defaultFile);
  EXPECT_STREQ(zemu::kSettingsLocation.registryValue,
               zemu::settingsLocationFor(sizeof(void *)).registryValue);
}

}  // namespace
