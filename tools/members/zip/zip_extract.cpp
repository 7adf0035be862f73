// Stored data is copied and deflated data inflated by zlib as raw deflate, both in 64 KiB chunks
// with a running CRC-32. Inflation stops at the end of the entry's compressed bytes, so a stream
// that claims more is taken as broken rather than read past, and zlib is never given room for
// more than one byte past the entry's size, so a stream that inflates beyond it (a zip bomb that
// declares a small size) is stopped there and taken as broken.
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

DWORD chunk(uint64_t left) { return left < kChunk ? static_cast<DWORD>(left) : kChunk; }

int copyStored(const member::Source &source, const Expected &entry, uint64_t at, Buffers &b,
               member::Output &out, uLong &crc) {
  if (entry.compsize != entry.size) return kResultBrokenData;
  for (uint64_t done = 0; done < entry.size;) {
    DWORD n = chunk(entry.size - done);
    int rc = member::readAt(source, at + done, b.in, n);
    if (rc == kResultSuccess) rc = member::writeOutput(out, b.in, n);
    if (rc != kResultSuccess) return rc;
    crc = crc32(crc, b.in, n);
    done += n;
  }
  return kResultSuccess;
}

int inflateData(const member::Source &source, const Expected &entry, uint64_t at, Buffers &b,
                member::Output &out, uLong &crc) {
  z_stream stream = {};
  int z = inflateInit2(&stream, kRawDeflate);
  if (z != Z_OK) return z == Z_MEM_ERROR ? kResultNoMemory : member::kResultInternalError;
  int rc = kResultSuccess;
  uint64_t consumed = 0;  // compressed bytes handed to zlib
  uint64_t produced = 0;  // bytes inflated
  while (rc == kResultSuccess && z != Z_STREAM_END) {
    if (stream.avail_in == 0) {
      if (consumed == entry.compsize) {
        rc = kResultBrokenData;  // the stream goes on past the entry's data
        break;
      }
      DWORD n = chunk(entry.compsize - consumed);
      rc = member::readAt(source, at + consumed, b.in, n);
      if (rc != kResultSuccess) break;
      consumed += n;
      stream.next_in = b.in;
      stream.avail_in = n;
    }
    // Room for what is left of the entry and one byte more, which shows a stream too long.
    DWORD room = chunk(entry.size - produced + 1);
    stream.next_out = b.out;
    stream.avail_out = room;
    z = inflate(&stream, Z_NO_FLUSH);
    if (z == Z_MEM_ERROR) {
      rc = kResultNoMemory;
    } else if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) {
      rc = kResultBrokenData;
    } else {
      DWORD n = room - stream.avail_out;
      produced += n;
      if (produced > entry.size) {
        rc = kResultBrokenData;  // inflates past its size: nothing more is made
      } else if (n) {
        rc = member::writeOutput(out, b.out, n);
        crc = crc32(crc, b.out, n);
      }
    }
  }
  inflateEnd(&stream);
  return rc;
}

}  // namespace

int extractEntry(const member::Source &source, const Expected &entry, uint64_t dataOffset,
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
