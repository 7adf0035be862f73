// The shapes of the host interface's functions, for every caller: the proxy calling its members,
// and hosts, the console host, the tests and the benchmark calling the proxy.
#pragma once

#include <windows.h>

#include "base/records.h"

namespace zemu {

typedef int(WINAPI *ProgressFn)(int nNum, int nDenom, SpiLong lData);

typedef int(WINAPI *GetPluginInfoFn)(int infono, char *buf, int buflen);
typedef int(WINAPI *IsSupportedFn)(const char *filename, SpiArg dw);
typedef int(WINAPI *GetArchiveInfoFn)(const char *buf, SpiLong len, UINT flag, HLOCAL *lphInf);
typedef int(WINAPI *GetFileInfoFn)(const char *buf, SpiLong len, const char *filename, UINT flag,
                                   void *lpInfo);
typedef int(WINAPI *GetFileFn)(const char *src, SpiLong len, char *dest, UINT flag,
                               ProgressFn progress, SpiLong lData);
typedef int(WINAPI *ConfigurationDlgFn)(HWND parent, int fnc);
typedef int(WINAPI *GetCurrentPluginFn)(char *buf, UINT buflen);

// The wide twins: the same arguments with UTF-16 texts and the wide entry record.
typedef int(WINAPI *GetPluginInfoWFn)(int infono, wchar_t *buf, int buflen);
typedef int(WINAPI *IsSupportedWFn)(const wchar_t *filename, SpiArg dw);
typedef int(WINAPI *GetArchiveInfoWFn)(const wchar_t *buf, SpiLong len, UINT flag,
                                       HLOCAL *lphInf);
typedef int(WINAPI *GetFileInfoWFn)(const wchar_t *buf, SpiLong len, const wchar_t *filename,
                                    UINT flag, void *lpInfo);
typedef int(WINAPI *GetFileWFn)(const wchar_t *src, SpiLong len, wchar_t *dest, UINT flag,
                                ProgressFn progress, SpiLong lData);

}  // namespace zemu
