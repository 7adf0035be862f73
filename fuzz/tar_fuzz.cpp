// Fuzz target: tar header parsing. The input is an archive in memory; its entries are read one
// after another as the tar member lists them. Every entry's data must lie inside the archive and
// each next header after the one before.
#include <windows.h>

#include <stdint.h>

#include "common/source.h"
#include "tar/tar_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  member::Source source = {INVALID_HANDLE_VALUE, data, size, 0};
  if (size >= tar::kBlockSize) tar::isTarHeader(data);
  uint64_t at = 0;
  for (;;) {
    tar::TarEntry entry;
    if (tar::readTarEntry(source, at, entry) != member::kResultSuccess || entry.atEnd) break;
    if (entry.dataOffset > size || entry.size > size - entry.dataOffset) __builtin_trap();
    if (entry.next <= at || entry.nameLength < 0 || entry.nameLength > member::kRawNameMax)
      __builtin_trap();
    at = entry.next;
  }
  return 0;
}
