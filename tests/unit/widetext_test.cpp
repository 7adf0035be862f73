// Conversions between UTF-16 and the 8-bit code pages hosts run with, the code page passed
// explicitly, so that a host whose code page is UTF-8 (Windows' "Beta: Unicode UTF-8" option, or a
// manifest asking for it) is served as Windows serves it: Wine accepts flags there that Windows
// refuses, so the flags are checked against the documented rules, and the conversions under 65001
// against their results.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/widetext.h"

namespace {

std::string hex(const std::string &bytes) {
  std::string out;
  char two[4];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02x ", c);
    out += two;
  }
  return out;
}

TEST(WideText, FlagsFollowTheDocumentedRulesOfEachCodePage) {
  // code page, WideCharToMultiByte's flags, whether it may be given a default character (and a
  // flag for its use), MultiByteToWideChar's flags: the documentation of each names the code pages
  // that take no flags and the two (UTF-8, GB18030) that take only the check of invalid input
  const struct {
    unsigned codePage;
    unsigned toBytes;
    bool defaultChar;
    unsigned toWide;
  } rows[] = {
      {1252, WC_NO_BEST_FIT_CHARS, true, MB_ERR_INVALID_CHARS},
      {932, WC_NO_BEST_FIT_CHARS, true, MB_ERR_INVALID_CHARS},
      {936, WC_NO_BEST_FIT_CHARS, true, MB_ERR_INVALID_CHARS},
      {437, WC_NO_BEST_FIT_CHARS, true, MB_ERR_INVALID_CHARS},
      {CP_UTF8, 0, false, MB_ERR_INVALID_CHARS},
      {54936, 0, false, MB_ERR_INVALID_CHARS},
      {CP_UTF7, 0, false, 0},
      {42, 0, false, 0},
      {50220, 0, false, 0},
      {50221, 0, false, 0},
      {50222, 0, false, 0},
      {50225, 0, false, 0},
      {50227, 0, false, 0},
      {50229, 0, false, 0},
      {52936, 0, false, 0},
      {57002, 0, false, 0},
      {57011, 0, false, 0},
      {50219, WC_NO_BEST_FIT_CHARS, true, MB_ERR_INVALID_CHARS},  // just outside the ranges
      {50230, WC_NO_BEST_FIT_CHARS, true, MB_ERR_INVALID_CHARS},
      {57001, WC_NO_BEST_FIT_CHARS, true, MB_ERR_INVALID_CHARS},
      {57012, WC_NO_BEST_FIT_CHARS, true, MB_ERR_INVALID_CHARS},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("code page " + std::to_string(row.codePage));
    const zemu::TextFlags flags = zemu::textFlags(row.codePage);
    EXPECT_EQ(flags.toBytes, row.toBytes);
    EXPECT_EQ(flags.defaultChar, row.defaultChar);
    EXPECT_EQ(flags.toWide, row.toWide);
  }
  // CP_ACP stands for the system code page, whatever the machine's is.
  const zemu::TextFlags system = zemu::textFlags(CP_ACP), acp = zemu::textFlags(GetACP());
  EXPECT_EQ(system.toBytes, acp.toBytes);
  EXPECT_EQ(system.defaultChar, acp.defaultChar);
  EXPECT_EQ(system.toWide, acp.toWide);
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
      {1252, L"\u0141.txt", false, ""},  // a best fit would give "L.txt"
      {932, L"\u4E2D.txt", true, "\x92\x86.txt"},
      {932, L"\U0001F600", false, ""},
      {932, L"caf\u00E9", false, ""},         // a best fit would give "cafe"
      {932, L"a\u00A5b", false, ""},          // a best fit would give "a\b": a backslash
      {932, L"\uFF5E.txt", true, "\x81\x60.txt"},  // the full-width tilde is 0x81 0x60
      {932, L"\u301C.txt", false, ""},        // the wave dash only best-fits onto it
      {CP_UTF8, L"\u4E2D\U0001F600.txt", true, "\xE4\xB8\xAD\xF0\x9F\x98\x80.txt"},
      {CP_UTF8, L"\uD55C\uAE00.txt", true, "\xED\x95\x9C\xEA\xB8\x80.txt"},  // Hangul
      {CP_UTF8, L"caf\u00E9\u00A5", true, "caf\xC3\xA9\xC2\xA5"},
      {CP_UTF8, std::wstring(L"a") + wchar_t(0xD800) + L"b", false, ""},  // a lone high surrogate
      {CP_UTF8, std::wstring(L"a") + wchar_t(0xDC00), false, ""},        // a lone low one, last
      {CP_UTF8, std::wstring(1, wchar_t(0xDE00)) + wchar_t(0xD83D), false, ""},  // a pair reversed
      {CP_UTF7, L"a+b", true, "a+-b"},
      {1252, longAscii, true, std::string(600, 'a')},
      {CP_UTF8, longAscii, true, std::string(600, 'a')},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("code page " + std::to_string(row.codePage) + ", " +
                 std::to_string(row.text.size()) + " units, " + hex(row.bytes));
    char out[1024];
    EXPECT_EQ(zemu::toAnsiExactIn(row.codePage, row.text.c_str(), out, sizeof out), row.exact);
    EXPECT_EQ(hex(out), hex(row.bytes));
    // The same text counted, from a copy exactly as long (no terminator to stop an over-read)
    // into a room exactly as long as the bytes; one byte less does not fit.
    std::vector<wchar_t> units(row.text.begin(), row.text.end());
    std::vector<char> room(row.exact ? row.bytes.size() : sizeof out);
    const int length = static_cast<int>(units.size());
    int n = zemu::toAnsiExactCounted(row.codePage, units.data(), length, room.data(),
                                     static_cast<int>(room.size()));
    EXPECT_EQ(n, row.exact ? static_cast<int>(row.bytes.size()) : 0);
    if (n > 0) {
      EXPECT_EQ(hex(std::string(room.data(), n)), hex(row.bytes));
    }
    if (row.exact) {
      EXPECT_EQ(zemu::toAnsiExactCounted(row.codePage, units.data(), length, room.data(),
                                         static_cast<int>(room.size()) - 1),
                0)
          << "one byte short";
    }
  }
  char small[4];
  EXPECT_FALSE(zemu::toAnsiExactIn(CP_UTF8, L"\u4E2D\u4E2D", small, sizeof small)) << "too long";
  EXPECT_STREQ(small, "");
}

