// Every call the proxy makes into a member while serving the host, against every kind of fault,
// with the member held and not: the call gives its defined result, the host goes on, the held
// member and the listing cache stay consistent and the next call works. The member faults once
// (FaultTimes=1), so that the next call shows what the fault left behind. The calls made by the
// configuration dialog are in the dialog tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host.h"

namespace {

using zemu::kEntrySize;

enum Call { kDllMain, kIsSupported, kArchiveInfo, kFileInfo, kFileToDisk, kFileToMemory };

struct CallRow {
  Call call;
  const char *name;   // the fixture's Fault value
  const char *label;  // the test's name
};

// DllMain first: the loader catches what a member's DllMain raises, and a stack overflow there
// must not leave the thread without its guard page for the overflows of the later rows.
const CallRow kCalls[] = {
    {kDllMain, "DllMain", "DllMain"},
    {kIsSupported, "IsSupported", "IsSupported"},
    {kArchiveInfo, "GetArchiveInfo", "GetArchiveInfo"},
    {kFileInfo, "GetFileInfo", "GetFileInfo"},
    {kFileToDisk, "GetFile", "GetFileToDisk"},
    {kFileToMemory, "GetFile", "GetFileToMemory"},
};

void PrintTo(const CallRow &row, std::ostream *os) { *os << row.label; }

const char *const kKinds[] = {"read", "write", "div0", "raise", "noncontinuable", "stack", "ill"};

const char kEntries[] = "dir\\|a.bmp|10;dir|b.bmp|20;|top.txt|5";
const std::vector<std::string> kNames = {"dir\\|a.bmp", "dir|b.bmp", "|top.txt"};

class FaultMatrix : public test::HostTest, public ::testing::WithParamInterface<CallRow> {
 protected:
  // B faults once in the row's call; C, after it in the table, takes the same files.
  void start(const char *kind, int hold) {
    proxy.unload();
    test::clearFixtureLog(dir.path);
    test::installFixture(dir.path, "B.SPI",
                         std::string("Accept=SIGB\r\nEntries=") + kEntries + "\r\nFault=" +
                             GetParam().name + "\r\nFaultKind=" + kind + "\r\nFaultTimes=1\r\n");
    test::installFixture(dir.path, "C.SPI", "Accept=SIGB\r\nEntries=|c.txt|3\r\n");
    test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\nCacheEnable=1\r\nHoldEnable=" +
                               std::to_string(hold) + "\r\n0000=2\r\n0001=B.SPI\r\n0002=C.SPI\r\n");
    archive = test::signatureFile(dir / "x.arc", "SIGB");
    DeleteFileA((dir / "top.txt").c_str());
    proxy.load();
  }
  int select() {
    HANDLE h = CreateFileA(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    int answer = proxy.isSupported(archive.c_str(),
                                   reinterpret_cast<zemu::SpiArg>(h));
    CloseHandle(h);
    return answer;
  }
  std::string current() {
    char name[MAX_PATH] = {};
    proxy.get<test::GetCurrentPluginFn>("GetCurrentPlugin")(name, sizeof name);
    return name;
  }
  bool loaded(const char *member) { return test::memberLoaded(dir.path, member); }
  size_t calls(const std::string &what) {
    return test::logWith(test::fixtureLog(dir.path), what).size();
  }
  int archiveInfo(HLOCAL &h) {
    return proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo")(archive.c_str(), 0, 0, &h);
  }
  int fileInfo(char *record) {
    return proxy.get<test::GetFileInfoFn>("GetFileInfo")(archive.c_str(), 0, "dir\\b.bmp", 0,
                                                          record);
  }
  int fileToDisk() {
    return proxy.get<test::GetFileFn>("GetFile")(archive.c_str(), 1200,
                                                 const_cast<char *>(dir.path.c_str()), 0, nullptr,
                                                 0);
  }
  int fileToMemory(HLOCAL &h) {
    return proxy.get<test::GetFileFn>("GetFile")(archive.c_str(), 1100,
                                                 reinterpret_cast<char *>(&h), 0x100, nullptr, 0);
  }
  std::vector<std::string> names(HLOCAL h) {
    std::vector<std::string> out;
    const char *p = static_cast<const char *>(LocalLock(h));
    size_t records = LocalSize(h) / kEntrySize;
    for (size_t i = 0; p && i < records && p[i * kEntrySize]; ++i)
      out.push_back(std::string(p + i * kEntrySize + zemu::kPathField) + "|" +
                    (p + i * kEntrySize + zemu::kNameField));
    LocalUnlock(h);
    LocalFree(h);
    return out;
  }
  test::Proxy proxy{dir.path};
  std::string archive;
};

TEST_P(FaultMatrix, DefinedResultAndTheNextCallWorks) {
  const CallRow &row = GetParam();
  for (int hold = 0; hold <= 1; ++hold) {
    for (const char *kind : kKinds) {
#ifdef _WIN64
      // Wine's 64-bit loader runs out of stack handling an overflow inside an entry routine, and
      // ends the thread with its loader lock held: only Isolate survives such a member there. A
      // bridged member's entry routine runs in the 32-bit helper.
      if (!test::bridged() && row.call == kDllMain && std::string(kind) == "stack") continue;
#endif
      SCOPED_TRACE(std::string(row.label) + " faults with " + kind + ", HoldEnable " +
                   std::to_string(hold));
      start(kind, hold);
      const std::string fault = std::string("B.SPI ") + row.name + " fault " + kind;
      if (row.call == kDllMain || row.call == kIsSupported) {
        // B is passed over and C takes the file; the next selection, with B sound again, goes to B.
        EXPECT_EQ(select(), 1) << "the faulting member is passed over";
        EXPECT_EQ(current(), "C.SPI");
        EXPECT_EQ(loaded("C.SPI"), hold != 0) << "the member that took the file is held";
        EXPECT_FALSE(loaded("B.SPI")) << "the member that faulted is released";
        EXPECT_EQ(select(), 1);
        EXPECT_EQ(current(), "B.SPI") << "the next selection asks the member again";
        EXPECT_EQ(loaded("B.SPI"), hold != 0);
        EXPECT_EQ(calls(fault), 1u);
        continue;
      }
      ASSERT_EQ(select(), 1);
      ASSERT_EQ(current(), "B.SPI");
      switch (row.call) {
        case kArchiveInfo: {
          HLOCAL h = reinterpret_cast<HLOCAL>(0x1234);
          EXPECT_EQ(archiveInfo(h), 8);
          EXPECT_EQ(h, nullptr) << "the host's handle is none after the fault";
          h = nullptr;
          ASSERT_EQ(archiveInfo(h), 0) << "the next call reaches the member again";
          EXPECT_EQ(names(h), kNames);
          h = nullptr;
          ASSERT_EQ(archiveInfo(h), 0);
          EXPECT_EQ(names(h), kNames) << "and its listing is the one cached";
          EXPECT_EQ(calls("B.SPI GetArchiveInfo " + archive), 2u) << "nothing was cached by the fault";
          break;
        }
        case kFileInfo: {
          char record[kEntrySize] = {};
          EXPECT_EQ(fileInfo(record), 8);
          ASSERT_EQ(fileInfo(record), 0);
          EXPECT_STREQ(record + zemu::kNameField, "b.bmp");
          break;
        }
        case kFileToDisk:
          EXPECT_EQ(fileToDisk(), 8);
          EXPECT_FALSE(test::fileExists(dir / "top.txt"));
          ASSERT_EQ(fileToDisk(), 0);
          EXPECT_EQ(test::readFile(dir / "top.txt"), "top.t");
          break;
        case kFileToMemory: {
          HLOCAL h = reinterpret_cast<HLOCAL>(0x1234);
          EXPECT_EQ(fileToMemory(h), 8);
          EXPECT_EQ(h, nullptr) << "the host's handle is none after the fault";
          h = nullptr;
          ASSERT_EQ(fileToMemory(h), 0);
          ASSERT_NE(h, nullptr);
          EXPECT_EQ(LocalSize(h), 20u);
          LocalFree(h);
          break;
        }
        default:
          break;
      }
      EXPECT_EQ(calls(fault), 1u);
      EXPECT_EQ(loaded("B.SPI"), hold != 0) << "held, the member stays loaded through the fault";
      // Bridged, a fault ends the helper it happened in (the member may have spoilt it), and a
      // fresh helper loads the held member again for the next call.
      EXPECT_EQ(calls("B.SPI attach"), hold ? (test::bridged() ? 2u : 1u) : 3u)
          << "held, the same module served the call after the fault";
      EXPECT_EQ(current(), "B.SPI");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultMatrix, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<CallRow> &info) {
                           return std::string(info.param.label);
                         });

}  // namespace
