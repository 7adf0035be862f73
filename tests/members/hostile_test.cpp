// Archives made to attack the reader, and the kept directory: GetFile writes only the entry its
// record names and never more than that entry's size; records that share a position, local
// headers that disagree with their record, and entries whose data runs over the next entry are
// refused; a zip bomb stops at its declared size and leaves nothing; the per-entry limit from the
// ini file beside the member holds; the directory read once is used while the file stays the
// same and read again when it changes.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "support/member_host.h"

namespace {

// The listed record of name (path and name joined), or a failure.
mt::Record recordOf(const mt::Member &m, const std::string &archive, const std::string &name) {
  mt::Listing listing = mt::listFile(m, archive);
  EXPECT_EQ(listing.rc, 0) << archive;
  for (const mt::Record &r : listing.records)
    if (std::string(r.path) + r.filename == name) return r;
  ADD_FAILURE() << name << " is not listed in " << archive;
  return mt::Record();
}

// Every way to ask for the entry at position gives rc, and no file is left in a folder.
void expectEveryGetFile(const mt::Member &m, const std::string &archive, ULONG_PTR position,
                        int rc) {
  test::TempDir dest("hostile");
  EXPECT_EQ(mt::extractToFolder(m, archive, position, dest.path), rc) << "to a folder";
  EXPECT_EQ(mt::extractToMemory(m, archive, position).rc, rc) << "to memory";
  std::wstring wideArchive = mt::fromAcp(archive);
  EXPECT_EQ(mt::extractToFolderW(m, wideArchive, position, mt::fromAcp(dest.path)), rc)
      << "to a folder, wide";
  EXPECT_EQ(mt::extractToMemoryW(m, wideArchive, position).rc, rc) << "to memory, wide";
  if (rc != 0) {
    EXPECT_EQ(mt::contents(dest.path), std::vector<std::string>{}) << "left a file behind";
  }
}

const std::string kFirst = "the first entry's own bytes\n";
const std::string kSecond = "the second entry\n";

TEST(Hostile, EntriesThatAreNotWhatTheirRecordNamesAreRefused) {
  // archive, entry refused, result, entry still whole, its bytes
  struct Case {
    const char *archive, *refused;
    int rc;
    const char *whole;
    const std::string &bytes;
  } cases[] = {
      // The second record points at the first entry's local header.
      {"shared.zip", "second.txt", 3, nullptr, kFirst},
      {"shared.zip", "first.txt", 3, nullptr, kFirst},
      // The local header names another entry.
      {"renamed.zip", "two.txt", 3, "one.txt", kFirst},
      // The local header's method differs from the record's.
      {"method.zip", "method.txt", 3, "fine.txt", kSecond},
      // outer.txt's data holds inner.txt's header: it would write inner.txt's bytes again.
      {"overlap.zip", "outer.txt", 3, "inner.txt", kSecond},
  };
  const mt::Member &m = mt::member("ZIP00AM.SPI");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.refused);
    std::string path = mt::archivePath(c.archive);
    mt::Record refused = recordOf(m, path, c.refused);
    expectEveryGetFile(m, path, refused.position, c.rc);
    if (c.whole) {
      mt::Extracted out = mt::extractToMemory(m, path, recordOf(m, path, c.whole).position);
      EXPECT_EQ(out.rc, 0);
      EXPECT_TRUE(mt::holds(out, c.bytes));
    }
  }
  // Both records of the shared position are listed, with that one position.
  mt::Listing shared = mt::listFile(m, mt::archivePath("shared.zip"));
  ASSERT_EQ(shared.records.size(), 2u);
  EXPECT_EQ(shared.records[0].position, shared.records[1].position);
}

TEST(Zip64, AnArchiveAfterPrependedBytesIsListedAndExtracted) {
  // zip64-lead.zip is zip64.zip after 3,000 bytes, its offsets still counted from its own start,
  // as a self-extractor has it: the zip64 end record is found before its locator.
  const mt::Member &m = mt::member("ZIP00AM.SPI");
  std::string path = mt::archivePath("zip64-lead.zip");
  std::vector<mt::Row> rows = mt::shownRows(mt::manifest("zip64-lead.zip"));
  mt::Listing listing = mt::listFile(m, path);
  ASSERT_EQ(listing.rc, 0);
  ASSERT_EQ(listing.records.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(mt::describe(rows[i]));
    EXPECT_EQ(listing.records[i].position, rows[i].position);
    EXPECT_EQ(listing.records[i].filesize, rows[i].filesize);
    EXPECT_EQ(std::string(listing.records[i].path) + listing.records[i].filename,
              rows[i].path + rows[i].name);
    mt::Extracted out = mt::extractToMemory(m, path, rows[i].position);
    EXPECT_EQ(out.rc, 0);
    EXPECT_TRUE(mt::holds(out, mt::sourceBytes(rows[i].source)));
  }
}

