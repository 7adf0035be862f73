// The host interface's record layouts, sizes, flags and result codes, for the width this module is
// built for. On a 32-bit build len, lData and the record's numbers are 32 bits and the entry record
// is 428 bytes; on a 64-bit build they are pointer-sized and the record is 448 bytes. Every size
// that differs between the two comes from here.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

namespace zemu {

constexpr int kPathSize = 260;       // paths and names: 259 characters and the NUL
constexpr int kMaskListSize = 1000;  // mask lists: 999 characters and the NUL

// Result codes of the host interface.
constexpr int kResultSuccess = 0;
constexpr int kResultNotProvided = -1;
constexpr int kResultStopped = 1;        // the progress callback asked to stop
constexpr int kResultUnknownFormat = 2;
constexpr int kResultBrokenData = 3;
constexpr int kResultNoMemory = 4;
constexpr int kResultMemoryError = 5;    // a lock failed
constexpr int kResultReadError = 6;
constexpr int kResultInternalError = 8;

// Flag bits of the archive calls.
constexpr unsigned kInputMask = 7;         // low bits of flag: where the archive comes from
constexpr unsigned kInputDisk = 0;         // buf is a path, len the archive's offset in the file
constexpr unsigned kInputMemory = 1;       // buf is the image, len its size
constexpr unsigned kOutputMask = 0x700;    // GetFile flag bits 8 to 10: where the entry goes
constexpr unsigned kOutputDisk = 0;        // dest is a folder
constexpr unsigned kOutputMemory = 0x100;  // dest is an HLOCAL * receiving a local block
constexpr unsigned kIgnoreCase = 0x80;     // GetFileInfo: compare names without case

// Pointer-sized on a 64-bit build: GetArchiveInfo's and GetFile's len, GetFile's lData, the
// progress callback's lData and the second argument of IsSupported.
typedef LONG_PTR SpiLong;
typedef ULONG_PTR SpiArg;

// IsSupported's second argument names an open file when its bits above the low 16 are zero,
// and is the address of the file's first bytes otherwise.
inline bool isFileHandleArg(SpiArg dw) { return (dw >> 16) == 0; }

constexpr int kHeadSize = 2048;  // hosts hand IsSupported the file's first 2 KB

constexpr int kFieldSize = 200;                // path and file-name fields of a record, with the NUL
constexpr int kFieldMax = kFieldSize - 1;      // longest path or name part a record holds
constexpr int kMethodSize = 8;

// An entry record: method, position, sizes and time, then the path inside the archive ("\"
// separators, ending in "\" or empty), the file name (empty for a folder) and the CRC. Natural
// alignment gives the interface's layout for both widths and both character types.
template <typename Char>
struct EntryRecord {
  unsigned char method[kMethodSize];  // "-lh5-", "deflate", ...; first byte 0 ends a listing
  ULONG_PTR position;                 // where the entry starts, as the member understands it
  ULONG_PTR compsize;                 // bytes stored in the archive
  ULONG_PTR filesize;                 // bytes of the extracted entry
  LONG_PTR timestamp;                 // seconds since 1970-01-01 UTC
  Char path[kFieldSize];
  Char filename[kFieldSize];
  DWORD crc;
};

typedef EntryRecord<char> ArchiveEntry;       // the 8-bit record
typedef EntryRecord<wchar_t> ArchiveEntryW;  // the wide record

constexpr int kEntrySize = sizeof(ArchiveEntry);
constexpr int kEntrySizeW = sizeof(ArchiveEntryW);
constexpr int kPathField = offsetof(ArchiveEntry, path);          // offset of the path field
constexpr int kNameField = offsetof(ArchiveEntry, filename);      // offset of the file-name field
constexpr int kPathFieldW = offsetof(ArchiveEntryW, path);
constexpr int kNameFieldW = offsetof(ArchiveEntryW, filename);

#ifdef _WIN64
static_assert(kEntrySize == 448 && kPathField == 40 && kNameField == 240, "64-bit 8-bit record");
static_assert(offsetof(ArchiveEntry, crc) == 440, "64-bit 8-bit record");
static_assert(kEntrySizeW == 848 && kPathFieldW == 40 && kNameFieldW == 440, "64-bit wide record");
static_assert(offsetof(ArchiveEntryW, crc) == 840, "64-bit wide record");
#else
static_assert(kEntrySize == 428 && kPathField == 24 && kNameField == 224, "32-bit 8-bit record");
static_assert(offsetof(ArchiveEntry, crc) == 424, "32-bit 8-bit record");
static_assert(kEntrySizeW == 828 && kPathFieldW == 24 && kNameFieldW == 424, "32-bit wide record");
static_assert(offsetof(ArchiveEntryW, crc) == 824, "32-bit wide record");
#endif

// The largest size or position a record holds.
constexpr uint64_t kRecordLimit = sizeof(ULONG_PTR) == 8 ? ~0ull : 0xFFFFFFFFull;

// MiB of decoded entries a member keeps in memory by default (ARC00AM's CacheMiB): a 32-bit
// process has 2 GB of address space to share with the host's pictures.
constexpr unsigned kDefaultCacheMiB = sizeof(ULONG_PTR) == 8 ? 256 : 96;

// A 32-bit host loads "*.SPI" plug-ins, a 64-bit host "*.SPH" ones built for x64: the module and
// its members are named for the width they are built for.
#ifdef _WIN64
#define ZEMU_PLUGIN_SUFFIX ".SPH"
#else
#define ZEMU_PLUGIN_SUFFIX ".SPI"
#endif
constexpr char kPluginSuffix[] = ZEMU_PLUGIN_SUFFIX;
constexpr char kMemberPattern[] = "*" ZEMU_PLUGIN_SUFFIX;  // the member folder scan
#define ZEMU_PLUGIN_NAME "ZEMU00AM" ZEMU_PLUGIN_SUFFIX
constexpr char kModuleFileName[] = ZEMU_PLUGIN_NAME;
#define ZEMU_WIDE_(text) L##text
#define ZEMU_WIDE(text) ZEMU_WIDE_(text)
constexpr wchar_t kMemberPatternW[] = ZEMU_WIDE("*" ZEMU_PLUGIN_SUFFIX);
constexpr wchar_t kMemberPattern32W[] = L"*.SPI";  // 32-bit members, run in the helper on x64

}  // namespace zemu
