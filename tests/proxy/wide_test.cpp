// The wide calls through the real module: names that neither code page 932 nor 1252 holds are
// selected, listed and extracted, through a member with the wide calls (TAR00AM) and through one
// with only the 8-bit calls (the fixture, which is given the file's short name or nothing).
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "support/host.h"
#include "support/wide_text.h"

namespace {

using zemu::ArchiveEntry;
using zemu::ArchiveEntryW;
using zemu::kOutputMemory;

// A name with an emoji (in no 8-bit code page) and a CJK character (in 932, not in 1252).
const wchar_t kOddName[] = L"arc-\U0001F600-\u4E2D";
const wchar_t kOddEntry[] = L"\u4E2D\u6587\U0001F600.txt";
const char kEntryBody[] = "hello";

using test::readFileW;
using test::utf8;
using test::widen;

// Copies the records out and frees the block, so h must not be used afterwards. The list ends at a
// record with an empty method or at the end of the block, whichever comes first; a block that
// cannot be locked gives an empty list.
std::vector<ArchiveEntryW> wideRecords(HLOCAL h) {
  std::vector<ArchiveEntryW> out;
  const ArchiveEntryW *r = static_cast<const ArchiveEntryW *>(LocalLock(h));
  for (size_t i = 0; r && i < LocalSize(h) / sizeof(ArchiveEntryW) && r[i].method[0]; ++i)
    out.push_back(r[i]);
  LocalUnlock(h);
  LocalFree(h);
  return out;
}

// The same for the 8-bit records. The two record types differ in size, so each function must
// divide the block by its own.
std::vector<ArchiveEntry> narrowRecords(HLOCAL h) {
  std::vector<ArchiveEntry> out;
  const ArchiveEntry *r = static_cast<const ArchiveEntry *>(LocalLock(h));
  for (size_t i = 0; r && i < LocalSize(h) / sizeof(ArchiveEntry) && r[i].method[0]; ++i)
    out.push_back(r[i]);
  LocalUnlock(h);
  LocalFree(h);
  return out;
}

struct WideExports {
  zemu::IsSupportedWFn isSupported;
  zemu::GetArchiveInfoWFn getArchiveInfo;
  zemu::GetFileInfoWFn getFileInfo;
  zemu::GetFileWFn getFile;
};

// Each test calls start() with its member list and then uses the exports in w. Files and folders
// with odd names are noted in made, files ahead of their folder, so that the destructor can remove
// them in that order.
class Wide : public test::HostTest {
 protected:
  // The members must be in the folder and the settings written before the load. The pointers in w
  // are fetched anew each time, since those from before an unload are stale.
  void start(const std::string &members, int cache = 0) {
    test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\nCacheEnable=" + std::to_string(cache) +
                               "\r\n" + members);
    proxy.load();
    w = {proxy.get<zemu::IsSupportedWFn>("IsSupportedW"),
         proxy.get<zemu::GetArchiveInfoWFn>("GetArchiveInfoW"),
         proxy.get<zemu::GetFileInfoWFn>("GetFileInfoW"), proxy.get<zemu::GetFileWFn>("GetFileW")};
    ASSERT_TRUE(w.isSupported && w.getArchiveInfo && w.getFileInfo && w.getFile);
  }
  // A folder of the test folder whose name no 8-bit code page holds, with a trailing backslash.
  std::wstring oddFolder() {
    // dir.path ends in a backslash already. A test that starts the module twice comes here twice:
    // the folder then exists, CreateDirectoryW fails without harm, and the second removal of the
    // same path finds nothing.
    std::wstring folder = widen(dir.path) + kOddName + L"\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    made.push_back(folder);
    return folder;
  }
  std::wstring oddFile(const std::wstring &folder, const std::wstring &name, const std::string &bytes) {
    std::wstring path = folder + name;
    EXPECT_TRUE(test::writeFileW(path, bytes));
    // Put at the front, because the folder at the back can be removed only once it is empty.
    made.insert(made.begin(), path);
    return path;
  }
  // Unloads first, so that the module no longer holds a file open. DeleteFileW fails on a folder,
  // and RemoveDirectoryW then takes it. The base class removes the rest of the test folder
  // afterwards.
  ~Wide() override {
    proxy.unload();
    // The test folder is removed by 8-bit names; what has none goes first.
    for (const auto &p : made)
      if (!DeleteFileW(p.c_str())) RemoveDirectoryW(p.c_str());
  }
  // dir belongs to the base class, so it exists by the time this copies the module into it.
  test::Proxy proxy{dir.path};
  WideExports w = {};
  std::vector<std::wstring> made;
};

