// The wire format between the module and its helper process zemuhelper32.exe (docs/protocol.md).
// Every message is a 12-byte header and a payload of exactly the size its type names; the two
// sides take turns, one message each. Messages travel through a small channel section, bulk data
// (listings, extracted files, images in memory) through a data section. All numbers are
// little-endian and every layout is the same for a 32-bit and a 64-bit build.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "base/records.h"

namespace zemu {

constexpr uint32_t kBridgeVersion = 4;  // both sides refuse a hello of another version

constexpr int kWireMemberChars = kPathSize;  // a member's file name (or a folder), UTF-16, with the NUL
// A host text: 2047 bytes of 8-bit text or 1023 UTF-16 units, and the NUL.
constexpr int kWireTextBytes = 2048;
constexpr int kWireInfoBytes = 1024;  // GetPluginInfo: the largest buffer a member is offered
constexpr uint32_t kWireTypeAnswer = 0x100;  // answers and requests of the helper have this bit

enum WireType : uint32_t {
  // module -> helper
  kWireHello = 1,          // WireHello; answered by kWireHelloAnswer
  kWireQuit = 2,           // no payload; the helper releases its members and ends
  kWireSection = 3,        // WireSection: the answer to kWireGrow
  kWireProgressAnswer = 4, // WireProgressAnswer: the host's progress callback returned
  kWireRelease = 16,       // WireCall: release the member (an empty path: every member)
  kWirePluginInfo = 17,    // WirePluginInfo
  kWireIsSupported = 18,   // WireIsSupported
  kWireArchiveInfo = 19,   // WireArchiveInfo
  kWireFileInfo = 20,      // WireFileInfo
  kWireGetFile = 21,       // WireGetFile
  kWireConfigure = 22,     // WireConfigure
  kWireExports = 23,       // WireCall: which functions the member has (WireAnswer.code)
  // helper -> module
  kWireHelloAnswer = kWireTypeAnswer | 1,  // WireHello
  kWireAnswer = kWireTypeAnswer | 2,       // WireAnswer: the call has ended
  kWireProgress = kWireTypeAnswer | 3,     // WireProgress: the member's first progress report
                                           // of a call (later ones: the board, WireBoard)
  kWireGrow = kWireTypeAnswer | 4,         // WireGrow: the answer needs a larger section
};

struct WireHeader {
  uint32_t type;    // WireType
  uint32_t length;  // payload bytes after the header: exactly the size of the type's payload
  uint32_t callId;  // the call the message belongs to; 0 outside calls
};
constexpr uint32_t kWireHeaderSize = sizeof(WireHeader);

struct WireHello {
  uint32_t version;  // kBridgeVersion
  uint32_t pid;      // the sender's process id
  uint32_t bits;     // 32 or 64: the sender's width
  uint32_t reserved;
};

struct WireSection {
  uint32_t handle;   // the section's handle in the helper's process, duplicated there by the
                     // module; 0: none
  uint32_t reserved;
  uint64_t size;     // its size; 0: no section (a grow that could not be granted)
};

struct WireGrow {
  uint64_t size;  // bytes the answer needs at offset 0 of the section
};

struct WireProgress {
  int32_t num;
  int32_t denom;
};

struct WireProgressAnswer {
  int32_t answer;  // what the host's callback returned; nonzero asks the member to stop
};

// Call flags.
constexpr uint32_t kWireKeep = 1;    // leave the member loaded after the call
constexpr uint32_t kWireWide = 2;    // the W function, texts in UTF-16
constexpr uint32_t kWireNoName = 4;  // IsSupported: the host passed no file name at all
constexpr uint32_t kWireCallFlags = kWireKeep | kWireWide | kWireNoName;

// What every member call starts with.
struct WireCall {
  uint32_t flags;                       // kWireKeep, kWireWide, kWireNoName
  uint32_t sectionHandle;               // the data section the call uses (see WireSection)
  uint64_t sectionSize;
  wchar_t member[kWireMemberChars];     // the member's file name in the helper's member folder
  wchar_t folder[kWireMemberChars];     // the host's current folder, made the helper's for the call
};

struct WirePluginInfo {
  WireCall call;
  int32_t infono;
  int32_t buflen;  // the host's buffer; the member is offered at most kWireInfoBytes
};

struct WireIsSupported {
  WireCall call;
  uint8_t head[kHeadSize];            // the file's first 2 KB, zero-padded
  uint8_t name[kWireTextBytes];       // the host's file name (8-bit, or UTF-16 with kWireWide)
};

struct WireArchiveInfo {
  WireCall call;
  uint32_t flag;
  uint32_t reserved;
  int64_t len;                        // offset in the file; in memory the image's size
  uint8_t buf[kWireTextBytes];        // the archive's path; in memory the image is the section's
};

struct WireFileInfo {
  WireCall call;
  uint32_t flag;
  uint32_t reserved;
  int64_t len;
  uint8_t buf[kWireTextBytes];
  uint8_t name[kWireTextBytes];       // the entry's path and name inside the archive
};

struct WireGetFile {
  WireCall call;
  uint32_t flag;
  uint32_t progress;                  // 1: the host passed a progress callback
  int64_t len;
  uint8_t src[kWireTextBytes];        // the archive's path; in memory the image is the section's
  uint8_t dest[kWireTextBytes];       // the folder for output to disk; unused for memory
};

struct WireConfigure {
  WireCall call;
  int32_t fnc;
  uint32_t reserved;
  uint64_t parent;                    // the owner window's handle value
};

// The functions of a member, bits of the answer to kWireExports.
enum WireExport : uint32_t {
  kExportGetPluginInfo = 1,
  kExportIsSupported = 2,
  kExportGetArchiveInfo = 4,
  kExportGetFileInfo = 8,
  kExportGetFile = 0x10,
  kExportConfigurationDlg = 0x20,
  kExportGetPluginInfoW = 0x40,
  kExportIsSupportedW = 0x80,
  kExportGetArchiveInfoW = 0x100,
  kExportGetFileInfoW = 0x200,
  kExportGetFileW = 0x400,
};

// How a call ended in the helper.
enum WireStatus : uint32_t {
  kWireAnswered = 0,  // the member returned: result is its value
  kWireFaulted = 1,   // the member faulted; the trap caught it; code is the exception code,
                      // count kWireFaultInSystem for a fault in system code, with its place
                      // in data
  kWireMissing = 2,   // the member could not be loaded or lacks the function
  kWireRefused = 3,   // the call's arguments cannot be given to a 32-bit member
};

// The 32-bit records a 32-bit member writes, whatever the module's own width.
template <typename Char>
struct MemberRecord32 {
  uint8_t method[kMethodSize];
  uint32_t position;
  uint32_t compsize;
  uint32_t filesize;
  int32_t timestamp;
  Char path[kFieldSize];
  Char filename[kFieldSize];
  uint32_t crc;
};
typedef MemberRecord32<char> MemberEntry32;
typedef MemberRecord32<wchar_t> MemberEntry32W;

constexpr uint32_t kWireFaultInSystem = 1;  // WireAnswer.count of a fault outside the member
constexpr uint32_t kWireFaultNoteBytes = 96;  // the fault's place in data, with its NUL

struct WireAnswer {
  uint32_t status;   // WireStatus
  int32_t result;    // the member's return value
  uint32_t code;     // kWireFaulted: the exception code; kWireExports: the WireExport bits
  uint32_t count;    // listing: records in the section; GetPluginInfo: text bytes; GetFileInfo:
                     // record bytes in data
  uint64_t size;     // listing and GetFile to memory: bytes at offset 0 of the section
  uint8_t data[kWireInfoBytes];  // GetPluginInfo's text, GetFileInfo's record
  uint32_t spoilt;   // kWireSpoilt: the helper found its own heap broken after the member's call
  uint32_t reserved;
};
constexpr uint32_t kWireSpoilt = 1;  // WireAnswer.spoilt: replace this helper before the next call

constexpr uint32_t kWirePayloadLimit = sizeof(WireFileInfo);  // the largest payload of any type
constexpr uint32_t kWireMessageLimit = kWireHeaderSize + kWirePayloadLimit;
constexpr uint64_t kWireSectionLimit = 1ull << 30;  // neither side maps a larger section

// One direction of the channel: the writer puts a message in place and then counts sequence up;
// a reader that found nothing after spinning a while sets waiting and sleeps on the lane's event,
// which a writer that finds waiting set signals. The sides take turns, so a lane never holds a
// message its reader has not taken; the reader copies the message out before it looks at it.
struct WireLane {
  volatile LONG sequence;  // messages written
  volatile LONG waiting;   // 1: the reader sleeps on the event, or is about to
  uint32_t bytes;          // the size of the message
  uint32_t reserved;
  uint8_t message[kWireMessageLimit];
};

// The member's progress during a call: its first report is a round trip (kWireProgress, answered
// by kWireProgressAnswer), as in process; every later one is published without a message: the
// helper puts the latest position in place, then counts reports up (the first report too); the
// module hands the latest position to the host's callback at most every kWireProgressGap ms and
// puts the count it handed on in handed. The helper signals the module's lane event for a report
// when handed changed since its last signal (the module waits for the next report then): at most
// once for each call of the host's callback. A nonzero answer of the host's callback goes to stop,
// which the member gets at its next report.
// The module sets stop to 0 and handed to reports before it sends a call; the helper writes
// position and reports only, the module stop and handed only.
struct WireBoard {
  volatile LONGLONG position;  // the latest report: num in the low 32 bits, denom in the high
  volatile LONG reports;       // reports made, counted up after position is in place
  volatile LONG stop;          // the host's callback answered this (nonzero): the member stops
  volatile LONG handed;        // reports whose latest position the host's callback got
  uint32_t reserved;
};

struct WireChannel {
  WireLane toHelper;
  WireLane toModule;
  volatile LONG ready;  // bytes of a streamed answer's data in place in the data section
  uint32_t reserved;
  WireBoard board;      // the progress of the call under way
};

constexpr DWORD kWireProgressGap = 4;  // ms: the module calls the host's callback at most this often

// A position as the board holds it, and back.
inline LONGLONG wirePosition(int32_t num, int32_t denom) {
  return static_cast<LONGLONG>(static_cast<uint64_t>(static_cast<uint32_t>(num)) |
                               static_cast<uint64_t>(static_cast<uint32_t>(denom)) << 32);
}
inline int32_t wireNum(LONGLONG position) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(position)));
}
inline int32_t wireDenom(LONGLONG position) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(position) >> 32));
}

