// The bridge against the same member called in process: IsSupported, listings of 1,000 and 100,000
// entries, entries of 1 and 100 MiB extracted to memory, and photo-sized entries (50 to 500 KB, in
// turn) without and with a progress callback, of the fixture member and of ZIP00AM from
// photos.zip of the samples. The program plays the module (zemuhelper32.exe is beside it) and the
// host, of either width: the 32-bit build compares the member through the helper with the same
// file in process, the 64-bit build the 32-bit member through the helper with the 64-bit build of
// it in process, as ZEMU00AM.SPH runs them. The members stay loaded on both sides. Both sides run
// in pairs of batches that alternate which goes first; the times are the median batch's per call, the ratio the median of the pairs' ratios. Then the cost of Isolate=2:
// IsSupported and a listing of 1,000 entries asked of 20 members in turn, in one helper
// (Isolate=1) and in a helper each (Isolate=2), and the private bytes of those 20 helpers.
//   bridge_bench [--batches N]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "base/interface.h"
#include "core/state.h"
#include "members/bridge.h"
#include "members/trap.h"

using namespace zemu;

namespace {

constexpr int kMaxBatches = 64;
constexpr DWORD kOneMiB = 1 << 20;

struct Member {
  char path[MAX_PATH];         // the member of this width, called in process
  wchar_t widePath[MAX_PATH];  // the 32-bit member, as the bridge takes it: the same file in a
                               // 32-bit build
  HMODULE module;
  IsSupportedFn isSupported;
  GetArchiveInfoFn getArchiveInfo;
  GetFileFn getFile;
};

char g_folder[MAX_PATH];
char g_archive[MAX_PATH];
char g_head[kHeadSize] = "FIXT";

bool writeText(const char *path, const char *text) {
  HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(f, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
  CloseHandle(f);
  return true;
}

// The member module (a path of the tree without its extension, the fixture unless given) as name
// (NAME.SPI) in the work folder, with its settings; a 64-bit build adds its own build of the
// module beside it as NAME.SPH, which it calls in process.
bool installMember(Member &m, const char *name, const char *keys,
                   const char *module = "fixtures\\fixture") {
  char tree[MAX_PATH], source[MAX_PATH], source32[MAX_PATH], ini[MAX_PATH], path32[MAX_PATH];
  GetModuleFileNameA(nullptr, tree, sizeof tree);
  *strrchr(tree, '\\') = '\0';
  *(strrchr(tree, '\\') + 1) = '\0';
  const int stem = static_cast<int>(strlen(name) - 4);
  snprintf(path32, sizeof path32, "%s%s", g_folder, name);
  if (!MultiByteToWideChar(CP_ACP, 0, path32, -1, m.widePath, MAX_PATH)) return false;
#ifdef _WIN64
  // The 64-bit tree is the x64 folder of the 32-bit one.
  snprintf(source, sizeof source, "%s%s.sph", tree, module);
  snprintf(source32, sizeof source32, "%s..\\%s.spi", tree, module);
  snprintf(m.path, sizeof m.path, "%s%.*s.SPH", g_folder, stem, name);
  if (!CopyFileA(source32, path32, FALSE)) return false;
#else
  snprintf(source, sizeof source, "%s%s.spi", tree, module);
  snprintf(source32, sizeof source32, "%s", source);
  snprintf(m.path, sizeof m.path, "%s", path32);
#endif
  snprintf(ini, sizeof ini, "%s%.*s.ini", g_folder, stem, name);
  char text[2048];
  snprintf(text, sizeof text, "[fixture]\r\nLog=-\r\nAccept=FIXT\r\n%s", keys);
  if (!CopyFileA(source, m.path, FALSE) || !writeText(ini, text)) return false;
  m.module = LoadLibraryA(m.path);
  if (!m.module) return false;
  m.isSupported = reinterpret_cast<IsSupportedFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(m.module, "IsSupported")));
  m.getArchiveInfo = reinterpret_cast<GetArchiveInfoFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(m.module, "GetArchiveInfo")));
  m.getFile = reinterpret_cast<GetFileFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(m.module, "GetFile")));
  return m.isSupported && m.getArchiveInfo && m.getFile;
}

