// The information exports: GetPluginInfo's table for both InfoEnable values, its pairs without
// gaps, truncation, GetCurrentPlugin's boundaries and the module's version resource.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/host.h"

namespace {

// Loads the module with a given settings text and compares what its two information exports write
// with expected strings, then reads the version data of the built module file. Most tests go
// through start, which must come before info or current is called, since it fills both pointers
// from the loaded module. The GetPluginInfo checks mostly use entry, which adds its own checks on
// the returned length and on writes past the buffer. The version test needs neither, as it reads
// the resource from the file on disk.
constexpr char kDescription[] = "Susie32 Plug-in Interface (00AM) for Orvane.";

class Info : public test::HostTest {
 protected:
  // Writes the settings before the load, so that the module starts with them. A test that calls it
  // twice unloads in between, and both export pointers are then fetched again.
  void start(const std::string &settingsText) {
    test::writeFile(ini(), settingsText);
    proxy.load();
    info = proxy.get<test::GetPluginInfoFn>("GetPluginInfo");
    current = proxy.get<test::GetCurrentPluginFn>("GetCurrentPlugin");
  }
  // Passes buflen but allocates 8 more bytes of '#', which must survive the call. The text is read
  // up to the first NUL, so an answer that writes nothing fails too: the '#' fill would be taken
  // as text and not match the returned length.
  std::string entry(int infono, int buflen = 260) {
    std::string buf(buflen + 8, '#');
    int n = info(infono, &buf[0], buflen);
    std::string text = buf.c_str();
    EXPECT_EQ(n, static_cast<int>(text.size())) << "infono " << infono;
    EXPECT_EQ(buf.substr(buflen), std::string(8, '#')) << "written past the buffer";
    return text;
  }
  test::Proxy proxy{dir.path};
  test::GetPluginInfoFn info = nullptr;
  test::GetCurrentPluginFn current = nullptr;
};

// Starts inside a section: each test puts [00AM] and its own keys in front, so the member list
// lands there.
const char kTwo[] =
    "0000=2\r\n0001=A.SPI\r\n0002=B.SPI\r\n[A.SPI]\r\nActive=0\r\nMaskName=*.lzh;*.lha;\r\n"
    "[B.SPI]\r\nMaskName=*.zip\r\n";

// A member at place i, from 0, answers its masks at 2+2i and its name at 3+2i, so B.SPI has 4 and
// 5. A.SPI is listed despite Active=0, and its mask text keeps the last semicolon.
TEST_F(Info, TableWithMembersPublished) {
  start(std::string("[00AM]\r\nInfoEnable=1\r\n") + kTwo);
  // infono, text
  const struct {
    int infono;
    const char *text;
  } rows[] = {{0, "00AM"},  {1, kDescription}, {2, "*.lzh;*.lha;"}, {3, "A.SPI"},
              {4, "*.zip"}, {5, "B.SPI"},      {6, ""},             {7, ""},
              {-1, ""},     {1000, ""}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.infono);
    EXPECT_EQ(entry(r.infono), r.text);
  }
}

TEST_F(Info, TableWithoutMembersPublished) {
  start(std::string("[00AM]\r\nInfoEnable=0\r\n") + kTwo);
  const struct {
    int infono;
    const char *text;
  } rows[] = {{0, "00AM"}, {1, kDescription}, {2, "*"}, {3, kDescription}, {4, ""}, {5, ""}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.infono);
    EXPECT_EQ(entry(r.infono), r.text);
  }
}

TEST_F(Info, EmptyMaskListsLeaveNoGap) {
  const char members[] =
      "0000=3\r\n0001=A.SPI\r\n0002=E.SPI\r\n0003=B.SPI\r\n[A.SPI]\r\nMaskName=*.lzh\r\n"
      "[B.SPI]\r\nMaskName=*.zip\r\n";
  // E.SPI has no section, hence no masks.
  start(std::string("[00AM]\r\nMaskEmpty=0\r\n") + members);
  EXPECT_EQ(entry(2), "*.lzh");
  EXPECT_EQ(entry(4), "*.zip") << "E has no masks and is left out; B follows A";
  EXPECT_EQ(entry(5), "B.SPI");
  EXPECT_EQ(entry(6), "");
  proxy.unload();
  start(std::string("[00AM]\r\nMaskEmpty=1\r\n") + members);
  EXPECT_EQ(entry(4), "*") << "with MaskEmpty an empty list counts as \"*\"";
  EXPECT_EQ(entry(5), "E.SPI");
  EXPECT_EQ(entry(6), "*.zip");
}

