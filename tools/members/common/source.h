// The archive as a member reads it: a file on disk or the host's image in memory, read only
// through readAt, which never reads outside the file or the image and reports a short read.
// An open Source owns its file handle; closeSource releases it.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "base/records.h"

namespace member {

typedef zemu::SpiLong SpiLongArg;  // len as the host passes it: pointer-sized

struct Source {
  HANDLE file;                 // the archive file, or INVALID_HANDLE_VALUE for an image
  const unsigned char *image;  // the host's image when the archive is in memory
  uint64_t size;               // bytes in the file or the image
  uint64_t start;              // where the archive begins: the host's offset on disk, 0 in memory
};

// Opens the archive the host names: on disk (low bits of flag 0) buf is the path and len the
// archive's offset in it; in memory (1) buf is the image and len its size. A result code. The
// file is opened sharing reading, writing and deletion, so that holding it open never keeps a
// user from replacing or deleting the archive.
int openSource(Source &source, const char *buf, SpiLongArg len, unsigned flag);
// The same for a UTF-16 path; in memory, buf is the image as with the 8-bit call.
int openSourceW(Source &source, const wchar_t *buf, SpiLongArg len, unsigned flag);

// Reads exactly n bytes at offset: 0, kResultBrokenData when they lie past the end (a truncated
// archive), kResultReadError when the file cannot be read.
int readAt(const Source &source, uint64_t offset, void *out, DWORD n);

void closeSource(Source &source);

// The first bytes of a file from where its handle stands, as IsSupported gets it from old hosts.
// The number of bytes read, up to size.
DWORD readHead(HANDLE file, void *out, DWORD size);

// True when IsSupported's dw is a file handle rather than the address of the host's buffer.
inline bool isHandleArgument(zemu::SpiArg dw) { return zemu::isFileHandleArg(dw); }

// A path the host passed in the system code page, as UTF-16: a heap string the caller frees with
// HeapFree, or none when no memory or the text is not valid in the code page.
wchar_t *widePath(const char *path);

}  // namespace member
