// ARC00AM.SPI's passwords for encrypted zip entries, as a host sees them. This program is the
// host: it exports ArcPasswordW, which answers from a script each test sets (by default it
// declines, so that no other test of the program ever sees a dialog), and records every ask.
// The locked zips were written by bsdtar with the passwords named in make_arc_archives.py; the
// oracle is the files they were made from (arc_archives\src). Each case copies its archive into
// a fresh folder: the member remembers passwords by path and stamp for the whole process.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/records.h"
#include "support/host.h"

namespace {

typedef zemu::ArchiveEntry Record;
constexpr unsigned kMemoryOutput = 0x100;
constexpr int kNotProvided = -1;
constexpr int kStopped = 1;
constexpr int kGiven = 1, kDeclined = 0, kAskUser = -1;  // ArcPasswordW's answers
constexpr DWORD kDeclineHoldMs = 3000;                  // arc_password.h: how long a Cancel holds
constexpr int kArchiveText = 101, kPasswordEdit = 102, kWrongText = 103;  // the dialog's controls
constexpr DWORD kDialogWaitMs = 20000;  // longest wait for the dialog to come up
const wchar_t kDialogTitle[] = L"ARC00AM password";

struct Answer {
  int answer;
  std::wstring password;
};
struct Ask {
  std::wstring archive;
  int wrong;
};
std::vector<Answer> g_script;  // answers still to give, first first; then kDeclined
std::vector<Ask> g_asks;       // every call, in order
// An answer that first calls GetFile of the same member from inside the ask, as a host's window
// procedure run by the dialog's message loop would, then gives its password.
constexpr int kReenterThenGive = 2;
std::string g_reenterArchive;  // that call's archive and entry, and what it answered
DWORD g_reenterPosition;
int g_reenterResult;
int reenter();

}  // namespace

// The host's function the member looks up in this program's module.
extern "C" __declspec(dllexport) int WINAPI ArcPasswordW(const wchar_t *archive, int wrong,
                                                          wchar_t *password, int size) {
  g_asks.push_back({archive, wrong});
  if (g_script.empty()) return kDeclined;
  Answer a = g_script.front();
  g_script.erase(g_script.begin());
  if (a.answer == kReenterThenGive) {
    g_reenterResult = reenter();
    a.answer = kGiven;
  }
  if (a.answer == kGiven) lstrcpynW(password, a.password.c_str(), size);
  return a.answer;
}

