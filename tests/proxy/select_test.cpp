// Member selection through the real module: the selection policies and masks, the host's file
// position, the fault trap, the held member, and which files may be loaded as members at all.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host.h"

namespace {

struct Member {
  std::string name;
  std::string mask;
  std::string fixtureIni;  // the fixture's own settings
  int active = 1;
};

// KeepLoaded for the test running: every selection case runs with 0 and with 1.
int g_keepLoaded = 0;

// The settings file of the proxy: policy, the members in table order, and any further "00AM" keys.
std::string settings(int policy, const std::vector<Member> &members, const std::string &extra = "",
                     int maskEmpty = 0, int hold = 0) {
  std::string s = "[00AM]\r\nMaskEnable=" + std::to_string(policy) +
                  "\r\nMaskEmpty=" + std::to_string(maskEmpty) +
                  "\r\nHoldEnable=" + std::to_string(hold) + "\r\nLastModule=PREV.SPI\r\n" +
                  "KeepLoaded=" + std::to_string(g_keepLoaded) + "\r\n" + extra +
                  "0000=" + std::to_string(members.size()) + "\r\n";
  char key[8];
  for (size_t i = 0; i < members.size(); ++i) {
    snprintf(key, sizeof key, "%04u", static_cast<unsigned>(i + 1));
    s += std::string(key) + "=" + members[i].name + "\r\n";
  }
  for (const auto &m : members)
    s += "[" + m.name + "]\r\nActive=" + std::to_string(m.active) + "\r\nMaskName=" + m.mask + "\r\n";
  return s;
}

// The members in the order they were asked, from the fixtures' log.
std::string askOrder(const std::vector<std::string> &log) {
  std::string order;
  for (const auto &line : log) {
    size_t at = line.find(" IsSupported ");
    if (at != std::string::npos && line.find(" IsSupported answers") == std::string::npos)
      order += line.substr(0, line.find('.'));
  }
  return order;
}

// The members in the order they were loaded, from the fixtures' log.
std::string loadOrder(const std::vector<std::string> &log) {
  std::string order;
  for (const auto &line : log) {
    size_t at = line.find('.');
    if (line.compare(line.find(' ') + 1, 11, "attach pid=") == 0) order += line.substr(0, at);
  }
  return order;
}

HANDLE openRead(const std::string &path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

zemu::SpiArg asDw(HANDLE h) { return reinterpret_cast<zemu::SpiArg>(h); }

class Selection : public test::HostTest, public ::testing::WithParamInterface<int> {
 protected:
  Selection() { g_keepLoaded = GetParam(); }
  bool keep() const { return g_keepLoaded != 0; }
  // Installs the members (fixtures with their ini), writes the settings, loads the proxy.
  void start(const std::vector<Member> &members, const std::string &settingsText) {
    for (const auto &m : members) test::installFixture(dir.path, m.name, m.fixtureIni);
    test::writeFile(ini(), settingsText);
    proxy.load();
  }
  // IsSupported for a file of the folder whose first bytes are signature, by open handle.
  int ask(const std::string &file, const std::string &signature) {
    std::string path = test::signatureFile(dir / file, signature);
    HANDLE h = openRead(path);
    int answer = proxy.isSupported(path.c_str(), asDw(h));
    CloseHandle(h);
    return answer;
  }
  std::string lastModuleAfterDetach() {
    proxy.unload();
    return test::iniValue(ini(), "00AM", "LastModule");
  }
  test::Proxy proxy{dir.path};
};

const std::vector<Member> kThree = {
    {"A.SPI", "*.lzh", "Accept=SIGA\r\n"},
    {"B.SPI", "*.zip", "Accept=SIGB\r\n"},
    {"C.SPI", "", "Accept=SIGC\r\n"},
};

TEST_P(Selection, PolicyMatrix) {
  // policy, maskEmpty, file name, its signature, B active, answer, members loaded in order, current
  const struct {
    int policy, maskEmpty;
    const char *file, *signature;
    int bActive, answer;
    const char *order, *current;
  } cases[] = {
      {2, 0, "x.zip", "SIGB", 1, 1, "B", "B.SPI"},
      {2, 0, "x.zip", "SIGA", 1, 0, "B", "PREV.SPI"},
      {2, 0, "x.rar", "SIGA", 1, 0, "", "PREV.SPI"},
      {2, 1, "x.rar", "SIGC", 1, 1, "C", "C.SPI"},
      {2, 0, "x.rar", "SIGC", 1, 0, "", "PREV.SPI"},
      {2, 0, "X.ZIP", "SIGB", 1, 1, "B", "B.SPI"},
      {1, 0, "x.zip", "SIGA", 1, 1, "BA", "A.SPI"},
      {1, 0, "x.rar", "SIGC", 1, 1, "ABC", "C.SPI"},
      {1, 0, "x.zip", "SIGX", 1, 0, "BABC", "PREV.SPI"},
      {1, 1, "x.rar", "SIGX", 1, 0, "CABC", "PREV.SPI"},
      {0, 0, "x.zip", "SIGB", 1, 1, "AB", "B.SPI"},
      {0, 0, "x.lzh", "SIGX", 1, 0, "ABC", "PREV.SPI"},
      {0, 0, "x.zip", "SIGB", 0, 0, "AC", "PREV.SPI"},
      {7, 0, "x.zip", "SIGB", 1, 0, "", "PREV.SPI"},
      {-1, 1, "x.zip", "SIGB", 1, 0, "", "PREV.SPI"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("policy ") + std::to_string(c.policy) + " maskEmpty " +
                 std::to_string(c.maskEmpty) + " " + c.file + " " + c.signature + " B active " +
                 std::to_string(c.bActive));
    auto members = kThree;
    members[1].active = c.bActive;
    start(members, settings(c.policy, members, "", c.maskEmpty));
    test::clearFixtureLog(dir.path);
    EXPECT_EQ(ask(c.file, c.signature), c.answer);
    auto log = test::fixtureLog(dir.path);
    EXPECT_EQ(askOrder(log), c.order);
    if (!keep()) {
      EXPECT_EQ(loadOrder(log), c.order) << "each member is loaded to be asked";
    }
    EXPECT_EQ(lastModuleAfterDetach(), c.current);
  }
}

TEST_P(Selection, EachMemberFindsTheFileWhereTheHostLeftItAboveFourGiB) {
  const LONGLONG at = 5LL << 30;  // 5 GiB into a sparse file
  std::string path = dir / "big.bin";
  HANDLE w = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  DWORD unused;
  DeviceIoControl(w, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);
  LARGE_INTEGER pos;
  pos.QuadPart = at;
  ASSERT_TRUE(SetFilePointerEx(w, pos, nullptr, FILE_BEGIN));
  DWORD written;
  ASSERT_TRUE(WriteFile(w, "SIGC....", 8, &written, nullptr));
  CloseHandle(w);

  start(kThree, settings(0, kThree));
  HANDLE h = openRead(path);
  ASSERT_TRUE(SetFilePointerEx(h, pos, nullptr, FILE_BEGIN));
  EXPECT_EQ(proxy.isSupported(path.c_str(), asDw(h)), 1);
  LARGE_INTEGER now = {}, zero = {};
  SetFilePointerEx(h, zero, &now, FILE_CURRENT);
  EXPECT_EQ(now.QuadPart, at) << "the host's handle must stand where the host left it";
  CloseHandle(h);
  auto log = test::fixtureLog(dir.path);
  if (test::bridged()) {
    // The module reads the first 2 KB at the host's position and hands them to the helper: each
    // member gets them as a buffer, and C found its signature there.
    EXPECT_EQ(test::logWith(log, "IsSupported " + path + " buffer").size(), 3u);
    return;
  }
  // A and B read 64 bytes and said no; B and C must still have started at 5 GiB.
  EXPECT_EQ(test::logWith(log, "handle pos=5368709120").size(), 3u);
  EXPECT_EQ(test::logWith(log, "IsSupported " + path + " handle").size(), 3u);
}

TEST_P(Selection, BufferArgumentIsHandedOnUnchanged) {
  start(kThree, settings(0, kThree));
  char head[2048] = "SIGB";
  EXPECT_EQ(proxy.isSupported("C:\\x.zip", asDw(reinterpret_cast<HANDLE>(head))), 1);
  EXPECT_EQ(test::logWith(test::fixtureLog(dir.path), "IsSupported C:\\x.zip buffer").size(), 2u);
}

TEST_P(Selection, FaultingMembersArePassedOver) {
  // fault kind, TrapEnable
  const struct {
    const char *kind;
    int trap;
  } cases[] = {{"av", 1},   {"div0", 1},   {"raise", 1}, {"noncontinuable", 1},
               {"stack", 1}, {"av", -1},    {"stack", -5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " TrapEnable " + std::to_string(c.trap));
    std::vector<Member> members = {
        {"A.SPI", "*", std::string("Accept=*\r\nFault=IsSupported\r\nFaultKind=") + c.kind},
        {"B.SPI", "*", "Accept=SIGB\r\n"},
    };
    test::clearFixtureLog(dir.path);
    start(members, settings(2, members, "TrapEnable=" + std::to_string(c.trap) + "\r\n"));
    EXPECT_EQ(ask("x.zip", "SIGB"), 1);
    EXPECT_EQ(ask("x.zip", "SIGB"), 1) << "the trap must work again after a caught fault";
    EXPECT_EQ(lastModuleAfterDetach(), "B.SPI");
    EXPECT_EQ(test::logWith(test::fixtureLog(dir.path), "A.SPI detach").size(), 2u)
        << "the faulting member is released after each fault, kept or not";
  }
}

TEST_P(Selection, TwoStackOverflowsInARow) {
  std::vector<Member> members = {
      {"A.SPI", "*", "Accept=*\r\nFault=IsSupported\r\nFaultKind=stack\r\n"},
      {"B.SPI", "*", "Accept=*\r\nFault=IsSupported\r\nFaultKind=stack\r\n"},
      {"C.SPI", "*", "Accept=SIGC\r\n"},
  };
  start(members, settings(2, members));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(ask("x.lzh", "SIGC"), 1);
  }
  EXPECT_EQ(test::logWith(test::fixtureLog(dir.path), "fault stack").size(), 6u);
}

unsigned short fpuControl() {
  unsigned short cw;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}
void setFpuControl(unsigned short cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }
unsigned mxcsr() {
  unsigned v;
  __asm__ __volatile__("stmxcsr %0" : "=m"(v));
  return v;
}
void setMxcsr(unsigned v) { __asm__ __volatile__("ldmxcsr %0" : : "m"(v)); }

TEST_P(Selection, HostControlWordsSurviveMembersThatChangeThem) {
  // The member sets the defaults of another compiler's runtime; the host runs with its own.
  const std::string change = "FpuControl=27F\r\nMxcsr=1F80\r\n";
  std::vector<Member> members = {
      {"A.SPI", "*", "Accept=*\r\nFault=IsSupported\r\n" + change},
      {"B.SPI", "*", "Accept=SIGB\r\n" + change},
  };
  start(members, settings(2, members));
  const unsigned short hostCw = 0x0E72;  // round toward zero, 53-bit precision, some exceptions on
  const unsigned hostCsr = 0x7F80;       // round toward zero
  unsigned short savedCw = fpuControl();
  unsigned savedCsr = mxcsr();
  setFpuControl(hostCw);
  setMxcsr(hostCsr);
  int answer = ask("x.zip", "SIGB");
  unsigned short cw = fpuControl();
  unsigned csr = mxcsr();
  setFpuControl(savedCw);
  setMxcsr(savedCsr);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(cw, hostCw) << std::hex << cw;
  EXPECT_EQ(csr, hostCsr) << std::hex << csr;
}

TEST_P(Selection, WithTrapEnableZeroTheFaultReachesTheHost) {
  std::vector<Member> members = {{"A.SPI", "*", "Accept=*\r\nFault=IsSupported\r\n"}};
  for (const auto &m : members) test::installFixture(dir.path, m.name, m.fixtureIni);
  test::writeFile(ini(), settings(2, members, "TrapEnable=0\r\n"));
  std::string file = test::signatureFile(dir / "x.lzh", "SIGA");
  auto r = test::runChild("host_child.exe", "fault \"" + proxy.path + "\" \"" + file + "\"");
  EXPECT_EQ(r.exitCode, 42u) << r.output;
  EXPECT_NE(r.output.find("host filter saw c0000005"), std::string::npos) << r.output;
}

TEST_P(Selection, HeldMemberStaysLoadedUntilTheNextCallOrDetach) {
  start(kThree, settings(0, kThree, "", 0, /*hold=*/1));
  EXPECT_EQ(ask("x.zip", "SIGB"), 1);
  EXPECT_TRUE(test::memberLoaded(dir.path, "B.SPI"));
  EXPECT_EQ(test::memberLoaded(dir.path, "A.SPI"), keep());
  EXPECT_EQ(ask("x.zip", "SIGX"), 0);
  EXPECT_EQ(test::memberLoaded(dir.path, "B.SPI"), keep())
      << "the next IsSupported releases it; only a kept member stays";
  EXPECT_EQ(ask("x.zip", "SIGB"), 1);
  EXPECT_TRUE(test::memberLoaded(dir.path, "B.SPI"));
  proxy.unload();
  EXPECT_FALSE(test::memberLoaded(dir.path, "B.SPI")) << "detach releases it";
}

TEST_P(Selection, WithoutHoldNoMemberStaysLoaded) {
  start(kThree, settings(0, kThree, "", 0, /*hold=*/0));
  EXPECT_EQ(ask("x.zip", "SIGC"), 1);
  for (const char *m : {"A.SPI", "B.SPI", "C.SPI"})
    EXPECT_EQ(test::memberLoaded(dir.path, m), keep()) << m;
  proxy.unload();
  for (const char *m : {"A.SPI", "B.SPI", "C.SPI"})
    EXPECT_FALSE(test::memberLoaded(dir.path, m)) << m << " after detach";
}

TEST_P(Selection, TheProxyIsNeverItsOwnMember) {
  // Its own file and a copy of it among the members; the copy reads the same settings, so it
  // offers the file to the original again, which must refuse rather than recurse.
  test::copyFileTo(proxy.path, dir / "COPY.SPI");
  std::vector<Member> members = {
      {zemu::kModuleFileName, "*", ""}, {"COPY.SPI", "*", ""}, {"B.SPI", "*", "Accept=SIGB\r\n"}};
  test::installFixture(dir.path, "B.SPI", "Accept=SIGB\r\n");
  test::writeFile(ini(), settings(2, members, "PluginPath=" + dir.path + "\r\n"));
  proxy.load();
  EXPECT_EQ(ask("x.zip", "SIGB"), 1);
  EXPECT_EQ(test::logWith(test::fixtureLog(dir.path), "B.SPI IsSupported " + dir.path).size(), 1u)
      << "B is asked once, by the copy; the original refused the copy's call back\n"
      << test::readFile(dir / "fixture.log");
  EXPECT_EQ(lastModuleAfterDetach(), "COPY.SPI");
}

TEST_P(Selection, ACallBackFromInsideAMemberIsRefused) {
  std::vector<Member> members = {
      {"A.SPI", "*", "Accept=SIGA\r\nReenter=" + std::string(zemu::kModuleFileName) + "\r\n"}};
  start(members, settings(2, members));
  EXPECT_EQ(ask("x.lzh", "SIGA"), 1);
  auto log = test::fixtureLog(dir.path);
  // A member in the helper's process finds no module there to call back (it answers -2).
  if (!test::bridged()) {
    EXPECT_EQ(
        test::logWith(log, "reenter " + std::string(zemu::kModuleFileName) + " answered 0").size(),
        1u);
  }
  EXPECT_EQ(test::logWith(log, "A.SPI IsSupported " + dir.path).size(), 1u);
}

TEST_P(Selection, NamesWithFolderPartsAreNotLoaded) {
  // A fixture waits wherever each name would lead, and logs to one file if it is ever loaded.
  test::TempDir outside("outside");
  std::string log = dir / "all.log";
  std::string body = "Accept=*\r\nLog=" + log + "\r\n";
  CreateDirectoryA((dir / "sub").c_str(), nullptr);
  test::installFixture(dir / "sub\\", "B.SPI", body);
  test::installFixture(outside.path, "B.SPI", body);
  const char *names[] = {"sub\\B.SPI", "sub/B.SPI", "..\\B.SPI", ".", "..", "C:B.SPI", ""};
  std::string outsideName = outside.path + "B.SPI";
  for (const char *name : names) {
    SCOPED_TRACE(name);
    std::vector<Member> members = {{name, "*", ""}};
    test::writeFile(ini(), settings(0, members, "PluginPath=" + dir.path + "\r\n"));
    proxy.load();
    EXPECT_EQ(ask("x.zip", "SIGB"), 0);
    proxy.unload();
  }
  {
    std::vector<Member> members = {{outsideName, "*", ""}};
    test::writeFile(ini(), settings(0, members, "PluginPath=" + dir.path + "\r\n"));
    proxy.load();
    EXPECT_EQ(ask("x.zip", "SIGB"), 0) << "a full path as a member name";
    proxy.unload();
  }
  EXPECT_EQ(test::readFile(log), "");
  // A name with dots inside is an ordinary name.
  std::vector<Member> members = {{"a..b.spi", "*", "Accept=*\r\n"}};
  start(members, settings(0, members, "PluginPath=" + dir.path + "\r\n"));
  EXPECT_EQ(ask("x.zip", "SIGB"), 1);
}

TEST_P(Selection, EmptyAndRelativeFoldersAreTheProxysOwn) {
  // The current directory holds a member that must never be found.
  test::TempDir cwd("cwd");
  test::installFixture(cwd.path, "B.SPI", "Accept=*\r\nLog=" + (cwd / "cwd.log") + "\r\n");
  char saved[MAX_PATH];
  GetCurrentDirectoryA(sizeof saved, saved);
  SetCurrentDirectoryA(cwd.path.c_str());

  std::vector<Member> members = {{"B.SPI", "*", "Accept=SIGB\r\n"}};
  start(members, settings(2, members, "PluginPath=\r\n"));
  EXPECT_EQ(ask("x.zip", "SIGB"), 1) << "empty folder: beside the proxy";
  proxy.unload();

  CreateDirectoryA((dir / "members").c_str(), nullptr);
  test::installFixture(dir / "members\\", "R.SPI", "Accept=SIGB\r\n");
  members = {{"R.SPI", "*", ""}};
  test::writeFile(ini(), settings(2, members, "PluginPath=members\r\n"));
  proxy.load();
  EXPECT_EQ(ask("x.zip", "SIGB"), 1) << "relative folder: inside the proxy's folder";
  proxy.unload();
  EXPECT_EQ(test::iniValue(ini(), "00AM", "PluginPath"), "members\\");

  SetCurrentDirectoryA(saved);
  EXPECT_EQ(test::readFile(cwd / "cwd.log"), "");
}

TEST_P(Selection, AMemberFindsTheDllBesideIt) {
  // The member imports a helper DLL that lies only in its own folder, as unpacking libraries do;
  // neither the host's folder nor the current directory has it.
  std::string deps = dir / "deps\\";
  CreateDirectoryA(deps.c_str(), nullptr);
  test::copyFileTo(test::testMember("dep/dep_member"), deps + "DEP.SPI");
  test::copyFileTo(test::memberTreePath("fixtures/dep/zemu_dep_helper.dll"),
                   deps + "zemu_dep_helper.dll");
  std::vector<Member> members = {{"DEP.SPI", "*", ""}};
  test::writeFile(ini(), settings(2, members, "PluginPath=" + deps + "\r\n"));
  proxy.load();
  EXPECT_EQ(ask("x.zip", "SIGB"), 1);
  // A fault in the DLL beside the member is the member's: caught, and the member goes on.
  EXPECT_EQ(ask("!fault.zip", "SIGB"), 0);
  EXPECT_EQ(ask("y.zip", "SIGB"), 1);
  proxy.unload();
  EXPECT_EQ(test::iniValue(ini(), "00AM", "LastModule"), "DEP.SPI");
}

TEST_P(Selection, LongAndAbsentHostNames) {
  std::vector<Member> members = {{"A.SPI", "*", "Accept=SIGA\r\n"}};
  start(members, settings(2, members));
  std::string real = test::signatureFile(dir / "x.lzh", "SIGA");
  std::string longName = "C:\\" + std::string(300, 'n') + ".lzh";
  HANDLE h = openRead(real);
  EXPECT_EQ(proxy.isSupported(longName.c_str(), asDw(h)), 1) << "members are asked as usual";
  proxy.unload();
  EXPECT_EQ(test::iniValue(ini(), "00AM", "LastTarget"), "") << "recorded empty, never cut";
  EXPECT_EQ(test::iniValue(ini(), "00AM", "LastModule"), "A.SPI");

  proxy.load();
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  EXPECT_EQ(proxy.isSupported(nullptr, asDw(h)), 1) << "no name is matched as the empty name";
  EXPECT_EQ(proxy.isSupported("", asDw(h)), 1);
  CloseHandle(h);
  // A bridged member gets the first 2 KB that the module read from the handle.
  const std::string form = test::bridged() ? "buffer" : "handle";
  EXPECT_EQ(test::logWith(test::fixtureLog(dir.path), "IsSupported (null) " + form).size(), 1u);
}

TEST_P(Selection, AMemberPathThatDoesNotFitIsNotLoaded) {
  std::string folder = dir.path + std::string(250 - dir.path.size(), 'f') + "\\";
  std::vector<Member> members = {{"LONGMEMBERNAME.SPI", "*", ""}};
  test::writeFile(ini(), settings(0, members, "PluginPath=" + folder + "\r\n"));
  proxy.load();
  EXPECT_EQ(ask("x.zip", "SIGB"), 0);
}

// A handle that is not a disk file (a pipe with nothing written to it) would block every member that
// reads it: the proxy declines at once and offers it to no member.
TEST_P(Selection, AHandleThatIsNotADiskFileIsDeclinedAtOnce) {
  start(kThree, settings(0, kThree));
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  std::string path = test::signatureFile(dir / "a.lzh", "SIGA");
  EXPECT_EQ(proxy.isSupported(path.c_str(), asDw(readEnd)), 0);
  EXPECT_EQ(askOrder(test::fixtureLog(dir.path)), "") << "no member is asked";
  CloseHandle(readEnd);
  CloseHandle(writeEnd);
  EXPECT_EQ(ask("a.lzh", "SIGA"), 1) << "a disk file's handle is still offered";
}

INSTANTIATE_TEST_SUITE_P(KeepLoaded, Selection, ::testing::Values(0, 1));

}  // namespace
