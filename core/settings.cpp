// Settings file reading and writing. Keys left over from a longer earlier member list stay in the
// file; "0000" bounds the list, so they are never read back. The attach reads the "00AM" keys
// alone; the member list, a few keys per member, is read by the first call that needs it.
//
// Several processes may hold the module at once, and a user may edit the file by hand while one
// does. So the values last read or written are remembered, and an unload writes only the keys
// whose values this process changed since, and the keys the file lacks; the dialog writes all.
//
// The file is read and written through the wide profile functions. A file in the system code page,
// as every 8-bit module writes it, stays in it while every text written has an exact form there;
// before the first text that has none is written, the file becomes UTF-16 (with its byte-order
// mark), which the profile functions of both widths read and write without loss, so that an 8-bit
// module still reads it.
#include "core/settings.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "base/memory.h"
#include "base/paths.h"
#include "base/widetext.h"

namespace zemu {

namespace {

constexpr char kRegistryKey[] = "Software\\Vo.\\ZEMU";
constexpr wchar_t kAbsent[] = L"\x01";  // read back for a key the file lacks; no value is this
constexpr wchar_t kSectionW[] = L"00AM";
constexpr uint32_t kMaxSettingsFileBytes = 64u << 20;  // larger is no settings file

// What the settings file held when this process last read or wrote it.
struct Remembered {
  wchar_t pluginPath[kPathSize];
  wchar_t lastModule[kPathSize];
  wchar_t lastTarget[kPathSize];
  int32_t maskEnable;
  int32_t maskEmpty;
  int32_t infoEnable;
  int32_t holdEnable;
  int32_t cacheEnable;
  PluginRecord *members;  // copy of the member table; none when there was none or no room
  uint32_t memberCount;
  bool membersKnown;      // members holds the member table as it was
  bool listInFile;        // the file holds a member list: read at load or written since
  bool listPending;       // none was read, and no folder scan has filled the table since
  bool listToRead;        // the member list is still to be read into the table (readMemberTable)
  uint32_t damagedCount;  // "0000" of a list read as damaged, over kMaxMembers; 0 for none
};

Remembered g_remembered;

constexpr UINT kNoActiveKey = 0xFFFF;  // Active read back as this: the section has no Active key

// The record's Unread key: kRead without one, and for a value that is no UnreadState.
int32_t readUnread(const wchar_t *fileName, const wchar_t *ini) {
  UINT unread = GetPrivateProfileIntW(fileName, L"Unread", kRead, ini);
  return unread == kAwaitsHelper || unread == kNoArchiveMember ? static_cast<int32_t>(unread) : kRead;
}

void memberKey(wchar_t (&key)[16], uint32_t index) {
  swprintf(key, 16, L"%04u", index + 1);
}

bool fileHas(const wchar_t *section, const wchar_t *key, const wchar_t *ini) {
  wchar_t probe[4];
  GetPrivateProfileStringW(section, key, kAbsent, probe, 4, ini);
  return wcscmp(probe, kAbsent) != 0;
}

// Every profile call opens the file and checks its time (0.1 to 0.3 ms each under Wine here, a good
// part of loading a member), so a pass of reads (the attach, the member list, a save) reads
// each section it asks about whole, with one call, and answers its keys from that text as the
// profile functions answer them: the first line of the key, in any case, decides. Whatever they
// might read otherwise than the plain text says is left to them: a line with blanks around its key
// or value or without "=", a value in quotes or longer than the room, an integer that is not plain
// decimal digits, a section longer than the buffer. The text lives for one pass only, so that the
// next pass sees what another process or the user wrote since; a save's writes change only keys
// that its pass does not ask about again.
constexpr DWORD kSectionRoom = 32767;  // units a section read whole may take
constexpr int kMaxPlainDigits = 9;     // digits that cannot overflow an int32

struct SectionReader {
  const wchar_t *ini;
  wchar_t *text;              // the section read last, made on first use, or none
  bool held;                  // text holds the section heldName, whole
  wchar_t heldName[kPathSize];
};

void openReader(SectionReader &r, const wchar_t *ini) {
  r.ini = ini;
  r.text = nullptr;
  r.held = false;
  r.heldName[0] = L'\0';
}

void closeReader(SectionReader &r) {
  if (r.text) lockedFree(r.text);
  r.text = nullptr;
  r.held = false;
}

bool blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// line[0, n) with its blanks cut is key, in any case.
bool sameKey(const wchar_t *line, size_t n, const wchar_t *key) {
  while (n && blank(*line)) ++line, --n;
  while (n && blank(line[n - 1])) --n;
  for (size_t i = 0; i < n; ++i, ++key) {
    wchar_t a = line[i], b = *key;
    if (a >= L'A' && a <= L'Z') a = static_cast<wchar_t>(a - L'A' + L'a');
    if (b >= L'A' && b <= L'Z') b = static_cast<wchar_t>(b - L'A' + L'a');
    if (!b || a != b) return false;
  }
  return *key == L'\0';
}

// The section held whole in r.text; false when the profile functions must answer for it.
bool holdSection(SectionReader &r, const wchar_t *section) {
  if (!section || !section[0]) return false;
  if (r.held && wcscmp(r.heldName, section) == 0) return true;
  r.held = false;
  if (!r.text) r.text = static_cast<wchar_t *>(lockedAlloc(kSectionRoom * sizeof(wchar_t)));
  if (!r.text || !copyText(r.heldName, sizeof r.heldName, section)) return false;
  DWORD n = GetPrivateProfileSectionW(section, r.text, kSectionRoom, r.ini);
  r.held = n < kSectionRoom - 2;  // kSectionRoom - 2: the section was cut to fit
  return r.held;
}

// The value of key as the held text says, or none when the section lacks the key. False when the
// profile functions must answer: the section is not held, or the key's line is not plain.
bool lookUp(SectionReader &r, const wchar_t *section, const wchar_t *key, const wchar_t *&value) {
  value = nullptr;
  if (!holdSection(r, section)) return false;
  for (const wchar_t *line = r.text; *line; line += wcslen(line) + 1) {
    const wchar_t *equals = wcschr(line, L'=');
    const size_t n = equals ? static_cast<size_t>(equals - line) : wcslen(line);
    if (!sameKey(line, n, key)) continue;
    if (!equals || blank(line[0]) || blank(equals[-1]) || blank(equals[1])) return false;
    const size_t length = wcslen(equals + 1);
    if (length && blank(equals[length])) return false;
    value = equals + 1;
    return true;
  }
  return true;
}

bool hasKey(SectionReader &r, const wchar_t *section, const wchar_t *key) {
  const wchar_t *value;
  if (!lookUp(r, section, key, value)) return fileHas(section, key, r.ini);
  return value != nullptr;
}

// GetPrivateProfileStringW into out of count units.
void readText(SectionReader &r, const wchar_t *section, const wchar_t *key, const wchar_t *fallback,
              wchar_t *out, DWORD count) {
  const wchar_t *value;
  if (lookUp(r, section, key, value)) {
    if (!value) value = fallback;
    if (value[0] != L'"' && value[0] != L'\'' && wcslen(value) < count) {
      wcscpy(out, value);
      return;
    }
  }
  GetPrivateProfileStringW(section, key, fallback, out, count, r.ini);
}

// GetPrivateProfileIntW.
UINT readNumber(SectionReader &r, const wchar_t *section, const wchar_t *key, INT fallback) {
  const wchar_t *value;
  if (lookUp(r, section, key, value)) {
    if (!value || !value[0]) return static_cast<UINT>(fallback);
    UINT n = 0;
    int digits = 0;
    for (; value[digits] >= L'0' && value[digits] <= L'9' && digits <= kMaxPlainDigits; ++digits)
      n = n * 10 + static_cast<UINT>(value[digits] - L'0');
    if (!value[digits] && digits <= kMaxPlainDigits) return n;
  }
  return GetPrivateProfileIntW(section, key, fallback, r.ini);
}

bool hasAnsiForm(const wchar_t *text) {
  char ansi[2 * kMaskListSize];
  return toAnsiExact(text, ansi, sizeof ansi);
}

// True when a text the user chose (the folder, a member's name or masks) has no exact form in the
// system code page. The last archive is no choice of the user's: its name never makes the file
// UTF-16 (see storedTarget).
bool needsUnicodeFile() {
  const ProxyState &s = g_state;
  if (!hasAnsiForm(s.pluginPath) || !hasAnsiForm(s.lastModule)) return true;
  for (uint32_t i = 0; s.memberTable && i < s.memberCount; ++i)
    if (!hasAnsiForm(s.memberTable[i].fileName) || !hasAnsiForm(s.memberTable[i].maskList))
      return true;
  return false;
}

// True when the file's first bytes are a byte-order mark: UTF-16 (little-endian) or UTF-8.
bool unicodeMark(const BYTE *bytes, DWORD size) {
  return (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) ||
         (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF);
}

// Makes the settings file UTF-16: a missing file is made holding only the byte-order mark; one in
// the system code page is converted and put in place of the old one in one step, so that a
// failure leaves the old file as it was. A file that is UTF-16 already, or UTF-8 with its mark,
// stays. False when the file stays in the code page.
bool makeUnicodeFile(const wchar_t *ini) {
  static const BYTE kUtf16Mark[2] = {0xFF, 0xFE};
  HANDLE in = CreateFileW(ini, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  BYTE *bytes = nullptr;
  DWORD size = 0;
  if (in != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER length;
    bool read = GetFileSizeEx(in, &length) && length.QuadPart < kMaxSettingsFileBytes;
    size = read ? static_cast<DWORD>(length.QuadPart) : 0;
    bytes = read ? static_cast<BYTE *>(lockedAlloc(size + 1)) : nullptr;
    DWORD got = 0;
    read = bytes && (size == 0 || ReadFile(in, bytes, size, &got, nullptr)) && got == size;
    CloseHandle(in);
    if (!read) {
      if (bytes) lockedFree(bytes);
      return false;
    }
    if (unicodeMark(bytes, size)) {
      lockedFree(bytes);
      return true;
    }
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    return false;  // there, but not readable now: it is not replaced
  }

  // The text in UTF-16, written beside the file and moved over it.
  int units = size ? MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char *>(bytes),
                                         static_cast<int>(size), nullptr, 0)
                   : 0;
  wchar_t *text = static_cast<wchar_t *>(lockedAlloc((units + 1) * sizeof(wchar_t)));
  bool ok = text && (size == 0 || units > 0);
  if (ok && units)
    MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char *>(bytes), static_cast<int>(size),
                        text, units);
  if (bytes) lockedFree(bytes);
  wchar_t temporary[kPathSize + 8];
  ok = ok && copyText(temporary, sizeof temporary, ini) &&
       appendText(temporary, sizeof temporary, L".new");
  HANDLE out = ok ? CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr)
                  : INVALID_HANDLE_VALUE;
  if (out != INVALID_HANDLE_VALUE) {
    DWORD wrote = 0, wroteText = 0;
    const DWORD textBytes = static_cast<DWORD>(units) * sizeof(wchar_t);
    ok = WriteFile(out, kUtf16Mark, sizeof kUtf16Mark, &wrote, nullptr) && wrote == 2 &&
         (textBytes == 0 || (WriteFile(out, text, textBytes, &wroteText, nullptr) &&
                             wroteText == textBytes));
    ok = CloseHandle(out) && ok;
    ok = ok && MoveFileExW(temporary, ini, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) DeleteFileW(temporary);
  } else {
    ok = false;
  }
  if (text) lockedFree(text);
  return ok;
}

