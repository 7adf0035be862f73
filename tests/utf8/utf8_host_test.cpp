// A host whose code page is UTF-8 (its manifest asks for it, utf8.rc): every 8-bit text is UTF-8
// there, so names that no other 8-bit code page holds reach the 8-bit calls whole. The proxy's
// own tests run in this program as well.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/host.h"

namespace {

TEST(Utf8Host, RunsUnderCodePage65001) {
  ASSERT_EQ(GetACP(), static_cast<UINT>(CP_UTF8))
      << "the program's manifest asks for activeCodePage UTF-8";
}

// The settings file in UTF-16 with its byte-order mark, as the module writes one.
void writeUtf16(const std::string &path, const std::wstring &text) {
  std::string bytes = "\xFF\xFE";
  bytes.append(reinterpret_cast<const char *>(text.data()), text.size() * sizeof(wchar_t));
  test::writeFile(path, bytes);
}

class Utf8Info : public test::HostTest {};

TEST_F(Utf8Info, FiltersAndNamesReachTheHostInUtf8) {
  ASSERT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
  // A Hangul syllable and an emoji: in neither 932 nor 1252.
  writeUtf16(ini(), L"[00AM]\r\nInfoEnable=1\r\n0000=1\r\n0001=\uD55C\U0001F600.SPI\r\n"
                    L"[\uD55C\U0001F600.SPI]\r\nMaskName=*.\uD55C;*.\U0001F600\r\n");
  test::Proxy proxy{dir.path};
  proxy.load();
  auto info = proxy.get<test::GetPluginInfoFn>("GetPluginInfo");
  ASSERT_TRUE(info);
  // infono, text in UTF-8
  const struct {
    int infono;
    std::string text;
  } rows[] = {
      {0, "00AM"},
      {2, "*.\xED\x95\x9C;*.\xF0\x9F\x98\x80"},
      {3, "\xED\x95\x9C\xF0\x9F\x98\x80.SPI"},
      {4, ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.infono);
    char buf[64];
    EXPECT_EQ(info(row.infono, buf, sizeof buf), static_cast<int>(row.text.size()));
    EXPECT_EQ(std::string(buf), row.text);
  }
  // Cut to the host's buffer by bytes, never past it.
  char small[5] = {'#', '#', '#', '#', '#'};
  EXPECT_EQ(info(3, small, 4), 3);
  EXPECT_EQ(std::string(small), "\xED\x95\x9C");
  EXPECT_EQ(small[4], '#');
}

}  // namespace
