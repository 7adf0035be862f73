// Archives restored in place: another archive of the same size given the old file's creation and
// last-write times (as cp -p or a backup tool leaves it), written into the file or renamed over
// it. Each member must list and extract the new contents, whether it held the old file open
// between calls (KeepOpen=1), closed it after each call (KeepOpen=0) or held it while calls
// came (the default), and by default it must not keep another program from renaming a new file
// over the archive it has read once a moment has passed after the last call.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "support/member_host.h"

namespace {

constexpr int kEntries = 20;
constexpr size_t kEntrySize = 96;

// Entry i of variant v: the same size in every variant, other bytes in each.
std::string content(int variant, int i) {
  char unit[16];
  snprintf(unit, sizeof unit, "v%d-entry%02d ", variant, i);
  std::string out;
  while (out.size() < kEntrySize) out += unit;
  out.resize(kEntrySize);
  return out;
}

std::string entryName(int i) {
  char name[32];
  snprintf(name, sizeof name, "entry%02d.txt", i);
  return name;
}

void octal(char *field, size_t width, unsigned long long value) {
  snprintf(field, width, "%0*llo", static_cast<int>(width - 1), value);
}

// A ustar archive of the kEntries entries of variant.
std::string tarOf(int variant) {
  std::string out;
  for (int i = 0; i < kEntries; ++i) {
    char h[512] = {};
    std::string name = entryName(i);
    memcpy(h, name.data(), name.size());
    octal(h + 100, 8, 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, kEntrySize);
    octal(h + 136, 12, 1600000000);
    h[156] = '0';
    memcpy(h + 257, "ustar\0" "00", 8);
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(h + 148, 8, "%06o", sum);
    out.append(h, sizeof h);
    std::string data = content(variant, i);
    data.resize((data.size() + 511) / 512 * 512, '\0');
    out += data;
  }
  out.append(1024, '\0');
  return out;
}

unsigned long crc32(const std::string &data) {
  unsigned long crc = 0xFFFFFFFFul;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320ul & (0 - (crc & 1)));
  }
  return crc ^ 0xFFFFFFFFul;
}

void le(std::string &out, unsigned long value, int bytes) {
  for (int k = 0; k < bytes; ++k) out += static_cast<char>((value >> (8 * k)) & 0xFF);
}

// A zip archive of the same entries, stored.
std::string zipOf(int variant) {
  std::string out, central;
  for (int i = 0; i < kEntries; ++i) {
    std::string name = entryName(i), data = content(variant, i);
    unsigned long crc = crc32(data), offset = static_cast<unsigned long>(out.size());
    auto common = [&](std::string &s) {
      le(s, 20, 2);      // version needed
      le(s, 0, 2);       // flags
      le(s, 0, 2);       // stored
      le(s, 0x6000, 2);  // 12:00
      le(s, 0x5121, 2);  // 2020-09-01
      le(s, crc, 4);
      le(s, data.size(), 4);
      le(s, data.size(), 4);
      le(s, name.size(), 2);
      le(s, 0, 2);
    };
    out += std::string("PK\3\4", 4);
    common(out);
    out += name + data;
    central += std::string("PK\1\2", 4);
    le(central, 20, 2);  // made by
    common(central);
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    le(central, 0, 4);  // external attributes
    le(central, offset, 4);
    central += name;
  }
  unsigned long at = static_cast<unsigned long>(out.size());
  out += central;
  out += std::string("PK\5\6", 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, kEntries, 2);
  le(out, kEntries, 2);
  le(out, central.size(), 4);
  le(out, at, 4);
  le(out, 0, 2);
  return out;
}

struct Times {
  FILETIME created, accessed, written;
};

Times timesOf(const std::string &path) {
  Times t{};
  HANDLE f = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(GetFileTime(f, &t.created, &t.accessed, &t.written));
  CloseHandle(f);
  return t;
}

// Writes bytes to path with the times t (a new file, or the old one rewritten).
void writeWithTimes(const std::string &path, const std::string &bytes, const Times &t,
                    DWORD disposition) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
  ASSERT_TRUE(SetFileTime(f, &t.created, &t.accessed, &t.written));
  CloseHandle(f);
}

bool sameTime(const FILETIME &a, const FILETIME &b) { return CompareFileTime(&a, &b) == 0; }

