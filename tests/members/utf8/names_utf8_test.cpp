// Names under code page 65001, as a host whose manifest asks for UTF-8 (tests/utf8/utf8.rc) gets
// them: names that neither 932 nor 1252 holds are listed by the 8-bit calls in UTF-8 and such
// files reach the disk, while limits count UTF-8 bytes.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "support/member_host.h"

namespace {

// 日本語\ and 表示.txt, 😀.txt, 中文ü😀\ and 中文ü😀.txt, in UTF-8
const char kJapanese[] = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\\";
const char kHyouji[] = "\xE8\xA1\xA8\xE7\xA4\xBA.txt";
const char kEmoji[] = "\xF0\x9F\x98\x80.txt";
const char kWideFolder[] = "\xE4\xB8\xAD\xE6\x96\x87\xC3\xBC\xF0\x9F\x98\x80\\";
const char kWideName[] = "\xE4\xB8\xAD\xE6\x96\x87\xC3\xBC\xF0\x9F\x98\x80.txt";

TEST(Utf8Names, RunUnderCodePage65001) {
  ASSERT_EQ(GetACP(), static_cast<UINT>(CP_UTF8))
      << "the program's manifest asks for activeCodePage UTF-8";
}

TEST(Utf8Names, ListedAndWrittenInUtf8) {
  ASSERT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
  // archive, path, name, source
  const mt::NamedEntry cases[] = {
      {"names.zip", kJapanese, kHyouji, "jp1.txt"},  // cp932 bytes, not flagged
      {"names.zip", "", kEmoji, "emoji.txt"},        // UTF-8, flagged
      {"pax.tar", kJapanese, kHyouji, "jp1.txt"},
      {"pax.tar", "", kEmoji, "emoji.txt"},
      {"wide.tar", kWideFolder, kWideName, "wide.txt"},
      {"wide.zip", kWideFolder, kWideName, "wide.txt"},
      {"wide.zip", kWideFolder, "", nullptr},  // its folder
  };
  for (const mt::NamedEntry &c : cases) mt::expectListedAndWritten(c);
}

TEST(Utf8Names, LimitsCountUtf8Bytes) {
  ASSERT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
  // 99 times 日 (E6 97 A5) is a 297-byte folder, 199 bytes in cp932, and 100 times 本 a 300-byte
  // one: left out here, though cp932 lists the first.
  mt::Listing listing = mt::listFile(mt::memberFor("pax.tar"), mt::archivePath("pax.tar"));
  ASSERT_EQ(listing.rc, 0);
  bool plain = false;
  for (const mt::Record &r : listing.records) {
    EXPECT_EQ(std::string(r.path).find("\xE6\x97\xA5\xE6\x97\xA5"), std::string::npos) << r.path;
    EXPECT_EQ(std::string(r.path).find("\xE6\x9C\xAC\xE6\x9C\xAC"), std::string::npos) << r.path;
    EXPECT_LE(strlen(r.path), 199u);
    EXPECT_LE(strlen(r.filename), 199u);
    if (std::string(r.filename) == "fraction.txt") plain = true;
  }
  EXPECT_TRUE(plain) << "the archive's other entries are listed";
}

}  // namespace
