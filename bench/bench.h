// What the host benchmark's sections share: the clock and medians, side-by-side comparison of two
// sides in alternating batches, plug-ins loaded as a host loads them, the work folders, and the one
// table every section adds its rows to. Every figure of the table is a ratio of two sides of one run.
#pragma once

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include "core/settings.h"
#include "exports/exports.h"

namespace bench {

using zemu::kEntrySize;
using zemu::kFieldSize;
using zemu::kHeadSize;
using zemu::kNameField;
using zemu::kOutputMemory;
using zemu::kPathField;
using zemu::kPathSize;
constexpr int kPositionField = offsetof(zemu::ArchiveEntry, position);  // offsets inside a record
constexpr int kJoinedNameSize = 2 * kFieldSize + 2;  // path, backslash, name and the NUL
constexpr int kMaxSamples = 256;         // batches per side of one comparison, at most

// Files of the build tree, for the width of this build: the 64-bit benchmark measures ZEMU00AM.SPH
// with the .SPH members, and its proxies read ZEMU64.INI.
#ifdef _WIN64
constexpr char kFixtureFile[] = "fixtures\\fixture.sph";
#else
constexpr char kFixtureFile[] = "fixtures\\fixture.spi";
#endif
constexpr char kTarMemberFile[] = "TAR00AM" ZEMU_PLUGIN_SUFFIX;
constexpr char kZipMemberFile[] = "ZIP00AM" ZEMU_PLUGIN_SUFFIX;

using zemu::GetArchiveInfoFn;
using zemu::GetCurrentPluginFn;
using zemu::GetFileFn;
using zemu::GetFileInfoFn;
using zemu::IsSupportedFn;
using zemu::ProgressFn;

// A plug-in's exports as a host resolves them: the proxy, or a member called directly.
struct Plugin {
  HMODULE module;
  IsSupportedFn isSupported;
  GetArchiveInfoFn getArchiveInfo;
  GetFileInfoFn getFileInfo;
  GetFileFn getFile;
  GetCurrentPluginFn getCurrentPlugin;  // the proxy's own export; none in members
};

// One plug-in and one archive in it, for the timed loops of several sections.
struct ArchiveCall {
  Plugin *plugin;
  const char *archive;
  zemu::SpiLong position;  // of the entry a GetFile loop extracts
};

// A timed loop: GetArchiveInfo of the archive calls times, every listing freed; false on a wrong
// answer.
bool runArchiveInfo(void *context, int calls);

// LoadLibraryA and GetProcAddress, as a host does; false if the module or IsSupported is missing.
bool loadPlugin(Plugin &p, const char *path);
void unloadPlugin(Plugin &p);

// The progress callback hosts pass: it never asks to stop.
int WINAPI keepGoing(int, int, zemu::SpiLong);

constexpr int kPolicyNoCheck = 0;     // MaskEnable values
constexpr int kPolicyFirstly = 1;
constexpr int kPolicyAbsolutely = 2;
constexpr int kCacheOff = 0;          // CacheEnable values
constexpr int kCacheFlexible = 1;
constexpr int kDefaultCacheElement = 5;

// The settings a proxy starts with, written to ZEMU.INI beside it before it is loaded.
struct ProxySettings {
  int maskEnable;    // 0 no check, 1 firstly, 2 absolutely
  int holdEnable;
  int cacheEnable;   // 0 off, 1 flexible, 2 fixed
  int cacheElement;  // listings the cache keeps
  int keepLoaded;
};

struct MemberSetup {
  char fileName[32];  // inside the member folder
  char masks[64];     // its MaskName
};

// Copies the proxy into folder (made if missing) and writes folder\ZEMU.INI with the settings and
// the member table, members in memberFolder; the path of the copy goes to proxyPath.
bool prepareProxy(char (&proxyPath)[kPathSize], const char *folder, const char *memberFolder,
                  const ProxySettings &s, const MemberSetup *members, int count);
// prepareProxy, then the copy loaded.
bool setupProxy(Plugin &p, const char *folder, const char *memberFolder, const ProxySettings &s,
                const MemberSetup *members, int count);

// The clock, in seconds.
double now();

// Median of n values (n at least 1); the values are left sorted.
double median(double *values, int n);

// One side of a comparison: runs calls calls and says whether every answer was right.
struct Side {
  bool (*run)(void *context, int calls);
  void *context;
};

// Two sides compared in pairs of batches of the same calls, in alternating order (a b, b a, ...),
// so slow phases of a noisy machine fall on both.
struct Comparison {
  double perCallA;  // median seconds per call, side a
  double perCallB;
  double ratio;     // median of the per-pair ratios a / b
  bool ok;          // every answer of both sides was right
};

// callsPerBatch 0: chosen so that the slower side's batch takes about minBatch seconds.
Comparison compareSides(const Side &a, const Side &b, int callsPerBatch, int pairs,
                        double minBatch);

// Folders as Windows paths with a trailing backslash: the benchmark program's own, the build tree
// above it, the samples made by make_samples.py, and the work folder (emptied at start).
extern char g_benchFolder[kPathSize];
extern char g_buildFolder[kPathSize];
extern char g_samplesFolder[kPathSize];
extern char g_workFolder[kPathSize];
bool locateFolders();

void joinPath(char (&out)[kPathSize], const char *folder, const char *name);
void makeFolder(const char *folder);
void removeTree(const char *folder);
bool writeText(const char *path, const char *text);
bool copyInto(const char *from, const char *folder, const char *name);
// The first kHeadSize bytes of a file, padded with zeros, into head.
bool readHead(const char *path, unsigned char *head);

// Copies the fixture member into folder as name, with the ini beside it: Log=- and then body,
// lines ended by "\r\n".
bool installFixture(const char *folder, const char *name, const char *body);

// The host's part of a listing: entry records before the end record.
uint32_t listingCount(HLOCAL listing);
// Joined name (path, then name) of record i of a locked listing.
void entryName(const unsigned char *records, uint32_t i, char *out);
uint32_t entryPosition(const unsigned char *records, uint32_t i);

// The process's private bytes: PrivateUsage, or where the system reports 0 (Wine 8) the committed
// private and writable image pages summed with VirtualQuery, which fromVirtualQuery then tells.
double privateBytes(bool &fromVirtualQuery);

// Times to text: "12.3 us", "4.56 ms", "1.23 s".
void formatTime(char *out, size_t size, double seconds);
void formatBytes(char *out, size_t size, double bytes);
// A count with thousands separators: "100,000".
void formatCount(char *out, size_t size, uint32_t n);

// The one table.
enum Verdict { kNoGoal, kMet, kMissed, kWrong };
struct Row {
  char measure[80];  // what is compared
  char members[24];  // which members serve it
  char sideA[40];    // the proxy's side, its absolute figure
  char sideB[40];    // what it is compared against
  char ratio[16];
  char goal[16];
  Verdict verdict;
};
void addRow(const Row &row);
// A row whose ratio is checked against a goal: at most goalMax (or at least goalMin when atLeast).
void addRatioRow(const char *measure, const char *members, const char *sideA, const char *sideB,
                 double ratio, double goal, bool atLeast, bool ok);
void printTable();
void addNote(const char *text);

// Sections, each adding its rows.
void benchForwarding();
void benchLoadCycle();
void benchCache();
void benchSelection(int keep0Files);
void benchMemory();
// The memory section's child process: argv after "--memory-child".
int memoryChild(int argc, char **argv);

}  // namespace bench
