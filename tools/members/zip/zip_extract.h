// Extracting one zip entry, stored or deflated, into an Output. The entry is complete only when
// its data ends where the directory says, it has exactly its size and its CRC-32 matches; any
// other outcome abandons the output and gives an error.
#pragma once

#include <stdint.h>

#include "common/output.h"
#include "common/source.h"
#include "zip/zip_directory.h"

namespace zip {

// True for the methods this member extracts.
inline bool canExtract(WORD method, WORD flags) {
  return (method == kMethodStored || method == kMethodDeflated) && !(flags & kFlagEncrypted);
}

// Writes the entry whose data starts at dataOffset into out, then closes or abandons out. No
// more than its size is ever produced: deflated data that would inflate past it is broken.
int extractEntry(const member::Source &source, const Expected &entry, uint64_t dataOffset,
                 member::Output &out);

}  // namespace zip
