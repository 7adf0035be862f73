// Forwarding of the archive calls to the current member, and the listing cache seen from the host:
// what is served without a member, what never is, and what a lying or faulting member leaves.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/state.h"
#include "support/host.h"

namespace {

using zemu::kEntrySize;
using zemu::kNameField;
using zemu::kPathSize;
constexpr int kEntry = kEntrySize;
// Given as the third argument of the archive calls, this makes the first argument the archive's
// bytes and the second their length. With 0 there, the first argument is a path.
constexpr UINT kInMemory = 1;

// The fixture's entries are split by semicolons, each as path|name|size. The second path has no
// closing backslash, so lookups of dir\b.bmp also test the joining of path and name. GetFile's
// position picks an entry: 1000 is a.bmp, 1100 is b.bmp (20 bytes) and 1200 is top.txt (5 bytes).
const char kEntries[] = "dir\\|a.bmp|10;dir|b.bmp|20;|top.txt|5";

// KeepLoaded for the test running: every forwarding case runs with 0 and with 1.
int g_keepLoaded = 0;

// The cache switch comes before the hold switch in the arguments, so (kOneMember, 0, 1) means no
// cache but a held member. Both extra and members must be whole lines ending in CRLF, because they
// are appended as they are. The text depends on g_keepLoaded at the time of the call, so build it
// inside a test body, after the fixture's constructor has run.
std::string settings(const std::string &members, int cache, int hold, const std::string &extra = "") {
  return "[00AM]\r\nMaskEnable=0\r\nKeepLoaded=" + std::to_string(g_keepLoaded) +
         "\r\nHoldEnable=" + std::to_string(hold) +
         "\r\nCacheEnable=" + std::to_string(cache) + "\r\n" + extra + members;
}

// Key 0000 holds the number of members and 0001 onwards their file names in table order, so the
// count has to change with the list.
const std::string kOneMember = "0000=1\r\n0001=B.SPI\r\n";

// The parameter is the KeepLoaded value. It reaches the proxy through the settings text, and
// keep() lets a test expect different load counts for the two values.
class Forwarding : public test::HostTest, public ::testing::WithParamInterface<int> {
 protected:
  Forwarding() { g_keepLoaded = GetParam(); }
  bool keep() const { return g_keepLoaded != 0; }
  // Leaves the proxy loaded but with no file selected, so a test that needs a current member calls
  // select() next. The member, settings and archive are put in place before the load, and the
  // function pointers are fetched after it because they belong to the loaded module. A fixtureIni
  // passed in replaces the default text whole, so it must bring its own Accept and Entries.
  void start(const std::string &settingsText, const std::string &fixtureIni =
                                                  std::string("Accept=SIGB\r\nEntries=") + kEntries) {
    test::installFixture(dir.path, "B.SPI", fixtureIni);
    test::writeFile(ini(), settingsText);
    archive = test::signatureFile(dir / "x.arc", "SIGB");
    proxy.load();
    getArchiveInfo = proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo");
    getFileInfo = proxy.get<test::GetFileInfoFn>("GetFileInfo");
    getFile = proxy.get<test::GetFileFn>("GetFile");
  }
  // Offers the archive by a buffer holding its first 2048 bytes, zero after the signature, instead
  // of by a file handle. The fixture's Accept value is matched against this buffer.
  int select() {
    char head[2048] = "SIGB";
    return proxy.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head));
  }
  // Counts over the whole fixture log since it was last cleared, so an expected number is a
  // running total for the test and not the calls made since the previous check.
  int calls(const std::string &what) {
    return static_cast<int>(test::logWith(test::fixtureLog(dir.path), what).size());
  }
  // The names of a listing block, up to its end record; frees the block.
  std::vector<std::string> names(HLOCAL h) {
    std::vector<std::string> out;
    const char *p = static_cast<const char *>(LocalLock(h));
    // The division rounds down, so a partial record at the end of a block is not read, and the
    // bound stops the loop when the end record is missing. Otherwise a record whose first byte is
    // zero ends the list.
    size_t records = LocalSize(h) / kEntry;
    for (size_t i = 0; i < records && p[i * kEntry]; ++i)
      out.push_back(std::string(p + i * kEntry + zemu::kPathField) + "|" +
                    (p + i * kEntry + zemu::kNameField));
    LocalUnlock(h);
    // LocalFree returns null on success. The caller's handle is dead from here on and may only be
    // overwritten.
    EXPECT_EQ(LocalFree(h), nullptr) << "the host owns the block and can free it";
    return out;
  }
  test::Proxy proxy{dir.path};
  std::string archive;
  test::GetArchiveInfoFn getArchiveInfo = nullptr;
  test::GetFileInfoFn getFileInfo = nullptr;
  test::GetFileFn getFile = nullptr;
};

