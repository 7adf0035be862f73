// Reasons in words. The member table, the policy and the masks are read with the proxy's own
// settings and mask code into zemuhost's copy of the proxy state, so an explanation follows the
// rules the proxy applied; members are loaded the way the proxy loads them.
#include "tools/zemuhost/reasons.h"

#include <stdio.h>
#include <string.h>

#include "base/interface.h"
#include "base/masks.h"
#include "base/paths.h"
#include "base/widetext.h"
#include "core/settings.h"
#include "core/state.h"
#include "members/bind.h"
#include "members/bridge.h"
#include "members/scan.h"
#include "members/trap.h"
#include "tools/zemuhost/output.h"

namespace host {

namespace {

using zemu::g_state;
using zemu::kPathSize;
using zemu::PluginRecord;
using host::Utf8;

// moduleFileProblem judges a file by this many bytes alone, so one whose PE header starts further
// in is reported as "not a DLL".
constexpr DWORD kHeaderBytes = 4096;  // the DOS and PE headers lie within the first page
// Pointer size tells which build this is: with 8-byte pointers AMD64 is a machine this process can
// load and I386 is the other width, with 4-byte pointers the reverse.
constexpr WORD kOwnMachine = sizeof(void *) == 8 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
constexpr WORD kOtherMachine = sizeof(void *) == 8 ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_AMD64;
constexpr const char *kOtherWidth = sizeof(void *) == 8 ? "a 32-bit plug-in" : "a 64-bit plug-in";
constexpr char kArchiveType[] = "00AM";
constexpr char kImageType[] = "00IN";
constexpr int kTypeEntry = 0;  // GetPluginInfo 0: the plug-in type

// The wording mirrors the asked test in explainRefusal: 0 and 1 count every active member, 2 only
// those whose masks match, and another value counts none.
const char *policyName(int32_t policy) {
  switch (policy) {
    case 0: return "no check: every active member is asked";
    case 1: return "firstly: members whose masks match first, then every active member";
    case 2: return "absolutely: only members whose masks match are asked";
    default: return "no known policy: no member is asked";
  }
}

// Masks compared on UTF-16, as the proxy compares them for the wide calls.
bool masksMatch(const PluginRecord &r, const wchar_t *namePart) {
  // With maskEmpty set, an empty list stands for "*" and so takes every name; without it the empty
  // list goes to the matcher as it is.
  const wchar_t *list = r.maskList;
  if (!list[0] && g_state.maskEmpty) list = L"*";
  return zemu::matchMaskListW(namePart, list);
}

// What keeps a file of the member folder from being a member, or "" for a member.
void memberProblem(const wchar_t *folder, const wchar_t *name, char (&why)[kReasonSize]) {
  // An empty why is the success answer, so each path that rejects the file must write a text. The
  // checks run from cheap to costly, and the DLL is loaded only after its path and headers have
  // passed.
  why[0] = '\0';
  wchar_t path[kPathSize];
  if (!zemu::copyText(path, sizeof path, folder) || !zemu::appendText(path, sizeof path, name)) {
    snprintf(why, sizeof why, "its path is too long");
    return;
  }
  wchar_t own[kPathSize] = {};
  // moduleHandle is the proxy's module, set by readProxySettings. With a null handle this call
  // would give the path of zemuhost.exe instead, so the settings have to be read first.
  GetModuleFileNameW(g_state.moduleHandle, own, kPathSize);
  if (lstrcmpiW(own, path) == 0) {
    snprintf(why, sizeof why, "the proxy itself");
    return;
  }
  // As the scan does: a build of the proxy is never loaded to be asked.
  if (zemu::isProxyBuild(path)) {
    snprintf(why, sizeof why, "%s", zemu::kProxyBuildReason);
    return;
  }
  // The headers are checked before loading because they give the better reason: for a DLL of the
  // other width Windows reports just ERROR_BAD_EXE_FORMAT, while this check can say "a 32-bit
  // plug-in". It fills why itself.
  if (moduleFileProblem(path, why)) return;
  // Cleared so that a load that fails without setting an error is not explained by one left over
  // from an earlier call.
  SetLastError(NO_ERROR);
  HMODULE module = zemu::loadModuleFile(path);
  if (!module) {
    char error[kReasonSize];
    errorText(GetLastError(), error);
    snprintf(why, sizeof why, "cannot be loaded: %s", error);
    return;
  }
  auto info = zemu::procAs<zemu::GetPluginInfoFn>(GetProcAddress(module, "GetPluginInfo"));
  // Zeroed and one character longer than the size passed on, so the text stays terminated for
  // strcmp even if the plug-in fills all kPathSize bytes. A plug-in that writes nothing shows up
  // as type "". The verdict rests on this text; the number in answer is not looked at.
  char type[kPathSize + 1] = {};
  int answer = 0;
  if (!info) {
    snprintf(why, sizeof why, "not a Susie plug-in (it has no GetPluginInfo)");
  } else if (!zemu::callTrapped(answer, info, kTypeEntry, type, kPathSize)) {
    snprintf(why, sizeof why, "it crashed when asked for its type");
  } else if (strcmp(type, kImageType) == 0) {
    snprintf(why, sizeof why, "an image plug-in (%s), not an archive plug-in", kImageType);
  } else if (strcmp(type, kArchiveType) != 0) {
    // At most 32 characters of a foreign type are quoted, which leaves room in why for the rest of
    // the sentence.
    snprintf(why, sizeof why, "not an archive plug-in (its type is \"%.32s\", not %s)", type,
             kArchiveType);
  }
  // Every path after a successful load comes through here, including the one where the call
  // crashed, so the module is released once whatever the verdict.
  zemu::releaseMember(module);
}

// Says why the member of record r that the policy asks took no file: it cannot be loaded, lacks
// IsSupported, or declined.
void explainAsked(const PluginRecord &r) {
  // The member is not asked about the file again. Each way it could have failed to run is ruled
  // out in turn, and if none applies and IsSupported is exported, what remains is that it
  // declined.
  wchar_t path[kPathSize];
  if (!zemu::memberPath(path, r.fileName)) {
    explain("%s: cannot be loaded: not a plain file name in the member folder", Utf8(r.fileName).s);
    return;
  }
  // Tested apart from moduleFileProblem so that a missing member is named with its full path; that
  // function would say only "cannot be read: not found (error 2)".
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
    explain("%s: cannot be loaded: %s is not there", Utf8(r.fileName).s, Utf8(path).s);
    return;
  }
  // A member that runs in the helper is asked there, never loaded here.
  wchar_t note[zemu::kMemberNoteSize];
  if (zemu::memberNote(r, note)) {
    explain("%s (masks \"%s\"): cannot run: %s", Utf8(r.fileName).s, Utf8(r.maskList).s,
            Utf8(note).s);
    return;
  }
  // This has to come before the header check: in a 64-bit build moduleFileProblem would reject a
  // 32-bit member as the wrong width, although the helper can run it.
  if (zemu::memberInHelper(r.fileName)) {
    explain("%s (masks \"%s\"): declined it (asked in zemuhelper32.exe)", Utf8(r.fileName).s,
            Utf8(r.maskList).s);
    return;
  }
  char why[kReasonSize];
  if (moduleFileProblem(path, why)) {
    explain("%s: cannot be loaded: %s", Utf8(r.fileName).s, why);
    return;
  }
  SetLastError(NO_ERROR);
  HMODULE module = zemu::loadModuleFile(path);
  if (!module) {
    errorText(GetLastError(), why);
    explain("%s: cannot be loaded: %s", Utf8(r.fileName).s, why);
    return;
  }
  // Kept as a yes or no, since the function's address may no longer be valid once the module is
  // released.
  bool has = GetProcAddress(module, "IsSupported") != nullptr;
  zemu::releaseMember(module);
  if (has)
    explain("%s (masks \"%s\"): declined it", Utf8(r.fileName).s, Utf8(r.maskList).s);
  else
    explain("%s: has no IsSupported", Utf8(r.fileName).s);
}

// True between readProxySettings and closeProxySettings. It lets explainRefusal read the settings
// on first need and makes a close without a read do nothing.
bool g_settingsRead = false;

// The 64-bit proxy's scan also walks the 32-bit "*.SPI" files, which run in the helper: of those,
// the builds of the proxy are named, as the proxy passes over them (the 32-bit ZEMU00AM.SPI when
// both builds share one folder). The others are members for the helper to load and ask.
void surveyProxyBuilds32(const wchar_t *folder) {
  // These files are only reported, never added to the count surveyFolder returns; a pattern that
  // does not fit or finds nothing ends the walk silently.
  wchar_t pattern[kPathSize];
  if (!zemu::copyText(pattern, sizeof pattern, folder) ||
      !zemu::appendText(pattern, sizeof pattern, zemu::kMemberPattern32W))
    return;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    wchar_t path[kPathSize];
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        zemu::copyText(path, sizeof path, folder) &&
        zemu::appendText(path, sizeof path, found.cFileName) && zemu::isProxyBuild(path))
      explain("%s: skipped, %s", Utf8(found.cFileName).s, zemu::kProxyBuildReason);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

// Both overloads return true when there is a problem, with its text in why. A path that cannot be
// converted to UTF-16 is itself such a problem.
bool moduleFileProblem(const char *path, char (&why)[kReasonSize]) {
  wchar_t wide[kPathSize];
  if (!zemu::toWide(path, wide, kPathSize)) {
    snprintf(why, sizeof why, "not a valid name");
    return true;
  }
  return moduleFileProblem(wide, why);
}

// Reads the headers as plain data and never loads the file, so none of its code runs. False with
// an empty why means only that the headers suit this process; loading can still fail, for instance
// over a missing dependency.
bool moduleFileProblem(const wchar_t *path, char (&why)[kReasonSize]) {
  why[0] = '\0';
  // Sharing for writing is allowed so that a file another program holds open for writing can still
  // be examined, if that program shares it for reading.
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    char error[kReasonSize];
    errorText(GetLastError(), error);
    snprintf(why, sizeof why, "cannot be read: %s", error);
    return true;
  }
  // Static, so the page stays off the stack; calls share this buffer and must not overlap.
  static unsigned char head[kHeaderBytes];
  memset(head, 0, sizeof head);
  DWORD got = 0;
  BOOL read = ReadFile(f, head, sizeof head, &got, nullptr);
  CloseHandle(f);
  if (!read) {
    snprintf(why, sizeof why, "cannot be read");
    return true;
  }
  IMAGE_DOS_HEADER dos;
  IMAGE_FILE_HEADER file;
  WORD magic = 0;
  DWORD signature = 0;
  // A file shorter than the buffer still reads successfully, so from here on got, not the buffer's
  // size, is the limit for every offset.
  if (got < sizeof dos) {
    snprintf(why, sizeof why, "not a DLL (too short for one)");
    return true;
  }
  memcpy(&dos, head, sizeof dos);
  // e_lfanew is signed; as a DWORD a negative value becomes huge and fails the at > got test
  // below. That test also keeps got - at from wrapping. The signature, file header and magic need
  // 4 + 20 + 2 = 26 bytes: with got 4096, an offset of 128 leaves 3968 and passes, while 4080
  // leaves 16 and is "not a DLL".
  DWORD at = static_cast<DWORD>(dos.e_lfanew);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || at > got || got - at < 4 + sizeof file + sizeof magic) {
    snprintf(why, sizeof why, "not a DLL");
    return true;
  }
  memcpy(&signature, head + at, 4);
  memcpy(&file, head + at + 4, sizeof file);
  // The first word of the optional header, which tells PE32 from PE32+. It is compared last, as a
  // second check on the width after the machine field.
  memcpy(&magic, head + at + 4 + sizeof file, sizeof magic);
  if (signature != IMAGE_NT_SIGNATURE) {
    snprintf(why, sizeof why, "not a DLL (an old DOS or 16-bit Windows file)");
  } else if (file.Machine == kOtherMachine) {
    snprintf(why, sizeof why, "%s", kOtherWidth);
  } else if (file.Machine != kOwnMachine) {
    snprintf(why, sizeof why, "built for another processor (machine 0x%04X)", file.Machine);
  } else if (!(file.Characteristics & IMAGE_FILE_DLL)) {
    snprintf(why, sizeof why, "a program, not a DLL");
  } else if (magic != (sizeof(void *) == 8 ? IMAGE_NT_OPTIONAL_HDR64_MAGIC
                                          : IMAGE_NT_OPTIONAL_HDR32_MAGIC)) {
    snprintf(why, sizeof why, "%s", kOtherWidth);
  }
  return why[0] != '\0';
}

