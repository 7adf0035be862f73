// The archive a member keeps between calls: the last file on disk it was asked about, held open,
// with its directory once it has been read. A host that lists an archive and then extracts its
// entries one GetFile at a time has the file opened and its directory read once, not once a call.
//
// The held archive is the one the host names only while the path still leads to a file of the
// same size, creation, last-write and change times (common/stamp) as the one read; otherwise it
// is dropped and the path opened again. The change time tells a restore that put back the size
// and the old times (cp -p, a file renamed over the archive) from the file read before.
// The file stays open while the host works through the archive, opened sharing reading, writing
// and deletion: a timer closes it once no call has used it for a moment (200 ms), so that
// another program can still save the archive the way editors do (a new file renamed over the
// old one, which the system refuses while the file is open), move it or delete it; the next
// call then opens the file again and keeps the directory when the stamp is the same, or finds
// another stamp under the name and reads the new file. KeepOpen=0 in the ini file beside the
// member closes the file after each call, KeepOpen=1 keeps it open until the host moves on to
// another archive. One archive is held per member; a call takes it out of its slot and
// puts it back when done, so calls on other threads at the same time each work on an archive of
// their own.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "common/catalog.h"
#include "common/source.h"
#include "common/stamp.h"

namespace member {

struct Held {
  wchar_t *path;      // as the host named it, UTF-16 (heap)
  Source source;      // the open file (source.start is 0); closed between calls by default
  FileStamp stamp;    // what the file was when opened
  bool read;          // catalog holds the directory of the archive at start
  uint64_t start;     // the host's offset of the archive in the file
  Catalog catalog;
  // What the member keeps with this archive besides its directory (ARC00AM: a reader standing
  // inside it), released by detach(attached) when the archive is dropped. None by default.
  void *attached;
  void (*detach)(void *attached);
};

// The held archive for path (UTF-16), or that path opened now. A result code; on success held
// is the caller's until it gives it back with keepHeld.
int takeHeld(const wchar_t *path, Held *&held);
// The same for a path in the system code page.
int takeHeldA(const char *path, Held *&held);

// Puts held back in the member's slot for the next call; an archive that another call put
// there meanwhile is closed.
void keepHeld(Held *held);

// Closes held and frees its directory.
void dropHeld(Held *held);

// Closes the held archive, if any: when the member is unloaded.
void releaseHeld();

// The directory of the archive at start in held, read by read(source, catalog) when it has not
// been read for that start yet. A result code; on failure the catalog is empty.
typedef int (*ReadCatalogFn)(const Source &source, Catalog &catalog);
int heldCatalog(Held &held, uint64_t start, ReadCatalogFn read);

// Runs use on the directory of the archive the host names with buf, len and flag, as
// GetArchiveInfo and GetFileInfo get them: buf is a path in the system code page (path) or in
// UTF-16 (pathW), or the image in memory. From disk the held archive's directory is used and
// kept; an image's directory is read for this call only.
typedef int (*UseCatalogFn)(Catalog &catalog, void *context);
int withCatalog(const char *path, const wchar_t *pathW, SpiLong len, unsigned flag,
                ReadCatalogFn read, UseCatalogFn use, void *context);

// GetArchiveInfo and GetFileInfo, and their wide twins, answered from the archive's directory.
int answerArchiveInfo(const char *buf, SpiLong len, unsigned flag, HLOCAL *lphInf,
                      ReadCatalogFn read);
int answerArchiveInfoW(const wchar_t *buf, SpiLong len, unsigned flag, HLOCAL *lphInf,
                       ReadCatalogFn read);
int answerEntryInfo(const char *buf, SpiLong len, const char *filename, unsigned flag,
                    void *lpInfo, ReadCatalogFn read);
int answerEntryInfoW(const wchar_t *buf, SpiLong len, const wchar_t *filename, unsigned flag,
                     void *lpInfo, ReadCatalogFn read);

// The largest entry GetFile writes, in bytes: MaxEntryMiB of [Limits] in the ini file beside
// the member (ZIP00AM.INI beside ZIP00AM.SPI), else 4 GiB less one byte. Read once, with
// KeepOpen of the same section.
uint64_t entryLimit();

// True when the held file stays open between calls: the default (while calls come) and
// KeepOpen=1; KeepOpen=0 in [Limits] closes it after each call.
bool keepOpen();

// A number from [Limits] of the member's ini file (read now), or fallback when it is not set.
UINT limitSetting(const wchar_t *key, UINT fallback);

// The number of times the member has opened an archive file for a held archive (for tests,
// through a member's debug export).
DWORD heldOpens();

// A function dropHeld calls for every archive it drops, after detach: a member that keeps more
// than one thing with the held archive (ARC00AM: its decoded entries) lets them go there.
void setHeldDropHook(void (*onDrop)(const Held &held));

// The member's module, for entryLimit; DllMain records it.
void setMemberModule(HMODULE module);

}  // namespace member