struct Progress {
  int calls = 0;
  int most = 0, denominator = 0;
};

int WINAPI note(int num, int denom, zemu::SpiLong lData) {
  Progress *p = reinterpret_cast<Progress *>(lData);
  ++p->calls;
  if (num > p->most) p->most = num;
  p->denominator = denom;
  return 0;
}

TEST(Hostile, ABombStopsAtItsDeclaredSizeAndLeavesNothing) {
  // bomb.bin declares 1,000 bytes and inflates to 16 MiB.
  const mt::Member &m = mt::member("ZIP00AM.SPI");
  std::string path = mt::archivePath("bomb.zip");
  mt::Record bomb = recordOf(m, path, "bomb.bin");
  EXPECT_EQ(bomb.filesize, 1000u);
  expectEveryGetFile(m, path, bomb.position, 3);
  for (bool toMemory : {false, true}) {
    SCOPED_TRACE(toMemory ? "to memory" : "to a folder");
    test::TempDir dest("bomb");
    Progress p;
    int rc = toMemory ? mt::extractToMemory(m, path, bomb.position, note,
                                            reinterpret_cast<zemu::SpiLong>(&p))
                            .rc
                      : mt::extractToFolder(m, path, bomb.position, dest.path, note,
                                            reinterpret_cast<zemu::SpiLong>(&p));
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(p.denominator, 1000);
    EXPECT_LE(p.most, 1000) << "made more than the entry's size";
    EXPECT_EQ(mt::contents(dest.path), std::vector<std::string>{});
  }
  mt::Extracted honest = mt::extractToMemory(m, path, recordOf(m, path, "honest.txt").position);
  EXPECT_EQ(honest.rc, 0);
  EXPECT_TRUE(mt::holds(honest, kSecond));
}

using mt::MemberCopy;

TEST(Hostile, TheEntryLimitComesFromTheIniBesideTheMember) {
  // With MaxEntryMiB=2 the 3 MiB entry is refused with 4 and nothing is written; the build's own
  // member, without an ini file, extracts it.
  for (const char *file : {"TAR00AM.SPI", "ZIP00AM.SPI"}) {
    SCOPED_TRACE(file);
    std::string archive = mt::archivePath(std::string(file) == "TAR00AM.SPI" ? "large.tar"
                                                                            : "large.zip");
    {
      MemberCopy limited(file, "[Limits]\r\nMaxEntryMiB=2\r\n");
      ASSERT_NE(limited.m.getFile, nullptr);
      mt::Record large = recordOf(limited.m, archive, "large.bin");
      EXPECT_EQ(large.filesize, 3u << 20) << "the listing still shows it";
      expectEveryGetFile(limited.m, archive, large.position, 4);
      mt::Extracted small = mt::extractToMemory(
          limited.m, archive, recordOf(limited.m, archive, "small.txt").position);
      EXPECT_EQ(small.rc, 0);
      EXPECT_TRUE(mt::holds(small, kSecond));
    }
    mt::Record large = recordOf(mt::member(file), archive, "large.bin");
    mt::Extracted whole = mt::extractToMemory(mt::member(file), archive, large.position);
    EXPECT_EQ(whole.rc, 0);
    EXPECT_TRUE(mt::holds(whole, std::string(3u << 20, '\0')));
  }
}

// Writes bytes over part of a file through a handle of its own, then gives the file back the
// times it had, as a change the size and times cannot show.
void overwriteKeepingTimes(const std::string &path, size_t at, const std::string &bytes) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FILETIME created, accessed, written;
  ASSERT_TRUE(GetFileTime(f, &created, &accessed, &written));
  SetFilePointer(f, static_cast<LONG>(at), nullptr, FILE_BEGIN);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
  ASSERT_TRUE(SetFileTime(f, &created, &accessed, &written));
  CloseHandle(f);
}

void touch(const std::string &path) {
  HANDLE f = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FILETIME written;
  GetFileTime(f, nullptr, nullptr, &written);
  ULARGE_INTEGER t;
  t.LowPart = written.dwLowDateTime;
  t.HighPart = written.dwHighDateTime;
  t.QuadPart += 10 * 10000000ull;  // ten seconds later
  written.dwLowDateTime = t.LowPart;
  written.dwHighDateTime = t.HighPart;
  ASSERT_TRUE(SetFileTime(f, nullptr, nullptr, &written));
  CloseHandle(f);
}