// Known codes get words that suit a plug-in or file problem, others the system's own message. The
// number is added in both cases: code 5 gives "access denied (error 5)". Callers pass
// GetLastError() straight in, before another call can change it.
void errorText(DWORD error, char (&out)[kReasonSize]) {
  const char *words = nullptr;
  switch (error) {
    case ERROR_MOD_NOT_FOUND: words = "a DLL it needs is missing"; break;
    case ERROR_PROC_NOT_FOUND: words = "a DLL it needs lacks a function it uses"; break;
    case ERROR_BAD_EXE_FORMAT: words = "not a valid DLL for this program"; break;
    case ERROR_DLL_INIT_FAILED: words = "its start-up routine failed"; break;
    case ERROR_FILE_NOT_FOUND: words = "not found"; break;
    case ERROR_PATH_NOT_FOUND: words = "its folder is not there"; break;
    case ERROR_ACCESS_DENIED: words = "access denied"; break;
    case ERROR_SHARING_VIOLATION: words = "in use by another program"; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: words = "the disk is full"; break;
    case ERROR_WRITE_PROTECT: words = "the disk is write-protected"; break;
    case ERROR_FILENAME_EXCED_RANGE: words = "the path is too long"; break;
    case ERROR_INVALID_NAME: words = "not a valid name"; break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: words = "a file or folder of that name is in the way"; break;
    default: break;
  }
  wchar_t system[kReasonSize] = {};
  char text[kReasonSize] = {};
  if (!words) {
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, system, kReasonSize, nullptr);
    // System messages usually end in a full stop and a line break. These are stripped so that the
    // number follows on the same line: "Some text.\r\n" becomes "Some text".
    while (n > 0 && (system[n - 1] == L'\r' || system[n - 1] == L'\n' || system[n - 1] == L'.' ||
                     system[n - 1] == L' '))
      system[--n] = L'\0';
    // The 24 bytes held back cover the longest ending, " (error 4294967295)", which is 19
    // characters and a NUL. A message that is missing or does not fit becomes "an error".
    words = n && zemu::toUtf8(system, text, sizeof text - 24) ? text : "an error";
  }
  snprintf(out, sizeof out, "%s (error %lu)", words, error);
}

