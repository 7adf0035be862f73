// zemuhost's output blocks. A block is written out only between two pieces of text, so it always
// ends on a whole character and a console's conversion never splits a UTF-8 sequence.
// Line ends become CR LF, as a Windows text file has them.
#include "tools/zemuhost/output.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/widetext.h"

namespace host {

namespace {

constexpr size_t kBlockSize = 64 * 1024;     // bytes gathered before one write
constexpr size_t kPieceSize = 8 * 1024;      // one formatted piece of text; longer ones are cut
constexpr DWORD kProgressPerSecond = 10;
constexpr DWORD kProgressInterval = 1000 / kProgressPerSecond;  // milliseconds

struct Stream {
  HANDLE handle;
  bool console;  // GetConsoleMode succeeds on the handle
  size_t used;
  char block[kBlockSize];
};

struct Output {
  Stream out, err;
  wchar_t wide[kBlockSize];  // a block converted for a console
  char piece[kPieceSize];
  bool progressShown;        // a progress line is on the screen, not yet ended
  int progressPercent;
  DWORD progressTick;        // when it was last updated
};

Output g_output;

void writeRaw(Stream &s, const char *text, size_t n) {
  if (!n || !s.handle || s.handle == INVALID_HANDLE_VALUE) return;
  if (s.console) {
    int count = zemu::toWideShown(CP_UTF8, text, static_cast<int>(n), g_output.wide,
                                  static_cast<int>(kBlockSize));
    const wchar_t *at = g_output.wide;
    while (count > 0) {
      DWORD done = 0;
      if (!WriteConsoleW(s.handle, at, static_cast<DWORD>(count), &done, nullptr) || !done) return;
      at += done;
      count -= static_cast<int>(done);
    }
    return;
  }
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(s.handle, text, static_cast<DWORD>(n), &done, nullptr) || !done) return;
    text += done;
    n -= done;
  }
}

void flush(Stream &s) {
  writeRaw(s, s.block, s.used);
  s.used = 0;
}

// Appends text with its line ends as CR LF, writing the block out first when the text might not
// fit whole.
void append(Stream &s, const char *text, size_t n) {
  if (s.used + 2 * n > kBlockSize) flush(s);
  for (size_t i = 0; i < n && s.used + 2 <= kBlockSize; ++i) {
    if (text[i] == '\n') s.block[s.used++] = '\r';
    s.block[s.used++] = text[i];
  }
}

// A piece that is cut ends before the UTF-8 sequence the cut went through.
size_t wholeUtf8(const char *text, size_t n) {
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) --end;
  if (end == 0) return n;
  unsigned char lead = static_cast<unsigned char>(text[end - 1]);
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return n - (end - 1) >= need ? n : end - 1;
}

size_t format(const char *fmt, va_list args) {
  int n = vsnprintf(g_output.piece, sizeof g_output.piece, fmt, args);
  if (n < 0) return 0;
  if (static_cast<size_t>(n) < sizeof g_output.piece) return n;
  return wholeUtf8(g_output.piece, sizeof g_output.piece - 1);
}

void endProgressLine() {
  if (!g_output.progressShown) return;
  g_output.progressShown = false;
  append(g_output.out, "\n", 1);
}

void openStream(Stream &s, DWORD which) {
  s.handle = GetStdHandle(which);
  DWORD mode = 0;
  s.console = s.handle && s.handle != INVALID_HANDLE_VALUE && GetConsoleMode(s.handle, &mode);
  s.used = 0;
}

}  // namespace

Utf8::Utf8(const wchar_t *text) {
  s[0] = '\0';
  if (!text || zemu::toUtf8(text, s, sizeof s)) return;
  // Too long: as much as fits, ending on a whole character.
  static char whole[16 * kUtf8Size];
  if (!zemu::toUtf8(text, whole, sizeof whole)) return;
  size_t keep = wholeUtf8(whole, sizeof s - 1);
  memcpy(s, whole, keep);
  s[keep] = '\0';
}

Utf8::Utf8(const char *ansi) {
  s[0] = '\0';
  if (!ansi || !ansi[0]) return;
  wchar_t wide[kUtf8Size];
  int n = zemu::toWideShown(CP_ACP, ansi, lstrlenA(ansi), wide, static_cast<int>(kUtf8Size) - 1);
  if (n <= 0) return;
  wide[n] = L'\0';
  Utf8 text(wide);
  memcpy(s, text.s, sizeof s);
}

void outputStart() {
  openStream(g_output.out, STD_OUTPUT_HANDLE);
  openStream(g_output.err, STD_ERROR_HANDLE);
  g_output.progressShown = false;
}

bool outputIsConsole() { return g_output.out.console; }

void say(const char *fmt, ...) {
  endProgressLine();
  va_list args;
  va_start(args, fmt);
  size_t n = format(fmt, args);
  va_end(args);
  append(g_output.out, g_output.piece, n);
}

void flushOutput() { flush(g_output.out); }

void complain(const char *fmt, ...) {
  endProgressLine();
  flush(g_output.out);
  va_list args;
  va_start(args, fmt);
  size_t n = format(fmt, args);
  va_end(args);
  append(g_output.err, "zemuhost: ", 10);
  append(g_output.err, g_output.piece, n);
  append(g_output.err, "\n", 1);
  flush(g_output.err);
}

void explain(const char *fmt, ...) {
  flush(g_output.out);
  va_list args;
  va_start(args, fmt);
  size_t n = format(fmt, args);
  va_end(args);
  append(g_output.err, "  ", 2);
  append(g_output.err, g_output.piece, n);
  append(g_output.err, "\n", 1);
  flush(g_output.err);
}

void showProgress(const char *name, int percent, bool done) {
  Output &o = g_output;
  if (!o.out.console) return;
  DWORD now = GetTickCount();
  if (o.progressShown && !done && (percent == o.progressPercent || now - o.progressTick < kProgressInterval))
    return;
  if (o.progressShown && done && percent == o.progressPercent) return;
  o.progressShown = true;
  o.progressPercent = percent;
  o.progressTick = now;
  char line[kPieceSize];
  int n = snprintf(line, sizeof line, "\r  %s %3d%%", name, percent);
  if (n < 0) return;
  flush(o.out);
  writeRaw(o.out, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

bool finishProgress() {
  bool shown = g_output.progressShown;
  endProgressLine();
  return shown;
}

}  // namespace host
