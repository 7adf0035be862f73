// zemuhost with names no code page holds: the archive's own name, its entries' names and the
// destination folder are outside code pages 932 and 1252. Given as UTF-16 arguments, the archive
// is listed (output to a pipe is UTF-8 and holds the exact names) and extracted into that folder
// with its bytes, through the proxy, through a member with the wide calls, and through a member
// with only the 8-bit calls (which is given the archive's short name).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route.h"
#include "support/wide_text.h"

namespace {

using test::readFileW;
using test::TarEntry;
using test::ustar;
using test::utf8;
using test::widen;
using test::writeFileW;

// An emoji is in no 8-bit code page; "ü" is in 1252 but not in 932, "中" in 932 but not in 1252.
const wchar_t kArchiveFolder[] = L"arc-\u4E2D\u00FC\U0001F600";
const wchar_t kArchiveName[] = L"\u4E2D\u6587\u00FC\U0001F600.tar";
const wchar_t kDestination[] = L"out-\u00FC\u4E2D\U0001F600";

// text in the system code page, exactly; "" when the code page lacks one of its characters.
std::string ansiExact(const std::wstring &w) {
  std::string s(w.size() * 2 + 1, '\0');
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.c_str(), -1, &s[0],
                              static_cast<int>(s.size()), nullptr, &lossy);
  if (n <= 0 || lossy || widen(s.substr(0, n - 1)) != w) return "";
  s.resize(n - 1);
  return s;
}

