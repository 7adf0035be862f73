// Where GetFile puts an entry: a file dest\name, written under a temporary name and renamed when
// complete and checked, or a moveable local block for the host. An abandoned output leaves no file
// and no block behind; progress runs from 0 to nDenom and a nonzero answer stops the extraction.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "common/member.h"

namespace member {

constexpr int kOutputPathSize = 32768;  // UTF-16 units of the longest path Windows opens

struct Output {
  bool toMemory;          // a local block for the host instead of a file
  HLOCAL *target;         // the host's variable that receives the block
  HLOCAL block;           // the block being filled
  unsigned char *bytes;   // the locked block
  HANDLE file;            // the temporary file being written
  wchar_t *temporary;     // its name, inside the destination folder (heap, kOutputPathSize)
  wchar_t *final;         // dest\name (heap, kOutputPathSize)
  uint64_t size;          // bytes the entry has
  uint64_t written;       // bytes written so far
  ProgressFn progress;    // the host's callback, or none
  SpiLong lData;          // passed back to the callback
  int shift;              // progress counts in units of 2^shift bytes, to fit an int
  int denominator;        // nDenom of every progress call
};

// Prepares an output for an entry of size bytes named name (a name part, no folders) as flag
// asks: disk (dest is a folder in the system code page) or memory (dest is an HLOCAL *). Reports
// progress 0. kResultStopped when the callback asks to stop, kResultReadError when the file
// cannot be made, kResultNoMemory when the block cannot be had; on any failure nothing is left
// behind.
int openOutput(Output &out, char *dest, unsigned flag, const char *name, uint64_t size,
               ProgressFn progress, SpiLong lData);
// The same with the folder and the name in UTF-16.
int openOutputW(Output &out, wchar_t *dest, unsigned flag, const wchar_t *name, uint64_t size,
                ProgressFn progress, SpiLong lData);

// Appends n bytes and reports progress. kResultBrokenData when the entry would grow past its
// size, kResultStopped when the callback asks to stop, kResultReadError when the write fails.
int writeOutput(Output &out, const void *data, DWORD n);

// Completes the output: the entry must have exactly its size. Renames the file into place, or
// hands the block to the host. On failure the output is abandoned.
int closeOutput(Output &out);

// Removes the temporary file or frees the block; the host's variable is set to none.
void abandonOutput(Output &out);

}  // namespace member
