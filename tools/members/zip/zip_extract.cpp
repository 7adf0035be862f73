// Stored data is copied and deflated data inflated by zlib as raw deflate, both in 64 KiB chunks
// with a running CRC-32. Inflation stops at the end of the entry's compressed bytes, so a stream
// that claims more is taken as broken rather than read past.
#include "zip/zip_extract.h"

#include <zlib.h>

#include "common/member.h"

namespace zip {

namespace {

using member::kResultBrokenData;
using member::kResultNoMemory;
using member::kResultSuccess;

constexpr DWORD kChunk = 64 * 1024;
constexpr int kRawDeflate = -MAX_WBITS;  // no zlib header: the deflate data as zip keeps it

struct Buffers {
  unsigned char *in;
  unsigned char *out;
};

bool allocate(Buffers &b) {
  b.in = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, kChunk));
  b.out = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, kChunk));
  return b.in && b.out;
}

void release(Buffers &b) {
  if (b.in) HeapFree(GetProcessHeap(), 0, b.in);
  if (b.out) HeapFree(GetProcessHeap(), 0, b.out);
}

int copyStored(const member::Source &source, const ZipEntry &entry, uint64_t at, Buffers &b,
               member::Output &out, uLong &crc) {
  if (entry.compsize != entry.size) return kResultBrokenData;
  for (DWORD done = 0; done < entry.size;) {
    DWORD n = entry.size - done < kChunk ? entry.size - done : kChunk;
    int rc = member::readAt(source, at + done, b.in, n);
    if (rc == kResultSuccess) rc = member::writeOutput(out, b.in, n);
    if (rc != kResultSuccess) return rc;
    crc = crc32(crc, b.in, n);
    done += n;
  }
  return kResultSuccess;
}

int inflateData(const member::Source &source, const ZipEntry &entry, uint64_t at, Buffers &b,
                member::Output &out, uLong &crc) {
  z_stream stream = {};
  int z = inflateInit2(&stream, kRawDeflate);
  if (z != Z_OK) return z == Z_MEM_ERROR ? kResultNoMemory : member::kResultInternalError;
  int rc = kResultSuccess;
  DWORD consumed = 0;  // compressed bytes handed to zlib
  while (rc == kResultSuccess && z != Z_STREAM_END) {
    if (stream.avail_in == 0) {
      if (consumed == entry.compsize) {
        rc = kResultBrokenData;  // the stream goes on past the entry's data
        break;
      }
      DWORD n = entry.compsize - consumed < kChunk ? entry.compsize - consumed : kChunk;
      rc = member::readAt(source, at + consumed, b.in, n);
      if (rc != kResultSuccess) break;
      consumed += n;
      stream.next_in = b.in;
      stream.avail_in = n;
    }
    stream.next_out = b.out;
    stream.avail_out = kChunk;
    z = inflate(&stream, Z_NO_FLUSH);
    if (z == Z_MEM_ERROR) {
      rc = kResultNoMemory;
    } else if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) {
      rc = kResultBrokenData;
    } else {
      DWORD produced = kChunk - stream.avail_out;
      if (produced) {
        rc = member::writeOutput(out, b.out, produced);
        crc = crc32(crc, b.out, produced);
      }
    }
  }
  inflateEnd(&stream);
  return rc;
}

}  // namespace

int extractEntry(const member::Source &source, const ZipEntry &entry, uint64_t dataOffset,
                 member::Output &out) {
  Buffers buffers = {};
  int rc = allocate(buffers) ? kResultSuccess : kResultNoMemory;
  uLong crc = crc32(0, Z_NULL, 0);
  if (rc == kResultSuccess)
    rc = entry.method == kMethodStored ? copyStored(source, entry, dataOffset, buffers, out, crc)
                                       : inflateData(source, entry, dataOffset, buffers, out, crc);
  release(buffers);
  if (rc == kResultSuccess && crc != entry.crc) rc = kResultBrokenData;
  if (rc == kResultSuccess) return member::closeOutput(out);
  member::abandonOutput(out);
  return rc;
}

}  // namespace zip