// The directory is kept while the file is the same, and read again once its bytes change in
// place: with its times put back as they were (only the change time tells), or with a new
// last-write time. Each with the file held open between calls (KeepOpen=1), closed after each
// call (KeepOpen=0, the directory kept) and held while calls come (the default).
void keptDirectoryReadAgainWhenTheFileChanges(const mt::Member &m, bool keepTimes) {
  test::TempDir dir("kept");
  std::string path = dir / "kept.zip";
  std::string bytes = test::readFile(mt::archivePath("small.zip"));
  test::writeFile(path, bytes);
  mt::Listing before = mt::listFile(m, path);
  ASSERT_EQ(before.rc, 0);
  ASSERT_FALSE(before.records.empty());
  for (const mt::Record &r : before.records) {
    if (r.filename[0]) {
      EXPECT_EQ(mt::extractToMemory(m, path, r.position).rc, 0) << r.filename;
    }
  }
  mt::Listing again = mt::listFile(m, path);
  ASSERT_EQ(again.records.size(), before.records.size());
  for (size_t i = 0; i < again.records.size(); ++i)
    EXPECT_EQ(memcmp(&again.records[i], &before.records[i], sizeof(mt::Record)), 0);
  // Every central record's signature broken in place: a directory read now is refused.
  size_t directory = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(directory, std::string::npos);
  for (size_t at = directory; at != std::string::npos;
       at = bytes.find(std::string("PK\x01\x02", 4), at + 1))
    overwriteKeepingTimes(path, at, "XX");
  if (!keepTimes) touch(path);
  EXPECT_EQ(mt::listFile(m, path).rc, 3);
  EXPECT_NE(mt::extractToMemory(m, path, before.records.back().position).rc, 0);
}

TEST(KeptDirectory, IsReadAgainWhenTheFileChangesInPlaceEvenWithItsTimesPutBack) {
  for (const char *ini : {"[Limits]\r\nKeepOpen=1\r\n", "[Limits]\r\nKeepOpen=0\r\n", ""})
  for (bool keepTimes : {true, false}) {
    SCOPED_TRACE(std::string(strstr(ini, "=1") ? "KeepOpen=1" : *ini ? "KeepOpen=0" : "default") +
                 (keepTimes ? ", times put back" : ", new last-write time"));
    MemberCopy copy("ZIP00AM.SPI", ini);
    keptDirectoryReadAgainWhenTheFileChanges(copy.m, keepTimes);
  }
}

// Replaces the file at path with bytes: rewritten in place while the member holds it open
// (Windows refuses to rename over an open file, or to make a new file under the name of one
// deleted while open), renamed over it, as editors save, when the member does not (KeepOpen=0)
// or once it has let it go after its last call (the default: retried for up to 10 s).
void replace(const std::string &path, const std::string &bytes, bool held, bool wait = false) {
  if (held) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
    CloseHandle(f);
    return;
  }
  std::string fresh = path + ".new";
  test::writeFile(fresh, bytes);
  DWORD error = 0;
  bool renamed = false;
  for (int tries = 0; !renamed && tries < (wait ? 200 : 1); ++tries) {
    renamed = MoveFileExA(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!renamed) {
      error = GetLastError();
      Sleep(50);
    }
  }
  ASSERT_TRUE(renamed) << error;
}

TEST(KeptDirectory, AFileReplacedUnderTheSameNameIsReadAgain) {
  for (const char *pair : {"small.zip|deflate.zip", "small.tar|ustar.tar"})
  for (const char *ini : {"[Limits]\r\nKeepOpen=1\r\n", "[Limits]\r\nKeepOpen=0\r\n", ""}) {
    bool held = strstr(ini, "=1") != nullptr;
    std::string first = std::string(pair).substr(0, std::string(pair).find('|'));
    std::string second = std::string(pair).substr(first.size() + 1);
    SCOPED_TRACE(first + " replaced by " + second +
                 (held ? ", KeepOpen=1" : *ini ? ", KeepOpen=0" : ", default"));
    const char *file = first.find(".tar") != std::string::npos ? "TAR00AM.SPI" : "ZIP00AM.SPI";
    MemberCopy copy(file, ini);
    const mt::Member &m = copy.m;
    test::TempDir dir("replaced");
    std::string path = dir / ("archive" + first.substr(first.size() - 4));
    test::writeFile(path, test::readFile(mt::archivePath(first)));
    ASSERT_EQ(mt::listFile(m, path).records.size(), mt::shownRows(mt::manifest(first)).size());
    replace(path, test::readFile(mt::archivePath(second)), held, !*ini);
    std::vector<mt::Row> rows = mt::shownRows(mt::manifest(second));
    mt::Listing listing = mt::listFile(m, path);
    ASSERT_EQ(listing.rc, 0);
    ASSERT_EQ(listing.records.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(listing.records[i].position, rows[i].position);
      if (rows[i].name.empty()) continue;
      mt::Extracted out = mt::extractToMemory(m, path, rows[i].position);
      EXPECT_EQ(out.rc, 0);
      EXPECT_TRUE(mt::holds(out, mt::sourceBytes(rows[i].source))) << mt::describe(rows[i]);
    }
    // Held open or not, the member does not keep a user from deleting the archive.
    EXPECT_TRUE(DeleteFileA(path.c_str())) << GetLastError();
  }
}

}  // namespace
