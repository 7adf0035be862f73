// The host benchmark's shared pieces: the clock, medians and paired batches, plug-in loading, the
// work folders and their files, and the table. Batches of two sides always alternate in order, and
// a ratio is the median of per-pair ratios, so drift of a noisy machine cancels within each pair.
#include "bench/bench.h"

#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace bench {

// locateFolders fills these four, so it has to succeed before prepareProxy or installFixture,
// which take their source files from g_buildFolder.
char g_benchFolder[kPathSize];
char g_buildFolder[kPathSize];
char g_samplesFolder[kPathSize];
char g_workFolder[kPathSize];

namespace {

constexpr int kMaxRows = 64;
constexpr int kMaxNotes = 24;
constexpr int kNoteSize = 800;
// Calibration stops here even if a batch is still shorter than asked. Doubling from 1 lands on
// this value exactly, after 22 steps.
constexpr int kMaxCalibratedCalls = 1 << 22;

Row g_rows[kMaxRows];
int g_rowCount;
char g_notes[kMaxNotes][kNoteSize];
int g_noteCount;

FARPROC symbol(HMODULE m, const char *name) { return GetProcAddress(m, name); }

// The step through void (*)() keeps compilers from warning about a cast between unrelated function
// types. A null address stays null, so a missing export can be tested for after the cast.
template <typename F>
F as(FARPROC p) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

// Protect can carry modifier bits such as PAGE_GUARD beside the access value, hence a mask and not
// an equality test.
bool writable(const MEMORY_BASIC_INFORMATION &m) {
  const DWORD kWritable =
      PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (m.Protect & kWritable) != 0;
}

typedef BOOL(WINAPI *ProcessMemoryFn)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);

// ok is only ever cleared here, so one wrong batch marks the whole comparison. The caller sets it
// to true beforehand.
double timeBatch(const Side &s, int calls, bool &ok) {
  double start = now();
  if (!s.run(s.context, calls)) ok = false;
  return now() - start;
}

// Compares instead of subtracting: a difference of 0.3 cut to an int would be 0 and pass for
// equal.
int compareDoubles(const void *a, const void *b) {
  double x = *static_cast<const double *>(a), y = *static_cast<const double *>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

const char *verdictText(Verdict v) {
  switch (v) {
    case kMet: return "met";
    case kMissed: return "MISSED";
    case kWrong: return "WRONG ANSWERS";
    default: return "";
  }
}

}  // namespace

// Exports other than IsSupported may be left null without failing the load, so a caller tests the
// ones it needs. If IsSupported is missing, the module stays in p and unloadPlugin can still
// release it.
bool loadPlugin(Plugin &p, const char *path) {
  memset(&p, 0, sizeof p);
  p.module = LoadLibraryA(path);
  if (!p.module) {
    printf("cannot load %s (error %lu)\n", path, GetLastError());
    return false;
  }
  p.isSupported = as<IsSupportedFn>(symbol(p.module, "IsSupported"));
  p.getArchiveInfo = as<GetArchiveInfoFn>(symbol(p.module, "GetArchiveInfo"));
  p.getFileInfo = as<GetFileInfoFn>(symbol(p.module, "GetFileInfo"));
  p.getFile = as<GetFileFn>(symbol(p.module, "GetFile"));
  p.getCurrentPlugin = as<GetCurrentPluginFn>(symbol(p.module, "GetCurrentPlugin"));
  return p.isSupported != nullptr;
}

// Clearing p makes a second call do nothing, and leaves no pointers into code that may be
// unmapped.
void unloadPlugin(Plugin &p) {
  if (p.module) FreeLibrary(p.module);
  memset(&p, 0, sizeof p);
}

int WINAPI keepGoing(int, int, zemu::SpiLong) { return 0; }

