// Reading tar headers: ustar, GNU ("ustar  ") with its long-name and long-link headers, and pax
// extended headers. An entry is the run of headers that describe one file, and its position is
// the first of them, so reading again from a position gives the same entry with its long name.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "common/names.h"
#include "common/source.h"

namespace tar {

constexpr DWORD kBlockSize = 512;  // tar's header and data granule

struct TarEntry {
  uint64_t position;               // the entry's first header
  uint64_t dataOffset;             // its first data byte
  uint64_t size;                   // its data bytes
  uint64_t next;                   // the header after its data
  int64_t mtime;                   // seconds since 1970 UTC
  char type;                       // typeflag of the entry's own header
  char name[member::kRawNameMax];  // the name as stored, UTF-8, not NUL-terminated
  int nameLength;
  bool nameTooLong;  // longer than kRawNameMax: left out
  bool atEnd;        // no entry here: the archive ends
};

// True when block holds a ustar or GNU header whose checksum is right.
bool isTarHeader(const unsigned char *block);

// Reads the entry whose first header is at offset. At the end of the archive (a zero block or
// the end of the file) entry.atEnd is set. kResultBrokenData for a bad checksum, a bad number, a
// header or data cut short; kResultNoMemory, kResultReadError as reading gives them.
int readTarEntry(const member::Source &source, uint64_t offset, TarEntry &entry);

// True for the entry types whose data is a plain file.
bool isFileType(char type);
inline bool isFolderType(char type) { return type == '5'; }

}  // namespace tar