TEST_F(Wide, AMemberWithTheWideCallsGetsTheNamesAsTheyAre) {
  const std::string tar = "TAR00AM" + test::memberSuffix();
  test::copyFileTo(test::builtMember("TAR00AM"), dir / tar);
  for (int cache : {0, 1}) {
    SCOPED_TRACE("CacheEnable=" + std::to_string(cache));
    start("0000=1\r\n0001=" + tar + "\r\n", cache);
    std::wstring folder = oddFolder();
    // From here on tar is the archive's bytes; it hides the outer tar, the member's file name.
    std::string tar = test::ustar({{kOddEntry, kEntryBody}});
    std::wstring archive = oddFile(folder, std::wstring(kOddName) + L".tar", tar);

    std::string head = tar.substr(0, 2048);
    EXPECT_EQ(w.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head.data())), 1);
    // The same calls twice on one archive: with CacheEnable=1 an answer kept from the first round
    // must equal the one given then.
    for (int round = 0; round < 2; ++round) {
      HLOCAL h = nullptr;
      ASSERT_EQ(w.getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
      std::vector<ArchiveEntryW> records = wideRecords(h);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(std::wstring(records[0].filename), kOddEntry);
      // sizeof counts the closing zero, so the expected size is 6 - 1 = 5.
      EXPECT_EQ(records[0].filesize, sizeof kEntryBody - 1);

      ArchiveEntryW info = {};
      ASSERT_EQ(w.getFileInfo(archive.c_str(), 0, kOddEntry, 0, &info), 0);
      EXPECT_EQ(std::wstring(info.filename), kOddEntry);

      HLOCAL data = nullptr;
      ASSERT_EQ(w.getFile(archive.c_str(), static_cast<zemu::SpiLong>(records[0].position),
                          reinterpret_cast<wchar_t *>(&data), kOutputMemory, nullptr, 0), 0);
      ASSERT_NE(data, nullptr);
      // The string is built from the block's size, not up to a zero, so the comparison also proves
      // that the block is exactly five bytes long.
      EXPECT_EQ(std::string(static_cast<const char *>(LocalLock(data)), LocalSize(data)), kEntryBody);
      LocalUnlock(data);
      LocalFree(data);
    }
    HLOCAL h = nullptr;
    ASSERT_EQ(w.getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
    ArchiveEntryW entry = wideRecords(h).at(0);
    // Without the memory flag the destination is a folder, and the file gets the entry's own name
    // there.
    ASSERT_EQ(w.getFile(archive.c_str(), static_cast<zemu::SpiLong>(entry.position),
                        const_cast<wchar_t *>(folder.c_str()), 0, nullptr, 0), 0);
    std::wstring written = folder + kOddEntry;
    made.insert(made.begin(), written);
    EXPECT_EQ(readFileW(written), kEntryBody);
    // Loading again without this would only raise the module's reference count, and the new
    // settings would meet a module that is already running.
    proxy.unload();
  }
}

// A listing that an 8-bit member hands back together with an error reaches no wide caller, so the
// module frees it; the caller gets the error and no block.
TEST_F(Wide, AnEightBitMembersListingThatComesWithAnErrorIsFreed) {
  test::installFixture(dir.path, "A.SPI",
                       "Accept=SIGA\r\nEntries=|a.txt|5\r\nListingResult=3\r\n");
  start("0000=1\r\n0001=A.SPI\r\n");
  std::wstring archive = widen(dir / "x.arc");
  test::signatureFile(dir / "x.arc", "SIGA");
  char head[2048] = "SIGA";
  ASSERT_EQ(w.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head)), 1);
  // Starts as a value that is not null, so that null afterwards shows that the module set it and
  // did not just leave it alone.
  HLOCAL h = reinterpret_cast<HLOCAL>(1);
  EXPECT_EQ(w.getArchiveInfo(archive.c_str(), 0, 0, &h), 3);
  EXPECT_EQ(h, nullptr);
  std::vector<std::string> handed = test::logWith(test::fixtureLog(dir.path), "listing block=");
  ASSERT_EQ(handed.size(), 1u);
  // A bridged member's block lies in the helper's process.
  if (!test::bridged()) {
    // The fixture logs its block's address in hexadecimal after the "=". LocalFlags gives
    // LMEM_INVALID_HANDLE for a block that has been freed. This must come soon after the call,
    // before the address can be given out again.
    HLOCAL block = reinterpret_cast<HLOCAL>(static_cast<ULONG_PTR>(
        strtoull(handed[0].substr(handed[0].find('=') + 1).c_str(), nullptr, 16)));
    EXPECT_EQ(LocalFlags(block), static_cast<UINT>(LMEM_INVALID_HANDLE)) << "left allocated";
  }
}