constexpr uint32_t kWireStreamed = 2;  // WireAnswer.code: the data follows the answer (ready)
constexpr uint32_t kWireStreamChunk = 1 << 20;  // bytes the helper puts in place at a time
static_assert(kWireSectionLimit < 0x80000000u, "ready counts every byte of a section");

// The channel's end in one process: the mapped channel and the lanes' events.
struct WireEnd {
  HANDLE section;
  WireChannel *channel;
  HANDLE toHelperEvent;  // auto-reset: a message for the helper
  HANDLE toModuleEvent;  // auto-reset: a message for the module
};

constexpr DWORD kWireSpinMicros = 300;  // a reader spins this long before it sleeps

// Puts a message of bytes bytes into lane and wakes its reader if it sleeps.
void wirePost(WireLane &lane, HANDLE event, const void *message, uint32_t bytes);

enum WireTaken {
  kWireTaken,     // a message arrived and is in out
  kWireTimedOut,  // none within the timeout
  kWireGone,      // the other process ended first
  kWireTooLong,   // the lane's size is beyond the largest message
  kWireWoken,     // wireWatch: the lane's event woke the reader without a message
};

// What a reader serves of its thread's windows while it sleeps.
enum WireServe {
  kWireServeNothing,  // a thread without windows
  kWireServeSent,     // the messages other threads send to its windows, nothing posted
  kWireServeOwner,    // as a modal dialog's loop serves its owner: sent messages, painting, timers
                      // and posted messages other than keyboard and mouse ones, which stay queued
};

