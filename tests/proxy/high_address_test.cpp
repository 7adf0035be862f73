// Host memory at the top of the address space, where a 64-bit host's buffers lie above 4 GiB:
// IsSupported's first 2 KB there are an address, never taken for a handle, and reach every member
// unchanged; the archive calls read an image there and write the listing handle, the entry record
// and the extracted block through pointers there.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "support/host.h"

namespace {

constexpr SIZE_T kBlockSize = 1 << 16;
constexpr UINT kInMemory = 1;
constexpr UINT kToMemory = 0x100;

// A block taken from the top of the address space, released at the end of the test.
struct TopBlock {
  char *at = static_cast<char *>(
      VirtualAlloc(nullptr, kBlockSize, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE));
  ~TopBlock() {
    if (at) VirtualFree(at, 0, MEM_RELEASE);
  }
};

class HighAddress : public test::HostTest {
 protected:
  void SetUp() override {
    test::installFixture(dir.path, "A.SPI", "Accept=SIGA\r\n");
    test::installFixture(dir.path, "B.SPI", "Accept=SIGB\r\nEntries=dir|a.bmp|10;|top.txt|5\r\n");
    test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\nCacheEnable=0\r\n0000=2\r\n0001=A.SPI\r\n"
                           "0002=B.SPI\r\n");
    proxy.load();
    ASSERT_NE(top.at, nullptr);
#ifdef _WIN64
    ASSERT_GT(reinterpret_cast<ULONG_PTR>(top.at), 0xFFFFFFFFull)
        << "the system gave no address above 4 GiB";
#endif
  }
  size_t logged(const std::string &text) {
    return test::logWith(test::fixtureLog(dir.path), text).size();
  }
  test::Proxy proxy{dir.path};
  TopBlock top;
};

TEST_F(HighAddress, TheHeadBufferReachesEveryMemberUnchanged) {
  char *head = top.at + kBlockSize - zemu::kHeadSize;  // the last 2 KB of the block
  memcpy(head, "SIGB", 4);
  const zemu::SpiArg dw = reinterpret_cast<zemu::SpiArg>(head);
  ASSERT_FALSE(zemu::isFileHandleArg(dw));
  EXPECT_EQ(proxy.isSupported("C:\\x.arc", dw), 1);
  char at[32];
  snprintf(at, sizeof at, "buffer at=%llx", static_cast<unsigned long long>(dw));
  // A bridged member gets a copy of the 2 KB in the helper, at an address of its own.
  if (test::bridged()) strcpy(at, "buffer at=");
  EXPECT_EQ(logged("A.SPI IsSupported C:\\x.arc " + std::string(at)), 1u) << "A declines";
  EXPECT_EQ(logged("B.SPI IsSupported C:\\x.arc " + std::string(at)), 1u) << "B accepts";
  EXPECT_EQ(logged("handle"), 0u);
}

TEST_F(HighAddress, ArchiveCallsReadAndWriteThroughHighPointers) {
  char *image = top.at;  // the archive in memory, then the host's out-arguments behind it
  memcpy(image, "SIGB", 4);
  auto *listing = reinterpret_cast<HLOCAL *>(top.at + 4096);
  char *record = top.at + 8192;
  auto *extracted = reinterpret_cast<HLOCAL *>(top.at + 16384);
  ASSERT_EQ(proxy.isSupported("C:\\x.arc", reinterpret_cast<zemu::SpiArg>(image)), 1);

  ASSERT_EQ(proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo")(image, 64, kInMemory, listing), 0);
  ASSERT_NE(*listing, nullptr);
  const auto *entries = static_cast<const zemu::ArchiveEntry *>(LocalLock(*listing));
  ASSERT_NE(entries, nullptr);
  EXPECT_STREQ(entries[0].filename, "a.bmp");
  EXPECT_STREQ(entries[1].filename, "top.txt");
  EXPECT_EQ(entries[2].method[0], 0) << "the end record";
  const zemu::SpiLong position = static_cast<zemu::SpiLong>(entries[1].position);
  LocalUnlock(*listing);
  LocalFree(*listing);

  EXPECT_EQ(proxy.get<test::GetFileInfoFn>("GetFileInfo")(image, 64, "top.txt", kInMemory, record),
            0);
  EXPECT_STREQ(reinterpret_cast<const zemu::ArchiveEntry *>(record)->filename, "top.txt");

  ASSERT_EQ(proxy.get<test::GetFileFn>("GetFile")(image, position, reinterpret_cast<char *>(extracted),
                                                  kInMemory | kToMemory, nullptr, 0),
            0);
  ASSERT_NE(*extracted, nullptr);
  EXPECT_EQ(LocalSize(*extracted), 5u);
  LocalFree(*extracted);
  EXPECT_EQ(logged("B.SPI GetFile (memory)"), 1u);
}

}  // namespace
