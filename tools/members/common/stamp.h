// What tells one file from another under the same name without reading it: its file id (the
// index number the file system gives it), size, creation, last-write and change times. A restore (cp -p, an unpacked backup) or a file renamed over the
// old one may put back the size and the old creation and last-write times, but not the change
// time, which the system sets whenever the file's data or times are written.
#pragma once

#include <windows.h>
#include <stdint.h>

namespace member {

struct FileStamp {
  uint64_t size;
  uint64_t created;  // FILETIME units
  uint64_t written;
  uint64_t changed;  // 0 where the file system or the system keeps none
  uint64_t id;       // the file's index number on its volume; 0 where it is not known
};

// The stamp of the file at path, without opening it: NtQueryInformationByName's FileStat class
// (Windows 10 1709 and later, and Wine: the id with the times), else NtQueryFullAttributesFile
// (about the cost of GetFileAttributesExW, which reads the same but leaves the change time out;
// no id), else GetFileAttributesExW; the ntdll functions are looked up. False for a folder or a
// file that is not there.
bool stampByName(const wchar_t *path, FileStamp &out);

// The stamp of the open file: GetFileInformationByHandleEx's basic information, the size and
// the index number (NtQueryInformationFile, looked up); GetFileTime where the system lacks the
// first.
bool stampOfFile(HANDLE file, FileStamp &out);

// True when both stamps describe the same file. The change times and the ids count when both
// are known.
bool sameStamp(const FileStamp &a, const FileStamp &b);

}  // namespace member