bool prepareProxy(char (&proxyPath)[kPathSize], const char *folder, const char *memberFolder,
                  const ProxySettings &s, const MemberSetup *members, int count) {
  makeFolder(folder);
  char ini[kPathSize], proxy[kPathSize];
  joinPath(ini, folder, zemu::kSettingsLocation.defaultFile);
  joinPath(proxy, g_buildFolder, zemu::kModuleFileName);
  if (!copyInto(proxy, folder, zemu::kModuleFileName)) return false;
  // Static to keep 16 KB off the stack, so two threads must not prepare proxies at once.
  static char text[16384];
  int n = snprintf(text, sizeof text,
                   "[00AM]\r\nPluginPath=%s\r\nMaskEnable=%d\r\nMaskEmpty=0\r\nInfoEnable=1\r\n"
                   "HoldEnable=%d\r\nTrapEnable=1\r\nCacheEnable=%d\r\nCacheElement=%d\r\n"
                   "KeepLoaded=%d\r\n0000=%d\r\n",
                   memberFolder, s.maskEnable, s.holdEnable, s.cacheEnable, s.cacheElement,
                   s.keepLoaded, count);
  // The numbered keys belong to [00AM] and must all be written before the first member section
  // opens. With members a.spi and b.spi the text runs 0000=2, 0001=a.spi, 0002=b.spi, then [a.spi]
  // and [b.spi].
  for (int i = 0; i < count; ++i)
    n += snprintf(text + n, sizeof text - n, "%04d=%s\r\n", i + 1, members[i].fileName);
  for (int i = 0; i < count; ++i)
    n += snprintf(text + n, sizeof text - n, "[%s]\r\nActive=1\r\nMaskName=%s\r\n",
                  members[i].fileName, members[i].masks);
  joinPath(proxyPath, folder, zemu::kModuleFileName);
  return writeText(ini, text);
}

bool setupProxy(Plugin &p, const char *folder, const char *memberFolder, const ProxySettings &s,
                const MemberSetup *members, int count) {
  char proxy[kPathSize];
  return prepareProxy(proxy, folder, memberFolder, s, members, count) && loadPlugin(p, proxy);
}

// context must point to an ArchiveCall. After a wrong answer the loop still makes all its calls,
// so the batch time divided by calls keeps its meaning.
bool runArchiveInfo(void *context, int calls) {
  ArchiveCall &c = *static_cast<ArchiveCall *>(context);
  bool ok = true;
  for (int i = 0; i < calls; ++i) {
    // Reset on each pass, so a call that sets no handle cannot lead to the previous listing being
    // freed again.
    HLOCAL h = nullptr;
    int rc = c.plugin->getArchiveInfo(c.archive, 0, 0, &h);
    ok = ok && rc == 0 && h;
    if (h) LocalFree(h);
  }
  return ok;
}

// The counter's frequency is fixed while the system runs, so it is asked for once. The counter's
// zero point is arbitrary: only the difference of two readings means anything.
double now() {
  static LARGE_INTEGER frequency;
  if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(frequency.QuadPart);
}

