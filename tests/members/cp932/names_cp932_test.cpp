// Japanese names under code page 932, as the bytes Windows uses: tar and zip names come out alike,
// characters whose trail byte is 0x5C stay whole, limits count cp932 bytes, and such files reach
// the disk. The listing and extraction tests of member_tests run in this program too.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/member_host.h"

namespace {

// 日本語\ and 表示.txt: 表 is 0x95 0x5C
const char kJapanese[] = "\x93\xfa\x96\x7b\x8c\xea\\";
const char kHyouji[] = "\x95\x5c\x8e\xa6.txt";
// ソフト.txt: ソ is 0x83 0x5C, and フ 0x83 0x74 has a trail byte that is a lower-case "t"
const char kSofuto[] = "\x83\x5c\x83\x74\x83\x67.txt";
// 表\ and ソ.txt
const char kHyou[] = "\x95\x5c\\";
const char kSo[] = "\x83\x5c.txt";

TEST(Cp932Names, RunUnderCodePage932) {
  ASSERT_EQ(GetACP(), 932u) << "these tests need LC_ALL=ja_JP.UTF-8 and the ja_JP.UTF-8 locale";
}

TEST(Cp932Names, ListedAndWrittenWithTheirDoubleByteCharactersWhole) {
  ASSERT_EQ(GetACP(), 932u);
  // archive, path, name, source
  const mt::NamedEntry cases[] = {
      {"names.zip", kJapanese, kHyouji, "jp1.txt"},  // cp932 bytes, not flagged
      {"names.zip", kJapanese, "", nullptr},         // its folder
      {"names.zip", "", kSofuto, "jp2.txt"},         // UTF-8, flagged
      {"names.zip", kHyou, kSo, "jp2.txt"},
      {"pax.tar", kJapanese, kHyouji, "jp1.txt"},  // UTF-8 in a pax header
      {"pax.tar", "", kSofuto, "jp2.txt"},
      {"gnu.tar", kJapanese, kHyouji, "jp1.txt"},  // UTF-8 in the header itself
      {"gnu.tar", "", kSofuto, "jp2.txt"},
  };
  for (const mt::NamedEntry &c : cases) mt::expectListedAndWritten(c);
}

TEST(Cp932Names, CaseFoldingLeavesDoubleByteCharactersAlone) {
  ASSERT_EQ(GetACP(), 932u);
  // ソサト.TXT: サ is 0x83 0x54, which ignoring case byte by byte would take for フ
  const char kSosato[] = "\x83\x5c\x83\x54\x83\x67.TXT";
  const char kSofutoUpper[] = "\x83\x5c\x83\x74\x83\x67.TXT";
  // archive, name asked for, flag, found
  struct Case {
    const char *archive, *name;
    unsigned flag;
    bool found;
  } cases[] = {
      {"names.zip", kSofutoUpper, mt::kIgnoreCase, true},
      {"names.zip", kSofutoUpper, 0, false},
      {"names.zip", kSosato, mt::kIgnoreCase, false},
      {"pax.tar", kSosato, mt::kIgnoreCase, false},
      {"names.zip", "\x93\xfa\x96\x7b\x8c\xea\\\x95\x5c\x8e\xa6.TXT", mt::kIgnoreCase, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.name + " flag " + std::to_string(c.flag));
    mt::Record r = {};
    int rc = mt::memberFor(c.archive).getFileInfo(mt::archivePath(c.archive).c_str(), 0, c.name,
                                                  c.flag, &r);
    EXPECT_EQ(rc == 0, c.found) << "rc " << rc;
    if (c.found) {
      EXPECT_EQ(lstrcmpiA((std::string(r.path) + r.filename).c_str(), c.name), 0);
    }
  }
}

TEST(Cp932Names, LimitsCountTheBytesOfTheSystemCodePage) {
  ASSERT_EQ(GetACP(), 932u);
  // 日 ninety-nine times is 297 bytes of UTF-8 but 198 of cp932: with "\" the path has 199.
  std::string path199;
  for (int k = 0; k < 99; ++k) path199 += "\x93\xfa";
  path199 += "\\";
  for (const char *archive : {"gnu.tar", "pax.tar"}) {
    SCOPED_TRACE(archive);
    mt::Listing listing = mt::listFile(mt::memberFor(archive), mt::archivePath(archive));
    ASSERT_EQ(listing.rc, 0);
    int longPaths = 0;
    for (const mt::Record &r : listing.records) {
      std::string path = r.path;
      EXPECT_LE(path.size(), 199u);
      if (path.compare(0, 4, "\x93\xfa\x93\xfa") != 0) continue;
      EXPECT_EQ(path, path199) << "a cut path";
      ++longPaths;
    }
    EXPECT_EQ(longPaths, 1) << "the 199-byte path is listed once, the 200-byte one left out";
  }
}

}  // namespace