// One pass of writing: every key, or only those changed since remembered and those missing.
struct Writer {
  const wchar_t *ini;
  bool all;
  SectionReader *reader;  // answers which keys the file has

  // before: the remembered value, or none when it is not known.
  bool wanted(const wchar_t *section, const wchar_t *key, bool same) const {
    return all || !same || !hasKey(*reader, section, key);
  }
  void text(const wchar_t *section, const wchar_t *key, const wchar_t *value,
            const wchar_t *before) const {
    if (wanted(section, key, before && wcscmp(value, before) == 0))
      WritePrivateProfileStringW(section, key, value, ini);
  }
  void number(const wchar_t *section, const wchar_t *key, int32_t value,
              const int32_t *before) const {
    if (!wanted(section, key, before && value == *before)) return;
    wchar_t digits[16];
    swprintf(digits, 16, L"%u", static_cast<unsigned>(value));
    WritePrivateProfileStringW(section, key, digits, ini);
  }
};

// The remembered record of the member fileName, or none.
const PluginRecord *rememberedMember(const wchar_t *fileName) {
  const Remembered &r = g_remembered;
  if (!r.membersKnown) return nullptr;
  for (uint32_t i = 0; i < r.memberCount; ++i)
    if (wcscmp(r.members[i].fileName, fileName) == 0) return &r.members[i];
  return nullptr;
}