double now() {
  LARGE_INTEGER t, f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// One timed call of a row, on either side; false on a wrong answer.
struct Row {
  const char *name;
  Member *member;
  int calls;         // per batch
  SpiLong position;  // GetFile: the entry; GetArchiveInfo: 0; IsSupported: -1
  SIZE_T expect;     // bytes of the listing or entry (at least)
  double goal;       // bridged / in process at most, 0 for none
  double goalUs;     // bridged us per call at most, 0 for none
  int turn;          // GetFile: calls go to this many entries in turn, from position on (a step
                     // of 100: the fixture's entries) or, with positions, those
  bool progress;     // GetFile: the host passes a progress callback
  const char *archive;        // the archive, g_archive when none
  const SpiLong *positions;   // the entries' positions, as the member listed them
};

int WINAPI hostProgress(int num, int denom, SpiLong lData) {
  // What a host's progress bar keeps: the latest position.
  *reinterpret_cast<volatile LONG *>(lData) = denom ? static_cast<LONG>(100LL * num / denom) : 0;
  return 0;
}
volatile LONG g_percent;
int g_nextEntry;  // the entry a row of entries in turn calls next

bool callOnce(const Row &r, bool bridged) {
  Member &m = *r.member;
  int result = -1;
  if (r.position < 0) {
    if (bridged)
      bridgeIsSupported(result, m.widePath, true, g_archive, reinterpret_cast<SpiArg>(g_head));
    else
      result = m.isSupported(g_archive, reinterpret_cast<SpiArg>(g_head));
    return result == 1;
  }
  HLOCAL block = nullptr;
  if (r.expect && r.position == 0) {
    if (bridged)
      bridgeGetArchiveInfo(result, m.widePath, true, g_archive, 0, 0, &block);
    else
      result = m.getArchiveInfo(g_archive, 0, 0, &block);
  } else {
    char *dest = reinterpret_cast<char *>(&block);
    SpiLong position = r.position;
    if (r.turn) {
      position = r.positions ? r.positions[g_nextEntry] : position + 100 * g_nextEntry;
      g_nextEntry = (g_nextEntry + 1) % r.turn;
    }
    const char *archive = r.archive ? r.archive : g_archive;
    ProgressFn progress = r.progress ? hostProgress : nullptr;
    g_percent = -1;
    SpiLong lData = r.progress ? reinterpret_cast<SpiLong>(&g_percent) : 0;
    if (bridged)
      bridgeGetFile(result, m.widePath, true, archive, position, dest, kOutputMemory, progress,
                    lData);
    else
      result = m.getFile(archive, position, dest, kOutputMemory, progress, lData);
    if (r.progress && g_percent != 100) result = -1;  // the host saw the last position
  }
  bool ok = result == 0 && block && LocalSize(block) >= r.expect;
  if (block) LocalFree(block);
  return ok;
}

// Median seconds per call of each side and the median of the ratios of the batches taken one
// after the other, bridged over in process: the pairs alternate which side goes first, and each
// ratio compares two batches run under the same load of the machine.
bool measure(const Row &r, int batches, double &local, double &bridged, double &ratio) {
  double times[2][kMaxBatches], ratios[kMaxBatches];
  for (int b = 0; b < batches; ++b) {
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (b + turn) % 2;
      double start = now();
      for (int i = 0; i < r.calls; ++i)
        if (!callOnce(r, side == 1)) return false;
      times[side][b] = (now() - start) / r.calls;
    }
    ratios[b] = times[1][b] / times[0][b];
  }
  for (int side = 0; side < 2; ++side) std::sort(times[side], times[side] + batches);
  std::sort(ratios, ratios + batches);
  local = times[0][batches / 2];
  bridged = times[1][batches / 2];
  ratio = ratios[batches / 2];
  return true;
}

void printTime(double seconds) {
  if (seconds < 1e-3)
    printf(" %9.1f us", seconds * 1e6);
  else
    printf(" %9.2f ms", seconds * 1e3);
}

constexpr int kSpread = 20;  // members asked in turn for the cost of a helper each
Member g_spread[kSpread];

