// Every intact sample archive extracted through the proxy and the console host: the bytes equal
// the originals, folders are recreated, nothing else appears. Runs under code pages 1252 and 932.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "support/member_host.h"
#include "route.h"

namespace {

class Extraction : public e2e::Routed {};

TEST_F(Extraction, BytesEqualTheOriginals) {
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    std::string out = dir / ("out-" + archive + "\\");
    auto r = host("extract \"" + mt::archivePath(archive) + "\" " + test::quoted(out));
    std::set<std::string> expected;
    bool tooLong = false;
    for (const mt::Row &row : mt::shownRows(mt::manifest(archive))) {
      SCOPED_TRACE(mt::describe(row));
      // Windows paths end at 259 characters: such an entry is reported, not cut.
      if ((out + row.path + row.name).size() >= MAX_PATH) {
        tooLong = true;
        EXPECT_NE(r.output.find(row.name + " is too long"), std::string::npos) << r.output;
        continue;
      }
      // Every folder on the way is recreated (walked by characters: a trail byte may be 0x5C).
      for (const char *c = row.path.c_str(); *c; c = CharNextA(c))
        if (*c == '\\') expected.insert(std::string(row.path.c_str(), c + 1));
      if (row.name.empty()) continue;
      expected.insert(row.path + row.name);
      EXPECT_EQ(test::readFile(out + row.path + row.name), mt::sourceBytes(row.source));
    }
    EXPECT_EQ(r.exitCode != 0, tooLong) << r.output;
    auto found = mt::contents(out);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
  }
}

}  // namespace
