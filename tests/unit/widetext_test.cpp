// Conversions to 8 bits under the code pages hosts run with, passed explicitly, so that a host
// whose code page is UTF-8 (Windows' "Beta: Unicode UTF-8" option, or a manifest asking for it) is
// served as Windows serves it: Wine accepts flags there that Windows refuses.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/widetext.h"

namespace {

TEST(WideText, BestFitChecksOnlyWhereWindowsTakesThem) {
  // code page, whether WideCharToMultiByte takes WC_NO_BEST_FIT_CHARS and a default character
  // (its documentation lists the code pages that do not)
  const struct {
    unsigned codePage;
    bool takes;
  } rows[] = {
      {1252, true},   {932, true},    {936, true},    {437, true},    {CP_UTF8, false},
      {CP_UTF7, false}, {42, false},  {50220, false}, {50229, false}, {52936, false},
      {54936, false}, {57002, false}, {57011, false}, {57012, true},
  };
  for (const auto &row : rows)
    EXPECT_EQ(zemu::takesBestFitChecks(row.codePage), row.takes) << "code page " << row.codePage;
}

TEST(WideText, ExactConversionsUnderEachCodePage) {
  const std::wstring longAscii(600, L'a');  // longer than a path: a mask list
  // code page, text, its bytes there ("" with false: no exact form)
  const struct {
    unsigned codePage;
    std::wstring text;
    bool exact;
    std::string bytes;
  } rows[] = {
      {1252, L"r\u00E9sum\u00E9.txt", true, "r\xE9sum\xE9.txt"},
      {1252, L"\u4E2D.txt", false, ""},
      {932, L"\u4E2D.txt", true, "\x92\x86.txt"},
      {932, L"\U0001F600", false, ""},
      {CP_UTF8, L"\u4E2D\U0001F600.txt", true, "\xE4\xB8\xAD\xF0\x9F\x98\x80.txt"},
      {CP_UTF8, std::wstring(L"a") + wchar_t(0xD800) + L"b", false, ""},  // a lone surrogate
      {1252, longAscii, true, std::string(600, 'a')},
      {CP_UTF8, longAscii, true, std::string(600, 'a')},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("code page " + std::to_string(row.codePage) + ", " +
                 std::to_string(row.text.size()) + " units");
    char out[1024];
    EXPECT_EQ(zemu::toAnsiExactIn(row.codePage, row.text.c_str(), out, sizeof out), row.exact);
    EXPECT_EQ(std::string(out), row.bytes);
  }
  char small[4];
  EXPECT_FALSE(zemu::toAnsiExactIn(CP_UTF8, L"\u4E2D\u4E2D", small, sizeof small)) << "too long";
  EXPECT_STREQ(small, "");
}

TEST(WideText, MaskListsKeepEveryCharacterTheCodePageHolds) {
  // code page, mask list, what the 8-bit matcher gets (0x01: a character the code page lacks)
  const struct {
    unsigned codePage;
    const wchar_t *list;
    const char *bytes;
  } rows[] = {
      {1252, L"*.lzh;*.\u4E2D", "*.lzh;*.\x01"},
      {932, L"*.lzh;*.\u4E2D", "*.lzh;*.\x92\x86"},
      {CP_UTF8, L"*.lzh;*.\u4E2D", "*.lzh;*.\xE4\xB8\xAD"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("code page " + std::to_string(row.codePage));
    char out[64];
    EXPECT_TRUE(zemu::toAnsiMasksIn(row.codePage, row.list, out, sizeof out));
    EXPECT_STREQ(out, row.bytes);
  }
}

}  // namespace