namespace {

struct Member {
  HMODULE module;
  test::GetArchiveInfoFn getArchiveInfo;
  test::GetFileFn getFile;
};

const Member &arc() {
  static Member m = [] {
    Member out{};
    out.module = LoadLibraryA(test::buildPath(std::string("ARC00AM") + zemu::kPluginSuffix).c_str());
    out.getArchiveInfo = reinterpret_cast<test::GetArchiveInfoFn>(
        reinterpret_cast<void *>(GetProcAddress(out.module, "GetArchiveInfo")));
    out.getFile = reinterpret_cast<test::GetFileFn>(
        reinterpret_cast<void *>(GetProcAddress(out.module, "GetFile")));
    return out;
  }();
  EXPECT_TRUE(m.getArchiveInfo && m.getFile);
  return m;
}

std::string archives() { return test::buildPath("arc_archives\\"); }

std::wstring wide(const std::string &s) {
  std::wstring out(s.size() + 1, L'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &out[0], static_cast<int>(out.size()));
  out.resize(n > 0 ? n - 1 : 0);
  return out;
}

// Each entry's position by its "path\name" in the listing.
struct Entry {
  std::string name;
  DWORD position;
};
std::vector<Entry> listing(const std::string &path) {
  std::vector<Entry> out;
  HLOCAL block = nullptr;
  EXPECT_EQ(arc().getArchiveInfo(path.c_str(), 0, 0, &block), 0) << path;
  if (!block) return out;
  const Record *r = static_cast<const Record *>(LocalLock(block));
  for (SIZE_T i = 0; (i + 1) * sizeof(Record) <= LocalSize(block) && r[i].method[0]; ++i)
    out.push_back({std::string(r[i].path) + r[i].filename, static_cast<DWORD>(r[i].position)});
  LocalUnlock(block);
  LocalFree(block);
  return out;
}

DWORD positionOf(const std::string &path, const std::string &name) {
  for (const Entry &e : listing(path))
    if (e.name == name) return e.position;
  ADD_FAILURE() << name << " not listed in " << path;
  return MAXDWORD;
}

struct Taken {
  int rc = -100;
  bool none = true;
  std::string bytes;
};
Taken toMemory(const std::string &archive, DWORD position, test::ProgressFn progress = nullptr) {
  Taken out;
  HLOCAL block = reinterpret_cast<HLOCAL>(1);
  out.rc = arc().getFile(archive.c_str(), position, reinterpret_cast<char *>(&block), kMemoryOutput,
                         progress, 0);
  out.none = block == nullptr;
  if (block && block != reinterpret_cast<HLOCAL>(1)) {
    out.none = false;
    out.bytes.assign(static_cast<const char *>(LocalLock(block)), LocalSize(block));
    LocalUnlock(block);
    LocalFree(block);
  }
  return out;
}

int reenter() {
  Taken t = toMemory(g_reenterArchive, g_reenterPosition);
  return t.rc;
}

// The file the entry was made from.
std::string original(const std::string &name) {
  std::string path = name;
  for (char &c : path)
    if (c == '/') c = '\\';
  return test::readFile(archives() + "src\\" + path);
}

const char *const kLocked[] = {"readme.txt", "docs\\guide.txt", "big.bin"};

// A fresh copy of the archive, a path the member has never seen.
struct Copy {
  test::TempDir dir;
  std::string path;
  explicit Copy(const std::string &archive) : dir("arcpw"), path(dir.path + archive) {
    test::copyFileTo(archives() + archive, path);
  }
};

class ArcPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script.clear();
    g_asks.clear();
  }
  void TearDown() override { g_script.clear(); }
};

struct LockedRow {  // archive, its password, whether the system code page must be 1252
  const char *archive;
  const wchar_t *password;
  bool only1252;
};
const LockedRow kLockedRows[] = {
    {"locked-traditional.zip", L"letmein", false},
    {"locked-aes.zip", L"letmein", false},
    {"locked-utf8.zip", L"p\u00e4ss", false},    // the UTF-8 form, tried first
    {"locked-1252.zip", L"p\u00e4ss", true},     // the system code page's form
    {"secret.zip", L"secret", false},            // 7z's traditional encryption
};

TEST_F(ArcPassword, TheHostsPasswordGivesEveryEntryExactlyAndIsAskedOncePerArchive) {
  for (const LockedRow &row : kLockedRows) {
    if (row.only1252 && GetACP() != 1252) continue;
    SCOPED_TRACE(row.archive);
    g_asks.clear();
    Copy copy(row.archive);
    g_script = {{kGiven, row.password}};
    std::vector<Entry> entries = listing(copy.path);
    ASSERT_FALSE(entries.empty());
    for (const Entry &e : entries) {
      SCOPED_TRACE(e.name);
      Taken t = toMemory(copy.path, e.position);
      EXPECT_EQ(t.rc, 0);
      EXPECT_EQ(t.bytes, original(e.name));
    }
    // To a folder too, in the other order: the remembered password, no second ask.
    test::TempDir dest("arcpwout");
    for (size_t i = entries.size(); i-- > 0;) {
      SCOPED_TRACE(entries[i].name);
      EXPECT_EQ(arc().getFile(copy.path.c_str(), entries[i].position,
                              const_cast<char *>(dest.path.c_str()), 0, nullptr, 0),
                0);
      std::string leaf = entries[i].name.substr(entries[i].name.rfind('\\') + 1);
      EXPECT_EQ(test::readFile(dest / leaf), original(entries[i].name));
    }
    ASSERT_EQ(g_asks.size(), 1u);
    EXPECT_EQ(g_asks[0].archive, wide(copy.path));
    EXPECT_EQ(g_asks[0].wrong, 0);
  }
}