// An even count averages the two middle values: 1, 2, 3, 10 gives 2.5. Sorting in place loses the
// order of the samples, so anything that pairs them up must be computed first.
double median(double *values, int n) {
  qsort(values, n, sizeof *values, compareDoubles);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Comparison compareSides(const Side &a, const Side &b, int callsPerBatch, int pairs,
                        double minBatch) {
  Comparison c = {0, 0, 0, true};
  int calls = callsPerBatch;
  if (calls <= 0) {
    // Doubling until the slower side's batch is long enough against the clock and the noise; this
    // also warms both sides up.
    for (calls = 1;; calls *= 2) {
      double ta = timeBatch(a, calls, c.ok), tb = timeBatch(b, calls, c.ok);
      // With minBatch 0.05 and a slower side of 1 ms a call, 32 calls take 32 ms and go on, 64
      // calls take 64 ms and stop.
      if ((ta > tb ? ta : tb) >= minBatch || calls >= kMaxCalibratedCalls) break;
    }
  }
  // Keeps the count within the static arrays below and at the one value or more that median needs.
  if (pairs > kMaxSamples) pairs = kMaxSamples;
  if (pairs < 1) pairs = 1;
  static double ta[kMaxSamples], tb[kMaxSamples], r[kMaxSamples];
  for (int k = 0; k < pairs; ++k) {
    double x, y;
    if (k % 2 == 0) {
      x = timeBatch(a, calls, c.ok);
      y = timeBatch(b, calls, c.ok);
    } else {
      y = timeBatch(b, calls, c.ok);
      x = timeBatch(a, calls, c.ok);
    }
    ta[k] = x / calls;
    tb[k] = y / calls;
    // A batch too short for the clock to see would divide by zero; its ratio is entered as 0
    // instead.
    r[k] = y > 0 ? x / y : 0;
  }
  // Each median sorts its own array, so the pairs are gone after this point and r had to be filled
  // in the loop. The ratio need not equal perCallA / perCallB: pairs (2, 1), (3, 3), (8, 4) have
  // medians 3 and 3, but a median ratio of 2.
  c.perCallA = median(ta, pairs);
  c.perCallB = median(tb, pairs);
  c.ratio = median(r, pairs);
  return c;
}

// Private bytes: PrivateUsage where the system reports it, else summed over the address space with
// VirtualQuery (Wine 8 reports PrivateUsage as 0): committed private pages, and the committed pages
// of images that are writable or copy-on-write, which Windows charges as private too.
double privateBytes(bool &fromVirtualQuery) {
  // Looked up at run time, so the program also starts where kernel32 lacks this export; query is
  // then null and the VirtualQuery walk is used.
  static ProcessMemoryFn query = reinterpret_cast<ProcessMemoryFn>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo")));
  PROCESS_MEMORY_COUNTERS_EX c = {};
  // cb and the size argument tell the system that this is the extended structure, the one with
  // PrivateUsage.
  c.cb = sizeof c;
  if (query && query(GetCurrentProcess(), reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&c), sizeof c) &&
      c.PrivateUsage) {
    fromVirtualQuery = false;
    return double(c.PrivateUsage);
  }
  fromVirtualQuery = true;
  double total = 0;
  MEMORY_BASIC_INFORMATION m;
  const char *p = nullptr;
  // Walks region by region from address 0; VirtualQuery fails beyond the last user address, which
  // ends the loop.
  while (VirtualQuery(p, &m, sizeof m) == sizeof m) {
    if (m.State == MEM_COMMIT && (m.Type == MEM_PRIVATE || (m.Type == MEM_IMAGE && writable(m))))
      total += double(m.RegionSize);
    const char *next = static_cast<const char *>(m.BaseAddress) + m.RegionSize;
    // Stops if the next address wraps around at the top of the address space, where the walk would
    // otherwise start again.
    if (next <= p) break;
    p = next;
  }
  return total;
}

// Plain concatenation: folder must already end in a backslash, and out must not be the same buffer
// as folder or name.
void joinPath(char (&out)[kPathSize], const char *folder, const char *name) {
  snprintf(out, sizeof out, "%s%s", folder, name);
}

// The result is ignored because the folder may exist already. Only the last level is created, so
// its parent must be there.
void makeFolder(const char *folder) { CreateDirectoryA(folder, nullptr); }

// folder must end in a backslash, as it is joined directly with "*" and with each name found. The
// contents go first, depth first, because RemoveDirectoryA removes only empty folders.
void removeTree(const char *folder) {
  char pattern[kPathSize];
  snprintf(pattern, sizeof pattern, "%s*", folder);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      // Following these two would recurse into the folder itself or climb into its parent.
      if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0) continue;
      char full[kPathSize];
      snprintf(full, sizeof full, "%s%s", folder, found.cFileName);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        strcat(full, "\\");
        removeTree(full);
      } else {
        // DeleteFileA refuses read-only files, so the attribute is cleared first.
        SetFileAttributesA(full, FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(full);
      }
    } while (FindNextFileA(search, &found));
    // An open search keeps a handle on the folder, so it is closed before the folder is removed.
    FindClose(search);
  }
  RemoveDirectoryA(folder);
}

// Replaces an existing file and writes the text without its NUL. A short write counts as a
// failure.
bool writeText(const char *path, const char *text) {
  HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    printf("cannot write %s\n", path);
    return false;
  }
  DWORD n = static_cast<DWORD>(strlen(text)), written = 0;
  bool ok = WriteFile(f, text, n, &written, nullptr) && written == n;
  CloseHandle(f);
  return ok;
}