// The entries of kEntries in the form names() builds, path|name without the size. The two must be
// changed together.
const std::vector<std::string> kNames = {"dir\\|a.bmp", "dir|b.bmp", "|top.txt"};

TEST_P(Forwarding, HeldMemberServesEveryCall) {
  // With the cache off, every answer below has to come from the member, so the single attach shows
  // that one load served them all.
  start(settings(kOneMember, 0, 1));
  ASSERT_EQ(select(), 1);
  HLOCAL h = nullptr;
  ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
  EXPECT_EQ(names(h), kNames);
  char record[kEntry];
  EXPECT_EQ(getFileInfo(archive.c_str(), 0, "dir\\b.bmp", 0, record), 0);
  EXPECT_STREQ(record + zemu::kNameField, "b.bmp");
  HLOCAL data = nullptr;
  // 1100 picks the second entry, b.bmp. With 0x100 the output goes to memory, and the third
  // argument is then the address of a handle to fill instead of a folder name.
  EXPECT_EQ(getFile(archive.c_str(), 1100, reinterpret_cast<char *>(&data), 0x100, nullptr, 0), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(LocalSize(data), 20u);
  LocalFree(data);
  EXPECT_EQ(calls("B.SPI attach"), 1) << "loaded once, for IsSupported, and held";
  EXPECT_TRUE(test::memberLoaded(dir.path, "B.SPI"));
}

TEST_P(Forwarding, WithoutHoldEachCallLoadsAndReleases) {
  start(settings(kOneMember, 0, 0));
  ASSERT_EQ(select(), 1);
  HLOCAL h = nullptr;
  ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
  names(h);
  char record[kEntry];
  EXPECT_EQ(getFileInfo(archive.c_str(), 0, "top.txt", 0, record), 0);
  EXPECT_EQ(getFile(archive.c_str(), 1200, const_cast<char *>(dir.path.c_str()), 0, nullptr, 0), 0);
  // The fixture fills an entry from its name, cut here to the listed size: five bytes of top.txt
  // are "top.t".
  EXPECT_EQ(test::readFile(dir / "top.txt"), "top.t");
  // Kept for selection, the member is loaded once and its module reused by every call.
  EXPECT_EQ(calls("B.SPI attach"), keep() ? 1 : 4);
  // The four loads and releases are one for the selection and one each for the listing, the record
  // and the file. Reading the block with names() needs no member.
  EXPECT_EQ(calls("B.SPI detach"), keep() ? 0 : 4);
  EXPECT_EQ(test::memberLoaded(dir.path, "B.SPI"), keep());
}

TEST_P(Forwarding, NoReachableMemberGivesEight) {
  // No IsSupported yet, so no current member, and the only member refuses the file when it is
  // offered on the host's behalf.
  start(settings(kOneMember, 1, 1));
  std::string other = test::signatureFile(dir / "other.arc", "NOPE");
  // A value that is neither null nor a real handle, so the check below can tell a handle the proxy
  // cleared from one it left alone.
  HLOCAL h = reinterpret_cast<HLOCAL>(0x1234);
  EXPECT_EQ(getArchiveInfo(other.c_str(), 0, 0, &h), 8);
  EXPECT_EQ(h, nullptr) << "the host's old value must not stay";
  char record[kEntry];
  EXPECT_EQ(getFileInfo(other.c_str(), 0, "top.txt", 0, record), 8);
  EXPECT_EQ(getFile(other.c_str(), 1000, const_cast<char *>(dir.path.c_str()), 0, nullptr, 0), 8);
  // The member may be asked whether it takes the file, but once it has refused, no archive call
  // may reach it.
  EXPECT_TRUE(test::logWith(test::fixtureLog(dir.path), "B.SPI GetArchiveInfo").empty());
}

TEST_P(Forwarding, AHostThatSkipsIsSupportedStillReachesTheMember) {
  start(settings(kOneMember, 0, 1));
  HLOCAL h = nullptr;
  ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
  EXPECT_EQ(names(h), kNames);
  char record[kEntry];
  EXPECT_EQ(getFileInfo(archive.c_str(), 0, "dir\\b.bmp", 0, record), 0);
  EXPECT_STREQ(record + kNameField, "b.bmp");
  EXPECT_EQ(calls("IsSupported answers"), 1) << "offered once, then remembered for the file";
  // Filled beforehand, so that an empty string afterwards proves the call wrote its answer.
  char current[kPathSize] = "unchanged";
  proxy.get<test::GetCurrentPluginFn>("GetCurrentPlugin")(current, sizeof current);
  EXPECT_STREQ(current, "") << "only IsSupported makes a current member";
}

// A viewer asks about the next file while the current one is open: the calls on each file go to
// the member that accepted that file, with the listing cache off and on.
TEST_P(Forwarding, ArchiveCallsGoToTheMemberThatAcceptedThatFile) {
  for (int cache : {0, 1}) {
    SCOPED_TRACE("CacheEnable=" + std::to_string(cache));
    test::TempDir folder("route");
    test::installFixture(folder.path, "A.SPI", "Accept=SIGA\r\nEntries=|from-a.txt|3");
    test::installFixture(folder.path, "B.SPI", "Accept=SIGB\r\nEntries=|from-b.txt|4");
    test::writeFile(folder / "ZEMU.INI",
                    settings("0000=2\r\n0001=A.SPI\r\n0002=B.SPI\r\n", cache, 1));
    test::setIniFileValue(folder / "ZEMU.INI");
    std::string a = test::signatureFile(folder / "a.arc", "SIGA");
    std::string b = test::signatureFile(folder / "b.arc", "SIGB");
    test::Proxy routed(folder.path);
    routed.load();
    auto list = routed.get<test::GetArchiveInfoFn>("GetArchiveInfo");
    auto info = routed.get<test::GetFileInfoFn>("GetFileInfo");
    auto get = routed.get<test::GetFileFn>("GetFile");
    char headA[2048] = "SIGA", headB[2048] = "SIGB";
    ASSERT_EQ(routed.isSupported(a.c_str(), reinterpret_cast<zemu::SpiArg>(headA)), 1);
    // B.SPI is now the current member, so sending a call on a.arc to the current member would give
    // B's listing in the rounds below.
    ASSERT_EQ(routed.isSupported(b.c_str(), reinterpret_cast<zemu::SpiArg>(headB)), 1);
    // The calls alternate between the two archives, so a route or cached listing left by one would
    // show up in the other. With the cache on, the second round also checks the listings stored by
    // the first.
    for (int round = 0; round < 2; ++round) {
      HLOCAL h = nullptr;
      ASSERT_EQ(list(a.c_str(), 0, 0, &h), 0);
      EXPECT_EQ(names(h), std::vector<std::string>{"|from-a.txt"});
      ASSERT_EQ(list(b.c_str(), 0, 0, &h), 0);
      EXPECT_EQ(names(h), std::vector<std::string>{"|from-b.txt"});
      char record[kEntry];
      EXPECT_EQ(info(a.c_str(), 0, "from-a.txt", 0, record), 0);
      EXPECT_NE(info(b.c_str(), 0, "from-a.txt", 0, record), 0) << "b.arc's member lists no from-a.txt";
      HLOCAL data = nullptr;
      ASSERT_EQ(get(a.c_str(), 1000, reinterpret_cast<char *>(&data), 0x100, nullptr, 0), 0);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(LocalSize(data), 3u) << "a.arc's entry, from A.SPI";
      LocalFree(data);
    }
    char current[kPathSize] = {};
    routed.get<test::GetCurrentPluginFn>("GetCurrentPlugin")(current, sizeof current);
    EXPECT_STREQ(current, "B.SPI") << "the current member is still the last one that accepted";
    routed.unload();
  }
}

// The routes keep the files used last: once a file's route has made room for others, a call on
// it selects its member anew, however often the host called on it by the same name before.
TEST_P(Forwarding, AFileWhoseRouteMadeRoomIsSelectedAnew) {
  test::TempDir folder("evict");
  test::installFixture(folder.path, "A.SPI", "Accept=SIGA\r\nEntries=|from-a.txt|3");
  test::installFixture(folder.path, "B.SPI", "Accept=SIGB\r\nEntries=|from-b.txt|4");
  // The cache is off, so the last listing cannot be answered from a stored copy and has to find
  // its member.
  test::writeFile(folder / "ZEMU.INI", settings("0000=2\r\n0001=A.SPI\r\n0002=B.SPI\r\n", 0, 1));
  test::setIniFileValue(folder / "ZEMU.INI");
  const std::string a = test::signatureFile(folder / "a.arc", "SIGA");
  test::Proxy routed(folder.path);
  routed.load();
  auto list = routed.get<test::GetArchiveInfoFn>("GetArchiveInfo");
  char headA[2048] = "SIGA", headB[2048] = "SIGB";
  ASSERT_EQ(routed.isSupported(a.c_str(), reinterpret_cast<zemu::SpiArg>(headA)), 1);
  // Repeated calls with the same name give the proxy the chance to remember the route by name.
  // That memory must not outlive the route itself.
  for (int call = 0; call < 2; ++call) {
    HLOCAL h = nullptr;
    ASSERT_EQ(list(a.c_str(), 0, 0, &h), 0);
    EXPECT_EQ(names(h), std::vector<std::string>{"|from-a.txt"});
  }
  // As many other files as there are routes are accepted after a.arc, which pushes its route out.
  // They all go to B.SPI, so a fallback to the current member would list from-b.txt below.
  for (int i = 0; i < zemu::kRouteCount; ++i) {
    const std::string other = test::signatureFile(folder / ("b" + std::to_string(i) + ".arc"), "SIGB");
    ASSERT_EQ(routed.isSupported(other.c_str(), reinterpret_cast<zemu::SpiArg>(headB)), 1);
  }
  HLOCAL h = nullptr;
  ASSERT_EQ(list(a.c_str(), 0, 0, &h), 0);
  EXPECT_EQ(names(h), std::vector<std::string>{"|from-a.txt"}) << "a.arc is SIGA: A.SPI's file";
  routed.unload();
}

TEST_P(Forwarding, ACachedListingNeedsNoMember) {
  start(settings(kOneMember, 1, 0));
  ASSERT_EQ(select(), 1);
  HLOCAL first = nullptr;
  ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &first), 0);
  // The member file goes away (a kept member's file stays mapped and cannot go).
  if (!keep()) {
    // This can succeed because HoldEnable is 0: the member was released when the listing call
    // ended, and its file is no longer mapped.
    ASSERT_TRUE(DeleteFileA((dir / "B.SPI").c_str()));
  }
  HLOCAL second = nullptr, third = nullptr;
  ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &second), 0);
  ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &third), 0);
  // Comparing handles means something only while all three blocks are still allocated, since a
  // freed one could be handed out again. They must differ because the host frees each of them
  // separately.
  EXPECT_NE(second, first);
  EXPECT_NE(third, second);
  EXPECT_EQ(names(first), kNames);
  EXPECT_EQ(names(second), kNames);
  EXPECT_EQ(names(third), kNames);
  char record[kEntry] = {};
  EXPECT_EQ(getFileInfo(archive.c_str(), 0, "dir\\a.bmp", 0, record), 0);
  EXPECT_STREQ(record + zemu::kNameField, "a.bmp");
  EXPECT_EQ(getFileInfo(archive.c_str(), 0, "dir\\b.bmp", 0, record), 0)
      << "a path without its backslash is joined with one";
  // With KeepLoaded 1 the member is still loaded and gets this call. It is asked without the
  // ignore-case flag, so 8 is expected there too.
  EXPECT_EQ(getFileInfo(archive.c_str(), 0, "DIR\\a.bmp", 0, record), 8)
      << "the cache compares exactly; the member it would go to is gone";
  EXPECT_EQ(calls("B.SPI GetArchiveInfo"), 1);
}