// The fixture logs the name it is asked about, which shows what the module made of a name that has
// no 8-bit form. The test relies on the file system giving short names.
TEST_F(Wide, AnEightBitMemberIsGivenTheShortNameOrNothing) {
  test::installFixture(dir.path, "A.SPI", "Accept=SIGA\r\nEntries=|a.txt|5");
  start("0000=1\r\n0001=A.SPI\r\n");
  std::wstring folder = oddFolder();
  // The count is given for the zeros because a plain literal would end at the first one. The file
  // is 4 + 60 = 64 bytes long.
  std::wstring archive = oddFile(folder, std::wstring(kOddName) + L".arc", std::string("SIGA") + std::string(60, '\0'));
  char head[2048] = "SIGA";
  ASSERT_EQ(w.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head)), 1);
  std::vector<std::string> asked = test::logWith(test::fixtureLog(dir.path), "IsSupported ");
  ASSERT_FALSE(asked.empty());
  // A "~" marks a generated short name, while "?" is what a lossy conversion puts in place of a
  // character it cannot hold.
  EXPECT_NE(asked[0].find('~'), std::string::npos) << "the short name: " << asked[0];
  EXPECT_EQ(asked[0].find('?'), std::string::npos) << "never a mangled name: " << asked[0];

  HLOCAL h = nullptr;
  ASSERT_EQ(w.getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
  std::vector<ArchiveEntryW> records = wideRecords(h);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::wstring(records[0].filename), L"a.txt");
  ArchiveEntryW info = {};
  EXPECT_EQ(w.getFileInfo(archive.c_str(), 0, L"a.txt", 0, &info), 0);
  EXPECT_EQ(std::wstring(info.filename), L"a.txt");
  EXPECT_NE(w.getFileInfo(archive.c_str(), 0, kOddEntry, 0, &info), 0)
      << "a name without an 8-bit form is not in an 8-bit member's listing";
  ASSERT_EQ(w.getFile(archive.c_str(), static_cast<zemu::SpiLong>(records[0].position),
                      const_cast<wchar_t *>(folder.c_str()), 0, nullptr, 0), 0);
  std::wstring written = folder + L"a.txt";
  made.insert(made.begin(), written);
  // Five is the size that the fixture's Entries line gives for a.txt.
  EXPECT_EQ(readFileW(written).size(), 5u) << "written into the folder through its short name";

  // A file that does not exist has no short name: the member is not asked at all.
  test::clearFixtureLog(dir.path);
  std::wstring missing = folder + L"gone-\U0001F600.arc";
  EXPECT_EQ(w.isSupported(missing.c_str(), reinterpret_cast<zemu::SpiArg>(head)), 0);
  // The result 0 alone could also be the member's own refusal; the empty log shows that it was not
  // asked.
  EXPECT_TRUE(test::logWith(test::fixtureLog(dir.path), "IsSupported ").empty());
}

// One archive is listed through both sets of calls and compared record by record: texts after
// widening, numbers as they are.
TEST_F(Wide, TheEightBitAndTheWideCallsListTheSameEntries) {
  const std::string tar = "TAR00AM" + test::memberSuffix();
  test::copyFileTo(test::builtMember("TAR00AM"), dir / tar);
  start("0000=1\r\n0001=" + tar + "\r\n");
  std::string archive = dir / "small.tar";
  test::copyFileTo(test::buildPath("archives/small.tar"), archive);
  auto narrowList = proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo");
  HLOCAL h8 = nullptr, hw = nullptr;
  ASSERT_EQ(narrowList(archive.c_str(), 0, 0, &h8), 0);
  ASSERT_EQ(w.getArchiveInfo(widen(archive).c_str(), 0, 0, &hw), 0);
  std::vector<ArchiveEntry> narrow = narrowRecords(h8);
  std::vector<ArchiveEntryW> wide = wideRecords(hw);
  // The equal sizes keep wide[i] in range below, and the check that follows keeps the loop from
  // passing on two empty lists.
  ASSERT_EQ(narrow.size(), wide.size());
  ASSERT_FALSE(narrow.empty());
  for (size_t i = 0; i < narrow.size(); ++i) {
    SCOPED_TRACE(narrow[i].filename);
    EXPECT_EQ(widen(narrow[i].path), wide[i].path);
    EXPECT_EQ(widen(narrow[i].filename), wide[i].filename);
    EXPECT_EQ(narrow[i].position, wide[i].position);
    EXPECT_EQ(narrow[i].filesize, wide[i].filesize);
    EXPECT_EQ(narrow[i].compsize, wide[i].compsize);
    EXPECT_EQ(narrow[i].timestamp, wide[i].timestamp);
    EXPECT_EQ(memcmp(narrow[i].method, wide[i].method, sizeof narrow[i].method), 0);
  }
}

}  // namespace
