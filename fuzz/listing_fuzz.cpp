// Fuzz target: the listing walker and its joined-name index. Input: a byte choosing the code page
// (bit 0: cp932), a byte giving the length of a name to look up, that name, then the listing bytes
// as a member would hand them over: any length, records cut short, no end record. The index and
// the scan in order must give the same record for every listed name and for the name asked.
#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/memory.h"
#include "base/names.h"
#include "cache/listing_index.h"
#include "shim/shim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  shim::setCodePage((data[0] & 1) ? 932 : 1252);
  size_t askLength = data[1];
  if (askLength > size - 2) askLength = size - 2;
  char ask[256];
  memcpy(ask, data + 2, askLength);
  ask[askLength] = '\0';
  const size_t listingSize = size - 2 - askLength;
  // The listing in a block of its own exact size, so that a read past its end is seen.
  unsigned char *listing = static_cast<unsigned char *>(malloc(listingSize ? listingSize : 1));
  memcpy(listing, data + 2 + askLength, listingSize);
  const uint32_t bytes = static_cast<uint32_t>(listingSize);

  const uint32_t records = zemu::listingRecords(listing, bytes);
  if (records > bytes / zemu::kEntrySize) __builtin_trap();
  uint32_t slots = 0;
  void *index = zemu::indexBuild(listing, bytes, &slots);
  if ((index != nullptr) != (records > 0)) __builtin_trap();
  char joined[zemu::kJoinedNameSize], found[zemu::kJoinedNameSize];
  for (uint32_t r = 0; r < records; ++r) {
    const unsigned char *record = listing + static_cast<size_t>(r) * zemu::kEntrySize;
    size_t length = zemu::recordName(record, joined);
    if (length >= zemu::kJoinedNameSize || strlen(joined) != length) __builtin_trap();
    const uint32_t viaIndex = zemu::indexFind(index, slots, listing, joined);
    const uint32_t viaScan = zemu::scanFind(listing, bytes, joined);
    if (viaIndex != viaScan || viaIndex > r) __builtin_trap();
    zemu::recordName(listing + static_cast<size_t>(viaIndex) * zemu::kEntrySize, found);
    if (strcmp(found, joined) != 0) __builtin_trap();
  }
  const uint32_t askScan = zemu::scanFind(listing, bytes, ask);
  if (index && zemu::indexFind(index, slots, listing, ask) != askScan) __builtin_trap();
  if (askScan != zemu::kNoRecord && askScan >= records) __builtin_trap();
  zemu::lockedFree(index);
  free(listing);
  return 0;
}