// A capacity beyond any use is held to a bound: the cache still works, and a 64-bit host does not
// set aside gigabytes of entries when it loads the module.
TEST_P(Forwarding, AHugeCacheCapacityIsHeldToABound) {
  // The number is above the signed 32-bit limit of 2147483647 but fits in 32 unsigned bits. A
  // capacity read as negative or cut down to zero would leave no working cache, and the count
  // below would be 2.
  start(settings(kOneMember, 1, 1, "CacheElement=4000000000\r\n"));
  ASSERT_EQ(select(), 1);
  for (int i = 0; i < 2; ++i) {
    HLOCAL h = nullptr;
    ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
    EXPECT_EQ(names(h), kNames);
  }
  EXPECT_EQ(calls("B.SPI GetArchiveInfo"), 1) << "the second listing came from the cache";
}

TEST_P(Forwarding, CaseDifferentNamesGoToTheMember) {
  start(settings(kOneMember, 1, 1));
  ASSERT_EQ(select(), 1);
  HLOCAL h = nullptr;
  ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
  // Frees the host's block, so the cached answer below cannot depend on memory the host owns.
  names(h);
  char record[kEntry];
  EXPECT_EQ(getFileInfo(archive.c_str(), 0, "dir\\a.bmp", 0, record), 0);
  EXPECT_EQ(calls("B.SPI GetFileInfo"), 0) << "answered from the cache";
  // Flag 0x80 asks for a comparison that ignores case. The fixture logs it in decimal, hence
  // flag=128 in the line looked for.
  EXPECT_EQ(getFileInfo(archive.c_str(), 0, "DIR\\a.bmp", 0x80, record), 0);
  EXPECT_EQ(calls("B.SPI GetFileInfo " + archive + " DIR\\a.bmp flag=128"), 1);
  // Without case the member's first match may be another entry than the exact one: even a name
  // the cache holds exactly goes to the member.
  EXPECT_EQ(getFileInfo(archive.c_str(), 0, "dir\\a.bmp", 0x80, record), 0);
  EXPECT_EQ(calls("B.SPI GetFileInfo " + archive + " dir\\a.bmp flag=128"), 1);
}

