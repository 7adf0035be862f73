// zemuhost never loses a file: a file already in the destination is kept unless --overwrite is
// given, and is replaced only by a complete, checked entry; entries carry their archive times; a
// destination that cannot be written is a write failure (exit 6) naming the path; no temporary
// file is left behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "route.h"
#include "support/member_host.h"

namespace {

constexpr char kOldBytes[] = "the user's own edited text\r\n";
constexpr LONGLONG kFileTimeOf1970 = 116444736000000000LL;
constexpr LONGLONG kFileTimePerSecond = 10000000LL;

class Keeping : public e2e::Routed {
 protected:
  std::string extract(const std::string &archive, const std::string &out, bool overwrite) {
    return (overwrite ? "extract --overwrite \"" : "extract \"") + mt::archivePath(archive) +
           "\" " + test::quoted(out);
  }
  // Temporary files left anywhere below folder.
  static std::vector<std::string> leftovers(const std::string &folder) {
    std::vector<std::string> out;
    for (const std::string &entry : mt::contents(folder))
      if (entry.find("~zm") != std::string::npos || entry.find(".tmp") != std::string::npos)
        out.push_back(entry);
    return out;
  }
};

TEST_F(Keeping, ExistingFilesAreKeptOrReplacedOnlyByACheckedEntry) {
  // row, archive, file prepared in the destination with kOldBytes (or none), --overwrite,
  // exit code, text the output holds, whether the file then holds the archive's bytes
  const struct {
    const char *row, *archive, *prepared;
    bool overwrite;
    DWORD code;
    const char *text;
    bool fromArchive;
  } cases[] = {
      {"new file", "store.zip", nullptr, false, 0, "  readme.txt\r\n", true},
      {"existing file kept", "store.zip", "readme.txt", false, 0, "readme.txt: exists, kept", false},
      {"existing file in a folder kept", "ustar.tar", "docs\\guide.txt", false, 0,
       "docs\\guide.txt: exists, kept", false},
      {"--overwrite replaces", "store.zip", "readme.txt", true, 0, "files extracted", true},
      {"damaged entry over an existing file", "store-badcrc.zip", "readme.txt", true, 5,
       "extracting readme.txt failed", false},
      {"damaged entry, no file before", "store-badcrc.zip", nullptr, true, 5,
       "extracting readme.txt failed", false},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    std::string out = dir / ("out" + std::to_string(n++) + "\\");
    const char *target = c.prepared ? c.prepared : "readme.txt";
    if (c.prepared) {
      std::string file = out + c.prepared;
      std::string folder = file.substr(0, file.rfind('\\'));
      CreateDirectoryA(out.c_str(), nullptr);
      CreateDirectoryA(folder.c_str(), nullptr);
      test::writeFile(file, kOldBytes);
    }
    auto r = host(extract(c.archive, out, c.overwrite));
    EXPECT_EQ(r.exitCode, c.code) << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    if (c.fromArchive)
      EXPECT_EQ(test::readFile(out + target), mt::sourceBytes(target));
    else if (c.prepared)
      EXPECT_EQ(test::readFile(out + target), kOldBytes) << "the user's file is lost";
    else
      EXPECT_FALSE(test::fileExists(out + target)) << "a damaged entry left a file";
    // The other entries come out whole whatever happened to this one.
    for (const mt::Row &row : mt::shownRows(mt::manifest(c.archive))) {
      if (row.name.empty() || row.path + row.name == target) continue;
      SCOPED_TRACE(mt::describe(row));
      if (c.prepared && std::string(c.prepared) == row.path + row.name) continue;
      EXPECT_EQ(test::readFile(out + row.path + row.name), mt::sourceBytes(row.source));
    }
    EXPECT_EQ(leftovers(out), std::vector<std::string>{});
  }
}

TEST_F(Keeping, EntriesCarryTheirArchiveTimes) {
  for (const char *archive : {"ustar.tar", "deflate.zip"}) {
    SCOPED_TRACE(archive);
    std::string out = dir / (std::string("out-") + archive + "\\");
    auto r = host(extract(archive, out, false));
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    mt::Listing own = mt::listFile(mt::memberFor(archive), mt::archivePath(archive));
    ASSERT_EQ(own.rc, 0);
    int checked = 0;
    for (const mt::Record &e : own.records) {
      if (!e.filename[0]) continue;
      std::string file = out + e.path + e.filename;
      SCOPED_TRACE(file);
      WIN32_FILE_ATTRIBUTE_DATA data;
      ASSERT_TRUE(GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data));
      LONGLONG t = (static_cast<LONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                   data.ftLastWriteTime.dwLowDateTime;
      EXPECT_EQ((t - kFileTimeOf1970) / kFileTimePerSecond, static_cast<LONGLONG>(e.timestamp));
      ++checked;
    }
    EXPECT_GT(checked, 3);
  }
}

TEST_F(Keeping, WriteFailuresAreReportedAsSuchNamingThePath) {
  std::string blocker = dir / "a-file.txt";
  test::writeFile(blocker, "not a folder");
  // row, destination, what is put there first, --overwrite, path the message names, the file whose
  // old bytes must stay (or none)
  const struct {
    const char *row;
    std::string out;
    int prepare;  // 0 nothing, 1 a folder named readme.txt, 2 a file named docs, 3 readme.txt read-only
    bool overwrite;
    std::string named;
    bool keepsOld;
  } cases[] = {
      {"destination inside a file", blocker + "\\out\\", 0, false, blocker, false},
      {"a folder where a file goes", dir / "o1\\", 1, true, dir / "o1\\readme.txt", false},
      {"a file where a folder goes", dir / "o2\\", 2, false, dir / "o2\\docs", false},
      {"a read-only file to replace", dir / "o3\\", 3, true, dir / "o3\\readme.txt", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    CreateDirectoryA(c.out.c_str(), nullptr);
    if (c.prepare == 1) CreateDirectoryA((c.out + "readme.txt").c_str(), nullptr);
    if (c.prepare == 2) test::writeFile(c.out + "docs", kOldBytes);
    if (c.prepare == 3) {
      test::writeFile(c.out + "readme.txt", kOldBytes);
      SetFileAttributesA((c.out + "readme.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    }
    auto r = host(extract("ustar.tar", c.out, c.overwrite));
    EXPECT_EQ(r.exitCode, 6u) << r.output;
    EXPECT_NE(r.output.find(c.named), std::string::npos) << "the message names the path\n" << r.output;
    if (c.keepsOld) {
      EXPECT_EQ(test::readFile(c.out + "readme.txt"), kOldBytes);
      SetFileAttributesA((c.out + "readme.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    if (c.prepare) {
      // Everything not in the way is still extracted.
      EXPECT_EQ(test::readFile(c.out + "empty.txt"), mt::sourceBytes("empty.txt"));
      EXPECT_EQ(leftovers(c.out), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(test::readFile(blocker), "not a folder");
}

}  // namespace
