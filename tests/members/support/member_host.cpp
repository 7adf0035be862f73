// The member tests' host helpers.
#include "support/member_host.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

namespace mt {

// The null pointer ends the list for the loop in intactArchives, so new names go before it. Each
// name needs a manifest, the same name with .txt added, and an ending that memberFor maps to the
// right member.
const char *const kTarArchives[] = {"ustar.tar", "gnu.tar",  "pax.tar", "evil.tar",
                                    "small.tar", "wide.tar", nullptr};
const char *const kZipArchives[] = {"store.zip",       "deflate.zip", "names.zip",
                                    "stream.zip",      "evil.zip",    "small.zip",
                                    "zip64-local.zip", "zip64.zip",   "wide.zip",
                                    nullptr};

std::vector<std::string> intactArchives() {
  std::vector<std::string> all;
  for (const char *const *a = kTarArchives; *a; ++a) all.push_back(*a);
  for (const char *const *a = kZipArchives; *a; ++a) all.push_back(*a);
  return all;
}

namespace {

// A missing export is recorded as a test failure and comes back as null, which the list and
// extract helpers test before they call. The cast goes through void (*)() because GCC's check of
// function type casts accepts that type as matching any other.
template <typename F>
F resolve(HMODULE module, const char *name) {
  FARPROC p = GetProcAddress(module, name);
  EXPECT_NE(p, nullptr) << "missing export " << name;
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

// file is the name kept in the record and path is what gets loaded; they differ for a MemberCopy,
// which loads a copy under the original's name. After a failed load no export is looked up, so
// there is one failure and not one for each function.
Member loadFrom(const std::string &file, const std::string &path) {
  Member m;
  m.file = file;
  m.module = LoadLibraryA(path.c_str());
  EXPECT_NE(m.module, nullptr) << "cannot load " << file << ": " << GetLastError();
  if (!m.module) return m;
  m.getPluginInfo = resolve<test::GetPluginInfoFn>(m.module, "GetPluginInfo");
  m.isSupported = resolve<test::IsSupportedFn>(m.module, "IsSupported");
  m.getArchiveInfo = resolve<test::GetArchiveInfoFn>(m.module, "GetArchiveInfo");
  m.getFileInfo = resolve<test::GetFileInfoFn>(m.module, "GetFileInfo");
  m.getFile = resolve<test::GetFileFn>(m.module, "GetFile");
  m.configurationDlg = resolve<test::ConfigurationDlgFn>(m.module, "ConfigurationDlg");
  m.getPluginInfoW = resolve<GetPluginInfoWFn>(m.module, "GetPluginInfoW");
  m.isSupportedW = resolve<IsSupportedWFn>(m.module, "IsSupportedW");
  m.getArchiveInfoW = resolve<GetArchiveInfoWFn>(m.module, "GetArchiveInfoW");
  m.getFileInfoW = resolve<GetFileInfoWFn>(m.module, "GetFileInfoW");
  m.getFileW = resolve<GetFileWFn>(m.module, "GetFileW");
  return m;
}

Member load(const std::string &file) { return loadFrom(file, memberPath(file)); }

// Turns %XX into the byte it names: in "a%7Cb" the digits 7C give '|', k moves from 1 to 3 and the
// loop goes on at 'b'. A '%' with fewer than two characters after it is copied as it is. Call it
// after split, or an escaped tab or bar would be taken for a separator.
std::string unescape(const std::string &text) {
  std::string out;
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '%' && k + 2 < text.size()) {
      out += static_cast<char>(strtoul(text.substr(k + 1, 2).c_str(), nullptr, 16));
      k += 2;
    } else {
      out += text[k];
    }
  }
  return out;
}

// Empty parts are kept: "docs|" gives "docs" and "", and an empty line gives one empty part. The
// result therefore has at least one element, and parts[0] can be read without a check.
std::vector<std::string> split(const std::string &line, char by) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(by, start);
    parts.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Serves both widths, taking the record type from the listing's vector. It takes over the block:
// the records are copied out and the block is freed here, so callers must not touch it afterwards.
template <typename L>
L readBlock(int rc, HLOCAL block) {
  typedef typename decltype(L::records)::value_type Record;
  L listing;
  listing.rc = rc;
  if (rc != 0 || !block) {
    if (block) LocalFree(block);
    return listing;
  }
  // The size only bounds the loop. The listing ends at the first record whose method is empty, and
  // terminated tells whether one was met.
  SIZE_T size = LocalSize(block);
  const char *p = static_cast<const char *>(LocalLock(block));
  EXPECT_NE(p, nullptr) << "the listing is not a local block";
  if (!p) return listing;
  // For a fixed block LocalLock returns the handle itself; a pointer that differs from the handle
  // shows that the block was allocated as moveable.
  EXPECT_NE(static_cast<const void *>(p), static_cast<const void *>(block))
      << "the listing block is not moveable";
  // The bound is on the end of the record, so a remainder shorter than one record is not read.
  for (SIZE_T at = 0; at + sizeof(Record) <= size; at += sizeof(Record)) {
    Record r;
    memcpy(&r, p + at, sizeof r);
    if (r.method[0] == '\0') {
      listing.terminated = true;
      break;
    }
    listing.records.push_back(r);
  }
  LocalUnlock(block);
  // LocalFree returns null on success and the handle on failure.
  EXPECT_EQ(LocalFree(block), nullptr);
  return listing;
}

// Puts each folder, marked by a closing backslash, before what is in it, with names relative to
// base. base must be empty or end in a backslash, since the pattern is made by plain joining.
void walk(const std::string &base, const std::string &relative, std::vector<std::string> &out) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((base + relative + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::string name = found.cFileName;
    // Following either of these would recurse without end.
    if (name == "." || name == "..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      out.push_back(relative + name + "\\");
      walk(base, relative + name + "\\", out);
    } else {
      out.push_back(relative + name);
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

}  // namespace

// Loads each member once and keeps it for the whole run. References handed out stay valid when
// others are added, as a std::map does not move its elements.
const Member &member(const std::string &file) {
  static std::map<std::string, Member> loaded;
  auto it = loaded.find(file);
  // An entry without a module is a load that failed earlier; it is tried again and replaced in
  // place, so each test that needs the member reports the failure.
  if (it == loaded.end() || !it->second.module)
    it = loaded.insert_or_assign(file, load(file)).first;
  return it->second;
}

// Takes off the extension, TAR00AM.SPI giving TAR00AM, and lets test::plugin make the name of the
// built file.
std::string memberPath(const std::string &file) {
  return test::buildPath(test::plugin(file.substr(0, file.rfind('.'))));
}

// Goes by the last four characters alone: whatever does not end in .tar is given to the zip
// member, "sample.tar.xz" too.
const Member &memberFor(const std::string &archive) {
  bool tar = archive.size() > 4 && archive.compare(archive.size() - 4, 4, ".tar") == 0;
  return member(tar ? "TAR00AM.SPI" : "ZIP00AM.SPI");
}

std::string archivePath(const std::string &archive) {
  return test::buildPath("archives/" + archive);
}

// The check is there because a missing source could otherwise be taken for an empty one.
std::string sourceBytes(const std::string &source) {
  std::string path = archivePath("src/" + source);
  EXPECT_TRUE(test::fileExists(path)) << "no source file " << path;
  return test::readFile(path);
}

// Reads one row for each line of ten tab-separated fields: position, packed size, size, time,
// method, CRC, source, then the name as shown under code page 1252, under 932 and by the wide
// calls. Rows that are not shown are returned too, with shown or shownWide false; shownRows
// filters them.
std::vector<Row> manifest(const std::string &archive) {
  std::vector<Row> rows;
  UINT acp = GetACP();
  int column;
  // The 8-bit names depend on the code page the program runs with, so the column is chosen at run
  // time. Under any other code page the test fails here and gets no rows.
  if (acp == 1252) {
    column = 7;
  } else if (acp == 932) {
    column = 8;
  } else {
    ADD_FAILURE() << "the manifests know code pages 1252 and 932, not " << acp;
    return rows;
  }
  std::string text = test::readFile(archivePath(archive + ".txt"));
  EXPECT_FALSE(text.empty()) << "no manifest for " << archive;
  for (const std::string &line : split(text, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> f = split(line, '\t');
    EXPECT_EQ(f.size(), 10u) << line;
    // EXPECT does not leave the function, so a malformed line is skipped here before its fields
    // are indexed.
    if (f.size() != 10) continue;
    Row r;
    r.position = strtoul(f[0].c_str(), nullptr, 10);
    r.compsize = strtoul(f[1].c_str(), nullptr, 10);
    r.filesize = strtoul(f[2].c_str(), nullptr, 10);
    r.mtime = strtol(f[3].c_str(), nullptr, 10);
    r.method = f[4];
    r.crc = strtoul(f[5].c_str(), nullptr, 10);
    // A lone "-" means none: no source file here, and not shown in the name columns.
    r.source = f[6] == "-" ? "" : f[6];
    r.shown = f[column] != "-";
    if (r.shown) {
      // The bar parts the folder path from the file name and is split before unescaping, so a bar
      // inside a name has to be written %7C.
      std::vector<std::string> parts = split(f[column], '|');
      EXPECT_EQ(parts.size(), 2u) << line;
      r.path = unescape(parts[0]);
      r.name = parts.size() > 1 ? unescape(parts[1]) : "";
    }
    r.shownWide = f[9] != "-";
    if (r.shownWide) {
      std::vector<std::string> parts = split(f[9], '|');
      EXPECT_EQ(parts.size(), 2u) << line;
      // Unescaping comes first because the column is UTF-8 and a character may be escaped byte by
      // byte: %E4%B8%AD has to become three bytes before wide can make one character of them. The
      // 8-bit columns are used as bytes, without conversion.
      r.pathWide = wide(unescape(parts[0]));
      r.nameWide = parts.size() > 1 ? wide(unescape(parts[1])) : L"";
    }
    rows.push_back(r);
  }
  return rows;
}

std::vector<Row> shownRows(const std::vector<Row> &rows) {
  std::vector<Row> out;
  for (const Row &r : rows)
    if (r.shown) out.push_back(r);
  return out;
}

// A row hidden from the 8-bit listing has no 8-bit name, so its wide name is given in UTF-8.
// Longer text is cut to fit the buffer.
std::string describe(const Row &row) {
  std::string name = row.shown ? row.path + row.name : utf8(row.pathWide + row.nameWide);
  char text[1200];
  snprintf(text, sizeof text, "entry at %lu (%s, source %s)", row.position, name.c_str(),
           row.source.empty() ? "-" : row.source.c_str());
  return text;
}

// The length is passed explicitly, so no closing null is counted or written. For empty text both
// calls return 0 and the result is empty.
std::wstring fromAcp(const std::string &text) {
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

// True only if the code page holds text exactly. Under 1252 U+00FC passes, while U+4E2D sets lossy
// and fails. Go by the result and not by out, which may be filled even when the last check fails.
bool toAcp(const std::wstring &text, std::string &out) {
  out.clear();
  // The API returns 0 for a length of zero, which the test below would take for a failure.
  if (text.empty()) return true;
  BOOL lossy = FALSE;
  // Without WC_NO_BEST_FIT_CHARS Windows may put a similar character in place of one the code page
  // lacks and not report it as lossy.
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(),
                              static_cast<int>(text.size()), nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) return false;
  out.assign(n, '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), static_cast<int>(text.size()),
                      &out[0], n, nullptr, &lossy);
  // Converting back catches a mapping that loses something without setting the flag.
  return !lossy && fromAcp(out) == text;
}

// The list is complete before the first deletion, so no search is open on a folder being removed.
// Results are not checked: tests call this before creating a folder, when there may be nothing to
// remove.
void removeTreeW(const std::wstring &folder) {
  std::wstring base = folder;
  if (!base.empty() && base.back() != L'\\') base += L'\\';
  std::vector<std::wstring> found = contentsW(base);
  // Deepest first: files and folders below a folder come after it.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    std::wstring path = base + *it;
    if (!it->empty() && it->back() == L'\\')
      RemoveDirectoryW(path.c_str());
    else
      DeleteFileW(path.c_str());
  }
  RemoveDirectoryW(base.c_str());
}

// offset is where the archive starts within the file. A member without the export gives a default
// Listing.
Listing listFile(const Member &m, const std::string &path, zemu::SpiLong offset) {
  if (!m.getArchiveInfo) return Listing();
  HLOCAL block = reinterpret_cast<HLOCAL>(1);  // a member must set it on every return
  int rc = m.getArchiveInfo(path.c_str(), offset, 0, &block);
  // Catches a member that fails without touching the handle, since the 1 set above would still be
  // there.
  if (rc != 0) {
    EXPECT_EQ(block, nullptr) << "a failed listing left a block, rc " << rc;
  }
  // On failure null is passed on, so that readBlock does not try to free the made-up handle.
  return readBlock<Listing>(rc, rc == 0 ? block : nullptr);
}

// The guarded copy lives until the return, and the records are copies, so nothing in the result
// points into it.
Listing listImage(const Member &m, const std::string &bytes) {
  if (!m.getArchiveInfo) return Listing();
  GuardedBuffer image(bytes);
  HLOCAL block = reinterpret_cast<HLOCAL>(1);
  int rc = m.getArchiveInfo(image.data, static_cast<zemu::SpiLong>(bytes.size()), kMemoryInput, &block);
  if (rc != 0) {
    EXPECT_EQ(block, nullptr) << "a failed listing left a block, rc " << rc;
  }
  return readBlock<Listing>(rc, rc == 0 ? block : nullptr);
}

// Returns the member's own code, or -100 if it has no GetFile. The folder is copied to a writable
// buffer with a closing null because the export takes a non-const pointer.
int extractToFolder(const Member &m, const std::string &archive, DWORD position,
                    const std::string &folder, test::ProgressFn progress, zemu::SpiLong lData) {
  if (!m.getFile) return -100;
  std::vector<char> dest(folder.begin(), folder.end());
  dest.push_back('\0');
  return m.getFile(archive.c_str(), static_cast<zemu::SpiLong>(position), dest.data(), 0, progress, lData);
}

// With kMemoryOutput the destination argument is the address of a handle, cast to char *, through
// which the member hands over the block. The block is freed here once its bytes are copied.
Extracted extractToMemory(const Member &m, const std::string &archive, DWORD position,
                          test::ProgressFn progress, zemu::SpiLong lData) {
  Extracted out;
  if (!m.getFile) return out;
  HLOCAL block = reinterpret_cast<HLOCAL>(1);
  out.rc = m.getFile(archive.c_str(), static_cast<zemu::SpiLong>(position), reinterpret_cast<char *>(&block),
                     kMemoryOutput, progress, lData);
  // Looser than for listings: a failed extraction may set the handle to null or leave it
  // untouched, but must not put a real block there.
  if (out.rc != 0) {
    EXPECT_TRUE(block == nullptr || block == reinterpret_cast<HLOCAL>(1))
        << "a failed extraction handed over a block, rc " << out.rc;
    return out;
  }
  const char *p = static_cast<const char *>(LocalLock(block));
  EXPECT_NE(p, nullptr) << "the extracted entry is not a local block";
  if (!p) return out;
  EXPECT_NE(static_cast<const void *>(p), static_cast<const void *>(block))
      << "the extracted block is not moveable";
  // The whole block is taken, so surplus bytes after the entry make the size test in holds fail.
  out.bytes.assign(p, LocalSize(block));
  LocalUnlock(block);
  EXPECT_EQ(LocalFree(block), nullptr);
  return out;
}

WideListing listFileW(const Member &m, const std::wstring &path, zemu::SpiLong offset) {
  if (!m.getArchiveInfoW) return WideListing();
  HLOCAL block = reinterpret_cast<HLOCAL>(1);
  int rc = m.getArchiveInfoW(path.c_str(), offset, 0, &block);
  if (rc != 0) {
    EXPECT_EQ(block, nullptr) << "a failed listing left a block, rc " << rc;
  }
  return readBlock<WideListing>(rc, rc == 0 ? block : nullptr);
}

// The cast is only there to fit the parameter: the image is still bytes, and its length is given
// in bytes, not in wide characters.
WideListing listImageW(const Member &m, const std::string &bytes) {
  if (!m.getArchiveInfoW) return WideListing();
  GuardedBuffer image(bytes);
  HLOCAL block = reinterpret_cast<HLOCAL>(1);
  int rc = m.getArchiveInfoW(reinterpret_cast<const wchar_t *>(image.data),
                             static_cast<zemu::SpiLong>(bytes.size()), kMemoryInput, &block);
  if (rc != 0) {
    EXPECT_EQ(block, nullptr) << "a failed listing left a block, rc " << rc;
  }
  return readBlock<WideListing>(rc, rc == 0 ? block : nullptr);
}

// The wide twin of extractToFolder, without progress; -100 again means the export is missing.
int extractToFolderW(const Member &m, const std::wstring &archive, ULONG_PTR position,
                     const std::wstring &folder) {
  if (!m.getFileW) return -100;
  std::vector<wchar_t> dest(folder.begin(), folder.end());
  dest.push_back(L'\0');
  return m.getFileW(archive.c_str(), static_cast<zemu::SpiLong>(position), dest.data(), 0,
                    nullptr, 0);
}

Extracted extractToMemoryW(const Member &m, const std::wstring &archive, ULONG_PTR position) {
  Extracted out;
  if (!m.getFileW) return out;
  HLOCAL block = reinterpret_cast<HLOCAL>(1);
  out.rc = m.getFileW(archive.c_str(), static_cast<zemu::SpiLong>(position),
                      reinterpret_cast<wchar_t *>(&block), kMemoryOutput, nullptr, 0);
  if (out.rc != 0) {
    EXPECT_TRUE(block == nullptr || block == reinterpret_cast<HLOCAL>(1))
        << "a failed extraction handed over a block, rc " << out.rc;
    return out;
  }
  const char *p = static_cast<const char *>(LocalLock(block));
  EXPECT_NE(p, nullptr) << "the extracted entry is not a local block";
  if (!p) return out;
  out.bytes.assign(p, LocalSize(block));
  LocalUnlock(block);
  EXPECT_EQ(LocalFree(block), nullptr);
  return out;
}

std::string utf8(const std::wstring &text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n,
                      nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string &utf8Text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8Text.c_str(), static_cast<int>(utf8Text.size()),
                              nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8Text.c_str(), static_cast<int>(utf8Text.size()), &out[0],
                      n);
  return out;
}

// Opened with read sharing only, so the call fails while another handle has the file open for
// writing.
std::string readFileW(const std::wstring &path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(f, INVALID_HANDLE_VALUE) << "cannot read " << utf8(path);
  if (f == INVALID_HANDLE_VALUE) return std::string();
  std::string bytes;
  // Static to keep 64 KB off the stack; the function must therefore not run on two threads at
  // once.
  static char chunk[65536];
  DWORD got = 0;
  while (ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got) bytes.append(chunk, got);
  CloseHandle(f);
  return bytes;
}

// An empty entry is expected as a block of one byte, whose value is not looked at: a moveable
// block of size zero counts as discarded and cannot be locked. Otherwise the sizes must be equal,
// 5 bytes for 5. A failed extraction has no bytes and so never matches, even against empty
// contents.
bool holds(const Extracted &out, const std::string &expected) {
  return out.bytes.size() == std::max<size_t>(expected.size(), 1) &&
         out.bytes.compare(0, expected.size(), expected) == 0;
}

std::vector<std::string> contents(const std::string &folder) {
  std::vector<std::string> out;
  std::string base = folder;
  // Looking at the last byte alone would not do under code page 932, where 0x5C can be the second
  // half of a character. In UTF-16 that doubt does not exist, so contentsW looks at back().
  if (!base.empty() && !test::endsInBackslash(base)) base += '\\';
  walk(base, "", out);
  return out;
}

namespace {

// Keeps the same order as walk, folder before contents; removeTreeW depends on it when it goes
// through the list backwards.
void walkW(const std::wstring &base, const std::wstring &relative, std::vector<std::wstring> &out) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((base + relative + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      out.push_back(relative + name + L"\\");
      walkW(base, relative + name + L"\\", out);
    } else {
      out.push_back(relative + name);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

std::vector<std::wstring> contentsW(const std::wstring &folder) {
  std::vector<std::wstring> out;
  std::wstring base = folder;
  if (!base.empty() && base.back() != L'\\') base += L'\\';
  walkW(base, L"", out);
  return out;
}

// Places the bytes so that the last one lies right before an inaccessible page. With pages of
// 4096, 5000 bytes take 2 pages plus the guard: the guard is at 8192 and data at 3192. For no
// bytes data is the guard itself and any read through it faults. data has no particular alignment.
GuardedBuffer::GuardedBuffer(const std::string &bytes) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  SIZE_T page = info.dwPageSize;
  SIZE_T pages = (bytes.size() + page - 1) / page;
  region = VirtualAlloc(nullptr, (pages + 1) * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  EXPECT_NE(region, nullptr);
  if (!region) return;
  char *guard = static_cast<char *>(region) + pages * page;
  DWORD old;
  EXPECT_TRUE(VirtualProtect(guard, page, PAGE_NOACCESS, &old));
  data = guard - bytes.size();
  memcpy(data, bytes.data(), bytes.size());
}

GuardedBuffer::~GuardedBuffer() {
  // MEM_RELEASE needs the base address and a size of 0, which is why region is kept beside data.
  if (region) VirtualFree(region, 0, MEM_RELEASE);
}

// Gives a test its own instance of a member with its own settings. A DLL loaded from another path
// is a separate module with separate globals, so nothing cached by member is shared. The INI is
// written before the load, so it is there however early the member reads it.
MemberCopy::MemberCopy(const std::string &file, const std::string &ini) {
  std::string copy = folder / (std::string("COPY00AM") + zemu::kPluginSuffix);
  EXPECT_TRUE(CopyFileA(memberPath(file).c_str(), copy.c_str(), FALSE));
  test::writeFile(folder / "COPY00AM.INI", ini);
  m = loadFrom(file, copy);
}

// The body runs before the fields are destroyed, so the module is released while folder still
// exists; Windows does not delete a DLL that is loaded. No pointer taken from m may be called
// after this.
MemberCopy::~MemberCopy() {
  if (m.module) {
    EXPECT_TRUE(FreeLibrary(m.module));
  }
}

// Checks one entry by its exact path and name, then its contents on disk. The ASSERTs leave only
// this function, so the calling test goes on after a failure.
void expectListedAndWritten(const NamedEntry &c) {
  SCOPED_TRACE(std::string(c.archive) + " " + c.path + c.name);
  const Member &m = memberFor(c.archive);
  Listing listing = listFile(m, archivePath(c.archive));
  ASSERT_EQ(listing.rc, 0);
  // Points into listing.records, which must stay unchanged while it is used.
  const Record *found = nullptr;
  for (const Record &r : listing.records)
    if (std::string(r.path) == c.path && std::string(r.filename) == c.name) found = &r;
  ASSERT_NE(found, nullptr) << "not listed";
  // A case without a source only asks that the entry is listed.
  if (!c.source) return;
  test::TempDir dest("named");
  ASSERT_EQ(extractToFolder(m, archivePath(c.archive), found->position, dest.path), 0);
  // The folder must hold the file and nothing else, so the entry's path must not be recreated
  // below it.
  EXPECT_EQ(contents(dest.path), std::vector<std::string>{c.name});
  // Compared inside EXPECT_TRUE so that a mismatch does not print both files in full.
  EXPECT_TRUE(test::readFile(dest / c.name) == sourceBytes(c.source));
}

}  // namespace mt