TEST_P(Forwarding, ArchivesInMemoryNeverTouchTheCache) {
  start(settings(kOneMember, 1, 1));
  ASSERT_EQ(select(), 1);
  char image[64] = "SIGB";
  // Both rounds pass the same address and length, so a cache that took these for a file's identity
  // would answer the second one. The count of 2 shows that both reached the member.
  for (int i = 0; i < 2; ++i) {
    HLOCAL h = nullptr;
    ASSERT_EQ(getArchiveInfo(image, sizeof image, kInMemory, &h), 0);
    EXPECT_EQ(names(h), kNames);
  }
  EXPECT_EQ(calls("B.SPI GetArchiveInfo (memory)"), 2);
  char record[kEntry];
  EXPECT_EQ(getFileInfo(image, sizeof image, "top.txt", kInMemory, record), 0);
  EXPECT_EQ(calls("B.SPI GetFileInfo (memory)"), 1);
  HLOCAL h = nullptr;
  ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
  names(h);
  EXPECT_EQ(calls("B.SPI GetArchiveInfo " + archive), 1) << "nothing was cached from memory";
}

TEST_P(Forwarding, AStaleListingIsNotServed) {
  start(settings(kOneMember, 1, 1));
  ASSERT_EQ(select(), 1);
  HLOCAL h = nullptr;
  ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
  names(h);
  test::signatureFile(archive, "SIGB", 200);  // the archive changes on disk
  // The path and the signature are as before, so the stored listing has to be rejected because the
  // file itself changed. The second member call counted below proves it.
  ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
  names(h);
  EXPECT_EQ(calls("B.SPI GetArchiveInfo"), 2);
  char record[kEntry];
  DeleteFileA(archive.c_str());
  EXPECT_NE(getFileInfo(archive.c_str(), 0, "top.txt", 0, record), 0)
      << "a vanished archive is not answered from the cache";
}