// Wipes the whole state before filling it, so whatever an earlier read left there is lost;
// closeProxySettings belongs between two reads. The steps build on each other: the settings file
// is located, then loaded, then the member table is read.
void readProxySettings(HMODULE proxy) {
  zemu::ProxyState &s = g_state;
  memset(&s, 0, sizeof s);
  s.moduleHandle = proxy;
  s.insideSlot = TlsAlloc();
  s.refusedSlot = TlsAlloc();
  zemu::trapInit();
  zemu::loaderInit();
  zemu::locateSettingsFile();
  zemu::loadSettings();
  zemu::readMemberTable();
  g_settingsRead = true;
}

void closeProxySettings() {
  if (!g_settingsRead) return;
  zemu::releaseKeptMembers();
  zemu::closeSettings();
  g_settingsRead = false;
}

// Returns how many files memberProblem found nothing against, and explains each of the others as
// it goes. Members are really loaded and asked for their type here, so this is slow and runs
// plug-in code.
unsigned surveyFolder(const wchar_t *folder) {
  wchar_t pattern[kPathSize];
  if (!zemu::copyText(pattern, sizeof pattern, folder) ||
      !zemu::appendText(pattern, sizeof pattern, zemu::kMemberPatternW))
    return 0;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) {
    explain("%s holds no %s file", Utf8(folder).s, zemu::kMemberPattern);
    return 0;
  }
  unsigned members = 0;
  do {
    // In a do-while loop continue jumps to the condition, so the search still moves on to the next
    // file.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    char why[kReasonSize];
    memberProblem(folder, found.cFileName, why);
    if (why[0])
      explain("%s: skipped, %s", Utf8(found.cFileName).s, why);
    else
      ++members;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  if (sizeof(void *) == 8) surveyProxyBuilds32(folder);
  return members;
}

