// The built module as a Windows loader sees it: a PE32 DLL for i386, undecorated exports, imports
// only from system DLLs, and no NO_SEH flag (Windows would refuse the fault trap's handler). Every
// module built to run inside a host, the proxy and the members built beside it, imports nothing
// that changes the host process as a whole: no vectored exception handler (winpthreads installs
// one from its TLS callback), no suspending of threads or setting of their contexts.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/host.h"

namespace {

struct Image {
  std::string bytes;
  const IMAGE_NT_HEADERS32 *nt = nullptr;

  // The file offset of a relative virtual address, through the section table.
  const char *at(DWORD rva) const {
    const IMAGE_SECTION_HEADER *s = IMAGE_FIRST_SECTION(nt);
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++s) {
      if (rva >= s->VirtualAddress && rva < s->VirtualAddress + s->Misc.VirtualSize) {
        DWORD offset = rva - s->VirtualAddress + s->PointerToRawData;
        return offset < bytes.size() ? bytes.data() + offset : nullptr;
      }
    }
    return nullptr;
  }
};

Image readImage(const std::string &path) {
  Image image;
  image.bytes = test::readFile(path);
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image.bytes.data());
  if (image.bytes.size() < sizeof *dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return image;
  image.nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(image.bytes.data() + dos->e_lfanew);
  return image;
}

// The modules that are loaded into hosts, as built: the proxy, the companion members and the
// tests' fixture member.
const char *const kHostedModules[] = {"ZEMU00AM.SPI", "TAR00AM.SPI", "ZIP00AM.SPI", "ARC00AM.SPI",
                                      "fixtures/fixture.spi"};

// Imports that would give the host process-wide state it never asked for.
const char *const kRefusedImports[] = {
    "AddVectoredExceptionHandler", "AddVectoredContinueHandler", "SuspendThread",
    "SetThreadContext",            "GetThreadContext",
};

struct Import {
  std::string dll, function;  // function empty for an import by ordinal
};

// Every function the image imports, by DLL, for PE32 and PE32+ alike.
std::vector<Import> importsOf(const Image &image) {
  std::vector<Import> found;
  bool wide = image.nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  auto wideNt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(image.nt);
  const IMAGE_DATA_DIRECTORY &dir =
      wide ? wideNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT]
           : image.nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(image.at(dir.VirtualAddress));
  for (; desc && desc->Name; ++desc) {
    const char *dll = image.at(desc->Name);
    if (!dll) break;
    DWORD thunks = desc->OriginalFirstThunk ? desc->OriginalFirstThunk : desc->FirstThunk;
    const size_t step = wide ? 8 : 4;
    for (DWORD at = thunks;; at += step) {
      const char *entry = image.at(at);
      if (!entry) break;
      ULONGLONG value = 0;
      memcpy(&value, entry, step);
      if (!value) break;
      bool byOrdinal = wide ? (value >> 63) != 0 : (value >> 31) != 0;
      const char *name = byOrdinal ? nullptr : image.at(static_cast<DWORD>(value) + 2);
      found.push_back({dll, name ? name : ""});
    }
  }
  return found;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(ModuleFile, IsAPe32DllWithoutNoSeh) {
  Image image = readImage(test::buildPath("ZEMU00AM.SPI"));
  ASSERT_NE(image.nt, nullptr) << "not a PE file";
  EXPECT_EQ(image.nt->Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(image.nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_TRUE(image.nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
  EXPECT_EQ(image.nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
  EXPECT_EQ(image.nt->OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH, 0)
      << "DllCharacteristics " << std::hex << image.nt->OptionalHeader.DllCharacteristics;
}

TEST(ModuleFile, ImportsOnlySystemDlls) {
  Image image = readImage(test::buildPath("ZEMU00AM.SPI"));
  ASSERT_NE(image.nt, nullptr);
  const std::vector<std::string> system = {"kernel32.dll", "user32.dll",   "advapi32.dll",
                                           "msvcrt.dll",   "comctl32.dll", "shell32.dll",
                                           "version.dll",  "gdi32.dll",    "ole32.dll"};
  const auto &dir = image.nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(image.at(dir.VirtualAddress));
  ASSERT_NE(desc, nullptr);
  int count = 0;
  for (; desc->Name; ++desc, ++count) {
    const char *name = image.at(desc->Name);
    ASSERT_NE(name, nullptr);
    EXPECT_NE(std::find(system.begin(), system.end(), lower(name)), system.end())
        << "imports " << name;
  }
  EXPECT_GT(count, 0);
}

TEST(ModuleFile, HostedModulesImportNothingProcessWide) {
  for (const char *file : kHostedModules) {
    SCOPED_TRACE(file);
    Image image = readImage(test::buildPath(file));
    ASSERT_NE(image.nt, nullptr) << "not a PE file";
    std::vector<Import> imports = importsOf(image);
    EXPECT_GT(imports.size(), 0u);
    for (const Import &i : imports) {
      EXPECT_EQ(lower(i.dll).find("pthread"), std::string::npos) << "imports " << i.dll;
      for (const char *refused : kRefusedImports)
        EXPECT_NE(i.function, refused) << "imports " << i.function << " from " << i.dll;
    }
  }
}

TEST(ModuleFile, ExportsAreUndecorated) {
  Image image = readImage(test::buildPath("ZEMU00AM.SPI"));
  ASSERT_NE(image.nt, nullptr);
  const auto &dir = image.nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(image.at(dir.VirtualAddress));
  ASSERT_NE(exports, nullptr);
  auto names = reinterpret_cast<const DWORD *>(image.at(exports->AddressOfNames));
  std::vector<std::string> found;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) found.push_back(image.at(names[i]));
  for (const auto &name : found) EXPECT_EQ(name.find('@'), std::string::npos) << name;
  EXPECT_NE(std::find(found.begin(), found.end(), "IsSupported"), found.end());
}

}  // namespace
