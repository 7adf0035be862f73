// Every intact sample archive extracted through the proxy and the console host: the bytes equal
// the originals, folders are recreated under their own names, those outside the code page too,
// nothing else appears. Runs under code pages 1252 and 932.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/member_host.h"
#include "route.h"

namespace {

class Extraction : public e2e::Routed {};

TEST_F(Extraction, BytesEqualTheOriginals) {
  // zemuhost asks through the wide calls: every entry the wide listing shows comes out under its
  // own name, the names neither code page holds included.
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    std::string out = dir / ("out-" + archive + "\\");
    std::wstring outW = mt::fromAcp(out);
    auto r = host("extract \"" + mt::archivePath(archive) + "\" " + test::quoted(out));
    std::set<std::wstring> expected;
    bool tooLong = false;
    for (const mt::Row &row : mt::manifest(archive)) {
      if (!row.shownWide) continue;
      SCOPED_TRACE(mt::describe(row));
      // Windows paths end at 259 characters: such an entry is reported, not cut.
      if ((outW + row.pathWide + row.nameWide).size() >= MAX_PATH) {
        tooLong = true;
        EXPECT_NE(r.output.find(mt::utf8(row.nameWide) + " is too long"), std::string::npos) << r.output;
        continue;
      }
      // Every folder on the way is recreated.
      for (size_t at = row.pathWide.find(L'\\'); at != std::wstring::npos;
           at = row.pathWide.find(L'\\', at + 1))
        expected.insert(row.pathWide.substr(0, at + 1));
      if (row.nameWide.empty()) continue;
      expected.insert(row.pathWide + row.nameWide);
      EXPECT_EQ(mt::readFileW(outW + row.pathWide + row.nameWide), mt::sourceBytes(row.source));
    }
    EXPECT_EQ(r.exitCode != 0, tooLong) << r.output;
    // Everything expected is there and nothing else. Each is looked up by its name rather than
    // compared with the folder's listing: under Wine a name part longer than the Unix file system
    // holds (255 bytes of UTF-8, 85 CJK characters) is stored shortened, and found by its full name.
    for (const std::wstring &entry : expected)
      EXPECT_NE(GetFileAttributesW((outW + entry).c_str()), INVALID_FILE_ATTRIBUTES) << mt::utf8(entry);
    EXPECT_EQ(mt::contentsW(outW).size(), expected.size());
    mt::removeTreeW(outW);  // the test folder is removed by 8-bit names, which some lack
  }
}

}  // namespace