// Prints one complain line with the main reason, then explain lines with details or a remedy. The
// cases go from the outside in: not the proxy, member folder gone, no members, then the state of
// the members themselves.
void explainRefusal(HMODULE plugin, bool isProxy, const wchar_t *fileW) {
  wchar_t own[kPathSize] = {};
  GetModuleFileNameW(plugin, own, kPathSize);
  // The Utf8 object holds the text in itself, so it must stay a named local for as long as
  // pluginName points into it.
  Utf8 pluginText(zemu::fileNamePartW(own));
  const char *pluginName = pluginText.s;
  Utf8 fileText(fileW);
  const char *file = fileText.s;
  if (!isProxy) {
    complain("%s: no plug-in accepts this file: %s declined it", file, pluginName);
    return;
  }
  if (!g_settingsRead) readProxySettings(plugin);
  zemu::ProxyState &s = g_state;
  const wchar_t *namePart = zemu::fileNamePartW(fileW);
  if (!namePart) namePart = L"";
  wchar_t folder[kPathSize] = {};
  if (zemu::memberFolderMissing(folder)) {
    complain("%s: no plug-in accepts this file: the member folder %s is not there (renamed, moved "
             "or deleted)", file, Utf8(folder).s);
    explain("the %u member(s) listed in %s run again as soon as the folder is back; or point the "
            "proxy at the folder they are in now with: zemuhost setup FOLDER",
            s.memberTable ? s.memberCount : 0, Utf8(s.iniPath).s);
    return;
  }
  zemu::memberFolder(folder);

  if (s.memberCount == 0) {
    complain("%s: no plug-in accepts this file: %s has no members (settings %s)", file,
             pluginName, Utf8(s.iniPath).s);
    // surveyFolder prints its own explain lines, so it has to follow the complaint above for them
    // to read as its details.
    unsigned found = surveyFolder(folder);
    if (found)
      explain("the member folder %s holds %u archive plug-in(s); fill the member table with: "
              "zemuhost setup \"%s\"", Utf8(folder).s, found, Utf8(folder).s);
    else
      explain("the member folder %s holds no archive plug-in; put the members there, or point "
              "the proxy at their folder with: zemuhost setup FOLDER", Utf8(folder).s);
    return;
  }

  // The loop works out from the records whom the policy would ask, without calling any member.
  // Only the first disabled member whose masks match is remembered, as the one worth suggesting.
  uint32_t active = 0, askedCount = 0, unread = 0;
  const PluginRecord *disabledMatch = nullptr;
  for (uint32_t i = 0; i < s.memberCount; ++i) {
    const PluginRecord &r = s.memberTable[i];
    // A record whose type and filters are unread is no member yet: the selection passes over it.
    if (r.unread != zemu::kRead) {
      ++unread;
      continue;
    }
    bool match = masksMatch(r, namePart);
    if (!r.active) {
      if (match && !disabledMatch) disabledMatch = &r;
      continue;
    }
    ++active;
    // Example: one active member that does not match and one disabled member that does. Under
    // policy 2 askedCount stays 0 and the disabled member is the main reason; under policy 1
    // askedCount is 1, so the active member is explained and the disabled one only mentioned at
    // the end.
    if (s.maskEnable == 0 || s.maskEnable == 1 || (s.maskEnable == 2 && match)) ++askedCount;
  }

  if (active == 0 && unread) {
    complain("%s: no plug-in accepts this file: none of the %u member(s) of %s can run yet", file,
             unread, pluginName);
  } else if (active == 0) {
    complain("%s: no plug-in accepts this file: every member of %s is disabled (Active=0)", file,
             pluginName);
    explain("enable one in the configuration dialog, or set Active=1 in its section of %s",
            Utf8(s.iniPath).s);
  } else if (askedCount == 0 && disabledMatch) {
    complain("%s: no plug-in accepts this file: the member whose masks match, %s, is disabled "
             "(Active=0)", file, Utf8(disabledMatch->fileName).s);
    explain("enable it in the configuration dialog, or set Active=1 in [%s] of %s",
            Utf8(disabledMatch->fileName).s, Utf8(s.iniPath).s);
  } else if (askedCount == 0) {
    complain("%s: no plug-in accepts this file: no member's masks match \"%s\" (MaskEnable=%d, %s)",
             file, Utf8(namePart).s, s.maskEnable, policyName(s.maskEnable));
    for (uint32_t i = 0; i < s.memberCount; ++i)
      if (s.memberTable[i].active)
        explain("%s: masks \"%s\"", Utf8(s.memberTable[i].fileName).s,
                Utf8(s.memberTable[i].maskList).s);
    explain("add a mask to the member that reads this file, or choose the policy \"firstly\" "
            "(MaskEnable=1) in the configuration dialog");
  } else {
    complain("%s: no plug-in accepts this file: every member asked declined it (MaskEnable=%d, %s)",
             file, s.maskEnable, policyName(s.maskEnable));
    for (uint32_t i = 0; i < s.memberCount; ++i) {
      const PluginRecord &r = s.memberTable[i];
      // A nonzero askedCount means the policy is 0, 1 or 2, so testing for 2 alone picks the same
      // members the loop above counted.
      if (r.active && (s.maskEnable != 2 || masksMatch(r, namePart))) explainAsked(r);
    }
    if (disabledMatch)
      explain("%s matches but is disabled (Active=0)", Utf8(disabledMatch->fileName).s);
  }
  // The records passed over as no member yet, with what they wait for.
  for (uint32_t i = 0; unread && i < s.memberCount; ++i) {
    const PluginRecord &r = s.memberTable[i];
    wchar_t note[zemu::kMemberNoteSize];
    if (r.unread != zemu::kRead && zemu::memberNote(r, note))
      explain("%s: not asked: %s", Utf8(r.fileName).s, Utf8(note).s);
  }
}

}  // namespace host
