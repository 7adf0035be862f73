// The code page this program must run under.
#include <windows.h>

#include <gtest/gtest.h>

TEST(CodePage, Is932) { ASSERT_EQ(GetACP(), 932u) << "needs LC_ALL=ja_JP.UTF-8 under Wine"; }
