// A mutation fuzzer for ARC00AM's listing and extraction, run under Wine as a host runs the
// member: one process loads the member and feeds it many inputs, each a seed archive with a few
// bytes changed, written to a file of its own name (the member holds the archive it last read,
// recognised by its path and times). Every input is listed from disk by the wide calls, which
// show every name exactly, and every entry listed is extracted to memory. A wrong success is an
// extraction that answers 0 with bytes other than the unchanged seed's entry of the same
// position, name and size; it counts only for a format whose data carries a checksum (tar, cpio, ar and ISO 9660 data carry none, nor does the gzip stream,
// whose trailer libarchive does not check). A call that does not return within the watchdog's
// time is a hang: the input is kept, the process ends with kHangExit and fuzz/arc_run.sh starts
// it again. A fault is kept the same way (kCrashExit).
//
// Usage: arc_fuzz.exe MEMBER SEEDLIST OUTDIR SECONDS RANDOMSEED
// SEEDLIST: one line per seed, "file<TAB>format<TAB>origin", origin "-" or the unchanged sample
// a seed was made from (its wrong successes count against that sample, and it runs unchanged
// once before any mutant). Prints one line per format, when its time is spent or on a hang or a
// fault: inputs, listings that answered 0, extractions, those that answered 0, and wrong
// successes (entries); the first 20 inputs of each format with a wrong success are kept in OUTDIR.
#include <windows.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "base/interface.h"

