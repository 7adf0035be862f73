// zemuhost's output: what it prints is gathered into one block per stream and written with one
// call per block, since every write to a console costs a round trip through Wine's console. Text
// is 8-bit in the system code page; a console receives it as UTF-16, a file or pipe as it is.
#pragma once

#include <stddef.h>
#include <stdio.h>

namespace host {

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