TEST_P(Forwarding, AListingIsServedOnlyForTheMemberThatMadeIt) {
  // A takes files whose first bytes are SIGA, B takes any; both list the same archive differently.
  test::installFixture(dir.path, "A.SPI", "Accept=SIGB\r\nEntries=|from-a.txt|1\r\n");
  // A.SPI is installed before this call because start() loads the proxy, which should find both
  // members. B's wildcard accepts any head, but A stands first in the table.
  start(settings("0000=2\r\n0001=A.SPI\r\n0002=B.SPI\r\n", 1, 1),
        "Accept=*\r\nEntries=|from-b.txt|1\r\n");
  // The heads decide the member, whatever the file holds: SIGB is taken by A, the first in the
  // table, and ZZZZ only by B's wildcard. The archive stays the same on disk, so the accepting
  // member is all that differs between the two listings.
  char sigA[2048] = "SIGB", other[2048] = "ZZZZ";
  ASSERT_EQ(proxy.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(sigA)), 1);
  HLOCAL h = nullptr;
  ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
  EXPECT_EQ(names(h), std::vector<std::string>{"|from-a.txt"});
  ASSERT_EQ(proxy.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(other)), 1);
  ASSERT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
  EXPECT_EQ(names(h), std::vector<std::string>{"|from-b.txt"});
  char record[kEntry];
  EXPECT_EQ(getFileInfo(archive.c_str(), 0, "from-a.txt", 0, record), 8)
      << "A's listing is not B's";
}

