// Texts, files and archives for the tests of wide names.
#include "support/wide_text.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

namespace test {

namespace {

// The conversions let the API write a terminating zero and then cut it off, and a failed call
// gives an empty string. ustar builds the archive in memory, taking each name through utf8 and its
// numbers through octal, which writes width - 1 digits and a zero: 0644 in 8 bytes becomes
// "0000644".
void octal(char *field, size_t width, unsigned long long value) {
  snprintf(field, width, "%0*llo", static_cast<int>(width - 1), value);
}

}  // namespace

std::wstring widen(const std::string &text) {
  std::wstring w(text.size() + 1, L'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &w[0], static_cast<int>(w.size()));
  w.resize(n > 0 ? n - 1 : 0);
  return w;
}

std::string utf8(const std::wstring &text) {
  std::string s(text.size() * 4 + 1, '\0');
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &s[0], static_cast<int>(s.size()),
                              nullptr, nullptr);
  s.resize(n > 0 ? n - 1 : 0);
  return s;
}

bool writeFileW(const std::wstring &path, const std::string &bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(f);
  // A failed or short write both leave the count different from the size.
  return written == bytes.size();
}

std::string readFileW(const std::wstring &path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return "<absent>";
  std::string bytes(1 << 16, '\0');
  DWORD got = 0;
  ReadFile(f, &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(f);
  bytes.resize(got);
  return bytes;
}

std::string ustar(const std::vector<TarEntry> &entries) {
  std::string out;
  for (const TarEntry &e : entries) {
    std::string name = utf8(e.name);
    std::string header(512, '\0');
    char *h = &header[0];
    memcpy(h, name.data(), name.size() < 100 ? name.size() : 100);
    octal(h + 100, 8, 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, e.body.size());
    octal(h + 136, 12, 1600000000);
    // The checksum is summed with its own field as spaces, so they must be in place before the
    // loop.
    memset(h + 148, ' ', 8);
    h[156] = '0';
    // Six bytes take in the zero after "ustar"; the version that follows has none.
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    snprintf(h + 148, 7, "%06o", sum);
    std::string data = e.body;
    // Pads the body to whole 512-byte blocks: 11 bytes become 512, and an empty body adds no
    // block.
    data.resize((e.body.size() + 511) / 512 * 512, '\0');
    out += header + data;
  }
  return out + std::string(1024, '\0');
}

}  // namespace test