namespace {

constexpr int kHangExit = 70;
constexpr int kCrashExit = 71;
constexpr DWORD kHangMs = 20000;        // one call; the member bounds every call far below it
constexpr size_t kMaxEntries = 200;     // entries extracted per input
constexpr UINT kMemoryOutput = 0x100;

struct Entry {
  std::string name;
  DWORD size;
  int rc;
  std::string bytes;
};

struct Seed {
  std::string file, format;
  bool checked;               // the format's data carries a checksum
  std::string data;
  std::map<DWORD, Entry> entries;  // by position, of the unchanged sample
  int origin;                 // index of the sample a regression seed was made from, or -1
};

struct Count {
  uint64_t inputs, listed, extracted, extractedOk, wrong;
};

zemu::GetArchiveInfoWFn getArchiveInfo;
zemu::GetFileWFn getFile;
std::string outDir;
char current[MAX_PATH];          // the input being run, kept on a hang or a fault
volatile LONG calls;             // calls begun, read by the watchdog
volatile LONG busy;              // 1 while a call runs
std::map<std::string, Count> counts;  // by format

void printCounts() {
  for (const auto &f : counts)
    printf("%s\t%llu\t%llu\t%llu\t%llu\t%llu\n", f.first.c_str(),
           static_cast<unsigned long long>(f.second.inputs),
           static_cast<unsigned long long>(f.second.listed),
           static_cast<unsigned long long>(f.second.extracted),
           static_cast<unsigned long long>(f.second.extractedOk),
           static_cast<unsigned long long>(f.second.wrong));
  fflush(stdout);
}

std::string readAll(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

bool writeAll(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

void keep(const char *kind) {
  char name[MAX_PATH];
  snprintf(name, sizeof name, "%s\\%s-%lu-%s", outDir.c_str(), kind, GetCurrentProcessId(),
           strrchr(current, '\\') ? strrchr(current, '\\') + 1 : current);
  CopyFileA(current, name, FALSE);
}

DWORD WINAPI watchdog(LPVOID) {
  LONG seen = -1;
  DWORD since = GetTickCount();
  for (;;) {
    Sleep(500);
    LONG now = calls;
    if (now != seen || !busy) {
      seen = now;
      since = GetTickCount();
    } else if (GetTickCount() - since > kHangMs) {
      keep("hang");
      printCounts();
      TerminateProcess(GetCurrentProcess(), kHangExit);
    }
  }
}

LONG WINAPI onFault(EXCEPTION_POINTERS *info) {
  fprintf(stderr, "fault %08lx at %p\n", info->ExceptionRecord->ExceptionCode,
          info->ExceptionRecord->ExceptionAddress);
  keep("crash");
  printCounts();
  TerminateProcess(GetCurrentProcess(), kCrashExit);
  return EXCEPTION_EXECUTE_HANDLER;
}

// A process that libarchive ends (exit) on its own: the input is kept and the counts printed.
void atExit() {
  if (busy) {
    fprintf(stderr, "ended in a call on %s\n", current);
    keep("exit");
  }
  printCounts();
}

struct Run {
  int listRc;
  std::vector<zemu::ArchiveEntryW> records;
};

// The input's path as UTF-16: the wide calls list every name exactly, so that no two entries
// share one (the 8-bit listing shows names the code page lacks with substitutes).
std::wstring wide(const char *path) {
  wchar_t out[MAX_PATH];
  int n = MultiByteToWideChar(CP_ACP, 0, path, -1, out, MAX_PATH);
  return n > 0 ? std::wstring(out) : std::wstring();
}

Run list(const char *path) {
  Run run{};
  std::wstring pathW = wide(path);
  HLOCAL block = nullptr;
  InterlockedIncrement(&calls);
  busy = 1;
  errno = ENOMEM;  // as a host may leave it after a failed allocation of its own
  run.listRc = getArchiveInfo(pathW.c_str(), 0, 0, &block);
  busy = 0;
  if (!block) return run;
  SIZE_T bytes = LocalSize(block);
  const zemu::ArchiveEntryW *r = static_cast<const zemu::ArchiveEntryW *>(LocalLock(block));
  for (SIZE_T i = 0; (i + 1) * sizeof *r <= bytes && r[i].method[0]; ++i) run.records.push_back(r[i]);
  LocalUnlock(block);
  LocalFree(block);
  return run;
}

// The entry's bytes to memory, no more than size of them (an empty entry comes as a block of one
// byte, whose content means nothing).
int extract(const char *path, DWORD position, DWORD size, std::string &bytes) {
  HLOCAL block = nullptr;
  std::wstring pathW = wide(path);
  InterlockedIncrement(&calls);
  busy = 1;
  errno = ENOMEM;
  int rc = getFile(pathW.c_str(), static_cast<zemu::SpiLong>(position), reinterpret_cast<wchar_t *>(&block),
                   kMemoryOutput, nullptr, 0);
  busy = 0;
  bytes.clear();
  if (block) {
    const char *p = static_cast<const char *>(LocalLock(block));
    SIZE_T n = LocalSize(block);
    bytes.assign(p, n < size ? n : size);
    LocalUnlock(block);
    LocalFree(block);
  }
  return rc;
}

std::string fullName(const zemu::ArchiveEntryW &r) {
  std::wstring name = std::wstring(r.path) + L"|" + r.filename;
  char out[1024];
  int n = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, out, sizeof out, nullptr, nullptr);
  return n > 0 ? std::string(out) : std::string();
}

// Lists and extracts the input in the file current; against, when given, the unchanged sample
// whose entries it must not misreport. Returns the wrong successes.
int runInput(const Seed *against, Count &count) {
  ++count.inputs;
  Run run = list(current);
  if (run.listRc == 0) ++count.listed;
  int wrong = 0;
  size_t n = run.records.size() < kMaxEntries ? run.records.size() : kMaxEntries;
  for (size_t i = 0; i < n; ++i) {
    const zemu::ArchiveEntryW &r = run.records[i];
    std::string bytes;
    int rc = extract(current, r.position, r.filesize, bytes);
    ++count.extracted;
    if (rc != 0) continue;
    ++count.extractedOk;
    if (!against || !against->checked) continue;
    auto it = against->entries.find(r.position);
    if (it == against->entries.end() || it->second.rc != 0) continue;
    if (it->second.name == fullName(r) && it->second.size == r.filesize &&
        it->second.bytes != bytes) {
      ++wrong;
      fprintf(stderr, "wrong success: %s position %lu %s (%lu bytes listed, %lu taken)\n", current,
              static_cast<unsigned long>(r.position), fullName(r).c_str(),
              static_cast<unsigned long>(r.filesize), static_cast<unsigned long>(bytes.size()));
    }
  }
  count.wrong += wrong;
  return wrong;
}

uint32_t rng;
uint32_t next() {  // xorshift32
  rng ^= rng << 13;
  rng ^= rng >> 17;
  rng ^= rng << 5;
  return rng;
}

// One to four changes: a bit, a byte, a run of bytes set to one value, a cut, a copied run.
std::string mutate(const std::string &seed) {
  std::string d = seed;
  int changes = 1 + next() % 4;
  for (int k = 0; k < changes && !d.empty(); ++k) {
    size_t at = next() % d.size();
    switch (next() % 8) {
      case 0: case 1: case 2:
        d[at] = static_cast<char>(d[at] ^ (1 << (next() % 8)));
        break;
      case 3: case 4:
        d[at] = static_cast<char>(next());
        break;
      case 5: {
        static const unsigned char kValues[] = {0x00, 0xFF, 0x7F, 0x80};
        size_t n = 1 + next() % 8;
        for (size_t i = at; i < at + n && i < d.size(); ++i) d[i] = static_cast<char>(kValues[next() % 4]);
        break;
      }
      case 6:
        d.resize(at);
        break;
      default: {
        size_t from = next() % d.size(), n = 1 + next() % 64;
        std::string run = d.substr(from, n);
        d.replace(at, run.size() < d.size() - at ? run.size() : d.size() - at, run);
        break;
      }
    }
  }
  return d;
}

std::string extensionOf(const std::string &file) {
  size_t slash = file.find_last_of("\\/");
  size_t dot = file.find('.', slash == std::string::npos ? 0 : slash + 1);
  return dot == std::string::npos ? std::string() : file.substr(dot);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: arc_fuzz MEMBER SEEDLIST OUTDIR SECONDS RANDOMSEED\n");
    return 2;
  }
  HMODULE member = LoadLibraryA(argv[1]);
  if (!member) {
    fprintf(stderr, "cannot load %s\n", argv[1]);
    return 2;
  }
  getArchiveInfo = reinterpret_cast<zemu::GetArchiveInfoWFn>(
      reinterpret_cast<void *>(GetProcAddress(member, "GetArchiveInfoW")));
  getFile = reinterpret_cast<zemu::GetFileWFn>(reinterpret_cast<void *>(GetProcAddress(member, "GetFileW")));
  if (!getArchiveInfo || !getFile) return 2;
  outDir = argv[3];
  DWORD seconds = strtoul(argv[4], nullptr, 10);
  rng = strtoul(argv[5], nullptr, 10) * 2654435761u + 1;
  SetUnhandledExceptionFilter(onFault);
  atexit(atExit);
  CloseHandle(CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr));

