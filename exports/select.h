// Selection for the archive calls: a file on disk that no IsSupported was asked about is offered
// to the members as IsSupported would offer it, so that a host that skips IsSupported still
// reaches the member that reads the file.
#pragma once

namespace zemu {

// Opens the file at path, reads its first 2 KB and offers them to the members under the selection
// policy. The winner is recorded as the member of path and, with holdEnable, held; lastModule and
// lastTarget stay as they are. False when the file cannot be read or no member accepts it.
bool selectForFile(const char *path);
bool selectForFile(const wchar_t *path);

}  // namespace zemu
