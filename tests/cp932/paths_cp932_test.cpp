// Path helpers under code page 932, where the trail byte of a double-byte character may be 0x5C,
// the byte of a backslash: "表" is 0x95 0x5C, "ソ" is 0x83 0x5C.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/paths.h"

namespace {

TEST(Cp932, RunsUnderCodePage932) {
  ASSERT_EQ(GetACP(), 932u) << "these tests need LC_ALL=ja_JP.UTF-8 under Wine";
  EXPECT_TRUE(IsDBCSLeadByte(0x95));
}

TEST(Cp932, TrailByteIsNotABackslash) {
  ASSERT_EQ(GetACP(), 932u);
  char path[260] = "C:\\\x95\x5C";  // C:\表
  EXPECT_TRUE(zemu::ensureTrailingBackslash(path, sizeof path));
  EXPECT_STREQ(path, "C:\\\x95\x5C\\");

  char file[260] = "C:\\a\\\x83\x5C\x95\x5C.lzh";  // C:\a\ソ表.lzh
  EXPECT_STREQ(zemu::fileNamePart(file), "\x83\x5C\x95\x5C.lzh");
  zemu::cutToDirectory(file);
  EXPECT_STREQ(file, "C:\\a\\");

  char bare[260] = "\x95\x5C";  // 表 alone has no backslash at all
  zemu::cutToDirectory(bare);
  EXPECT_STREQ(bare, "");
  EXPECT_EQ(zemu::lastBackslash("\x95\x5C\x83\x5C"), nullptr);
}

}  // namespace
