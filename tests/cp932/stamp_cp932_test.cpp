// The listing cache's stamp of an archive whose name holds double-byte characters, under code page
// 932: the name is read in the system code page, so the file is found by name and stamped with
// its change time, and a rewrite with the old times put back is still seen.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "cache/listing_cache.h"
#include "support/host.h"

namespace {

TEST(Cp932Stamp, ANameWithATrailByte5CIsStampedByName) {
  ASSERT_EQ(GetACP(), 932u);
  test::TempDir dir("cache-stamp-932");
  const std::string archive = dir / "\x95\x5C\x83\x5C.lzh";  // 表ソ.lzh: both trail bytes 0x5C
  test::writeFile(archive, "archive one");
  zemu::CacheStamp before, after;
  ASSERT_TRUE(zemu::archiveStamp(archive.c_str(), &before));
  EXPECT_EQ(before.size, 11u);
  EXPECT_NE(before.changeTime, 0u) << "read by name, with the change time";
  EXPECT_EQ(before.fileIndex, 0u) << "not by opening the file";

  FILETIME created, accessed, written;
  HANDLE f = CreateFileA(archive.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetFileTime(f, &created, &accessed, &written));
  CloseHandle(f);
  Sleep(20);
  test::writeFile(archive, "archive 1!!");
  f = CreateFileA(archive.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(f, &created, &accessed, &written));
  CloseHandle(f);
  ASSERT_TRUE(zemu::archiveStamp(archive.c_str(), &after));
  EXPECT_EQ(after.lastWrite, before.lastWrite);
  EXPECT_GT(after.changeTime, before.changeTime) << "the rewrite is seen";
}

}  // namespace