TEST_P(Forwarding, MembersThatLieAboutTheirListing) {
  // fixture Listing, what the host gets in *lphInf
  const char *kinds[] = {"none", "notlocal", "unterminated", "ragged"};
  for (const char *kind : kinds) {
    SCOPED_TRACE(kind);
    // Clears the counts of the previous kind, including what unloading the proxy logged, so that
    // the totals below belong to one kind.
    test::clearFixtureLog(dir.path);
    start(settings(kOneMember, 1, 1),
          std::string("Accept=SIGB\r\nEntries=") + kEntries + "\r\nListing=" + kind + "\r\n");
    ASSERT_EQ(select(), 1);
    HLOCAL h = reinterpret_cast<HLOCAL>(0x1234);
    EXPECT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &h), 0) << "the member's own result";
    // An unterminated or ragged block can still be measured and copied, so its listing is cached
    // and the second call does not reach the member: one call in the log. With no block, or one
    // that is not a local block, there is nothing to store and the log shows two.
    bool cached = std::string(kind) == "unterminated" || std::string(kind) == "ragged";
    if (std::string(kind) == "none") {
      EXPECT_EQ(h, nullptr);
    }
    // Only the cached kinds hand the host a real local block. For "notlocal" the value must not be
    // given to LocalFree, and for "none" there is nothing to free.
    if (cached) LocalFree(h);
    h = nullptr;
    getArchiveInfo(archive.c_str(), 0, 0, &h);
    EXPECT_EQ(calls("B.SPI GetArchiveInfo"), cached ? 1 : 2);
    char record[kEntry];
    // Both lookups must give the same results whether the cache or the member answers them.
    EXPECT_EQ(getFileInfo(archive.c_str(), 0, "top.txt", 0, record), 0);
    EXPECT_EQ(getFileInfo(archive.c_str(), 0, "nothere", 0, record), 8);
    if (cached) LocalFree(h);
    // The next round's start() writes the fixture and settings anew and loads the proxy again, so
    // this one has to be unloaded first.
    proxy.unload();
  }
}

TEST_P(Forwarding, AFaultInGetFileGivesEightAndTheMemberIsReleased) {
  start(settings(kOneMember, 0, 0),
        std::string("Accept=SIGB\r\nEntries=") + kEntries + "\r\nFault=GetFile\r\n");
  ASSERT_EQ(select(), 1);
  EXPECT_EQ(getFile(archive.c_str(), 1000, const_cast<char *>(dir.path.c_str()), 0, nullptr, 0), 8);
  EXPECT_EQ(test::memberLoaded(dir.path, "B.SPI"), keep());
  // One release follows the selection and the other the faulted GetFile. A kept member stays
  // loaded through the fault, so it logs none.
  EXPECT_EQ(calls("B.SPI detach"), keep() ? 0 : 2);
  EXPECT_EQ(getFile(archive.c_str(), 1000, const_cast<char *>(dir.path.c_str()), 0, nullptr, 0), 8)
      << "and again";
}

test::GetFileInfoFn g_reentry = nullptr;
std::string g_archive;
// No expected result has this value, so if the callback did not run, the check for 8 fails instead
// of passing by chance.
int g_reentryAnswer = -100;

// The callback's arguments carry nothing the test could use to find the proxy, so the function and
// path come from globals set before GetFile is called. Returning 0 lets the extraction go on, and
// the outer call is expected to succeed despite the refused inner one.
int WINAPI progressCallingBack(int, int, zemu::SpiLong) {
  char record[kEntry];
  g_reentryAnswer = g_reentry(g_archive.c_str(), 0, "top.txt", 0, record);
  return 0;
}

TEST_P(Forwarding, AHostCallingInFromItsProgressCallbackIsRefused) {
  start(settings(kOneMember, 0, 1));
  ASSERT_EQ(select(), 1);
  g_reentry = getFileInfo;
  g_archive = archive;
  HLOCAL data = nullptr;
  EXPECT_EQ(getFile(archive.c_str(), 1200, reinterpret_cast<char *>(&data), 0x100,
                    progressCallingBack, 0),
            0);
  LocalFree(data);
  EXPECT_EQ(g_reentryAnswer, 8);
  char record[kEntry];
  // The refusal must end with the outer call. A busy mark left set after GetFile would make this
  // fail with 8 as well.
  EXPECT_EQ(getFileInfo(archive.c_str(), 0, "top.txt", 0, record), 0) << "outside it works";
}

INSTANTIATE_TEST_SUITE_P(KeepLoaded, Forwarding, ::testing::Values(0, 1));

}  // namespace