void dropRememberedMembers() {
  Remembered &r = g_remembered;
  if (r.members) lockedFree(r.members);
  r.members = nullptr;
  r.memberCount = 0;
  r.membersKnown = false;
}

// The member table becomes what the file is known to hold.
void rememberMembers() {
  const ProxyState &s = g_state;
  Remembered &r = g_remembered;
  dropRememberedMembers();
  uint32_t count = s.memberTable ? s.memberCount : 0;
  r.members = allocMemberTable(count);
  if (!r.members) return;  // without a copy every member key counts as changed
  if (count) memcpy(r.members, s.memberTable, count * sizeof(PluginRecord));
  r.memberCount = count;
  r.membersKnown = true;
}

// The state's values become what the file is known to hold.
void remember() {
  const ProxyState &s = g_state;
  Remembered &r = g_remembered;
  memcpy(r.pluginPath, s.pluginPath, sizeof r.pluginPath);
  memcpy(r.lastModule, s.lastModule, sizeof r.lastModule);
  memcpy(r.lastTarget, s.lastTarget, sizeof r.lastTarget);
  r.maskEnable = s.maskEnable;
  r.maskEmpty = s.maskEmpty;
  r.infoEnable = s.infoEnable;
  r.holdEnable = s.holdEnable;
  r.cacheEnable = s.cacheEnable;
  rememberMembers();
}

