// What the host calls: the module's exports, undecorated stdcall names listed in
// resources/ZEMU00AM.def. Hosts of our own (the console host, the tests, the benchmark) call them
// through the function shapes of base/interface.h, resolved with GetProcAddress.
#pragma once

#include <windows.h>

#include "base/interface.h"

extern "C" {

int WINAPI GetPluginInfo(int infono, char *buf, int buflen);
int WINAPI IsSupported(const char *filename, zemu::SpiArg dw);
int WINAPI GetArchiveInfo(const char *buf, zemu::SpiLong len, UINT flag, HLOCAL *lphInf);
int WINAPI GetFileInfo(const char *buf, zemu::SpiLong len, const char *filename, UINT flag,
                       void *lpInfo);
int WINAPI GetFile(const char *src, zemu::SpiLong len, char *dest, UINT flag,
                   zemu::ProgressFn progress, zemu::SpiLong lData);
int WINAPI ConfigurationDlg(HWND parent, int fnc);
int WINAPI GetCurrentPlugin(char *buf, UINT buflen);

int WINAPI GetPluginInfoW(int infono, wchar_t *buf, int buflen);
int WINAPI IsSupportedW(const wchar_t *filename, zemu::SpiArg dw);
int WINAPI GetArchiveInfoW(const wchar_t *buf, zemu::SpiLong len, UINT flag, HLOCAL *lphInf);
int WINAPI GetFileInfoW(const wchar_t *buf, zemu::SpiLong len, const wchar_t *filename, UINT flag,
                        void *lpInfo);
int WINAPI GetFileW(const wchar_t *src, zemu::SpiLong len, wchar_t *dest, UINT flag,
                    zemu::ProgressFn progress, zemu::SpiLong lData);

}  // extern "C"
