// Passwords end to end: zemuhost drives the proxy, whose only member is ARC00AM, over zips with
// encrypted entries (arc_archives, written by bsdtar with the password "letmein"). The password
// reaches the member in zemuhost's process through zemuhost's exported ArcPasswordW. Standard
// input is a pipe that stays open and empty for the whole run, so a zemuhost that waited on it
// would hang until the test's timeout.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "route.h"

namespace {

const char *const kEntries[] = {"readme.txt", "docs\\guide.txt", "big.bin"};

std::string lockedArchive(const std::string &name) { return test::buildPath("arc_archives\\" + name); }
std::string original(const std::string &entry) {
  return test::readFile(test::buildPath("arc_archives\\src\\" + entry));
}

class Passwords : public e2e::Routed {
 protected:
  void SetUp() override {
    e2e::Routed::SetUp();
    // A member folder with ARC00AM alone, so that it, not ZIP00AM, takes the zips.
    arcMembers = dir / "arcmembers\\";
    CreateDirectoryA(arcMembers.c_str(), nullptr);
    test::copyFileTo(test::buildPath(test::plugin("ARC00AM")), arcMembers + test::plugin("ARC00AM"));
    auto r = host("setup " + test::quoted(arcMembers));
    ASSERT_EQ(r.exitCode, 0u) << r.output;
  }
  // zemuhost with arguments, its standard input a pipe that nothing writes to until it ends.
  test::ChildResult hostOnPipe(const std::string &arguments) {
    test::ChildResult result = {static_cast<DWORD>(-1), ""};
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE outRead, outWrite, inRead, inWrite;
    if (!CreatePipe(&outRead, &outWrite, &sa, 0)) return result;
    if (!CreatePipe(&inRead, &inWrite, &sa, 0)) return result;
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = outWrite;
    si.hStdInput = inRead;
    std::string exe = viewer + "zemuhost.exe";
    std::string command = "\"" + exe + "\" " + arguments;
    PROCESS_INFORMATION pi = {};
    BOOL ok = CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &si, &pi);
    CloseHandle(outWrite);
    CloseHandle(inRead);
    if (ok) {
      char buf[4096];
      for (bool ended = false; !ended;) {
        ended = WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0;
        DWORD available = 0, got = 0;
        while (PeekNamedPipe(outRead, nullptr, 0, nullptr, &available, nullptr) && available &&
               ReadFile(outRead, buf, available < sizeof buf ? available : sizeof buf, &got, nullptr) &&
               got)
          result.output.append(buf, got);
      }
      GetExitCodeProcess(pi.hProcess, &result.exitCode);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
    CloseHandle(inWrite);
    CloseHandle(outRead);
    return result;
  }
  std::string arcMembers;
};

TEST_F(Passwords, ThePasswordOptionExtractsEveryEncryptedEntry) {
  for (const char *archive : {"locked-traditional.zip", "locked-aes.zip"}) {
    SCOPED_TRACE(archive);
    std::string out = dir / (std::string("out-") + archive + "\\");
    auto r = hostOnPipe("--password letmein extract \"" + lockedArchive(archive) + "\" " +
                        test::quoted(out));
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_NE(r.output.find("3 files extracted to"), std::string::npos) << r.output;
    for (const char *entry : kEntries) EXPECT_EQ(test::readFile(out + entry), original(entry)) << entry;
    EXPECT_EQ(r.output.find("letmein"), std::string::npos) << r.output;
  }
}

TEST_F(Passwords, WithoutAPasswordOrWithAWrongOneNothingIsWrittenAndTheMessageSaysWhy) {
  // row, options before the command, text the message holds
  const struct {
    const char *row;
    std::string options;
    const char *text;
  } cases[] = {
      {"none, standard input a pipe", "", "standard input is not a console, so zemuhost asks nothing: "
                                          "give its password with --password PW"},
      {"a wrong one", "--password letmeout ", "the password given with --password is wrong"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    std::string out = dir / (std::string("refused-") + (c.options.empty() ? "none" : "wrong") + "\\");
    auto r = hostOnPipe(c.options + "extract \"" + lockedArchive("locked-aes.zip") + "\" " +
                        test::quoted(out));
    EXPECT_EQ(r.exitCode, 5u) << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("0 files extracted to"), std::string::npos) << r.output;
    for (const char *entry : kEntries) EXPECT_FALSE(test::fileExists(out + entry)) << entry;
  }
}

TEST_F(Passwords, EntriesTheMemberCannotDecryptSaySo) {
  std::string out = dir / "out7z\\";
  auto r = hostOnPipe("--password secret extract \"" + lockedArchive("secret.7z") + "\" " +
                      test::quoted(out));
  EXPECT_EQ(r.exitCode, 5u) << r.output;
  EXPECT_NE(r.output.find("one it cannot decrypt, such as ARC00AM's 7z and rar"), std::string::npos)
      << r.output;
}

#ifndef _WIN64
// With Isolate=1 the member runs in zemuhelper32.exe, whose module has no ArcPasswordW: the
// password of --password does not reach it, and the member's dialog would wait in the helper. The
// call without progress reports is bounded by CallTimeout: the helper is ended and the entry
// fails; nothing hangs.
TEST_F(Passwords, InTheHelperTheAskIsBoundedByTheCallTimeout) {
  test::copyFileTo(test::buildPath("zemuhelper32.exe"), viewer + "zemuhelper32.exe");
  std::string ini = viewer + zemu::kSettingsLocation.defaultFile;
  WritePrivateProfileStringA("00AM", "Isolate", "1", ini.c_str());
  WritePrivateProfileStringA("00AM", "CallTimeout", "1500", ini.c_str());
  std::string out = dir / "outhelper\\";
  DWORD start = GetTickCount();
  auto r = hostOnPipe("--password letmein extract \"" + lockedArchive("locked-traditional.zip") +
                      "\" " + test::quoted(out) + " readme.txt");
  DWORD took = GetTickCount() - start;
  EXPECT_EQ(r.exitCode, 5u) << r.output;
  EXPECT_FALSE(test::fileExists(out + "readme.txt"));
  EXPECT_LT(took, 60000u) << "the helper's silence bound ends the ask";
}
#endif

}  // namespace