TEST_F(ArcPassword, AWrongPasswordAsksAgainSayingSo) {
  for (const char *archive : {"locked-traditional.zip", "locked-aes.zip"}) {
    SCOPED_TRACE(archive);
    g_asks.clear();
    Copy copy(archive);
    DWORD at = positionOf(copy.path, "docs\\guide.txt");
    g_script = {{kGiven, L"letmeout"}, {kGiven, L"LETMEIN"}, {kGiven, L"letmein"}};
    Taken t = toMemory(copy.path, at);
    EXPECT_EQ(t.rc, 0);
    EXPECT_EQ(t.bytes, original("docs\\guide.txt"));
    ASSERT_EQ(g_asks.size(), 3u);
    EXPECT_EQ(g_asks[0].wrong, 0);
    EXPECT_EQ(g_asks[1].wrong, 1);
    EXPECT_EQ(g_asks[2].wrong, 1);
    // The right one is what is remembered.
    EXPECT_EQ(toMemory(copy.path, positionOf(copy.path, "readme.txt")).bytes, original("readme.txt"));
    EXPECT_EQ(g_asks.size(), 3u);
  }
}

TEST_F(ArcPassword, AHostThatKeepsGivingAWrongPasswordIsAskedABoundedNumberOfTimes) {
  Copy copy("locked-aes.zip");
  g_script.assign(50, {kGiven, L"wrong"});
  Taken t = toMemory(copy.path, positionOf(copy.path, "readme.txt"));
  EXPECT_EQ(t.rc, kNotProvided);
  EXPECT_TRUE(t.none);
  EXPECT_EQ(g_asks.size(), 10u);  // kAsksPerEntry
}

TEST_F(ArcPassword, CancelRefusesTheRunOfCallsThenAsksAgain) {
  for (const char *archive : {"locked-traditional.zip", "locked-aes.zip"}) {
    SCOPED_TRACE(archive);
    g_asks.clear();
    Copy copy(archive);
    test::TempDir dest("arcpwcancel");
    g_script = {{kDeclined, L""}};
    // Every entry refused, to memory and to a folder, with one ask and nothing left behind.
    for (const char *name : kLocked) {
      SCOPED_TRACE(name);
      Taken t = toMemory(copy.path, positionOf(copy.path, name));
      EXPECT_EQ(t.rc, kNotProvided);
      EXPECT_TRUE(t.none);
      EXPECT_EQ(arc().getFile(copy.path.c_str(), positionOf(copy.path, name),
                              const_cast<char *>(dest.path.c_str()), 0, nullptr, 0),
                kNotProvided);
    }
    EXPECT_EQ(g_asks.size(), 1u);
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dest.path + "*.*").c_str(), &fd);
    int left = 0;
    if (h != INVALID_HANDLE_VALUE) {
      do left += strcmp(fd.cFileName, ".") && strcmp(fd.cFileName, "..");
      while (FindNextFileA(h, &fd));
      FindClose(h);
    }
    EXPECT_EQ(left, 0);
    // After a pause longer than the hold, the next extraction asks again.
    Sleep(kDeclineHoldMs + 500);
    g_script = {{kGiven, L"letmein"}};
    EXPECT_EQ(toMemory(copy.path, positionOf(copy.path, "readme.txt")).bytes, original("readme.txt"));
    EXPECT_EQ(g_asks.size(), 2u);
  }
}