// Waits for the message after seen on lane, then copies it to out (kWireMessageLimit bytes) with
// its size in bytes. peer is the other side's process; timeout in ms, INFINITE for none. serve:
// what of this thread's windows is served while it sleeps; a WM_QUIT taken meanwhile is posted
// again before it returns.
WireTaken wireTake(WireLane &lane, LONG &seen, HANDLE event, HANDLE peer, DWORD timeout,
                   WireServe serve, uint8_t *out, DWORD &bytes);

// wireTake for a reader that also watches the board: it returns kWireWoken when the lane's event
// wakes it without a message (the helper's progress signal, or one left from a message already
// taken), and spins first only when spin is set.
WireTaken wireWatch(WireLane &lane, LONG &seen, HANDLE event, HANDLE peer, DWORD timeout,
                    WireServe serve, bool spin, uint8_t *out, DWORD &bytes);

// Serves the messages other threads have sent to this thread's windows, and nothing posted.
void wireServeSent();

// The module's channel: an unnamed section and two unnamed events, none of them inheritable;
// false with nothing left open when any part cannot be had.
bool wireMakeChannel(WireEnd &end);
// Maps the channel of the section and events handed over (the helper's side; wireMakeChannel uses
// it too). The view must be as large as a channel; false otherwise, with the handles left open.
bool wireMapChannel(WireEnd &end, HANDLE section, HANDLE toHelper, HANDLE toModule);
void wireCloseChannel(WireEnd &end);

