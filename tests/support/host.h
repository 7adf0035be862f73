// The test host: real files in a fresh folder per test, the real registry value IniFile, and the
// real module loaded with LoadLibraryA and released with FreeLibrary, as a host does.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "exports/exports.h"

#include <string>
#include <vector>

namespace test {

// The build tree and a file inside it, as Windows paths.
std::string buildPath(const std::string &relative);

// Names for the width of this build: a 32-bit host loads "*.SPI" plug-ins, a 64-bit one "*.SPH".
// plugin("A") is "A.SPI" or "A.SPH"; the test members of the build tree end in ".spi" or ".sph".
std::string plugin(const std::string &stem);
// The fixture member "fixtures/<relative>.spi" (".sph") of the tree this run's members come from.
std::string testMember(const std::string &relative);
#ifdef _WIN64
#define ZEMU_TEST_SUFFIX ".sph"
#else
#define ZEMU_TEST_SUFFIX ".spi"
#endif

// The members of this run. The 64-bit tree's proxy tests also run bridged (the argument
// --bridged, given by their second ctest registration): the members installed are then the 32-bit
// tree's, under names ending in ".SPI", so that the 64-bit module calls every one of them through
// zemuhelper32.exe, which Proxy puts beside the module. Elsewhere the members are the build's own
// and run in process.
bool bridged();
// Makes the run bridged, before the tests start; false when this build has no 32-bit tree.
bool bridgeMembers();
// A file of the tree this run's members come from: the build tree, or the 32-bit tree when bridged.
std::string memberTreePath(const std::string &relative);
// The suffix of this run's member names: ".SPI" when bridged, else the build's own (kPluginSuffix).
std::string memberSuffix();
// A member the project builds, by its stem ("TAR00AM"): its file in the tree of this run's members,
// to be installed as stem + memberSuffix().
std::string builtMember(const std::string &stem);
#ifdef ZEMU_TREE32_DIR
// A file of the 32-bit tree, whose helper and members the 64-bit tree's tests use.
std::string tree32Path(const std::string &relative);
#endif

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
bool fileExists(const std::string &path);
void copyFileTo(const std::string &from, const std::string &to);

// A fresh empty folder, removed with everything in it at destruction. path ends in "\".
struct TempDir {
  std::string path;
  explicit TempDir(const std::string &tag);
  ~TempDir();
  std::string operator/(const std::string &name) const { return path + name; }
};
void removeTree(const std::string &folder);
// True when path ends in a backslash of its own, not in a trail byte 0x5C of a double-byte character.
bool endsInBackslash(const std::string &path);

// The value IniFile under HKCU "Software\Vo.\ZEMU" (IniFile64 for the 64-bit module).
void setIniFileValue(const void *bytes, DWORD size, DWORD type = REG_SZ);
void setIniFileValue(const std::string &path);
void deleteIniFileValue();

// A profile file key, read back as text; "<absent>" when the key is missing.
std::string iniValue(const std::string &ini, const char *section, const char *key);
// The keys of one section of a profile file, in file order.
std::vector<std::string> iniKeys(const std::string &ini, const char *section);

// Copies the fixture member variant (fixture, fixture_novers, fixture_no_<Export>) into folder
// under the name file, with its ini text beside it.
void installFixture(const std::string &folder, const std::string &file,
                    const std::string &iniBody = "", const std::string &variant = "fixture");

// The lines the fixture members of folder appended to their log.
std::vector<std::string> fixtureLog(const std::string &folder);
void clearFixtureLog(const std::string &folder);
// Log lines that contain text.
std::vector<std::string> logWith(const std::vector<std::string> &log, const std::string &text);

// The running processes in which the fixture member file member (a name in folder) is loaded now,
// from its log lines "attach pid=N" and "detach pid=N": a member in the host and one in the helper
// alike. The log must not have been cleared while the member was loaded.
std::vector<DWORD> memberProcesses(const std::string &folder, const std::string &member);
// True when the member is loaded in a running process; a failure is added when that process is not
// the one this run expects (the host itself in process, another one when bridged).
bool memberLoaded(const std::string &folder, const std::string &member);

// Exports of the proxy, by their host-interface shapes.
using zemu::GetArchiveInfoFn;
using zemu::GetFileFn;
using zemu::GetFileInfoFn;
using zemu::GetPluginInfoFn;
using zemu::IsSupportedFn;
using zemu::ProgressFn;
using zemu::ConfigurationDlgFn;
using zemu::GetCurrentPluginFn;

// The proxy copied into a folder and loaded from there; when bridged, with the helper beside it.
struct Proxy {
  std::string path;
  HMODULE module = nullptr;
  explicit Proxy(const std::string &folder, const std::string &name = zemu::kModuleFileName);
  ~Proxy();
  void load();
  void unload();
  FARPROC fn(const char *name) const;
  template <typename F>
  F get(const char *name) const {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(fn(name)));
  }
  int isSupported(const char *file, zemu::SpiArg dw) const;
};

// A test fixture with a fresh folder and no IniFile value. When bridged, its end checks that no
// fixture member of the folder was loaded in the host.
class HostTest : public ::testing::Test {
 protected:
  HostTest();
  ~HostTest() override;
  TempDir dir;
  // ZEMU.INI beside the module, ZEMU64.INI beside the 64-bit one.
  std::string ini() const { return dir / zemu::kSettingsLocation.defaultFile; }
};

}  // namespace test

namespace test {

// Runs a program of the build tree's tests folder with arguments; its exit code and what it printed.
struct ChildResult {
  DWORD exitCode;
  std::string output;
};
ChildResult runChild(const std::string &program, const std::string &arguments);
// A path as one command-line argument: quoted, with a final backslash doubled so that it does not
// escape the closing quote.
std::string quoted(const std::string &path);
// The same for any program, by its full path.
ChildResult runProgram(const std::string &exe, const std::string &arguments);

// A file whose first bytes are text, padded with zeros to size bytes.
std::string signatureFile(const std::string &path, const std::string &text, size_t size = 64);

}  // namespace test
