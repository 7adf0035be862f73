// The companion members' per-entry cost on a large archive, as a host that lists an archive and
// then extracts its entries one by one meets it: a zip of 20,000 small stored entries (written
// here), GetArchiveInfo once, then GetFile of entries in listing order to memory and to a folder,
// and GetFileInfo by name. Each member named on the command line (default: the build's
// ZIP00AM.SPI) gets one row per measure, so an older build of the member can be set beside the
// current one in one run.
//
//   member_bench.exe [--entries N] [--sample N] [member.spi ...]
//
// --sample takes N entries spread evenly over the listing for each per-entry measure (default:
// every entry to memory, 2,000 to a folder and by name).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/interface.h"
#include "base/records.h"

namespace {

using zemu::ArchiveEntry;

constexpr int kDefaultEntries = 20000;
constexpr int kFolderSample = 2000;
constexpr int kEntryBytes = 200;

double now() {
  static LARGE_INTEGER frequency = {};
  if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

DWORD crcTable[256];

void makeCrcTable() {
  for (DWORD n = 0; n < 256; ++n) {
    DWORD c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crcTable[n] = c;
  }
}

DWORD crc32(const unsigned char *p, size_t n) {
  DWORD c = 0xFFFFFFFFu;
  while (n--) c = crcTable[(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

struct Bytes {
  unsigned char *data = nullptr;
  size_t size = 0, capacity = 0;
  void put(const void *p, size_t n) {
    if (size + n > capacity) {
      capacity = (size + n) * 2;
      data = static_cast<unsigned char *>(realloc(data, capacity));
    }
    memcpy(data + size, p, n);
    size += n;
  }
  void u16(unsigned v) {
    unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    put(b, 2);
  }
  void u32(DWORD v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
};

// A zip of entries stored files "dNN\fileNNNNN.txt" of kEntryBytes each.
bool writeZip(const char *path, int entries) {
  Bytes file, directory;
  const unsigned kDosTime = 0x6C00, kDosDate = 0x5771;  // 2023-11-17 13:32
  for (int i = 0; i < entries; ++i) {
    char name[32], body[kEntryBytes];
    int nameLength = snprintf(name, sizeof name, "d%02d/file%05d.txt", i % 100, i);
    for (int k = 0; k < kEntryBytes; ++k) body[k] = static_cast<char>('a' + (i + k) % 26);
    DWORD crc = crc32(reinterpret_cast<unsigned char *>(body), kEntryBytes);
    DWORD offset = static_cast<DWORD>(file.size);
    file.u32(0x04034b50);
    file.u16(10), file.u16(0), file.u16(0), file.u16(kDosTime), file.u16(kDosDate);
    file.u32(crc), file.u32(kEntryBytes), file.u32(kEntryBytes);
    file.u16(nameLength), file.u16(0);
    file.put(name, nameLength);
    file.put(body, kEntryBytes);
    directory.u32(0x02014b50);
    directory.u16(20), directory.u16(10), directory.u16(0), directory.u16(0);
    directory.u16(kDosTime), directory.u16(kDosDate);
    directory.u32(crc), directory.u32(kEntryBytes), directory.u32(kEntryBytes);
    directory.u16(nameLength), directory.u16(0), directory.u16(0), directory.u16(0),
        directory.u16(0);
    directory.u32(0), directory.u32(offset);
    directory.put(name, nameLength);
  }
  DWORD directoryAt = static_cast<DWORD>(file.size);
  file.put(directory.data, directory.size);
  file.u32(0x06054b50);
  file.u16(0), file.u16(0), file.u16(entries & 0xFFFF), file.u16(entries & 0xFFFF);
  file.u32(static_cast<DWORD>(directory.size)), file.u32(directoryAt), file.u16(0);
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD done = 0;
  bool ok = h != INVALID_HANDLE_VALUE && WriteFile(h, file.data, static_cast<DWORD>(file.size),
                                                   &done, nullptr) &&
            done == file.size;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  free(file.data);
  free(directory.data);
  return ok;
}

struct Member {
  HMODULE module;
  zemu::GetArchiveInfoFn getArchiveInfo;
  zemu::GetFileInfoFn getFileInfo;
  zemu::GetFileFn getFile;
};

template <typename F>
F resolve(HMODULE m, const char *name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

int WINAPI keepGoing(int, int, zemu::SpiLong) { return 0; }

void removeFolder(const char *folder) {
  char pattern[MAX_PATH];
  snprintf(pattern, sizeof pattern, "%s\\*", folder);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      char path[MAX_PATH];
      snprintf(path, sizeof path, "%s\\%s", folder, found.cFileName);
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileA(path);
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(folder);
}

void row(const char *member, const char *measure, int calls, double seconds) {
  printf("| %-28s | %-44s | %6d | %10.3f ms |\n", member, measure, calls,
         calls ? seconds * 1000.0 / calls : 0.0);
}

// The entries measured: sample of count spread evenly, or all.
int step(int count, int sample) { return sample > 0 && sample < count ? count / sample : 1; }

void measure(const char *label, const char *memberPath, const char *archive, const char *work,
             int sample) {
  Member m = {};
  m.module = LoadLibraryA(memberPath);
  if (!m.module) {
    printf("cannot load %s (%lu)\n", memberPath, GetLastError());
    return;
  }
  m.getArchiveInfo = resolve<zemu::GetArchiveInfoFn>(m.module, "GetArchiveInfo");
  m.getFileInfo = resolve<zemu::GetFileInfoFn>(m.module, "GetFileInfo");
  m.getFile = resolve<zemu::GetFileFn>(m.module, "GetFile");
  HLOCAL block = nullptr;
  double t = now();
  int rc = m.getArchiveInfo(archive, 0, 0, &block);
  double listing = now() - t;
  if (rc != 0 || !block) {
    printf("%s: GetArchiveInfo gave %d\n", label, rc);
    FreeLibrary(m.module);
    return;
  }
  row(label, "GetArchiveInfo, first call", 1, listing);
  HLOCAL again = nullptr;
  t = now();
  rc = m.getArchiveInfo(archive, 0, 0, &again);
  row(label, "GetArchiveInfo, second call", 1, now() - t);
  if (again) LocalFree(again);
  const ArchiveEntry *records = static_cast<const ArchiveEntry *>(LocalLock(block));
  int count = 0;
  while (records[count].method[0]) ++count;

  int calls = 0, failed = 0;
  int k = step(count, sample);
  t = now();
  for (int i = 0; i < count; i += k, ++calls) {
    HLOCAL out = nullptr;
    if (m.getFile(archive, static_cast<zemu::SpiLong>(records[i].position),
                  reinterpret_cast<char *>(&out), zemu::kOutputMemory, keepGoing, 0) != 0)
      ++failed;
    if (out) LocalFree(out);
  }
  row(label, "GetFile to memory, per entry", calls, now() - t);

  int folderSample = sample > 0 ? sample : kFolderSample;
  k = step(count, folderSample);
  char folder[MAX_PATH];
  snprintf(folder, sizeof folder, "%s\\out", work);
  CreateDirectoryA(folder, nullptr);
  calls = 0;
  t = now();
  for (int i = 0; i < count; i += k, ++calls)
    if (m.getFile(archive, static_cast<zemu::SpiLong>(records[i].position), folder, 0, keepGoing,
                  0) != 0)
      ++failed;
  row(label, "GetFile to a folder, per entry", calls, now() - t);
  removeFolder(folder);

  calls = 0;
  t = now();
  for (int i = 0; i < count; i += k, ++calls) {
    char name[2 * zemu::kFieldSize];
    snprintf(name, sizeof name, "%s%s", records[i].path, records[i].filename);
    ArchiveEntry found;
    if (m.getFileInfo(archive, 0, name, 0, &found) != 0) ++failed;
  }
  row(label, "GetFileInfo by name, per entry", calls, now() - t);
  if (failed) printf("%s: %d calls failed\n", label, failed);
  LocalUnlock(block);
  LocalFree(block);
  FreeLibrary(m.module);
}

}  // namespace

int main(int argc, char **argv) {
  int entries = kDefaultEntries, sample = 0;
  const char *members[16];
  int memberCount = 0;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--entries") && i + 1 < argc)
      entries = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--sample") && i + 1 < argc)
      sample = atoi(argv[++i]);
    else if (memberCount < 16)
      members[memberCount++] = argv[i];
  }
  // This program lives in bench\ of the build folder; the members beside the proxy above it.
  char here[MAX_PATH];
  GetModuleFileNameA(nullptr, here, MAX_PATH);
  *strrchr(here, '\\') = '\0';
  char build[MAX_PATH];
  snprintf(build, sizeof build, "%s", here);
  *strrchr(build, '\\') = '\0';
  char defaultMember[MAX_PATH];
  snprintf(defaultMember, sizeof defaultMember, "%s\\ZIP00AM%s", build,
           sizeof(void *) == 8 ? ".SPH" : ".SPI");
  if (memberCount == 0) members[memberCount++] = defaultMember;

  char work[MAX_PATH], archive[MAX_PATH];
  snprintf(work, sizeof work, "%s\\member-work", here);
  CreateDirectoryA(work, nullptr);
  snprintf(archive, sizeof archive, "%s\\many.zip", work);
  makeCrcTable();
  if (!writeZip(archive, entries)) {
    printf("cannot write %s\n", archive);
    return 1;
  }
  printf("A zip of %d stored entries of %d bytes; GetFile entries in listing order.\n\n", entries,
         kEntryBytes);
  printf("| %-28s | %-44s | %6s | %13s |\n", "member", "measure", "calls", "per call");
  printf("|%s|%s|%s|%s|\n", "------------------------------", "----------------------------------------------",
         "--------", "---------------");
  for (int i = 0; i < memberCount; ++i) {
    size_t length = strlen(members[i]);
    const char *label = length > 28 ? members[i] + length - 28 : members[i];
    measure(label, members[i], archive, work, sample);
  }
  DeleteFileA(archive);
  RemoveDirectoryA(work);
  return 0;
}
