// The test host's helpers.
#include "support/host.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

namespace test {

namespace {

// The key lies under HKEY_CURRENT_USER and so outlives a test, which is why HostTest deletes the
// value both before and after.
constexpr char kRegistryKey[] = "Software\\Vo.\\ZEMU";

// Wine maps drive Z: to the Unix root, so "/build/tests" becomes "Z:\build\tests".
std::string windowsPath(const std::string &unix) {
  std::string out = "Z:";
  for (char c : unix) out += c == '/' ? '\\' : c;
  return out;
}

// A build tree's file, as a Windows path.
std::string treePath(const char *tree, const std::string &relative) {
  std::string r = relative;
  for (char &c : r)
    if (c == '/') c = '\\';
  return windowsPath(tree) + "\\" + r;
}

// Set by bridgeMembers() and not set back. The path and suffix helpers read it at each call, so it
// must be decided before the first member is installed.
bool g_bridged = false;  // bridged()

}  // namespace

std::string buildPath(const std::string &relative) { return treePath(ZEMU_BUILD_DIR, relative); }

// Always the suffix of the module's own build, bridged or not; memberSuffix() is the one that
// follows the bridge.
std::string plugin(const std::string &stem) { return stem + zemu::kPluginSuffix; }

bool bridged() { return g_bridged; }

// Turns bridging on where a 32-bit tree was built. Elsewhere it changes nothing and returns false,
// so the caller can tell.
bool bridgeMembers() {
#ifdef ZEMU_TREE32_DIR
  g_bridged = true;
#endif
  return g_bridged;
}

#ifdef ZEMU_TREE32_DIR
std::string tree32Path(const std::string &relative) { return treePath(ZEMU_TREE32_DIR, relative); }
#endif

std::string memberTreePath(const std::string &relative) {
#ifdef ZEMU_TREE32_DIR
  if (bridged()) return tree32Path(relative);
#endif
  return buildPath(relative);
}

std::string memberSuffix() { return bridged() ? ".SPI" : zemu::kPluginSuffix; }

std::string builtMember(const std::string &stem) { return memberTreePath(stem + memberSuffix()); }

// relative carries no suffix: bridged, "x" gives "fixtures/x.spi" in the 32-bit tree.
std::string testMember(const std::string &relative) {
  return memberTreePath("fixtures/" + relative + (bridged() ? ".spi" : ZEMU_TEST_SUFFIX));
}

// A file that cannot be opened gives the same empty string as an empty file. Sharing for writing
// lets a log be read while its writer still has it open.
std::string readFile(const std::string &path) {
  std::string out;
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return out;
  char buf[65536];
  DWORD got;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got) out.append(buf, got);
  CloseHandle(f);
  return out;
}

// Replaces what the file held. The assertion ends only this function: the test is marked as
// failed, but the caller goes on unless it checks.
void writeFile(const std::string &path, const std::string &bytes) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << "cannot write " << path;
  DWORD written;
  WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(f);
}

bool fileExists(const std::string &path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void copyFileTo(const std::string &from, const std::string &to) {
  ASSERT_TRUE(CopyFileA(from.c_str(), to.c_str(), FALSE))
      << "cannot copy " << from << " to " << to << ": " << GetLastError();
}

// Makes a fresh folder and stores its path with a trailing backslash, so that callers can append a
// file name directly.
TempDir::TempDir(const std::string &tag) {
  char base[MAX_PATH];
  GetTempPathA(sizeof base, base);
  static unsigned counter;
  // Keeps the path short, so different tests can end up with the same tag:
  // "EveryAnswerIsForItsOwnArchive/hold0_cache0_keep0" and its keep1 twin both give
  // "EveryAnswerIsForItsOwnArchive_hold0_cach". The time and the counter below tell them apart.
  std::string clean = tag.substr(0, 40);
  for (char &c : clean)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  // The process id alone is not enough: a slot's Wine server gives its ids out again soon, and a
  // later test of the same name must never meet what an earlier one left (its members' logs).
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  char name[MAX_PATH];
  // GetTempPathA's result ends in a backslash, so none is added after base.
  snprintf(name, sizeof name, "%szemu-%s-%lu-%llx-%u\\", base, clean.c_str(),
           GetCurrentProcessId(), static_cast<unsigned long long>(now.QuadPart), counter++);
  path = name;
  removeTree(path);
  CreateDirectoryA(path.c_str(), nullptr);
}

TempDir::~TempDir() { removeTree(path); }

// Steps by whole characters because in code page 932 the second byte of a character can be 0x5C,
// the code of the backslash: 0x95 0x5C is one character and not a folder's end. An empty path
// gives false.
bool endsInBackslash(const std::string &path) {
  const char *last = nullptr;
  for (const char *c = path.c_str(); *c; c = CharNextA(c)) last = c;
  return last && *last == '\\';
}

// Empties the folder depth first and then removes it, going on past what it cannot delete. folder
// must not be empty: the pattern would then be "*", the contents of the current directory.
void removeTree(const std::string &folder) {
  std::string base = folder;
  if (!base.empty() && !endsInBackslash(base)) base += '\\';
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((base + "*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      // Following ".." would climb out of the folder and delete its parent's contents. continue
      // still runs FindNextFileA in the loop's condition.
      if (name == "." || name == "..") continue;
      std::string full = base + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(full);
      } else {
        // DeleteFileA refuses a read-only file, so the attributes are reset first.
        SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(full.c_str());
      }
    } while (FindNextFileA(search, &found));
    // An open search keeps the folder in use, so it must be closed before RemoveDirectoryA.
    FindClose(search);
  }
  RemoveDirectoryA(base.c_str());
}

