// What both companion members share: the host interface's result codes, the entry record and the
// progress callback. Every export returns one of these codes and nothing escapes it. Sizes in
// records are as wide as the build: on a 32-bit build an entry or a position of 4 GiB or more is
// never listed.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "base/records.h"

namespace member {

// The host interface's codes, flags and record, as the proxy has them.
using zemu::kResultSuccess;
using zemu::kResultNotProvided;
using zemu::kResultStopped;
using zemu::kResultUnknownFormat;
using zemu::kResultBrokenData;
using zemu::kResultNoMemory;
using zemu::kResultMemoryError;
using zemu::kResultReadError;
using zemu::kResultInternalError;

using zemu::kEntrySize;
constexpr int kTextField = zemu::kFieldSize;  // path and filename fields of a record, with the NUL
constexpr int kTextMax = zemu::kFieldMax;     // longest path or name part a record can hold
constexpr int kMethodField = zemu::kMethodSize;

using zemu::kInputMask;
using zemu::kInputDisk;
using zemu::kInputMemory;
using zemu::kOutputMask;
using zemu::kOutputDisk;
using zemu::kOutputMemory;
using zemu::kIgnoreCase;
using zemu::kRecordLimit;

using zemu::ArchiveEntry;
using zemu::ArchiveEntryW;
using zemu::kEntrySizeW;
using zemu::SpiArg;
using zemu::SpiLong;

typedef int(WINAPI *ProgressFn)(int nNum, int nDenom, SpiLong lData);

// Copies text into the host's buffer of buflen bytes (or UTF-16 units for the wide twin), cut to
// buflen - 1; the length written.
int copyInfo(const char *text, char *buf, int buflen);
int copyInfoW(const char *text, wchar_t *buf, int buflen);

// A time in seconds since 1970 held in the record's timestamp field (32 bits on a 32-bit build),
// clamped at its ends.
LONG_PTR clampTime(int64_t seconds);

}  // namespace member