TEST_F(Info, Truncation) {
  start("[00AM]\r\n");
  EXPECT_EQ(entry(0, 3), "00");
  EXPECT_EQ(entry(1, 1), "");
  // Seven characters and the NUL fill the 8 bytes, giving "Susie32".
  EXPECT_EQ(entry(1, 8), std::string(kDescription).substr(0, 7));
  // Sizes of 0 and below bypass entry, which expects a terminated text and cannot take a negative
  // length.
  char buf[4] = "xyz";
  EXPECT_EQ(info(0, buf, 0), 0);
  EXPECT_STREQ(buf, "xyz") << "buflen 0 writes nothing";
  EXPECT_EQ(info(0, buf, -5), 0);
  EXPECT_STREQ(buf, "xyz");
  EXPECT_EQ(info(0, nullptr, 10), 0);
}

TEST_F(Info, CurrentPluginBoundaries) {
  test::installFixture(dir.path, "B.SPI", "Accept=*\r\n");
  start(std::string("[00AM]\r\nMaskEnable=0\r\n") + kTwo);
  char buf[16];
  EXPECT_EQ(current(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "") << "no current member yet";
  char head[2048] = "x";
  ASSERT_EQ(proxy.isSupported("C:\\a.zip", reinterpret_cast<zemu::SpiArg>(head)), 1);
  // buflen, result, text
  const struct {
    UINT buflen;
    int result;
    const char *text;
  } rows[] = {{16, 5, "B.SPI"}, {6, 5, "B.SPI"}, {5, 0, ""}, {1, 0, ""}, {0, -1, "untouched"}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.buflen);
    // Refilled for each row, so that an empty result proves a write and "untouched" proves none.
    strcpy(buf, "untouched");
    EXPECT_EQ(current(buf, r.buflen), r.result);
    EXPECT_STREQ(buf, r.text);
  }
}

TEST_F(Info, VersionResourceInJapaneseUnicode) {
  std::string path = test::buildPath(zemu::kModuleFileName);
  DWORD unused;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &unused);
  ASSERT_GT(size, 0u);
  std::string data(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, &data[0]));
  WORD *translation = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(&data[0], "\\VarFileInfo\\Translation",
                             reinterpret_cast<void **>(&translation), &length));
  // The length is in bytes: one language and code page pair, here Japanese and Unicode, which also
  // form the 041104b0 of the string queries.
  ASSERT_GE(length, 4u);
  EXPECT_EQ(translation[0], 0x0411);
  EXPECT_EQ(translation[1], 0x04b0);
  const struct {
    const char *key, *value;
  } strings[] = {{"FileDescription", "Susie32 Plug-in Interface for Orvane."},
                 {"InternalName", "Susie32 Plug-in Interface for Orvane."},
                 {"ProductName", "Susie32 Plug-in Interface for Orvane."},
                 {"FileVersion", "0.04.00"},
                 {"ProductVersion", "0.04.00"},
                 {"OriginalFilename", "ZEMU.SPI"}};
  for (const auto &s : strings) {
    SCOPED_TRACE(s.key);
    char *value = nullptr;
    std::string query = std::string("\\StringFileInfo\\041104b0\\") + s.key;
    ASSERT_TRUE(VerQueryValueA(&data[0], query.c_str(), reinterpret_cast<void **>(&value), &length));
    EXPECT_STREQ(value, s.value);
  }
  VS_FIXEDFILEINFO *fixed = nullptr;
  ASSERT_TRUE(VerQueryValueA(&data[0], "\\", reinterpret_cast<void **>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00040000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
}

}  // namespace
