// zemuhelper32.exe: runs the 32-bit members of one host process in a process of their own. The
// helper serves exactly one host, the process that started it and handed it its channel; it loads
// members of one folder only, named at its start, and trusts no message: a message that breaks
// the wire format ends the helper, a call whose fields are out of range, or that names anything
// but a plain file name in that folder, is refused.
#pragma once

#include <windows.h>

#include "members/bridge_protocol.h"
#include "members/trap.h"

namespace zemu {

constexpr int kLoadedLimit = 64;  // members held loaded at once; the oldest goes first

// Exit codes, for whoever looks at a helper that ended.
constexpr UINT kExitArguments = 2;    // the command line is not four handles and a member folder
constexpr UINT kExitHost = 3;         // the host's handle is no running process
constexpr UINT kExitChannel = 4;      // the channel handed over cannot be mapped
constexpr UINT kExitPeer = 5;         // the host is not the process that started the helper
constexpr UINT kExitProtocol = 6;     // a message broke the wire format, or the version differs
constexpr UINT kExitHostGone = 7;     // the host process ended
constexpr UINT kExitFault = 9;        // a fault outside the trap (a member that broke the helper)

struct LoadedMember {
  wchar_t name[kWireMemberChars];      // the file name in the member folder
  HMODULE module;
};

struct Helper {
  DWORD hostPid;
  HANDLE host;                         // the host process, waited on by the watcher thread
  wchar_t memberFolder[kPathSize];     // the only folder members are loaded from, with its
                                       // trailing backslash
  WireEnd end;                         // the channel the messages travel through
  LONG seen;                           // messages taken from the host
  uint32_t callId;                     // the call being run, 0 between calls
  HANDLE section;                      // the host's data section, or none
  uint8_t *view;
  uint32_t sectionHandle;              // the value the host named it by (0: none)
  uint64_t viewSize;
  LoadedMember loaded[kLoadedLimit];   // members loaded, oldest first
  int loadedCount;
  wchar_t folder[kWireMemberChars];    // the current folder last set for a call
  TrapCall trap;                       // the member call under way: what a caught fault was
  HLOCAL spent;                        // the member's block of the last call, freed once the
                                       // answer is on its way
  HLOCAL streamBlock;                  // the locked block whose bytes follow the answer, or none
  const uint8_t *streamFrom;
  SIZE_T streamSize;
  LONG progressHanded;                 // the board's handed when the module was last woken for
                                       // progress (or when the GetFile began)
  bool progressFirst;                  // the GetFile under way has made no report yet
  alignas(8) uint8_t request[kWireMessageLimit];  // the message being served; texts of a call
                                                  // stay here while the member runs
  alignas(8) uint8_t reply[kWireMessageLimit];    // messages received in the middle of a call
  alignas(8) uint8_t out[kWireMessageLimit];
};

extern Helper g_helper;

// Sends one message.
void sendMessage(uint32_t type, uint32_t callId, const void *payload, uint32_t size);

// Receives one message into buffer; ends the helper when the host is gone or the message breaks
// the wire format. Returns its header; the payload follows it in buffer.
WireHeader receiveMessage(uint8_t (&buffer)[kWireMessageLimit]);

// Ends the helper at once, from anywhere, even from inside a member.
[[noreturn]] void endHelper(UINT code);

// Maps the section of handle value handle (duplicated here by the host) of size bytes in place of
// the current one, whose handle is closed; size 0 leaves none.
void useSection(uint32_t handle, uint64_t size);

// The path of a member named name: a plain file name (no folder part, drive, stream, device,
// wildcard or control character, not "." or "..") in the member folder; false for anything else.
bool memberFile(const wchar_t *name, wchar_t (&path)[kPathSize]);

// Makes the section hold at least size bytes, asking the host for a larger one; false when it
// cannot be had.
bool sectionRoom(uint64_t size);

// Serves a member call or a release (type kWireRelease .. kWireConfigure) of the message in
// request and sends its answer.
void serveCall(const WireHeader &header);

// Releases every loaded member.
void releaseAll();

}  // namespace zemu