// Stores the bytes as given under the type the caller names, and creates the key if it is missing.
// For a text, size must include the closing zero.
void setIniFileValue(const void *bytes, DWORD size, DWORD type) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, zemu::kSettingsLocation.registryValue, 0, type,
                 static_cast<const BYTE *>(bytes), size);
  RegCloseKey(key);
}

void setIniFileValue(const std::string &path) {
  setIniFileValue(path.c_str(), static_cast<DWORD>(path.size() + 1));
}

// A key that does not exist is no error: there is no value to delete then.
void deleteIniFileValue() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kRegistryKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return;
  RegDeleteValueA(key, zemu::kSettingsLocation.registryValue);
  RegCloseKey(key);
}

// "<absent>" tells a missing key from one with an empty value. Longer values are cut to 4095
// characters.
std::string iniValue(const std::string &ini, const char *section, const char *key) {
  char buf[4096];
  GetPrivateProfileStringA(section, key, "<absent>", buf, sizeof buf, ini.c_str());
  return buf;
}

std::vector<std::string> iniKeys(const std::string &ini, const char *section) {
  std::vector<char> buf(65536);
  // With a null key the call returns the section's key names, each closed by a zero. For "A" and
  // "BC" i goes 0, 2, 5 and the loop ends.
  DWORD n = GetPrivateProfileStringA(section, nullptr, "", buf.data(),
                                     static_cast<DWORD>(buf.size()), ini.c_str());
  std::vector<std::string> keys;
  for (DWORD i = 0; i < n;) {
    std::string k = buf.data() + i;
    if (k.empty()) break;
    keys.push_back(k);
    i += static_cast<DWORD>(k.size()) + 1;
  }
  return keys;
}

// The settings take the member's stem, so "A.SPI" is set up by "A.ini" beside it. folder must end
// in a backslash. Two members in one folder need different stems.
void installFixture(const std::string &folder, const std::string &file,
                    const std::string &iniBody, const std::string &variant) {
  copyFileTo(testMember(variant), folder + file);
  std::string stem = file.substr(0, file.rfind('.'));
  writeFile(folder + stem + ".ini", "[fixture]\r\n" + iniBody);
}

// Splits the log at its line ends; a last line without one is still returned. No log file gives no
// lines.
std::vector<std::string> fixtureLog(const std::string &folder) {
  std::string text = readFile(folder + "fixture.log");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

void clearFixtureLog(const std::string &folder) { DeleteFileA((folder + "fixture.log").c_str()); }

// Replays the log to find the processes that still hold the member: an attach adds one to its
// process, a detach takes one off. Attach, detach, attach in one process leaves 1, so it is
// returned if it still runs.
std::vector<DWORD> memberProcesses(const std::string &folder, const std::string &member) {
  // pid, attaches less detaches
  std::vector<std::pair<DWORD, int>> count;
  for (const auto &line : fixtureLog(folder)) {
    // The space is part of the comparison, so that a member whose name merely begins with this one
    // does not count.
    if (line.compare(0, member.size() + 1, member + " ") != 0) continue;
    const std::string rest = line.substr(member.size() + 1);
    int step = rest.compare(0, 11, "attach pid=") == 0   ? 1
               : rest.compare(0, 11, "detach pid=") == 0 ? -1
                                                          : 0;
    if (!step) continue;
    // Both prefixes are 11 characters long, so the number starts at the same place in either line.
    DWORD pid = strtoul(rest.c_str() + 11, nullptr, 10);
    size_t i = 0;
    while (i < count.size() && count[i].first != pid) ++i;
    if (i == count.size()) count.push_back({pid, 0});
    count[i].second += step;
  }
  std::vector<DWORD> out;
  for (const auto &c : count) {
    if (c.second <= 0) continue;
    // A process ended without its detach (ended from outside) holds nothing any more.
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, c.first);
    DWORD code = 0;
    bool running = p && GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
    if (p) CloseHandle(p);
    if (running) out.push_back(c.first);
  }
  return out;
}

