// A 64-bit module meets a 32-bit member: this 64-bit program plays the module and calls the 32-bit
// fixture member of the 32-bit tree through the helper. Listings and records arrive as 64-bit
// records with every field of the member's, the host's handle and a buffer above 4 GiB reach the
// member as its first 2 KB, and what a 32-bit member cannot take is refused, not cut.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "bridge_support.h"
#include "support/wide_text.h"
#include "core/state.h"
#include "members/bridge.h"

using namespace zemu;
using namespace test;

namespace {

static_assert(sizeof(void *) == 8, "the 64-bit tree's test");

class WideHostTest : public ::testing::Test {
 protected:
  TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::string member, archive;
  WideHostTest() {
    prepareModuleState();
    g_state.callTimeout = 0;
    // The 32-bit fixture, from the 32-bit tree this tree sits in.
    copyFileTo(buildPath("../fixtures/fixture.spi"), dir / "B.SPI");
    writeFile(dir / "B.ini",
              "[fixture]\r\nLog=-\r\nAccept=FIXT\r\nEntries=a|x.txt|5;b\\c|y.bin|70000;|top|0\r\n");
    member = dir / "B.SPI";
    archive = signatureFile(dir / "a.arc", "FIXT", 64);
  }
  ~WideHostTest() override { bridgeEnd(false); }
};

TEST_F(WideHostTest, ThirtyTwoBitMembersRunInTheHelper) {
  EXPECT_TRUE(memberInHelper(L"B.SPI"));
  EXPECT_TRUE(memberInHelper(L"b.spi"));
  EXPECT_FALSE(memberInHelper(L"B.SPH"));
}

TEST_F(WideHostTest, ListingArrivesAsSixtyFourBitRecords) {
  HLOCAL listing = nullptr;
  int result = -1;
  ASSERT_EQ(bridgeGetArchiveInfo(result, widen(member).c_str(), false, archive.c_str(), 0, 0,
                                 &listing),
            kBridgeAnswered);
  ASSERT_EQ(result, 0);
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(LocalSize(listing), 4u * kEntrySize);
  const ArchiveEntry *e = static_cast<const ArchiveEntry *>(LocalLock(listing));
  // The fixture's entry i: position 1000 + 100 i, its size twice, time 1700000000 + i, crc
  // C0DE0000 + i; path, name and size from Entries.
  struct Row {
    const char *path, *name;
    ULONG_PTR size;
  } rows[] = {{"a", "x.txt", 5}, {"b\\c", "y.bin", 70000}, {"", "top", 0}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(reinterpret_cast<const char *>(e[i].method), "fixture");
    EXPECT_EQ(e[i].position, 1000u + 100u * i);
    EXPECT_EQ(e[i].compsize, rows[i].size);
    EXPECT_EQ(e[i].filesize, rows[i].size);
    EXPECT_EQ(e[i].timestamp, 1700000000 + i);
    EXPECT_STREQ(e[i].path, rows[i].path);
    EXPECT_STREQ(e[i].filename, rows[i].name);
    EXPECT_EQ(e[i].crc, 0xC0DE0000u + i);
  }
  EXPECT_EQ(e[3].method[0], 0) << "a zero record ends the listing";
  LocalUnlock(listing);
  LocalFree(listing);

  ArchiveEntry record;
  memset(&record, 0, sizeof record);
  ASSERT_EQ(bridgeGetFileInfo(result, widen(member).c_str(), false, archive.c_str(), 0, "b\\c\\y.bin",
                              0,
                              &record),
            kBridgeAnswered);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(record.position, 1100u);
  EXPECT_EQ(record.filesize, 70000u);
  EXPECT_STREQ(record.filename, "y.bin");
}

// 100,000 records arrive a MiB of 32-bit records at a time, each widened: every field of every
// record is checked against the fixture's rule for its synthetic entries.
TEST_F(WideHostTest, LargeListingIsWidenedRecordByRecord) {
  writeFile(dir / "B.ini", "[fixture]\r\nLog=-\r\nAccept=FIXT\r\nGenerate=100000\r\n");
  HLOCAL listing = nullptr;
  int result = -1;
  ASSERT_EQ(bridgeGetArchiveInfo(result, widen(member).c_str(), false, archive.c_str(), 0, 0,
                                 &listing),
            kBridgeAnswered);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(LocalSize(listing), 100001u * kEntrySize);
  const ArchiveEntry *e = static_cast<const ArchiveEntry *>(LocalLock(listing));
  int wrong = 0;
  for (int i = 0; i < 100000; ++i) {
    char path[16], name[32];
    snprintf(path, sizeof path, "dir%02d", i % 50);
    snprintf(name, sizeof name, "file%06d.dat", i);
    bool ok = e[i].position == 1000u + 100u * i && e[i].compsize == 1024 &&
              e[i].filesize == 1024 && e[i].timestamp == 1700000000 + i &&
              e[i].crc == 0xC0DE0000u + i && strcmp(e[i].path, path) == 0 &&
              strcmp(e[i].filename, name) == 0;
    if (!ok && wrong++ < 5) ADD_FAILURE() << "record " << i << " differs";
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(e[100000].method[0], 0);
  LocalUnlock(listing);
  LocalFree(listing);
}

TEST_F(WideHostTest, EntryArrivesInALocalBlockOfThisProcess) {
  HLOCAL block = nullptr;
  int result = -1;
  ASSERT_EQ(bridgeGetFile(result, widen(member).c_str(), false, archive.c_str(), 1100,
                          reinterpret_cast<char *>(&block), kOutputMemory, nullptr, 0),
            kBridgeAnswered);
  ASSERT_EQ(result, 0);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(LocalSize(block), 70000u);
  const char *bytes = static_cast<const char *>(LocalLock(block));
  std::string expected;
  while (expected.size() < 70000) expected += "y.bin";
  expected.resize(70000);
  EXPECT_TRUE(std::string(bytes, 70000) == expected);
  LocalUnlock(block);
  LocalFree(block);
}

TEST_F(WideHostTest, HandleAndHighBufferReachTheMember) {
  int result = -1;
  HANDLE f = CreateFileA(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(isFileHandleArg(reinterpret_cast<SpiArg>(f)));
  EXPECT_EQ(bridgeIsSupported(result, widen(member).c_str(), false, archive.c_str(),
                              reinterpret_cast<SpiArg>(f)),
            kBridgeAnswered);
  EXPECT_EQ(result, 1);
  CloseHandle(f);
  // The first 2 KB at an address above 4 GiB where the system gives one.
  char *high = static_cast<char *>(
      VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE));
  ASSERT_NE(high, nullptr);
  memcpy(high, "FIXT", 4);
  EXPECT_EQ(bridgeIsSupported(result, widen(member).c_str(), false, archive.c_str(),
                              reinterpret_cast<SpiArg>(high)),
            kBridgeAnswered);
  EXPECT_EQ(result, 1);
  VirtualFree(high, 0, MEM_RELEASE);
}

TEST_F(WideHostTest, WhatAThirtyTwoBitMemberCannotTakeIsRefused) {
  int result = -1;
  HLOCAL listing = nullptr;
  // An offset beyond 4 GiB: the member's len has 32 bits.
  EXPECT_EQ(bridgeGetArchiveInfo(result, widen(member).c_str(), false, archive.c_str(),
                                 SpiLong(1) << 33, 0, &listing),
            kBridgeRefused);
  EXPECT_EQ(result, kResultInternalError);
  EXPECT_EQ(listing, nullptr);
  // The position of the listing's last entry, beyond 2 GiB but within 4 GiB, passes.
  HLOCAL block = nullptr;
  EXPECT_EQ(bridgeGetFile(result, widen(member).c_str(), false, archive.c_str(), SpiLong(0xF0000000u),
                          reinterpret_cast<char *>(&block), kOutputMemory, nullptr, 0),
            kBridgeAnswered);
  EXPECT_EQ(result, kResultInternalError) << "the fixture has no entry there";
}

}  // namespace