TEST_F(ArcPassword, AnotherFileUnderTheSamePathIsAskedAfresh) {
  Copy copy("locked-aes.zip");
  g_script = {{kGiven, L"letmein"}};
  EXPECT_EQ(toMemory(copy.path, positionOf(copy.path, "readme.txt")).rc, 0);
  // The same path now holds another archive (another password): the old one is not offered.
  test::copyFileTo(archives() + "locked-utf8.zip", copy.path);
  g_script = {{kGiven, L"p\u00e4ss"}};
  Taken t = toMemory(copy.path, positionOf(copy.path, "readme.txt"));
  EXPECT_EQ(t.rc, 0);
  EXPECT_EQ(t.bytes, original("readme.txt"));
  ASSERT_EQ(g_asks.size(), 2u);
  EXPECT_EQ(g_asks[1].wrong, 0);
}

TEST_F(ArcPassword, AnExtractionFromInsideTheAskIsRefusedAndTheAskGoesOn) {
  Copy copy("locked-aes.zip");
  g_reenterArchive = copy.path;
  g_reenterPosition = positionOf(copy.path, "readme.txt");
  g_reenterResult = -100;
  g_script = {{kReenterThenGive, L"letmein"}};
  Taken t = toMemory(copy.path, positionOf(copy.path, "big.bin"));
  EXPECT_EQ(g_reenterResult, 8);
  EXPECT_EQ(t.rc, 0);
  EXPECT_EQ(t.bytes, original("big.bin"));
  // Both entries read afterwards, with the password remembered.
  EXPECT_EQ(toMemory(copy.path, g_reenterPosition).bytes, original("readme.txt"));
  EXPECT_EQ(g_asks.size(), 1u);
}

TEST_F(ArcPassword, EntriesLibarchiveCannotDecryptAreRefusedWithoutAsking) {
  for (const char *archive : {"secret.7z", "test_read_format_rar_encryption_data.rar"}) {
    SCOPED_TRACE(archive);
    Copy copy(archive);
    g_script = {{kGiven, L"secret"}};
    std::vector<Entry> entries = listing(copy.path);
    ASSERT_FALSE(entries.empty());
    for (const Entry &e : entries) EXPECT_EQ(toMemory(copy.path, e.position).rc, kNotProvided);
    EXPECT_TRUE(g_asks.empty());
  }
}

// The dialog, when the host's function leaves the ask to the member.
struct DialogSeen {
  HWND owner = nullptr;
  std::wstring archive;
  bool passwordStyle = false;
  bool wrongShown = false;
};

HWND waitForDialog() {
  for (DWORD waited = 0; waited < kDialogWaitMs; waited += 20) {
    HWND w = FindWindowW(L"#32770", kDialogTitle);
    if (w && IsWindowVisible(w)) return w;
    Sleep(20);
  }
  return nullptr;
}

// Answers count dialogs in turn, typing passwords[i] and pressing OK, or Cancel where it is
// empty, and notes what each showed.
void drive(std::vector<std::wstring> passwords, std::vector<DialogSeen> *seen) {
  for (const std::wstring &p : passwords) {
    HWND dialog = waitForDialog();
    if (!dialog) return;
    DialogSeen s;
    s.owner = GetWindow(dialog, GW_OWNER);
    wchar_t text[MAX_PATH * 2] = L"";
    GetDlgItemTextW(dialog, kArchiveText, text, MAX_PATH * 2);
    s.archive = text;
    s.passwordStyle = (GetWindowLongW(GetDlgItem(dialog, kPasswordEdit), GWL_STYLE) & ES_PASSWORD) != 0;
    s.wrongShown = IsWindowVisible(GetDlgItem(dialog, kWrongText)) != 0;
    seen->push_back(s);
    SendDlgItemMessageW(dialog, kPasswordEdit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(p.c_str()));
    SendDlgItemMessageW(dialog, p.empty() ? IDCANCEL : IDOK, BM_CLICK, 0, 0);
    for (DWORD waited = 0; IsWindow(dialog) && waited < kDialogWaitMs; waited += 10) Sleep(10);
  }
}

