// zemuhost's output: what it prints is gathered into one block per stream and written with one
// call per block, since every write to a console costs a round trip through Wine's console. Text
// is UTF-8, so that it carries every name, whatever the system code page holds: a console receives
// it as UTF-16, a file or pipe as UTF-8.
#pragma once

#include <stddef.h>
#include <stdio.h>

namespace host {

// A name as output text (UTF-8), from UTF-16 or from the system code page: say("%s", Utf8(name).s).
// Room for any path or joined entry name; a longer one is cut.
constexpr size_t kUtf8Size = 3 * 2 * 260 + 1;
struct Utf8 {
  char s[kUtf8Size];
  explicit Utf8(const wchar_t *text);
  explicit Utf8(const char *ansi);
};

// Looks at the standard handles; before any other call.
void outputStart();

// True when standard output is a console.
bool outputIsConsole();

// Appends formatted text to the standard output block, writing the block out when it is full.
void say(const char *fmt, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

// Writes the standard output block out.
void flushOutput();

// One line "zemuhost: ..." on standard error, after what standard output holds so far.
void complain(const char *fmt, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

// Further lines of a complaint, indented, on standard error.
void explain(const char *fmt, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

// The progress line of an entry, at a console only: at most kProgressPerSecond updates, the
// first and the last (done) always shown. finishProgress ends the line and tells whether one was
// shown.
void showProgress(const char *name, int percent, bool done);
bool finishProgress();

}  // namespace host