bool copyInto(const char *from, const char *folder, const char *name) {
  char to[kPathSize];
  joinPath(to, folder, name);
  if (CopyFileA(from, to, FALSE)) return true;
  printf("cannot copy %s to %s (error %lu)\n", from, to, GetLastError());
  return false;
}

// head is zeroed before the file is opened, so a short file comes out padded and a file that can't
// be opened leaves only zeros. An empty file returns false.
bool readHead(const char *path, unsigned char *head) {
  memset(head, 0, kHeadSize);
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0;
  bool ok = ReadFile(f, head, kHeadSize, &got, nullptr) && got > 0;
  CloseHandle(f);
  return ok;
}

// The ini takes the copy's name with another extension: a.spi gets a.ini. body continues the
// [fixture] section until it opens one of its own.
bool installFixture(const char *folder, const char *name, const char *body) {
  char from[kPathSize];
  joinPath(from, g_buildFolder, kFixtureFile);
  if (!copyInto(from, folder, name)) return false;
  char ini[kPathSize];
  joinPath(ini, folder, name);
  char *dot = strrchr(ini, '.');
  if (dot) *dot = '\0';
  strcat(ini, ".ini");
  static char text[8192];
  snprintf(text, sizeof text, "[fixture]\r\nLog=-\r\n%s", body);
  return writeText(ini, text);
}

bool locateFolders() {
  char exe[kPathSize];
  DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  // A result that fills the buffer means the path was cut off, so it is rejected.
  if (n == 0 || n >= sizeof exe) return false;
  char *slash = strrchr(exe, '\\');
  if (!slash) return false;
  slash[1] = '\0';
  snprintf(g_benchFolder, sizeof g_benchFolder, "%s", exe);
  char up[kPathSize];
  snprintf(up, sizeof up, "%s..\\", g_benchFolder);
  if (!GetFullPathNameA(up, sizeof g_buildFolder, g_buildFolder, nullptr)) return false;
  joinPath(g_samplesFolder, g_benchFolder, "samples\\");
  joinPath(g_workFolder, g_benchFolder, "work\\");
  return true;
}

// Counts up to a record whose first byte is 0 or to the end of the block, whichever comes first.
// The size test precedes the read, so no byte past the block is touched. A handle that can't be
// locked counts as 0.
uint32_t listingCount(HLOCAL listing) {
  SIZE_T size = LocalSize(listing);
  const unsigned char *p = static_cast<const unsigned char *>(LocalLock(listing));
  uint32_t n = 0;
  if (p)
    while ((n + 1) * SIZE_T(kEntrySize) <= size && p[SIZE_T(n) * kEntrySize] != 0) ++n;
  LocalUnlock(listing);
  return n;
}

// out needs kJoinedNameSize bytes: two full fields, a backslash and the NUL. Both "dir" and "dir\"
// with "a.txt" give "dir\a.txt", and an empty path adds no backslash.
void entryName(const unsigned char *records, uint32_t i, char *out) {
  const char *r = reinterpret_cast<const char *>(records + SIZE_T(i) * kEntrySize);
  // A field filled to its full width has no NUL, so the length is bounded by the field size.
  size_t n = strnlen(r + kPathField, kFieldSize);
  memcpy(out, r + kPathField, n);
  if (n && out[n - 1] != '\\') out[n++] = '\\';
  size_t m = strnlen(r + kNameField, kFieldSize);
  memcpy(out + n, r + kNameField, m);
  out[n + m] = '\0';
}

uint32_t entryPosition(const unsigned char *records, uint32_t i) {
  uint32_t position;
  // Copied bytewise, as records is a plain byte pointer with no promise of alignment.
  memcpy(&position, records + SIZE_T(i) * kEntrySize + kPositionField, sizeof position);
  return position;
}

void formatTime(char *out, size_t size, double seconds) {
  if (seconds < 1e-3)
    snprintf(out, size, "%.2f us", seconds * 1e6);
  else if (seconds < 1)
    snprintf(out, size, "%.2f ms", seconds * 1e3);
  else
    snprintf(out, size, "%.2f s", seconds);
}

