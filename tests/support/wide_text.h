// Texts and files for the tests of wide names: UTF-16 from the system code page and to UTF-8,
// files made and read by their UTF-16 names, and ustar archives whose entry names are UTF-8.
#pragma once

#include <string>
#include <vector>

namespace test {

// text in the system code page as UTF-16.
std::wstring widen(const std::string &text);
// UTF-16 text as UTF-8.
std::string utf8(const std::wstring &text);

// Writes the bytes as the whole file; false when it cannot.
bool writeFileW(const std::wstring &path, const std::string &bytes);
// The file's first 64 KB, or "<absent>" when it cannot be opened.
std::string readFileW(const std::wstring &path);

struct TarEntry {
  std::wstring name;  // with "/" between folders, as tar has it
  std::string body;
};
// A ustar archive of the entries, their names in UTF-8, with the two end blocks.
std::string ustar(const std::vector<TarEntry> &entries);

}  // namespace test
