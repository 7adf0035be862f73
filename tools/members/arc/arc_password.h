// Passwords for encrypted zip entries. libarchive asks through its passphrase callback when it
// starts decrypting an entry; the answer comes from the host's own function ArcPasswordW, looked
// up in the host's main module, or else from the member's small modal dialog. A password is kept
// in memory only, for its archive (path and stamp) and for the process; it is zeroed when dropped.
#pragma once

// The dialog template ARCPASSWORD in arc.rc and its controls.
#define IDC_ARC_ARCHIVE 101   // the archive's path
#define IDC_ARC_PASSWORD 102  // the password edit (ES_PASSWORD)
#define IDC_ARC_WRONG 103     // "the password was wrong", shown on a second ask

#ifndef RC_INVOKED

#include <windows.h>
#include <stdint.h>

#include "common/member.h"
#include "common/stamp.h"

struct archive;

namespace arc {

// The host's optional function, found by this name in its main module (the .exe):
//   int WINAPI ArcPasswordW(const wchar_t *archive, int wrong, wchar_t *password, int size)
// archive is the archive's path; wrong is 1 when the password given last for this entry did not
// fit it. The host writes a NUL-terminated password of at most size - 1 units and answers
// kHostPasswordGiven, answers kHostPasswordDeclined when the user declines, or kHostPasswordAsk
// to have the member ask with its own dialog.
constexpr char kHostPasswordFunction[] = "ArcPasswordW";
typedef int(WINAPI *HostPasswordFn)(const wchar_t *archive, int wrong, wchar_t *password,
                                    int size);
constexpr int kHostPasswordGiven = 1;
constexpr int kHostPasswordDeclined = 0;
constexpr int kHostPasswordAsk = -1;

constexpr int kPasswordChars = 128;  // UTF-16 units of a password, its NUL included
// Asks for one entry before it counts as declined: a host function that keeps giving the same
// wrong password would otherwise be asked for ever.
constexpr int kAsksPerEntry = 10;
// A Cancel holds for its archive while the host's calls that need its password follow each other
// within this many ms: an extraction of many entries asks once, and a later one asks again.
constexpr DWORD kDeclineHoldMs = 3000;
constexpr int kArchivesRemembered = 8;  // archives whose password is kept, least recent dropped

// What passwordEnd tells of the entry just decrypted (or not).
enum PasswordOutcome {
  kPasswordNotAsked,  // no password was wanted, or the one given fitted
  kPasswordDeclined,  // the user (or the host) declined, now or a moment ago
  kPasswordStopped,   // the host's progress callback asked to stop while the dialog was up
};

// Begins the decryption of an entry of the archive at path with stamp, of size bytes: the
// callback below asks for it. progress (or none), denominator and lData are the host's callback
// of this GetFile, called with 0 while the dialog waits, so that a caller that bounds silence
// sees the call alive and a host can stop it.
void passwordBegin(const wchar_t *path, const member::FileStamp &stamp,
                   member::ProgressFn progress, int denominator, member::SpiLong lData);
PasswordOutcome passwordEnd();
// True between the two: a call that comes in meanwhile on the same thread (a host's window
// procedure run by the dialog's message loop, or its progress callback) must not touch the
// reader that is decrypting.
bool passwordAsking();

// libarchive's passphrase callback (archive_read_set_passphrase_callback): the remembered
// password of the archive in its forms, then the user's, or none.
const char *passwordForEntry(struct archive *a, void *data);

// Zeroes and drops every remembered password: when the member is unloaded.
void passwordsForget();

// The member's module, whose dialog template is used; DllMain records it.
void setPasswordModule(HMODULE module);

}  // namespace arc

#endif  // RC_INVOKED
