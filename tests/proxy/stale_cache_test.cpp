// A restored archive through the real module and the real tar member, with the listing cache on:
// the archive is replaced by another of the same size and its old times are put back, as a restore
// or cp -p does, and the host must get the new listing, and the new contents at its positions.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/host.h"
#include "support/wide_text.h"

namespace {

using zemu::kEntrySize;
constexpr int kEntries = 20;
constexpr UINT kToMemory = 0x100;

struct Archive {
  std::string bytes;
  std::vector<std::string> names;
  std::vector<std::string> contents;
};

// kEntries entries named <prefix>NN.txt whose sizes run up (or down, when reversed), so that two
// archives of the same sizes in the opposite order have the same length and other positions.
Archive makeArchive(char prefix, bool reversed) {
  Archive a;
  std::vector<test::TarEntry> entries;
  for (int i = 0; i < kEntries; ++i) {
    int k = reversed ? kEntries - 1 - i : i;
    char name[16];
    snprintf(name, sizeof name, "%c%02d.txt", prefix, i);
    std::string data(100 + 37 * k, static_cast<char>(prefix + (i % 20)));
    data.replace(0, strlen(name), name);
    a.names.push_back(name);
    a.contents.push_back(data);
    entries.push_back({test::widen(name), data});
  }
  a.bytes = test::ustar(entries);
  return a;
}

// Writes the file in place as a restoring tool does, sharing it with readers that hold it open (a
// member may keep the archive open between calls).
void rewrite(const std::string &path, const std::string &bytes) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << "cannot rewrite " << path << ": " << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  EXPECT_EQ(written, bytes.size());
  CloseHandle(f);
}

struct Times {
  FILETIME created, accessed, written;
};

Times timesOf(const std::string &path) {
  Times t = {};
  HANDLE f = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(f, INVALID_HANDLE_VALUE);
  GetFileTime(f, &t.created, &t.accessed, &t.written);
  CloseHandle(f);
  return t;
}

void putTimes(const std::string &path, const Times &t) {
  HANDLE f = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileTime(f, &t.created, &t.accessed, &t.written));
  CloseHandle(f);
}

class StaleCache : public test::HostTest {
 protected:
  // The member is released after every call (no hold, not kept loaded), so that nothing it keeps
  // of the archive itself between calls plays a part: the listing cache alone is under test.
  void start() {
    test::copyFileTo(test::builtMember("TAR00AM"), dir / "TAR00AM.SPI");
    test::writeFile(ini(),
                    "[00AM]\r\nMaskEnable=0\r\nHoldEnable=0\r\nKeepLoaded=0\r\nCacheEnable=1\r\n"
                    "CacheElement=5\r\n0000=1\r\n0001=TAR00AM.SPI\r\n");
    proxy.load();
    getArchiveInfo = proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo");
    getFileInfo = proxy.get<test::GetFileInfoFn>("GetFileInfo");
    getFile = proxy.get<test::GetFileFn>("GetFile");
  }
  bool select(const std::string &path) {
    char head[2048] = {};
    std::string bytes = test::readFile(path);
    memcpy(head, bytes.data(), std::min(bytes.size(), sizeof head));
    return proxy.isSupported(path.c_str(),
                             reinterpret_cast<zemu::SpiArg>(head)) == 1;
  }
  // Names and positions of the listing the host gets.
  bool listing(const std::string &path, std::vector<std::string> &names,
               std::vector<ULONG_PTR> &positions) {
    HLOCAL h = nullptr;
    if (getArchiveInfo(path.c_str(), 0, 0, &h) != 0 || !h) return false;
    const zemu::ArchiveEntry *e = static_cast<const zemu::ArchiveEntry *>(LocalLock(h));
    for (size_t i = 0; i < LocalSize(h) / kEntrySize && e[i].method[0]; ++i) {
      names.push_back(std::string(e[i].path) + e[i].filename);
      positions.push_back(e[i].position);
    }
    LocalUnlock(h);
    LocalFree(h);
    return true;
  }
  std::string extract(const std::string &path, ULONG_PTR position) {
    HLOCAL h = nullptr;
    if (getFile(path.c_str(), static_cast<zemu::SpiLong>(position), reinterpret_cast<char *>(&h),
                kToMemory, nullptr, 0) != 0 || !h)
      return "<failed>";
    std::string out(static_cast<const char *>(LocalLock(h)), LocalSize(h));
    LocalUnlock(h);
    LocalFree(h);
    return out;
  }
  test::Proxy proxy{dir.path};
  test::GetArchiveInfoFn getArchiveInfo = nullptr;
  test::GetFileInfoFn getFileInfo = nullptr;
  test::GetFileFn getFile = nullptr;
};

TEST_F(StaleCache, ARestoredArchiveIsListedAnew) {
  // How the archive is put back. In place, the file keeps its index and the change time moves
  // (Wine moves it too, from the file's ctime); renamed over it, the file index differs.
  const struct {
    const char *name;
    bool byRename;
  } cases[] = {{"rewritten in place, old times put back (cp -p)", false},
               {"renamed over it, old times put back (a restore)", true}};
  const Archive before = makeArchive('a', false), after = makeArchive('b', true);
  ASSERT_EQ(before.bytes.size(), after.bytes.size());
  start();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (c.byRename ? "renamed.tar" : "inplace.tar");
    test::writeFile(path, before.bytes);
    ASSERT_TRUE(select(path));
    std::vector<std::string> names;
    std::vector<ULONG_PTR> positions;
    ASSERT_TRUE(listing(path, names, positions));
    ASSERT_EQ(names, before.names);
    char record[kEntrySize];
    ASSERT_EQ(getFileInfo(path.c_str(), 0, "a05.txt", 0, record), 0);

    const Times old = timesOf(path);
    Sleep(20);
    if (c.byRename) {
      const std::string restored = dir / "restored.tmp";
      test::writeFile(restored, after.bytes);
      putTimes(restored, old);
      ASSERT_TRUE(MoveFileExA(restored.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    } else {
      rewrite(path, after.bytes);
      putTimes(path, old);
    }
    const Times now = timesOf(path);
    ASSERT_EQ(CompareFileTime(&now.written, &old.written), 0) << "the old time is back";
    ASSERT_EQ(test::readFile(path).size(), before.bytes.size());

    names.clear();
    positions.clear();
    ASSERT_TRUE(listing(path, names, positions));
    EXPECT_EQ(names, after.names) << "the new listing, not the cached one";
    ASSERT_EQ(positions.size(), static_cast<size_t>(kEntries));
    int wrong = 0;
    for (int i = 0; i < kEntries; ++i) wrong += extract(path, positions[i]) != after.contents[i];
    EXPECT_EQ(wrong, 0) << "entries extracted by position with other contents";
    EXPECT_EQ(getFileInfo(path.c_str(), 0, "b05.txt", 0, record), 0);
    EXPECT_STREQ(record + zemu::kNameField, "b05.txt");
    EXPECT_NE(getFileInfo(path.c_str(), 0, "a05.txt", 0, record), 0)
        << "a name of the old archive is not answered";
  }
}

}  // namespace