// A top-level window of this thread, active, as a host's main window is.
struct HostWindow {
  HWND window;
  HostWindow() {
    window = CreateWindowExW(0, L"STATIC", L"arc password host", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                             0, 0, 300, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetForegroundWindow(window);
    SetActiveWindow(window);
  }
  ~HostWindow() { DestroyWindow(window); }
};

TEST_F(ArcPassword, TheDialogIsOwnedByTheHostsWindowShowsTheArchiveAndSaysAPasswordWasWrong) {
  HostWindow host;
  ASSERT_EQ(GetActiveWindow(), host.window);
  Copy copy("locked-aes.zip");
  DWORD at = positionOf(copy.path, "docs\\guide.txt");
  g_script = {{kAskUser, L""}, {kAskUser, L""}};
  std::vector<DialogSeen> seen;
  std::thread driver(drive, std::vector<std::wstring>{L"nope", L"letmein"}, &seen);
  Taken t = toMemory(copy.path, at);
  driver.join();
  EXPECT_EQ(t.rc, 0);
  EXPECT_EQ(t.bytes, original("docs\\guide.txt"));
  ASSERT_EQ(seen.size(), 2u);
  for (const DialogSeen &s : seen) {
    EXPECT_EQ(s.owner, host.window);
    EXPECT_EQ(s.archive, wide(copy.path));
    EXPECT_TRUE(s.passwordStyle);
  }
  EXPECT_FALSE(seen[0].wrongShown);
  EXPECT_TRUE(seen[1].wrongShown);
  // The dialog's password is remembered as the host's would be.
  g_script.clear();
  EXPECT_EQ(toMemory(copy.path, positionOf(copy.path, "readme.txt")).bytes, original("readme.txt"));
  EXPECT_EQ(g_asks.size(), 2u);
}

TEST_F(ArcPassword, TheDialogsCancelRefusesTheEntry) {
  HostWindow host;
  Copy copy("locked-traditional.zip");
  g_script = {{kAskUser, L""}};
  std::vector<DialogSeen> seen;
  std::thread driver(drive, std::vector<std::wstring>{L""}, &seen);
  Taken t = toMemory(copy.path, positionOf(copy.path, "readme.txt"));
  driver.join();
  EXPECT_EQ(t.rc, kNotProvided);
  EXPECT_TRUE(t.none);
  EXPECT_EQ(seen.size(), 1u);
  // Refused within the run without another dialog (the host's function is not asked either).
  EXPECT_EQ(toMemory(copy.path, positionOf(copy.path, "big.bin")).rc, kNotProvided);
  EXPECT_EQ(g_asks.size(), 1u);
}

std::atomic<int> g_reports{0};
std::atomic<bool> g_stop{false};
int WINAPI stopper(int, int, zemu::SpiLong) {
  ++g_reports;
  return g_stop ? 1 : 0;
}

TEST_F(ArcPassword, TheDialogReportsProgressWhileItWaitsAndAHostsStopEndsIt) {
  HostWindow host;
  Copy copy("locked-traditional.zip");
  g_script = {{kAskUser, L""}};
  g_reports = 0;
  g_stop = false;
  std::thread driver([] {
    if (!waitForDialog()) return;
    // Reports come while nobody answers; then the host asks to stop.
    for (DWORD waited = 0; g_reports < 2 && waited < kDialogWaitMs; waited += 50) Sleep(50);
    g_stop = true;
  });
  Taken t = toMemory(copy.path, positionOf(copy.path, "readme.txt"), stopper);
  driver.join();
  EXPECT_GE(g_reports.load(), 2);
  EXPECT_EQ(t.rc, kStopped);
  EXPECT_TRUE(t.none);
  EXPECT_EQ(FindWindowW(L"#32770", kDialogTitle), nullptr);
}

}  // namespace
