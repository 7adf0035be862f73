// The member tests' host: the companion members loaded from the build tree with LoadLibraryA, the
// sample archives and their manifests written by make_archives.py, and buffers that end at an
// inaccessible page, so that reading one byte past the host's data faults.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/records.h"
#include "support/host.h"

namespace mt {

// The entry records of the host interface.
typedef zemu::ArchiveEntry Record;
typedef zemu::ArchiveEntryW WideRecord;

// The wide exports: the 8-bit calls' arguments with UTF-16 texts.
typedef int(WINAPI *GetPluginInfoWFn)(int infono, wchar_t *buf, int buflen);
typedef int(WINAPI *IsSupportedWFn)(const wchar_t *filename, zemu::SpiArg dw);
typedef int(WINAPI *GetArchiveInfoWFn)(const wchar_t *buf, zemu::SpiLong len, UINT flag,
                                       HLOCAL *lphInf);
typedef int(WINAPI *GetFileInfoWFn)(const wchar_t *buf, zemu::SpiLong len,
                                    const wchar_t *filename, UINT flag, void *lpInfo);
typedef int(WINAPI *GetFileWFn)(const wchar_t *src, zemu::SpiLong len, wchar_t *dest, UINT flag,
                                test::ProgressFn progress, zemu::SpiLong lData);

constexpr unsigned kMemoryInput = 1;
constexpr unsigned kMemoryOutput = 0x100;
constexpr unsigned kIgnoreCase = 0x80;

struct Member {
  std::string file;
  HMODULE module = nullptr;
  test::GetPluginInfoFn getPluginInfo = nullptr;
  test::IsSupportedFn isSupported = nullptr;
  test::GetArchiveInfoFn getArchiveInfo = nullptr;
  test::GetFileInfoFn getFileInfo = nullptr;
  test::GetFileFn getFile = nullptr;
  test::ConfigurationDlgFn configurationDlg = nullptr;
  GetPluginInfoWFn getPluginInfoW = nullptr;
  IsSupportedWFn isSupportedW = nullptr;
  GetArchiveInfoWFn getArchiveInfoW = nullptr;
  GetFileInfoWFn getFileInfoW = nullptr;
  GetFileWFn getFileW = nullptr;
};

// TAR00AM.SPI or ZIP00AM.SPI from the build tree, loaded once and kept for the process. A member
// that does not load or lacks an export fails the calling test.
const Member &member(const std::string &file);
// The built file of a member named as above: on the 64-bit build TAR00AM.SPH for "TAR00AM.SPI".
std::string memberPath(const std::string &file);
// A copy of a member under a name of its own (COPY00AM.SPI, or .SPH), with the ini file text
// beside it (COPY00AM.INI), loaded for one test and unloaded after it.
struct MemberCopy {
  MemberCopy(const std::string &file, const std::string &ini);
  ~MemberCopy();
  MemberCopy(const MemberCopy &) = delete;
  MemberCopy &operator=(const MemberCopy &) = delete;
  test::TempDir folder{"copy"};
  Member m;
};
// The member for an archive by its extension: ".tar" or ".zip".
const Member &memberFor(const std::string &archive);

std::string archivePath(const std::string &archive);
std::string sourceBytes(const std::string &source);

// One line of an archive's manifest, with the path and name shown under the current code page.
struct Row {
  DWORD position, compsize, filesize;
  LONG mtime;
  std::string method;
  DWORD crc;
  std::string source;  // empty for a member without contents
  bool shown;          // listed under this code page
  std::string path, name;
  bool shownWide;      // listed by GetArchiveInfoW
  std::wstring pathWide, nameWide;
};
// The manifest of archive. The current code page must be 1252 or 932, else the test fails.
std::vector<Row> manifest(const std::string &archive);
// Rows shown under the current code page.
std::vector<Row> shownRows(const std::vector<Row> &rows);
std::string describe(const Row &row);

// UTF-16 text as UTF-8, for messages; and the way back.
std::string utf8(const std::wstring &text);
std::wstring wide(const std::string &utf8Text);

struct Listing {
  int rc = -100;
  std::vector<Record> records;  // up to the end record
  bool terminated = false;      // the end record lay inside the block
};
Listing listFile(const Member &m, const std::string &path, zemu::SpiLong offset = 0);
// Lists an image held in a buffer that ends exactly where an inaccessible page begins.
Listing listImage(const Member &m, const std::string &bytes);

// GetFile to a folder; the folder is passed as given.
int extractToFolder(const Member &m, const std::string &archive, DWORD position,
                    const std::string &folder, test::ProgressFn progress = nullptr, zemu::SpiLong lData = 0);
struct Extracted {
  int rc = -100;
  std::string bytes;  // the block's contents; the block itself is freed
};
// True when the block holds exactly the bytes expected; an empty entry's block has one byte,
// as a local block cannot be empty.
bool holds(const Extracted &out, const std::string &expected);
// GetFile to memory; the block is read and freed.
Extracted extractToMemory(const Member &m, const std::string &archive, DWORD position,
                          test::ProgressFn progress = nullptr, zemu::SpiLong lData = 0);

// Every file and folder below folder, as relative paths ("sub\\name", folders end in "\\").
std::vector<std::string> contents(const std::string &folder);

// A name in the system code page as an 8-bit listing must show it: the archive's record of path
// and name is listed by the member memberFor gives, and, with a source, extracting it to a fresh
// folder writes that one file, under that name, with the source's bytes. Failures are reported
// in the calling test.
struct NamedEntry {
  const char *archive, *path, *name, *source;  // source: none for a folder's record
};
void expectListedAndWritten(const NamedEntry &entry);

// The same through the wide calls.
struct WideListing {
  int rc = -100;
  std::vector<WideRecord> records;
  bool terminated = false;
};
WideListing listFileW(const Member &m, const std::wstring &path, zemu::SpiLong offset = 0);
WideListing listImageW(const Member &m, const std::string &bytes);
int extractToFolderW(const Member &m, const std::wstring &archive, ULONG_PTR position,
                     const std::wstring &folder);
Extracted extractToMemoryW(const Member &m, const std::wstring &archive, ULONG_PTR position);
// Every file and folder below a folder of any name, as contents gives them, in UTF-16.
std::vector<std::wstring> contentsW(const std::wstring &folder);
std::string readFileW(const std::wstring &path);
// Text in the system code page as UTF-16.
std::wstring fromAcp(const std::string &text);
// text in the system code page, when every character converts exactly and back.
bool toAcp(const std::wstring &text, std::string &out);
// Removes a folder of any name with everything below it.
void removeTreeW(const std::wstring &folder);

// A copy of bytes ending exactly at a PAGE_NOACCESS page.
struct GuardedBuffer {
  explicit GuardedBuffer(const std::string &bytes);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;
  char *data = nullptr;
  void *region = nullptr;
};

// Intact sample archives, by member.
extern const char *const kTarArchives[];
extern const char *const kZipArchives[];
std::vector<std::string> intactArchives();

}  // namespace mt