// Another program's rename of from over to: at once, or retried for up to 10 s while the member
// may still hold the file after its last call.
bool renameOver(const std::string &from, const std::string &to, bool wait, DWORD &error) {
  for (int tries = 0; tries < (wait ? 200 : 1); ++tries) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    error = GetLastError();
    Sleep(50);
  }
  return false;
}

// The entry index a listed name stands for, or -1.
int indexOf(const std::string &name) {
  for (int i = 0; i < kEntries; ++i)
    if (name == entryName(i)) return i;
  return -1;
}

// Every entry listed by both widths and extracted by position with variant's contents.
void expectContents(const mt::Member &m, const std::string &path, int variant) {
  mt::Listing listing = mt::listFile(m, path);
  ASSERT_EQ(listing.rc, 0);
  ASSERT_EQ(listing.records.size(), static_cast<size_t>(kEntries));
  int right = 0;
  for (const mt::Record &r : listing.records) {
    int i = indexOf(r.filename);
    ASSERT_GE(i, 0) << r.filename;
    mt::Extracted out = mt::extractToMemory(m, path, static_cast<DWORD>(r.position));
    EXPECT_EQ(out.rc, 0) << r.filename;
    right += mt::holds(out, content(variant, i));
  }
  EXPECT_EQ(right, kEntries) << "entries with variant " << variant << "'s contents";
  std::wstring widePath = mt::fromAcp(path);
  mt::WideListing wide = mt::listFileW(m, widePath);
  ASSERT_EQ(wide.rc, 0);
  ASSERT_EQ(wide.records.size(), static_cast<size_t>(kEntries));
  right = 0;
  for (const mt::WideRecord &r : wide.records) {
    int i = indexOf(mt::utf8(r.filename));
    ASSERT_GE(i, 0);
    mt::Extracted out = mt::extractToMemoryW(m, widePath, r.position);
    EXPECT_EQ(out.rc, 0);
    right += mt::holds(out, content(variant, i));
  }
  EXPECT_EQ(right, kEntries) << "wide: entries with variant " << variant << "'s contents";
}

TEST(Restored, AnArchiveOfTheSameSizeAndTimesPutInPlaceIsReadAnew) {
  struct Format {
    const char *member;
    const char *extension;
    std::string (*make)(int variant);
  } formats[] = {
      {"TAR00AM.SPI", ".tar", tarOf}, {"ZIP00AM.SPI", ".zip", zipOf},
      {"ARC00AM.SPI", ".tar", tarOf}, {"ARC00AM.SPI", ".zip", zipOf},
  };
  const char *settings[] = {"", "[Limits]\r\nKeepOpen=0\r\n", "[Limits]\r\nKeepOpen=1\r\n"};
  for (const Format &f : formats)
  for (const char *ini : settings)
  for (bool renamed : {false, true}) {
    bool keepOpen = ini == settings[2];
    // Windows refuses to rename over a file another program holds open.
    if (keepOpen && renamed) continue;
    SCOPED_TRACE(std::string(f.member) + " " + f.extension +
                 (keepOpen ? ", KeepOpen=1" : *ini ? ", KeepOpen=0" : ", default") +
                 (renamed ? ", renamed over" : ", rewritten in place"));
    mt::MemberCopy copy(f.member, ini);
    const mt::Member &m = copy.m;
    ASSERT_NE(m.module, nullptr);
    std::string first = f.make(0), second = f.make(1);
    ASSERT_EQ(first.size(), second.size());
    ASSERT_NE(first, second);
    test::TempDir dir("restored");
    std::string path = dir / (std::string("restored") + f.extension);
    test::writeFile(path, first);
    expectContents(m, path, 0);
    Times old = timesOf(path);
    if (renamed) {
      std::string fresh = path + ".new";
      writeWithTimes(fresh, second, old, CREATE_NEW);
      DWORD error = 0;
      ASSERT_TRUE(renameOver(fresh, path, !*ini, error))
          << "the member keeps the archive from being replaced: " << error;
    } else {
      writeWithTimes(path, second, old, TRUNCATE_EXISTING);
    }
    // What a check of the size and times alone sees: the file it read.
    WIN32_FILE_ATTRIBUTE_DATA now;
    ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &now));
    ASSERT_EQ(now.nFileSizeLow, second.size());
    ASSERT_TRUE(sameTime(now.ftLastWriteTime, old.written));
    ASSERT_TRUE(sameTime(now.ftCreationTime, old.created));
    expectContents(m, path, 1);
  }
}

}  // namespace
