// Listings and records between the 8-bit and the wide calls: a member without the wide calls
// answers a wide caller through its 8-bit twin, and its records are converted to wide ones.
#pragma once

#include <windows.h>

#include "base/records.h"
#include "members/member.h"

namespace zemu {

// The wide record of an 8-bit one, its texts converted from the system code page.
void widenRecord(const ArchiveEntry &in, ArchiveEntryW &out);

// The 8-bit record of a wide one; false when the path or name has no exact 8-bit form.
bool narrowRecord(const ArchiveEntryW &in, ArchiveEntry &out);

// A new moveable block with the 8-bit listing's records as wide records and an end record; the
// member's block is freed. None (and the member's block freed) when it is not a readable local
// block or memory runs out.
HLOCAL widenListing(HLOCAL narrow);

// Frees a listing that an 8-bit member handed back together with an error, which no wide caller
// receives; a value that is not a local block of this process is left alone.
void dropListing(HLOCAL narrow);

// The wide calls on a member: one with the wide call gets the caller's texts as they are; one
// without gets them in their 8-bit form through its 8-bit twin (an archive file by its exact 8-bit
// name or its short name, an image in memory as it is), and its records come back as wide ones.
// A file or folder with no 8-bit name gives kResultReadError or kResultInternalError.
int wideGetArchiveInfo(Member &m, const wchar_t *buf, SpiLong len, UINT flag, HLOCAL *lphInf);
int wideGetFileInfo(Member &m, const wchar_t *buf, SpiLong len, const wchar_t *filename, UINT flag,
                    void *lpInfo);
int wideGetFile(Member &m, const wchar_t *src, SpiLong len, wchar_t *dest, UINT flag,
                ProgressFn progress, SpiLong lData);

}  // namespace zemu