// Median seconds per call of batches of calls that go to the members of g_spread in turn; list:
// GetArchiveInfo of 1,000 entries, else IsSupported. Every call goes through the bridge.
bool measureSpread(bool list, int batches, double &perCall) {
  double times[kMaxBatches];
  const int rounds = list ? 2 : 100;
  for (int b = 0; b < batches; ++b) {
    double start = now();
    for (int round = 0; round < rounds; ++round) {
      for (Member &m : g_spread) {
        Row r = {"", &m, 1, list ? 0 : -1, static_cast<SIZE_T>(list ? 1001 * kEntrySize : 0), 0, 0,
                 0, false, nullptr, nullptr};
        if (!callOnce(r, true)) return false;
      }
    }
    times[b] = (now() - start) / (rounds * kSpread);
  }
  std::sort(times, times + batches);
  perCall = times[batches / 2];
  return true;
}

// The helpers' private bytes (committed memory of their own: the private regions of each, as the
// system's private-bytes counter counts them), sorted; the members stay loaded, each having listed
// 1,000 entries.
bool helperMemory(const DWORD (&pids)[kSpread], SIZE_T (&bytes)[kSpread]) {
  for (int i = 0; i < kSpread; ++i) {
    HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pids[i]);
    if (!p) return false;
    SIZE_T sum = 0;
    MEMORY_BASIC_INFORMATION m;
    for (const char *at = nullptr; VirtualQueryEx(p, at, &m, sizeof m) == sizeof m;
         at = static_cast<const char *>(m.BaseAddress) + m.RegionSize) {
      if (m.State == MEM_COMMIT && m.Type == MEM_PRIVATE) sum += m.RegionSize;
    }
    CloseHandle(p);
    bytes[i] = sum;
  }
  std::sort(bytes, bytes + kSpread);
  return bytes[0] != 0;
}