// The names of a damaged list into table: "0001" onwards up to the first key the file lacks, at
// most room of them. Returns how many.
uint32_t readListedNames(PluginRecord *table, uint32_t room, const wchar_t *ini) {
  wchar_t key[16];
  uint32_t n = 0;
  for (; n < room; ++n) {
    memberKey(key, n);
    wchar_t *name = table[n].fileName;
    GetPrivateProfileStringW(kSectionW, key, kAbsent, name, kPathSize, ini);
    if (wcscmp(name, kAbsent) == 0) {
      name[0] = L'\0';
      break;
    }
  }
  return n;
}

// True when the settings file begins with a byte-order mark (UTF-16, or UTF-8): it holds any text.
bool isUnicodeFile(const wchar_t *ini) {
  HANDLE in = CreateFileW(ini, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  BYTE mark[3] = {};
  DWORD got = 0;
  const bool read = ReadFile(in, mark, sizeof mark, &got, nullptr) != FALSE;
  CloseHandle(in);
  return read && unicodeMark(mark, got);
}

// LastTarget as the file stores it: the last archive's name when the code page holds it or the
// file is Unicode already; otherwise its short name when that one fits the code page, or nothing,
// so that an archive with a Japanese name opened on a Western system leaves the file as it was.
void storedTarget(wchar_t (&out)[kPathSize], const wchar_t *ini) {
  const wchar_t *target = g_state.lastTarget;
  out[0] = L'\0';
  if (hasAnsiForm(target) || isUnicodeFile(ini)) {
    copyText(out, sizeof out, target);
    return;
  }
  wchar_t shortName[kPathSize];
  DWORD n = GetShortPathNameW(target, shortName, kPathSize);
  if (n > 0 && n < static_cast<DWORD>(kPathSize) && hasAnsiForm(shortName))
    copyText(out, sizeof out, shortName);
}

void writeSettings(bool all) {
  const ProxyState &s = g_state;
  Remembered &r = g_remembered;
  // A text without an 8-bit form would reach a file in the code page as "?".
  if (needsUnicodeFile()) makeUnicodeFile(s.iniPath);
  SectionReader reader;
  openReader(reader, s.iniPath);
  const Writer w = {s.iniPath, all, &reader};
  w.text(kSectionW, L"PluginPath", s.pluginPath, r.pluginPath);
  w.text(kSectionW, L"LastModule", s.lastModule, r.lastModule);
  wchar_t target[kPathSize];
  storedTarget(target, s.iniPath);
  w.text(kSectionW, L"LastTarget", target, r.lastTarget);
  w.number(kSectionW, L"MaskEnable", s.maskEnable, &r.maskEnable);
  w.number(kSectionW, L"MaskEmpty", s.maskEmpty, &r.maskEmpty);
  w.number(kSectionW, L"InfoEnable", s.infoEnable, &r.infoEnable);
  w.number(kSectionW, L"HoldEnable", s.holdEnable, &r.holdEnable);
  w.number(kSectionW, L"CacheEnable", s.cacheEnable, &r.cacheEnable);

  // A table that could not be allocated has lost the list it was read from: writing it as empty
  // would lose it in the file too. An empty table where the file has no list is a first run.
  bool writeList = s.memberTable && (all || r.listInFile || s.memberCount > 0);
  if (writeList) {
    const int32_t count = static_cast<int32_t>(s.memberCount);
    const int32_t before = static_cast<int32_t>(r.memberCount);
    w.number(kSectionW, L"0000", count, r.membersKnown ? &before : nullptr);
    wchar_t key[16];
    for (uint32_t i = 0; i < s.memberCount; ++i) {
      memberKey(key, i);
      bool known = r.membersKnown && i < r.memberCount;
      w.text(kSectionW, key, s.memberTable[i].fileName, known ? r.members[i].fileName : nullptr);
    }
    for (uint32_t i = 0; i < s.memberCount; ++i) {
      const PluginRecord &m = s.memberTable[i];
      // A record without a name has no section to write to; "[]" would only litter the file.
      if (!m.fileName[0]) continue;
      const PluginRecord *old = rememberedMember(m.fileName);
      // A record still unread keeps its section without Active, so that the next process too
      // reads its type and filters once it can; read, it loses the Unread key.
      if (m.unread != kRead) {
        w.number(m.fileName, L"Unread", m.unread, old ? &old->unread : nullptr);
        continue;
      }
      if ((!old || old->unread != kRead) && fileHas(m.fileName, L"Unread", w.ini))
        WritePrivateProfileStringW(m.fileName, L"Unread", nullptr, w.ini);
      w.number(m.fileName, L"Active", m.active, old ? &old->active : nullptr);
      w.text(m.fileName, L"MaskName", m.maskList, old ? old->maskList : nullptr);
    }
    r.listInFile = true;
  }
  closeReader(reader);
  remember();
}

// The registry's settings file path, or false when there is none to use.
bool readRegistryPath(wchar_t (&out)[kPathSize]) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kRegistryKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  // The value may be of any type and need not end in a NUL: the zero after the 260 units that
  // may be read always ends it, and 260 units without a NUL are too long for a path. A text
  // value is read as UTF-16; any other type holds its bytes as they are, which an 8-bit module
  // took as a text in the system code page, and so does this one.
  wchar_t wide[kPathSize + 1] = {};
  DWORD type = REG_NONE;
  DWORD size = kPathSize * sizeof(wchar_t);
  wchar_t valueName[16];
  toWide(kSettingsLocation.registryValue, valueName, 16);
  LONG rc = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE *>(wide), &size);
  if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) {
    char value[kPathSize + 1] = {};
    size = kPathSize;
    rc = RegQueryValueExA(key, kSettingsLocation.registryValue, nullptr, nullptr,
                          reinterpret_cast<BYTE *>(value), &size);
    if (rc == ERROR_SUCCESS && !toWide(value, wide, kPathSize + 1)) wide[0] = L'\0';
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || !wide[0]) return false;
  return copyText(out, sizeof out, wide);
}

}  // namespace