TEST(WideText, BytesToUtf16OnlyWhenValidInTheCodePage) {
  // code page, bytes, their UTF-16 (empty: not valid text there)
  const struct {
    unsigned codePage;
    std::string bytes;
    std::wstring text;
  } rows[] = {
      {CP_UTF8, "\xE4\xB8\xAD\xF0\x9F\x98\x80", L"\u4E2D\U0001F600"},
      {CP_UTF8, "\xED\x95\x9C\xEA\xB8\x80", L"\uD55C\uAE00"},
      {CP_UTF8, "a\x80", L""},          // a continuation byte alone
      {CP_UTF8, "\xC0\xAF", L""},       // an overlong "/"
      {CP_UTF8, "\xED\xA0\x80", L""},   // an encoded surrogate
      {CP_UTF8, "\xE4\xB8", L""},       // a sequence cut short
      {932, "\x92\x86.txt", L"\u4E2D.txt"},
      {932, "a\x82", L""},              // a lead byte without its trail byte
      {1252, "r\xE9sum\xE9", L"r\u00E9sum\u00E9"},
      {CP_UTF7, "a+-b", L"a+b"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("code page " + std::to_string(row.codePage) + ", " + hex(row.bytes));
    std::vector<char> bytes(row.bytes.begin(), row.bytes.end());  // no terminator
    wchar_t out[64];
    int n = zemu::toWideCounted(row.codePage, bytes.data(), static_cast<int>(bytes.size()), out, 64);
    EXPECT_EQ(std::wstring(out, n > 0 ? n : 0), row.text);
    wchar_t terminated[64];
    EXPECT_EQ(zemu::toWideIn(row.codePage, row.bytes.c_str(), terminated, 64), !row.text.empty());
    EXPECT_EQ(std::wstring(terminated), row.text);
  }
  // Shown text keeps what it can: the byte that is not UTF-8 becomes U+FFFD.
  wchar_t shown[8];
  ASSERT_EQ(zemu::toWideShown(CP_UTF8, "a\x80" "b", 3, shown, 8), 3);
  EXPECT_EQ(std::wstring(shown, 3), L"a\uFFFD" L"b");
}

TEST(WideText, ShownTextsUseTheDefaultCharacterNeverABestFit) {
  // code page, text, what the host is shown
  const struct {
    unsigned codePage;
    std::wstring text;
    std::string bytes;
  } rows[] = {
      {1252, L"ZEMU \u4E2D", "ZEMU ?"},
      {1252, L"\u0141\u00E9", "?\xE9"},
      {932, L"caf\u00E9 \u00A5", "caf? ?"},
      {932, L"\u4E2D", "\x92\x86"},
      {CP_UTF8, L"\u4E2D\U0001F600", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {CP_UTF8, std::wstring(L"a") + wchar_t(0xD800), "a\xEF\xBF\xBD"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("code page " + std::to_string(row.codePage) + ", " + hex(row.bytes));
    char out[64];
    EXPECT_TRUE(zemu::toAnsiShown(row.codePage, row.text.c_str(), out, sizeof out));
    EXPECT_EQ(hex(out), hex(row.bytes));
  }
  char small[3];
  EXPECT_FALSE(zemu::toAnsiShown(CP_UTF8, L"\u4E2D", small, sizeof small)) << "too long";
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