// Besides answering, this checks where the member lives: in the host's own process when not
// bridged, in another one when bridged. A wrong place fails the test but still counts as loaded.
bool memberLoaded(const std::string &folder, const std::string &member) {
  const std::vector<DWORD> in = memberProcesses(folder, member);
  for (DWORD pid : in)
    EXPECT_EQ(pid == GetCurrentProcessId(), !bridged())
        << member << " is loaded in process " << pid << ", the host is " << GetCurrentProcessId()
        << (bridged() ? ": a bridged member runs in the helper" : ": it runs in process");
  return !in.empty();
}

std::vector<std::string> logWith(const std::vector<std::string> &log, const std::string &text) {
  std::vector<std::string> out;
  for (const auto &line : log)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// Each test gets its own copy of the module, beside its members and settings. folder must end in a
// backslash.
Proxy::Proxy(const std::string &folder, const std::string &name) : path(folder + name) {
  copyFileTo(buildPath(zemu::kModuleFileName), path);
#ifdef ZEMU_TREE32_DIR
  if (bridged()) copyFileTo(tree32Path("zemuhelper32.exe"), folder + "zemuhelper32.exe");
#endif
}

Proxy::~Proxy() { unload(); }

void Proxy::load() {
  module = LoadLibraryA(path.c_str());
  ASSERT_NE(module, nullptr) << "LoadLibraryA " << path << ": " << GetLastError();
}

// Can be called repeatedly, since the handle is cleared; tests unload by hand and the destructor
// does so again. Pointers from fn() are invalid afterwards.
void Proxy::unload() {
  if (module) FreeLibrary(module);
  module = nullptr;
}

// A module that is not loaded is reported as a missing export too, and the caller gets null.
FARPROC Proxy::fn(const char *name) const {
  FARPROC f = module ? GetProcAddress(module, name) : nullptr;
  EXPECT_NE(f, nullptr) << "the proxy does not export " << name;
  return f;
}

// -100 stands apart from the 0 and 1 that the tests expect, so a missing export cannot pass for an
// answer.
int Proxy::isSupported(const char *file, zemu::SpiArg dw) const {
  auto f = get<IsSupportedFn>("IsSupported");
  return f ? f(file, dw) : -100;
}

// The folder is named after the running test, so a HostTest can be made only while a test runs.
HostTest::HostTest() : dir(::testing::UnitTest::GetInstance()->current_test_info()->name()) {
  deleteIniFileValue();
}

// dir is destroyed after this body, so the fixture's log can still be read here.
HostTest::~HostTest() {
  deleteIniFileValue();
  // A bridged run holds only if no member of the test's folder ever ran in the host.
  if (bridged()) {
    const std::string here = " attach pid=" + std::to_string(GetCurrentProcessId());
    for (const auto &line : fixtureLog(dir.path))
      EXPECT_EQ(line.find(here), std::string::npos) << "a bridged member ran in the host: " << line;
  }
}

}  // namespace test

namespace test {

ChildResult runChild(const std::string &program, const std::string &arguments) {
  return runProgram(buildPath("tests/" + program), arguments);
}

std::string quoted(const std::string &path) {
  std::string q = "\"" + path;
  if (endsInBackslash(path)) q += '\\';
  return q + "\"";
}

ChildResult runProgram(const std::string &exe, const std::string &arguments) {
  // What the caller gets if the pipe or the process cannot be made: exit code 0xFFFFFFFF and no
  // output.
  ChildResult result = {static_cast<DWORD>(-1), ""};
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE readEnd, writeEnd;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return result;
  // The child is to inherit the write end but not this one, although the pipe was created with
  // both inheritable.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::string command = "\"" + exe + "\" " + arguments;
  PROCESS_INFORMATION pi = {};
  BOOL ok = CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &si, &pi);
  // The child has its own copy of the write end by now; this one is of no more use to the host.
  CloseHandle(writeEnd);
  if (!ok) {
    CloseHandle(readEnd);
    return result;
  }
  // Reads while the child runs and stops when it has ended: a process that Wine starts on the side
  // may inherit the pipe and keep it open long after, so the end of the output never comes.
  char buf[4096];
  for (bool ended = false; !ended;) {
    // The state is taken before the pipe is emptied, so the pass that sees the child ended still
    // collects what it wrote last. The 20 ms wait also paces the loop.
    ended = WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0;
    DWORD available = 0, got = 0;
    // ReadFile would block on an empty pipe, so it is called only when bytes are waiting. Emptying
    // the pipe while the child runs keeps it from stalling on a full one.
    while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available &&
           ReadFile(readEnd, buf, available < sizeof buf ? available : sizeof buf, &got, nullptr) && got)
      result.output.append(buf, got);
  }
  CloseHandle(readEnd);
  GetExitCodeProcess(pi.hProcess, &result.exitCode);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return result;
}

// Pads the text with zeros up to size; a longer text is kept whole. Returning the path lets a
// caller create and name the file in one expression.
std::string signatureFile(const std::string &path, const std::string &text, size_t size) {
  std::string bytes = text;
  if (bytes.size() < size) bytes.resize(size, '\0');
  writeFile(path, bytes);
  return path;
}

}  // namespace test