void locateSettingsFile() {
  ProxyState &s = g_state;
  if (readRegistryPath(s.iniPath)) return;
  wchar_t path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(s.moduleHandle, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) path[0] = L'\0';
  cutToDirectory(path);
  wchar_t file[32];
  toWide(kSettingsLocation.defaultFile, file, 32);
  if (!copyText(s.iniPath, sizeof s.iniPath, path) ||
      !appendText(s.iniPath, sizeof s.iniPath, file))
    copyText(s.iniPath, sizeof s.iniPath, file);
}

PluginRecord *allocMemberTable(uint32_t count) {
  if (count > kMaxMembers) return nullptr;
  uint64_t bytes = (static_cast<uint64_t>(count) + 1) * sizeof(PluginRecord);
  if (bytes > static_cast<SIZE_T>(-1)) return nullptr;
  return static_cast<PluginRecord *>(lockedAlloc(static_cast<SIZE_T>(bytes)));
}

void freeMemberTable() {
  ProxyState &s = g_state;
  if (s.memberTable) lockedFree(s.memberTable);
  s.memberTable = nullptr;
  s.memberCount = 0;
}

void loadSettings() {
  ProxyState &s = g_state;
  const wchar_t *section = kSectionW;
  SectionReader f;
  openReader(f, s.iniPath);
  readText(f, section, L"PluginPath", L"", s.pluginPath, kPathSize);
  readText(f, section, L"LastModule", L"", s.lastModule, kPathSize);
  readText(f, section, L"LastTarget", L"", s.lastTarget, kPathSize);

  s.maskEnable = readNumber(f, section, L"MaskEnable", 2);
  s.maskEmpty = readNumber(f, section, L"MaskEmpty", 0);
  s.infoEnable = readNumber(f, section, L"InfoEnable", 1);
  s.holdEnable = readNumber(f, section, L"HoldEnable", 1);
  s.trapEnable = readNumber(f, section, L"TrapEnable", 1);
  s.cacheEnable = readNumber(f, section, L"CacheEnable", 0);
  s.cacheElement = readNumber(f, section, L"CacheElement", 5);
  s.keepLoaded = readNumber(f, section, L"KeepLoaded", 0);
  s.isolate = readNumber(f, section, L"Isolate", 0);
  s.callTimeout = readNumber(f, section, L"CallTimeout", kDefaultCallTimeout);

  Remembered &r = g_remembered;
  r.listInFile = hasKey(f, section, L"0000");
  closeReader(f);
  r.listPending = !r.listInFile;
  r.listToRead = true;
  r.damagedCount = 0;
  s.memberTable = nullptr;
  s.memberCount = 0;
  remember();
}

