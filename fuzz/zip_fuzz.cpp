// Fuzz target: zip structure parsing. The input is an archive in memory: its end record, central
// directory and local headers are read as the zip member lists and extracts them. Every name and
// extra field must lie inside the directory, and every entry's data before it.
#include <windows.h>

#include <stdint.h>

#include "common/member.h"
#include "common/source.h"
#include "zip/zip_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  member::Source source = {INVALID_HANDLE_VALUE, data, size, 0};
  zip::Directory directory;
  if (zip::readDirectory(source, directory) != member::kResultSuccess) return 0;
  if (directory.offset + directory.size > size) __builtin_trap();
  DWORD cursor = 0;
  while (zip::moreEntries(directory, cursor)) {
    const DWORD before = cursor;
    zip::ZipEntry entry;
    if (zip::nextEntry(directory, cursor, entry) != member::kResultSuccess) break;
    const unsigned char *name = reinterpret_cast<const unsigned char *>(entry.name);
    const unsigned char *end = directory.bytes + cursor;
    if (cursor <= before || cursor > directory.size) __builtin_trap();
    if (name < directory.bytes || name + entry.nameLength > end) __builtin_trap();
    if (entry.extra + entry.extraLength > end) __builtin_trap();
    const zip::Expected expected = {entry.name,  entry.nameLength, entry.method,  entry.flags,
                                    entry.crc,   entry.compsize,   entry.size,    entry.position};
    uint64_t dataOffset;
    if (zip::locateData(source, expected, directory.offset, dataOffset) ==
            member::kResultSuccess &&
        (dataOffset > directory.offset || entry.compsize > directory.offset - dataOffset))
      __builtin_trap();
  }
  zip::freeDirectory(directory);
  return 0;
}
