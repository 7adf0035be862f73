// File stamps. The ntdll and kernel32 functions are looked up, not imported, so that a member
// still loads where one is missing; two threads that look one up at once store the same value.
#include "common/stamp.h"

#include <winternl.h>

namespace member {

namespace {

typedef BOOLEAN(NTAPI *DosToNtPathFn)(PCWSTR, PUNICODE_STRING, PCWSTR *, PVOID);
typedef LONG(NTAPI *QueryAttributesFn)(POBJECT_ATTRIBUTES, PFILE_NETWORK_OPEN_INFORMATION);
typedef VOID(NTAPI *FreeTextFn)(PUNICODE_STRING);
typedef BOOL(WINAPI *FileInfoExFn)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
typedef LONG(NTAPI *QueryByNameFn)(POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
typedef LONG(NTAPI *QueryFileFn)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
constexpr ULONG kFileInternalInformation = 6;  // the file's index number, a LARGE_INTEGER

// NtQueryInformationByName's FileStatInformation (class 68), as the system lays it out.
constexpr ULONG kFileStatInformation = 68;
struct FileStatInformation {
  LARGE_INTEGER fileId;
  LARGE_INTEGER creationTime;
  LARGE_INTEGER lastAccessTime;
  LARGE_INTEGER lastWriteTime;
  LARGE_INTEGER changeTime;
  LARGE_INTEGER allocationSize;
  LARGE_INTEGER endOfFile;
  ULONG fileAttributes;
  ULONG reparseTag;
  ULONG numberOfLinks;
  ULONG effectiveAccess;
};

void *const kNotResolved = reinterpret_cast<void *>(1);
void *volatile g_dosToNt = kNotResolved;
void *volatile g_queryAttributes = kNotResolved;
void *volatile g_freeText = kNotResolved;
void *volatile g_fileInfoEx = kNotResolved;
void *volatile g_queryByName = kNotResolved;
void *volatile g_queryFile = kNotResolved;

void *resolve(void *volatile &slot, const char *module, const char *name) {
  void *fn = slot;
  if (fn == kNotResolved) {
    HMODULE m = GetModuleHandleA(module);
    fn = m ? reinterpret_cast<void *>(GetProcAddress(m, name)) : nullptr;
    InterlockedExchangePointer(&slot, fn);
  }
  return fn;
}

uint64_t value(const FILETIME &t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The stamp through NtQueryFullAttributesFile; false when ntdll lacks a function or the query
// fails, and the caller asks GetFileAttributesExW instead.
bool queryByName(const wchar_t *path, FileStamp &out, bool &answered) {
  answered = false;
  auto toNt = reinterpret_cast<DosToNtPathFn>(
      resolve(g_dosToNt, "ntdll.dll", "RtlDosPathNameToNtPathName_U"));
  auto query = reinterpret_cast<QueryAttributesFn>(
      resolve(g_queryAttributes, "ntdll.dll", "NtQueryFullAttributesFile"));
  auto freeText =
      reinterpret_cast<FreeTextFn>(resolve(g_freeText, "ntdll.dll", "RtlFreeUnicodeString"));
  if (!toNt || !query || !freeText) return false;
  auto byName = reinterpret_cast<QueryByNameFn>(
      resolve(g_queryByName, "ntdll.dll", "NtQueryInformationByName"));
  UNICODE_STRING name;
  if (!toNt(path, &name, nullptr, nullptr)) return false;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  // The stat class first: it tells the id too. A system without it answers an error that is
  // not about the file (an unknown class), and the older query runs.
  if (byName) {
    FileStatInformation stat;
    IO_STATUS_BLOCK io;
    LONG status = byName(&attributes, &io, &stat, sizeof stat, kFileStatInformation);
    if (status >= 0) {
      freeText(&name);
      answered = true;
      if (stat.fileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
      out.size = static_cast<uint64_t>(stat.endOfFile.QuadPart);
      out.created = static_cast<uint64_t>(stat.creationTime.QuadPart);
      out.written = static_cast<uint64_t>(stat.lastWriteTime.QuadPart);
      out.changed = static_cast<uint64_t>(stat.changeTime.QuadPart);
      out.id = static_cast<uint64_t>(stat.fileId.QuadPart);
      return true;
    }
  }
  FILE_NETWORK_OPEN_INFORMATION info;
  LONG status = query(&attributes, &info);
  freeText(&name);
  if (status < 0) return false;
  answered = true;
  if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  out.size = static_cast<uint64_t>(info.EndOfFile.QuadPart);
  out.created = static_cast<uint64_t>(info.CreationTime.QuadPart);
  out.written = static_cast<uint64_t>(info.LastWriteTime.QuadPart);
  out.changed = static_cast<uint64_t>(info.ChangeTime.QuadPart);
  out.id = 0;
  return true;
}

}  // namespace

bool stampByName(const wchar_t *path, FileStamp &out) {
  if (!path) return false;
  bool answered;
  if (queryByName(path, out, answered)) return true;
  if (answered) return false;  // a folder
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  out.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  out.created = value(data.ftCreationTime);
  out.written = value(data.ftLastWriteTime);
  out.changed = 0;
  out.id = 0;
  return true;
}

bool stampOfFile(HANDLE file, FileStamp &out) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return false;
  out.size = static_cast<uint64_t>(size.QuadPart);
  // The index number alone (GetFileInformationByHandle would ask for the volume's serial too,
  // which Wine answers through its mount manager at the cost of a call to another process).
  auto queryFile = reinterpret_cast<QueryFileFn>(
      resolve(g_queryFile, "ntdll.dll", "NtQueryInformationFile"));
  LARGE_INTEGER index;
  IO_STATUS_BLOCK io;
  out.id = queryFile && queryFile(file, &io, &index, sizeof index, kFileInternalInformation) >= 0
               ? static_cast<uint64_t>(index.QuadPart)
               : 0;
  auto infoEx = reinterpret_cast<FileInfoExFn>(
      resolve(g_fileInfoEx, "kernel32.dll", "GetFileInformationByHandleEx"));
  FILE_BASIC_INFO basic;
  if (infoEx && infoEx(file, FileBasicInfo, &basic, sizeof basic)) {
    out.created = static_cast<uint64_t>(basic.CreationTime.QuadPart);
    out.written = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
    out.changed = static_cast<uint64_t>(basic.ChangeTime.QuadPart);
    return true;
  }
  FILETIME created, written;
  if (!GetFileTime(file, &created, nullptr, &written)) return false;
  out.created = value(created);
  out.written = value(written);
  out.changed = 0;
  return true;
}

bool sameStamp(const FileStamp &a, const FileStamp &b) {
  return a.size == b.size && a.created == b.created && a.written == b.written &&
         (a.changed == 0 || b.changed == 0 || a.changed == b.changed) &&
         (a.id == 0 || b.id == 0 || a.id == b.id);
}

}  // namespace member