  // The seeds, each listed and extracted unchanged: the oracle of its mutants.
  std::vector<Seed> seeds;
  std::string seedList = readAll(argv[2]);
  std::map<std::string, int> byFile;
  std::vector<std::string> origins;
  for (size_t at = 0; at < seedList.size();) {
    size_t end = seedList.find('\n', at);
    std::string line = seedList.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? seedList.size() : end + 1;
    size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    Seed s{};
    s.file = line.substr(0, t1);
    s.format = line.substr(t1 + 1, t2 - t1 - 1);
    s.checked = s.format != "tar" && s.format != "tar.gz" && s.format != "cpio" &&
                s.format != "ar" && s.format != "iso";
    s.data = readAll(s.file);
    s.origin = -1;
    if (s.data.empty()) continue;
    byFile[s.file] = static_cast<int>(seeds.size());
    origins.push_back(line.substr(t2 + 1));
    seeds.push_back(s);
  }
  if (seeds.empty()) return 2;
  for (size_t i = 0; i < seeds.size(); ++i) {
    auto it = byFile.find(origins[i]);
    if (it != byFile.end()) seeds[i].origin = it->second;
    snprintf(current, sizeof current, "%s", seeds[i].file.c_str());
    Run run = list(current);
    for (const zemu::ArchiveEntryW &r : run.records) {
      Entry e;
      e.name = fullName(r);
      e.size = r.filesize;
      e.rc = extract(current, r.position, r.filesize, e.bytes);
      seeds[i].entries[r.position] = e;
    }
  }

  std::map<std::string, int> kept;
  DWORD start = GetTickCount();
  unsigned long serial = 0;
  // Regression seeds first, unchanged, against their samples.
  for (const Seed &s : seeds) {
    if (s.origin < 0) continue;
    snprintf(current, sizeof current, "%s", s.file.c_str());
    Count &c = counts[s.format];
    if (runInput(&seeds[s.origin], c)) keep("wrong");
  }
  while (GetTickCount() - start < seconds * 1000) {
    const Seed &s = seeds[next() % seeds.size()];
    std::string input = mutate(s.data);
    char name[MAX_PATH];
    snprintf(name, sizeof name, "%s\\in-%lu-%lu%s", outDir.c_str(), GetCurrentProcessId(), serial++,
             extensionOf(s.file).c_str());
    if (!writeAll(name, input)) return 2;
    snprintf(current, sizeof current, "%s", name);
    Count &c = counts[s.format];
    const Seed &against = s.origin >= 0 ? seeds[s.origin] : s;
    if (runInput(&against, c) && kept[s.format]++ < 20) keep("wrong");
    DeleteFileA(name);
  }
  return 0;  // atExit prints the counts
}