// Isolate=1 against Isolate=2 over the same 20 members; false when a call failed.
bool spreadRows(int batches) {
  printf("\n%d members asked in turn, every call bridged; per call:\n", kSpread);
  printf("%-32s %12s %12s\n", "call", "1 helper", "20 helpers");
  double times[2][2];
  DWORD pids[kSpread] = {};
  for (int isolate = 1; isolate <= 2; ++isolate) {
    bridgeEnd(false);
    g_state.isolate = isolate;
    for (int list = 0; list < 2; ++list) {
      // One round first: the helpers start and the members load outside the figures.
      double warm = 0;
      if (!measureSpread(list == 1, 1, warm) ||
          !measureSpread(list == 1, batches, times[isolate - 1][list]))
        return false;
    }
    if (isolate == 2) {
      for (int i = 0; i < kSpread; ++i) {
        int result = 0;
        bridgeIsSupported(result, g_spread[i].widePath, true, g_archive,
                          reinterpret_cast<SpiArg>(g_head));
        pids[i] = bridgeHelperId();
        for (int j = 0; j < i; ++j)
          if (pids[j] == pids[i]) return false;
      }
    }
  }
  const char *names[2] = {"IsSupported", "GetArchiveInfo 1,000 entries"};
  for (int list = 0; list < 2; ++list) {
    printf("%-32s", names[list]);
    printTime(times[0][list]);
    printTime(times[1][list]);
    printf("\n");
  }
  SIZE_T bytes[kSpread];
  if (helperMemory(pids, bytes)) {
    double sum = 0;
    for (SIZE_T b : bytes) sum += static_cast<double>(b);
    printf("%-32s %.0f KiB each (median; %.0f to %.0f KiB), %.1f MiB in all\n",
           "private bytes of 20 helpers", bytes[kSpread / 2] / 1024.0, bytes[0] / 1024.0,
           bytes[kSpread - 1] / 1024.0, sum / (1024.0 * 1024.0));
  } else
    printf("private bytes of 20 helpers: cannot be read\n");
  bridgeEnd(false);
  g_state.isolate = 0;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int batches = 7;
  if (argc == 3 && strcmp(argv[1], "--batches") == 0) batches = atoi(argv[2]);
  if (batches < 1 || batches > kMaxBatches) batches = 7;
  g_state.moduleHandle = GetModuleHandleA(nullptr);
  g_state.trapEnable = 1;
  trapInit();
  g_state.insideSlot = TlsAlloc();

  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  snprintf(g_folder, sizeof g_folder, "%szemu-bridge-bench-%lu\\", temp, GetCurrentProcessId());
  CreateDirectoryA(g_folder, nullptr);
  snprintf(g_archive, sizeof g_archive, "%sa.arc", g_folder);
  char signature[64] = "FIXT";
  HANDLE f = CreateFileA(g_archive, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(f, signature, sizeof signature, &written, nullptr);
  CloseHandle(f);

  static Member small, list1k, list100k, files, photos;
  char entries[128];
  snprintf(entries, sizeof entries, "Entries=|one.bin|%lu;|big.bin|%lu\r\n",
           static_cast<unsigned long>(kOneMiB), static_cast<unsigned long>(100 * kOneMiB));
  // Photo-sized entries, 50 to 500 KB, each reporting its progress in 16 steps and the end.
  constexpr int kPhotos = 20;
  char photoKeys[1024] = "Progress=16\r\nEntries=";
  for (int i = 0; i < kPhotos; ++i) {
    const unsigned long size = 50 * 1024 + i * (450 * 1024 / (kPhotos - 1));
    const size_t used = strlen(photoKeys);
    snprintf(photoKeys + used, sizeof photoKeys - used, "%s|p%02d.jpg|%lu", i ? ";" : "", i, size);
  }
  strcat(photoKeys, "\r\n");
  static Member zip;
  if (!installMember(small, "S.SPI", "") || !installMember(list1k, "L1.SPI", "Generate=1000\r\n") ||
      !installMember(list100k, "L2.SPI", "Generate=100000\r\n") ||
      !installMember(files, "F.SPI", entries) || !installMember(photos, "P.SPI", photoKeys) ||
      !installMember(zip, "Z.SPI", "", "ZIP00AM")) {
    printf("cannot install the members in %s\n", g_folder);
    return 1;
  }
  // photos.zip of the samples (make_samples.py), beside this program, through ZIP00AM: its
  // entries' positions as the member lists them.
  static char photosZip[MAX_PATH];
  GetModuleFileNameA(nullptr, photosZip, sizeof photosZip);
  strcpy(strrchr(photosZip, '\\') + 1, "samples\\photos.zip");
  static SpiLong photoAt[kPhotos];
  int photoCount = 0;
  {
    HLOCAL listing = nullptr;
    if (zip.getArchiveInfo(photosZip, 0, 0, &listing) == 0 && listing) {
      const uint8_t *p = static_cast<const uint8_t *>(LocalLock(listing));
      for (; photoCount < kPhotos && p[0]; p += kEntrySize)
        photoAt[photoCount++] =
            static_cast<SpiLong>(reinterpret_cast<const EntryRecord<char> *>(p)->position);
      LocalUnlock(listing);
      LocalFree(listing);
    }
  }
  if (photoCount != kPhotos) {
    printf("cannot list %s\n", photosZip);
    return 1;
  }
  const Row rows[] = {
      {"IsSupported", &small, 2000, -1, 0, 0, 50, 0, false, nullptr, nullptr},
      {"GetArchiveInfo 1,000 entries", &list1k, 40, 0, 1001 * kEntrySize,
       0, 0, 0, false, nullptr, nullptr},
      {"GetArchiveInfo 100,000 entries", &list100k, 2, 0, 100001 * kEntrySize,
       1.3, 0, 0, false, nullptr, nullptr},
      {"GetFile 1 MiB to memory", &files, 20, 1000, kOneMiB, 0, 0, 0, false, nullptr, nullptr},
      {"GetFile 100 MiB to memory", &files, 1, 1100, 100 * kOneMiB,
       1.3, 0, 0, false, nullptr, nullptr},
      {"GetFile 50-500 KB", &photos, 40, 1000, 50 * 1024, 0, 0, kPhotos, false, nullptr, nullptr},
      {"GetFile 50-500 KB, progress", &photos, 40, 1000,
       50 * 1024, 0, 0, kPhotos, true, nullptr, nullptr},
      {"ZIP00AM photos.zip", &zip, 40, 1, 50 * 1024, 0, 0, kPhotos, false, photosZip, photoAt},
      {"ZIP00AM photos.zip, progress", &zip, 40, 1, 50 * 1024, 1.2, 0, kPhotos, true, photosZip,
       photoAt},
  };

  printf("Bridge: the member through zemuhelper32.exe against the same member in this %d-bit\n"
         "process; medians of %d pairs of batches, per call; the ratio is the median of the\n"
         "pairs' ratios.\n\n", static_cast<int>(8 * sizeof(void *)), batches);
  printf("%-32s %12s %12s %7s  %s\n", "call", "in process", "bridged", "ratio", "goal");
  int status = 0;
  for (const Row &r : rows) {
    // One call each first: the helper starts and the member loads outside the figures.
    double local = 0, bridged = 0, ratio = 0;
    if (!callOnce(r, false) || !callOnce(r, true) || !measure(r, batches, local, bridged, ratio)) {
      printf("%-32s a call failed\n", r.name);
      status = 1;
      continue;
    }
    printf("%-32s", r.name);
    printTime(local);
    printTime(bridged);
    printf(" %7.2f  ", ratio);
    if (r.goal) printf("<= %.1f %s", r.goal, ratio <= r.goal ? "met" : "MISSED");
    if (r.goalUs)
      printf("< %.0f us %s", r.goalUs, bridged * 1e6 < r.goalUs ? "met" : "MISSED");
    printf("\n");
  }
  // A helper's start: ended, then the first call starts a fresh one, which loads the member; the
  // same with a call of a member file that is not there, which the helper answers without loading
  // anything: the start and the hello alone. The two alternate.
  const int kStarts = 15;
  double starts[2][kStarts];
  wchar_t none[MAX_PATH];
  snprintf(photoKeys, sizeof photoKeys, "%sNONE.SPI", g_folder);
  MultiByteToWideChar(CP_ACP, 0, photoKeys, -1, none, MAX_PATH);
  int started = 0;
  for (int i = 0; i < kStarts; ++i) {
    bool ok = true;
    for (int kind = 0; kind < 2; ++kind) {
      bridgeEnd(false);
      const double t = now();
      int result = 0;
      const BridgeOutcome o = bridgeIsSupported(result, kind ? none : small.widePath, true,
                                                g_archive, reinterpret_cast<SpiArg>(g_head));
      starts[kind][i] = now() - t;
      ok = ok && o == (kind ? kBridgeMissing : kBridgeAnswered);
    }
    if (!ok) break;
    ++started;
  }
  if (started == kStarts) {
    const char *names[2] = {"helper start and first call", "helper start, no member"};
    const char *notes[2] = {"end, start, hello, member load, IsSupported",
                            "end, start, hello, a call of a file that is not there"};
    printf("\n");
    for (int kind = 0; kind < 2; ++kind) {
      std::sort(starts[kind], starts[kind] + kStarts);
      printf("%-32s", names[kind]);
      printTime(starts[kind][kStarts / 2]);
      printf("  (median of %d, %.1f to %.1f ms: %s)\n", kStarts, starts[kind][0] * 1e3,
             starts[kind][kStarts - 1] * 1e3, notes[kind]);
    }
  } else {
    printf("helper start: a call failed\n");
    status = 1;
  }
  bridgeEnd(false);
  bool spread = true;
  for (int i = 0; i < kSpread && spread; ++i) {
    char name[16];
    snprintf(name, sizeof name, "M%02d.SPI", i);
    spread = installMember(g_spread[i], name, "Generate=1000\r\n");
  }
  if (!spread || !spreadRows(batches)) {
    printf("%d members, a helper each: a call failed\n", kSpread);
    status = 1;
  }
  for (Member *m : {&small, &list1k, &list100k, &files, &photos, &zip}) {
    FreeLibrary(m->module);
    DeleteFileA(m->path);
  }
  for (Member &m : g_spread) {
    if (m.module) FreeLibrary(m.module);
    DeleteFileA(m.path);
  }
  char pattern[MAX_PATH];
  snprintf(pattern, sizeof pattern, "%s*", g_folder);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      char path[MAX_PATH];
      snprintf(path, sizeof path, "%s%s", g_folder, found.cFileName);
      DeleteFileA(path);
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(g_folder);
  return status;
}
