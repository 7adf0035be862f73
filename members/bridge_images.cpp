// The widths of member images: which members run in the helper. The 64-bit module reads the PE
// header of each "*.SPI" file once (kept by name until the next scan of the folder); the 32-bit
// module sends its members there only while Isolate is set, and never from the helper's own
// process.
#include "members/bridge_internal.h"

#include <wchar.h>

#include "core/state.h"
#include "members/bind.h"

namespace zemu {

namespace {

// What the 64-bit module found out about "*.SPI" files: most are 32-bit, but a 64-bit plug-in
// named .spi loads here like any 64-bit member. Kept by name until the next scan.
constexpr int kImageWidths = 64;
struct ImageWidth {
  wchar_t name[kPathSize];
  bool is32;
};
ImageWidth g_widths[kImageWidths];
int g_widthCount;
int g_widthNext;

constexpr WORD kMachineAmd64 = 0x8664;

// False only for a file whose PE header says it is built for x64; a file that cannot be read
// counts as the 32-bit member its suffix names.
bool readImageIs32(const wchar_t *fileName) {
  wchar_t path[kPathSize];
  if (!memberPath(path, fileName)) return true;
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return true;
  unsigned char head[1024] = {};
  DWORD got = 0;
  bool read = ReadFile(f, head, sizeof head, &got, nullptr) != 0;
  CloseHandle(f);
  if (!read || got < 0x40 || head[0] != 'M' || head[1] != 'Z') return true;
  DWORD at = head[0x3C] | head[0x3D] << 8 | head[0x3E] << 16 | static_cast<DWORD>(head[0x3F]) << 24;
  if (at > got - 6 || memcmp(head + at, "PE\0\0", 4) != 0) return true;
  WORD machine = static_cast<WORD>(head[at + 4] | head[at + 5] << 8);
  return machine != kMachineAmd64;
}

bool imageIs32(const wchar_t *fileName) {
  // The names come from the member table, the same units every time: an exact compare will do.
  for (int i = 0; i < g_widthCount; ++i)
    if (wcscmp(g_widths[i].name, fileName) == 0) return g_widths[i].is32;
  bool is32 = readImageIs32(fileName);
  ImageWidth &w = g_widths[g_widthNext];
  if (wcslen(fileName) < static_cast<size_t>(kPathSize)) {
    wcscpy(w.name, fileName);
    w.is32 = is32;
    g_widthNext = (g_widthNext + 1) % kImageWidths;
    if (g_widthCount < kImageWidths) ++g_widthCount;
  }
  return is32;
}

// Whether this process is a helper, found out once.
bool g_processKnown;
bool g_inHelperProcess;  // this process is a helper: members run in it

}  // namespace

void bridgeForgetImages() { g_widthCount = g_widthNext = 0; }

namespace {

// ".SPI" at the end of name, in any case; asked for every member of every selection, so without
// the system's locale-aware compare.
bool endsInSpi(const wchar_t *name, size_t n) {
  if (n < 4 || name[n - 4] != L'.') return false;
  const wchar_t *p = name + n - 3;
  return (p[0] | 0x20) == 's' && (p[1] | 0x20) == 'p' && (p[2] | 0x20) == 'i';
}

}  // namespace

bool memberInHelper(const wchar_t *fileName) {
  if (!fileName) return false;
  if (sizeof(void *) == 4 && !g_state.isolate) return false;
  const size_t n = wcslen(fileName);
  const bool member32 = endsInSpi(fileName, n);
  if (sizeof(void *) == 8) return member32 && imageIs32(fileName);
  if (!member32) return false;
  if (!g_processKnown) {
    wchar_t exe[kPathSize];
    DWORD got = GetModuleFileNameW(nullptr, exe, kPathSize);
    const wchar_t *slash =
        got && got < static_cast<DWORD>(kPathSize) ? wcsrchr(exe, L'\\') : nullptr;
    g_inHelperProcess = slash && lstrcmpiW(slash + 1, kHelperName) == 0;
    g_processKnown = true;
  }
  return !g_inHelperProcess;
}

}  // namespace zemu