// The lower groups are padded to three digits: 1,002,003 would otherwise come out as 1,2,3.
void formatCount(char *out, size_t size, uint32_t n) {
  if (n >= 1000000)
    snprintf(out, size, "%u,%03u,%03u", n / 1000000, n / 1000 % 1000, n % 1000);
  else if (n >= 1000)
    snprintf(out, size, "%u,%03u", n / 1000, n % 1000);
  else
    snprintf(out, size, "%u", n);
}

// The sign is always printed, which suits a growth or a difference: 2048 gives "+2 KiB", -2048
// gives "-2 KiB".
void formatBytes(char *out, size_t size, double bytes) {
  snprintf(out, size, "%+.0f KiB", bytes / 1024);
}

// Rows beyond kMaxRows are dropped without a message, so raise the limit when sections add more.
void addRow(const Row &row) {
  if (g_rowCount < kMaxRows) g_rows[g_rowCount++] = row;
}

void addRatioRow(const char *measure, const char *members, const char *sideA, const char *sideB,
                 double ratio, double goal, bool atLeast, bool ok) {
  Row r = {};
  snprintf(r.measure, sizeof r.measure, "%s", measure);
  snprintf(r.members, sizeof r.members, "%s", members);
  snprintf(r.sideA, sizeof r.sideA, "%s", sideA);
  snprintf(r.sideB, sizeof r.sideB, "%s", sideB);
  // Fewer decimals as the ratio grows: 0.987, 12.3, 250. The verdict below uses the unrounded
  // value, so 1.0004 prints as 1.000 and still misses a goal of at most 1.
  snprintf(r.ratio, sizeof r.ratio, ratio >= 100 ? "%.0f" : ratio >= 10 ? "%.1f" : "%.3f", ratio);
  // A goal of 0 or less means none: the cell stays empty and the zeroed verdict stays kNoGoal.
  if (goal > 0) {
    snprintf(r.goal, sizeof r.goal, atLeast ? ">= %g" : "<= %g", goal);
    r.verdict = (atLeast ? ratio >= goal : ratio <= goal) ? kMet : kMissed;
  }
  // Comes last so that wrong answers override a goal that was met.
  if (!ok) r.verdict = kWrong;
  addRow(r);
}

// Longer notes are cut to kNoteSize - 1 characters, and notes beyond kMaxNotes are dropped.
void addNote(const char *text) {
  if (g_noteCount < kMaxNotes) snprintf(g_notes[g_noteCount++], kNoteSize, "%s", text);
}

// Goes over the rows twice, since no line can be printed before the widest cell of every column is
// known.
void printTable() {
  const char *head[7] = {"measure", "members", "proxy", "against", "ratio", "goal", "result"};
  size_t width[7];
  for (int c = 0; c < 7; ++c) width[c] = strlen(head[c]);
  for (int i = 0; i < g_rowCount; ++i) {
    const Row &r = g_rows[i];
    // The cells must keep the order of head, here and in the printing loop below.
    const char *cell[7] = {r.measure, r.members, r.sideA, r.sideB, r.ratio, r.goal,
                           verdictText(r.verdict)};
    for (int c = 0; c < 7; ++c)
      if (strlen(cell[c]) > width[c]) width[c] = strlen(cell[c]);
  }
  for (int c = 0; c < 7; ++c) printf("| %-*s ", static_cast<int>(width[c]), head[c]);
  printf("|\n");
  for (int c = 0; c < 7; ++c) {
    printf("|");
    // The two extra dashes cover the spaces on either side of a cell.
    for (size_t k = 0; k < width[c] + 2; ++k) putchar('-');
  }
  printf("|\n");
  for (int i = 0; i < g_rowCount; ++i) {
    const Row &r = g_rows[i];
    const char *cell[7] = {r.measure, r.members, r.sideA, r.sideB, r.ratio, r.goal,
                           verdictText(r.verdict)};
    for (int c = 0; c < 7; ++c) printf("| %-*s ", static_cast<int>(width[c]), cell[c]);
    printf("|\n");
  }
  if (g_noteCount) printf("\n");
  for (int i = 0; i < g_noteCount; ++i) printf("- %s\n", g_notes[i]);
}

}  // namespace bench
