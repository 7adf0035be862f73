// Why zemuhost could not do what it was asked, in words: why no member takes a file (read from the
// proxy's own settings and masks), why a file of the member folder is no member (read from its PE
// header and from loading it), and what a Win32 load error means.
#pragma once

#include <windows.h>

namespace host {

constexpr int kReasonSize = 256;

// The problem of a file meant as a plug-in of this program's width, in words ("not a DLL", "a
// 64-bit plug-in", ...), read from its headers; false when it is a DLL this program could load.
bool moduleFileProblem(const wchar_t *path, char (&why)[kReasonSize]);
bool moduleFileProblem(const char *path, char (&why)[kReasonSize]);  // path in the system code page

// A Win32 error in words, with its number.
void errorText(DWORD error, char (&out)[kReasonSize]);

// Sets zemuhost's own copy of the proxy state up as the proxy's entry routine does for the proxy
// module proxy (loaded or only mapped), and reads the proxy's settings into it.
void readProxySettings(HMODULE proxy);
// Frees what readProxySettings made.
void closeProxySettings();

// Every member file ("*.SPI", "*.SPH" on 64-bit) of folder classified as the proxy's scan would take it; each file that is no
// member is named on standard error with its reason, and on 64-bit also every build of the proxy
// among the 32-bit "*.SPI" files. Gives the number of members found.
unsigned surveyFolder(const wchar_t *folder);

// The complaint that the proxy plugin (isProxy: it is the proxy, with settings to read) took no
// member for file, with the reason: no members, no mask matched under the policy, every member
// disabled, or every member asked declined.
void explainRefusal(HMODULE plugin, bool isProxy, const wchar_t *file);

}  // namespace host
