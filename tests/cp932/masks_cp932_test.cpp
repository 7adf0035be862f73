// Mask matching under code page 932: both bytes of a double-byte character compare exactly, so a
// trail byte in the range of A-Z is not folded to a-z.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/masks.h"

namespace {

TEST(Cp932Masks, DoubleByteCharactersCompareExactly) {
  ASSERT_EQ(GetACP(), 932u);
  // "ア" is 0x83 0x41; 0x83 0x61 is "ピ"... a different character whose trail byte is 'a'.
  EXPECT_TRUE(zemu::matchMaskList("\x83\x41.lzh", "\x83\x41*"));
  EXPECT_FALSE(zemu::matchMaskList("\x83\x61.lzh", "\x83\x41*"));
  EXPECT_TRUE(zemu::matchMaskList("\x95\x5C.LZH", "*.lzh"));       // 表.LZH
  EXPECT_TRUE(zemu::matchMaskList("\x95\x5C\x83\x5C.zip", "\x95\x5C*")) << "表ソ.zip";
  EXPECT_TRUE(zemu::matchMaskList("A.lzh", "a*"));
}

}  // namespace
