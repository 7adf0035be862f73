// Finding one entry record of a listing by its joined name: a scan in order, and an index built
// once per listing (open addressing over record numbers) that gives the same record as the scan.
// Only whole records before the end record count; a 200-byte field without a NUL is read as 200 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/names.h"
#include "base/records.h"

namespace zemu {

constexpr uint32_t kNoRecord = 0xFFFFFFFFu;

// Records of the listing before its end record (first byte 0) or its last whole record.
uint32_t listingRecords(const void *bytes, uint32_t size);

// Writes the joined name of record (as base/names.h joins it) to out, kJoinedNameSize bytes, and
// gives its length.
size_t recordName(const void *record, char *out);

// Number of the first record whose joined name equals name, or kNoRecord.
uint32_t scanFind(const void *bytes, uint32_t size, const char *name);

// A locked local block holding the index of the listing, with its slot count in *slotsOut; none
// (and 0) for a listing without records or when memory runs out.
void *indexBuild(const void *bytes, uint32_t size, uint32_t *slotsOut);

// Number of the first record whose joined name equals name, from the listing's index, or kNoRecord.
uint32_t indexFind(const void *index, uint32_t slots, const void *bytes, const char *name);

}  // namespace zemu
