// Listings and records between the 8-bit and the wide calls: a member without the wide calls
// answers a wide caller through its 8-bit twin, and its records are converted to wide ones.
#pragma once

#include <windows.h>

#include "base/records.h"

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

}  // namespace zemu