void readMemberTable() {
  ProxyState &s = g_state;
  Remembered &r = g_remembered;
  if (!r.listToRead) return;
  r.listToRead = false;
  const wchar_t *ini = s.iniPath;
  const wchar_t *section = kSectionW;
  freeMemberTable();
  SectionReader f;
  openReader(f, ini);
  uint32_t count = readNumber(f, section, L"0000", 0);
  const bool damaged = count > kMaxMembers;
  r.damagedCount = damaged ? count : 0;
  s.memberTable = allocMemberTable(damaged ? kMaxMembers : count);
  if (!s.memberTable) count = 0;

  if (damaged && s.memberTable) {
    count = readListedNames(s.memberTable, kMaxMembers, ini);
    // The table keeps only the records the names fill, and its spare one.
    PluginRecord *fitted = allocMemberTable(count);
    if (fitted) {
      memcpy(fitted, s.memberTable, count * sizeof(PluginRecord));
      lockedFree(s.memberTable);
      s.memberTable = fitted;
    }
  } else {
    wchar_t key[16];
    for (uint32_t i = 0; i < count; ++i) {
      memberKey(key, i);
      readText(f, section, key, L"", s.memberTable[i].fileName, kPathSize);
    }
  }
  s.memberCount = count;
  s.awaitingHelper = false;
  for (uint32_t i = 0; i < s.memberCount; ++i) {
    PluginRecord &m = s.memberTable[i];
    m.hasDialog = -1;
    // Every record the module writes has Active, but one whose type and filters are unread: only
    // a section without it is asked for Unread, so a list as saved costs no key more.
    UINT active = readNumber(f, m.fileName, L"Active", static_cast<INT>(kNoActiveKey));
    m.active = active == kNoActiveKey ? 1 : static_cast<int32_t>(active);
    m.unread = active == kNoActiveKey ? readUnread(m.fileName, ini) : kRead;
    if (m.unread == kAwaitsHelper) s.awaitingHelper = true;
    readText(f, m.fileName, L"MaskName", L"", m.maskList, kMaskListSize);
  }
  closeReader(f);
  rememberMembers();
}

uint32_t damagedMemberCount() { return g_remembered.damagedCount; }

void saveSettings() {
  writeSettings(true);
  g_remembered.listPending = false;
  if (g_state.memberTable) g_remembered.damagedCount = 0;  // the list is whole in the file now
}

void saveChangedSettings() { writeSettings(false); }

void closeSettings() {
  freeMemberTable();
  dropRememberedMembers();
}

void forgetSettings() {
  g_state.memberTable = nullptr;
  g_state.memberCount = 0;
  g_remembered.members = nullptr;
  g_remembered.memberCount = 0;
  g_remembered.membersKnown = false;
}

bool memberListPending() { return g_remembered.listPending; }

void noteMemberListScanned() {
  Remembered &r = g_remembered;
  r.listPending = false;
  r.listToRead = false;  // the scan's table is not to be replaced by the file's
  r.damagedCount = 0;
}

}  // namespace zemu