// Removes folder and everything below it by their UTF-16 names; the test folder's own removal
// goes by 8-bit names, which these have none of.
void removeTreeW(const std::wstring &folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = folder + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        removeTreeW(path);
      else
        DeleteFileW(path.c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

// Runs exe with a UTF-16 command line; its exit code and the bytes it wrote to the pipe.
test::ChildResult runWide(const std::wstring &exe, const std::wstring &arguments) {
  test::ChildResult result = {static_cast<DWORD>(-1), ""};
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE readEnd, writeEnd;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return result;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring command = L"\"" + exe + L"\" " + arguments;
  PROCESS_INFORMATION pi = {};
  BOOL ok = CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &si, &pi);
  CloseHandle(writeEnd);
  if (!ok) {
    CloseHandle(readEnd);
    return result;
  }
  char buf[4096];
  for (bool ended = false; !ended;) {
    ended = WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0;
    DWORD available = 0, got = 0;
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

// A path as one argument: quoted, a final backslash doubled so that it does not escape the quote.
std::wstring quotedW(const std::wstring &path) {
  return L"\"" + path + (!path.empty() && path.back() == L'\\' ? L"\\" : L"") + L"\"";
}

class Unicode : public e2e::Routed {
 protected:
  void TearDown() override {
    for (const std::wstring &folder : made) removeTreeW(folder);
  }
  // A folder of the test folder, removed by its UTF-16 name at the end.
  std::wstring folder(const std::wstring &name) {
    std::wstring path = widen(dir.path) + name;
    CreateDirectoryW(path.c_str(), nullptr);
    made.push_back(path);
    return path + L"\\";
  }
  test::ChildResult host(const std::wstring &arguments) {
    return runWide(widen(viewer) + L"zemuhost.exe", arguments);
  }
  std::vector<std::wstring> made;
};

TEST_F(Unicode, NamesOutsideTheCodePageAreListedAndExtractedAsTheyAre) {
  const std::vector<TarEntry> tarEntries = {
      {L"\u4E2D\u6587\u00FC\U0001F600.txt", "first entry\r\n"},
      {L"\u00FC-\U0001F600/\U0001F600\u00FC\u4E2D.bin", std::string("\x00\x01\xFF\x80 second", 11)},
      {L"plain.txt", "third"},
  };
  // An entry name the code page holds, for the member with only the 8-bit calls.
  std::wstring held = !ansiExact(L"\u00FCber.txt").empty() ? L"\u00FCber.txt" : L"\u8868.txt";
  std::string heldAnsi = ansiExact(held);
  ASSERT_FALSE(heldAnsi.empty());
  std::string heldBody;
  while (heldBody.size() < 7) heldBody += heldAnsi;
  heldBody.resize(7);
  test::installFixture(viewer, "ODD" ZEMU_PLUGIN_SUFFIX,
                       "Accept=*\r\nLog=-\r\nEntries=|" + heldAnsi + "|7\r\n");

  // row, plug-in (none: the proxy beside zemuhost), archive bytes, entries as listed and extracted
  const struct {
    const char *row;
    std::wstring plugin;
    std::string archive;
    std::vector<TarEntry> entries;  // names as zemuhost lists them ("\" between folders)
  } cases[] = {
      {"through the proxy", L"", ustar(tarEntries),
       {{tarEntries[0].name, tarEntries[0].body},
        {L"\u00FC-\U0001F600\\\U0001F600\u00FC\u4E2D.bin", tarEntries[1].body},
        {L"plain.txt", "third"}}},
      {"through a member with the wide calls", widen(members) + L"TAR00AM" ZEMU_PLUGIN_SUFFIX,
       ustar(tarEntries),
       {{tarEntries[0].name, tarEntries[0].body},
        {L"\u00FC-\U0001F600\\\U0001F600\u00FC\u4E2D.bin", tarEntries[1].body},
        {L"plain.txt", "third"}}},
      {"through a member with only the 8-bit calls", widen(viewer) + L"ODD" ZEMU_PLUGIN_SUFFIX,
       "FIXTURE" + std::string(57, '\0'), {{held, heldBody}}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    std::wstring where = folder(kArchiveFolder + std::to_wstring(n));
    std::wstring archive = where + kArchiveName;
    ASSERT_TRUE(writeFileW(archive, c.archive));
    std::wstring plugin = c.plugin.empty() ? L"" : L"--plugin " + quotedW(c.plugin) + L" ";

    auto listed = host(plugin + L"list " + quotedW(archive));
    ASSERT_EQ(listed.exitCode, 0u) << listed.output;
    EXPECT_NE(listed.output.find(utf8(archive) + ": " + std::to_string(c.entries.size()) + " entries"),
              std::string::npos)
        << "the archive's name in UTF-8\n" << listed.output;
    for (const TarEntry &e : c.entries)
      EXPECT_NE(listed.output.find("  " + utf8(e.name) + "\r\n"), std::string::npos)
          << utf8(e.name) << "\n" << listed.output;

    std::wstring out = folder(kDestination + std::to_wstring(n++));
    auto extracted = host(plugin + L"extract " + quotedW(archive) + L" " + quotedW(out + L"sub-\U0001F600"));
    ASSERT_EQ(extracted.exitCode, 0u) << extracted.output;
    for (const TarEntry &e : c.entries) {
      SCOPED_TRACE(utf8(e.name));
      EXPECT_EQ(readFileW(out + L"sub-\U0001F600\\" + e.name), e.body);
      EXPECT_NE(extracted.output.find("  " + utf8(e.name) + "\r\n"), std::string::npos)
          << extracted.output;
    }
    EXPECT_NE(extracted.output.find(utf8(out + L"sub-\U0001F600\\")), std::string::npos)
        << "the destination in UTF-8\n" << extracted.output;

    // Asked again, the entries are there: kept, by their names.
    auto again = host(plugin + L"extract " + quotedW(archive) + L" " + quotedW(out + L"sub-\U0001F600") +
                      L" " + quotedW(c.entries[0].name));
    EXPECT_EQ(again.exitCode, 0u) << again.output;
    EXPECT_NE(again.output.find(utf8(c.entries[0].name) + ": exists, kept"), std::string::npos)
        << again.output;
  }
}

TEST_F(Unicode, SetupTakesAMemberFolderOutsideTheCodePage) {
  // The folder is saved by its own name, in a settings file that became UTF-16 for it, and the
  // members are found there afterwards.
  std::wstring odd = folder(L"members-\u00FC\u4E2D\U0001F600");
  ASSERT_TRUE(CopyFileW(widen(test::buildPath(test::plugin("TAR00AM"))).c_str(),
                        (odd + L"TAR00AM" ZEMU_PLUGIN_SUFFIX).c_str(), FALSE));
  auto r = host(L"setup " + quotedW(odd));
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("routes to 1 member(s)"), std::string::npos) << r.output;
  const std::wstring ini = widen(viewer + zemu::kSettingsLocation.defaultFile);
  wchar_t saved[MAX_PATH] = {};
  GetPrivateProfileStringW(L"00AM", L"PluginPath", L"", saved, MAX_PATH, ini.c_str());
  EXPECT_EQ(std::wstring(saved), odd);
  EXPECT_EQ(test::readFile(viewer + zemu::kSettingsLocation.defaultFile).substr(0, 2), "\xFF\xFE");
  std::wstring archive = folder(kArchiveFolder) + kArchiveName;
  ASSERT_TRUE(writeFileW(archive, ustar({{L"\U0001F600.txt", "body"}})));
  auto listed = host(L"list " + quotedW(archive));
  EXPECT_EQ(listed.exitCode, 0u) << listed.output;
  EXPECT_NE(listed.output.find("through TAR00AM" ZEMU_PLUGIN_SUFFIX), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("  " + utf8(L"\U0001F600.txt") + "\r\n"), std::string::npos)
      << listed.output;
}

TEST_F(Unicode, AMissingArchiveIsNamedInUtf8) {
  std::wstring missing = widen(dir.path) + L"gone-\U0001F600\u4E2D.tar";
  auto r = host(L"list " + quotedW(missing));
  EXPECT_EQ(r.exitCode, 6u) << r.output;
  EXPECT_NE(r.output.find(utf8(missing) + ": file not found"), std::string::npos) << r.output;
}

}  // namespace