constexpr int kWireCommandChars = 2 * kPathSize + 96;  // a helper's command line
// Starts the helper program exe (a full path) for the channel end, with its member folder
// (ending in a backslash). It inherits exactly four handles: the host's process (this process,
// or host when given: a test's stand-in), with synchronize and query access only, the channel's
// section and its two events; their values, and the folder, are on its command line
// "<exe>" HOST CHANNEL TOHELPER TOMODULE "<folder>" (values in hex). No handle of this process is
// left inheritable after the start. False when the helper cannot be started.
bool wireStartHelper(const wchar_t *exe, const WireEnd &end, const wchar_t *folder, HANDLE host,
                     PROCESS_INFORMATION &pi);

static_assert(sizeof(wchar_t) == 2, "UTF-16 texts");
static_assert(sizeof(WireHeader) == 12, "header");
static_assert(sizeof(WireCall) == 1056, "call");
static_assert(sizeof(WirePluginInfo) == 1064 && sizeof(WireIsSupported) == 5152, "payloads");
static_assert(offsetof(WireArchiveInfo, len) == 1064 && sizeof(WireArchiveInfo) == 3120, "payload");
static_assert(sizeof(WireFileInfo) == 5168 && sizeof(WireGetFile) == 5168, "payloads");
static_assert(offsetof(WireConfigure, parent) == 1064 && sizeof(WireConfigure) == 1072, "payload");
static_assert(sizeof(WireSection) == 16 && sizeof(WireAnswer) == 1056, "payloads");
static_assert(sizeof(WireBoard) == 24 && offsetof(WireChannel, board) % 8 == 0, "board");
static_assert(sizeof(MemberEntry32) == 428 && offsetof(MemberEntry32, crc) == 424, "record");
static_assert(sizeof(MemberEntry32W) == 828 && offsetof(MemberEntry32W, crc) == 824, "record");
static_assert(sizeof(MemberEntry32W) <= kWireInfoBytes, "a record fits an answer");

// The payload size of a message type; false for a type that does not exist.
bool wirePayloadSize(uint32_t type, uint32_t &size);

// Reads and checks the header of a message of bytes bytes: a known type of the expected direction
// (fromHelper: an answer or request of the helper), a length that is the rest of the message and
// exactly the size of that type's payload.
bool wireMessageValid(const void *message, DWORD bytes, bool fromHelper, WireHeader &header);

// True when the field of size bytes holds a NUL of the given character width.
bool wireTextEnds(const void *field, size_t size, bool wide);

}  // namespace zemu
