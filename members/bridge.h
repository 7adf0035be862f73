// The bridge: member calls that run in the helper process zemuhelper32.exe, beside the module,
// instead of in the host. Each function has the shape of the member call it stands for, plus the
// member's full path and whether the helper keeps the member loaded after the call. The helper is
// started on first need, one per host process (with Isolate=2 one per member, 64 at most, the
// least recently used ended beyond that); a helper that stays silent for the call timeout
// (no answer, no progress report, no other message), or that dies or breaks the wire format, is
// ended, and the next call starts a fresh one; a call that keeps reporting may take as long as it
// needs. The timeout is CallTimeout (callTimeout of the state): 0 for the default 30000 ms, and
// taken within 100 ms and a day. Calls are made one at a time, on any thread: a thread whose call
// finds the bridge busy with another thread's waits until that call ends.
#pragma once

#include <windows.h>

#include "base/interface.h"
#include "base/records.h"

namespace zemu {

enum BridgeOutcome {
  kBridgeAnswered,  // the member returned; result is its value
  kBridgeFaulted,   // the member faulted inside the helper and the trap there caught it
  kBridgeMissing,   // the member cannot be loaded there, or lacks the function
  kBridgeRefused,   // the call cannot be given to a 32-bit member (a text or size too large)
  kBridgeLost,      // no answer: the helper could not start, timed out, died or broke the format
};
// Except after kBridgeAnswered, result is what the module answers for a failed call: 0 for
// IsSupported, kResultInternalError for the others.

BridgeOutcome bridgePluginInfo(int &result, const wchar_t *memberPath, bool keep, int infono,
                               char *buf, int buflen);
BridgeOutcome bridgePluginInfoW(int &result, const wchar_t *memberPath, bool keep, int infono,
                                wchar_t *buf, int buflen);

// The member gets the first 2 KB of the file: read here from the host's handle (which is left at
// the position it had), or copied from the host's buffer.
BridgeOutcome bridgeIsSupported(int &result, const wchar_t *memberPath, bool keep,
                                const char *filename, SpiArg dw);
BridgeOutcome bridgeIsSupportedW(int &result, const wchar_t *memberPath, bool keep,
                                 const wchar_t *filename, SpiArg dw);

// The listing arrives as the module's own records in a moveable local block of this process.
BridgeOutcome bridgeGetArchiveInfo(int &result, const wchar_t *memberPath, bool keep,
                                   const char *buf, SpiLong len, UINT flag, HLOCAL *lphInf);
BridgeOutcome bridgeGetArchiveInfoW(int &result, const wchar_t *memberPath, bool keep,
                                    const wchar_t *buf, SpiLong len, UINT flag, HLOCAL *lphInf);

// lpInfo receives the module's own record, written only when the member succeeds.
BridgeOutcome bridgeGetFileInfo(int &result, const wchar_t *memberPath, bool keep, const char *buf,
                                SpiLong len, const char *filename, UINT flag, void *lpInfo);
BridgeOutcome bridgeGetFileInfoW(int &result, const wchar_t *memberPath, bool keep,
                                 const wchar_t *buf, SpiLong len, const wchar_t *filename,
                                 UINT flag, void *lpInfo);

// To memory the entry arrives as a moveable local block of this process; to disk the helper's
// member writes the file itself. progress is called here, on the caller's thread, with the latest
// position the member reported, at most every few milliseconds and with its last position; a
// nonzero answer reaches the member at its next report, and progress is not called again.
BridgeOutcome bridgeGetFile(int &result, const wchar_t *memberPath, bool keep, const char *src,
                            SpiLong len, char *dest, UINT flag, ProgressFn progress,
                            SpiLong lData);
BridgeOutcome bridgeGetFileW(int &result, const wchar_t *memberPath, bool keep, const wchar_t *src,
                             SpiLong len, wchar_t *dest, UINT flag, ProgressFn progress,
                             SpiLong lData);

// The member's dialog, shown by the helper with parent as its owner; messages sent to this
// thread's windows are served while it is open.
BridgeOutcome bridgeConfigurationDlg(int &result, const wchar_t *memberPath, HWND parent, int fnc);

// True when the member file fileName runs in the helper: in the 64-bit module every 32-bit member
// ("*.SPI" whose image is not built for x64), and in either module every 32-bit member while
// Isolate is set, except in the helper's own process (a copy of the module loaded there as a member
// calls its members in process).
bool memberInHelper(const wchar_t *fileName);

// The full path the helper must have: zemuhelper32.exe beside the module. False when it does not
// fit.
bool bridgeHelperPath(wchar_t (&out)[kPathSize]);

// Forgets what the 64-bit module read of "*.SPI" images; when the folder is scanned again.
void bridgeForgetImages();

// The functions the member has, as WireExport bits (members/bridge_protocol.h): what
// GetProcAddress tells of a member in process. result is 0 after a failure.
BridgeOutcome bridgeExports(uint32_t &exports, const wchar_t *memberPath, bool keep);

// Releases the member in its helper (memberPath none: every member in every helper); nothing
// without a helper.
void bridgeRelease(const wchar_t *memberPath);

// Ends the helpers, if any. processEnding: the host process is ending, and the helper ends with it.
void bridgeEnd(bool processEnding);

// The process id of the helper that served the last call, 0 without one.
DWORD bridgeHelperId();

}  // namespace zemu
