// The built module as a Windows loader sees it: a PE32 DLL for i386 (a PE32+ one for x64 with its
// unwind data, on the 64-bit build), undecorated exports, imports only from system DLLs, and no
// NO_SEH flag (Windows would refuse the fault trap's handler). Every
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
  bool wide() const { return nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC; }
  const IMAGE_NT_HEADERS64 *nt64() const { return reinterpret_cast<const IMAGE_NT_HEADERS64 *>(nt); }
  // The optional header's fields that lie elsewhere in a PE32+ file.
  const IMAGE_DATA_DIRECTORY &directory(int entry) const {
    return wide() ? nt64()->OptionalHeader.DataDirectory[entry]
                  : nt->OptionalHeader.DataDirectory[entry];
  }
  WORD dllCharacteristics() const {
    return wide() ? nt64()->OptionalHeader.DllCharacteristics
                  : nt->OptionalHeader.DllCharacteristics;
  }
};

// What a host of this build's width loads.
#ifdef _WIN64
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
constexpr WORD kOptionalMagic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
#else
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
constexpr WORD kOptionalMagic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#endif

Image readImage(const std::string &path) {
  Image image;
  image.bytes = test::readFile(path);
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image.bytes.data());
  if (image.bytes.size() < sizeof *dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return image;
  image.nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(image.bytes.data() + dos->e_lfanew);
  return image;
}

// The modules that are loaded into hosts, as built, by their paths.
std::vector<std::string> hostedModules() {
  return {test::buildPath(zemu::kModuleFileName), test::buildPath(test::plugin("TAR00AM")),
          test::buildPath(test::plugin("ZIP00AM")), test::buildPath(test::plugin("ARC00AM")),
          test::testMember("fixture")};
}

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
  bool wide = image.wide();
  const IMAGE_DATA_DIRECTORY &dir = image.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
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

TEST(ModuleFile, IsADllForTheHostsWidthWithoutNoSeh) {
  for (const std::string &file : hostedModules()) {
    SCOPED_TRACE(file);
    Image image = readImage(file);
    ASSERT_NE(image.nt, nullptr) << "not a PE file";
    EXPECT_EQ(image.nt->Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(image.nt->FileHeader.Machine, kMachine);
    EXPECT_TRUE(image.nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
    EXPECT_EQ(image.nt->OptionalHeader.Magic, kOptionalMagic);
    EXPECT_EQ(image.dllCharacteristics() & IMAGE_DLLCHARACTERISTICS_NO_SEH, 0)
        << "DllCharacteristics " << std::hex << image.dllCharacteristics();
    // x64 unwinds through the function table: without it a fault in a member could not be
    // unwound through the proxy's frames.
    if (image.wide()) {
      EXPECT_GT(image.directory(IMAGE_DIRECTORY_ENTRY_EXCEPTION).Size, 0u);
    }
  }
}

TEST(ModuleFile, ImportsOnlySystemDlls) {
  Image image = readImage(test::buildPath(zemu::kModuleFileName));
  ASSERT_NE(image.nt, nullptr);
  const std::vector<std::string> system = {"kernel32.dll", "user32.dll",   "advapi32.dll",
                                           "msvcrt.dll",   "comctl32.dll", "shell32.dll",
                                           "version.dll",  "gdi32.dll",    "ole32.dll"};
  const auto &dir = image.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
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

// The common controls and the shell bring half a dozen libraries into the host with them; the
// module loads them only when its dialog opens, so a host that never opens it never has them.
TEST(ModuleFile, LoadsNeitherCommonControlsNorTheShellUntilTheDialogOpens) {
  Image image = readImage(test::buildPath(zemu::kModuleFileName));
  ASSERT_NE(image.nt, nullptr);
  std::vector<Import> imports = importsOf(image);
  EXPECT_GT(imports.size(), 0u);
  for (const Import &i : imports) {
    EXPECT_NE(lower(i.dll), "comctl32.dll") << "imports " << i.function;
    EXPECT_NE(lower(i.dll), "shell32.dll") << "imports " << i.function;
  }
}

// gcc's 32-bit startup files ask GetModuleHandle for their runtime DLL at every load, to register
// unwind tables; under Wine that searches every folder of the DLL path for a file that is not
// there (milliseconds a load). The module is linked without them and never names that DLL.
TEST(ModuleFile, NamesNoRuntimeDllToLookForAtLoad) {
  Image image = readImage(test::buildPath(zemu::kModuleFileName));
  ASSERT_NE(image.nt, nullptr);
  EXPECT_EQ(lower(image.bytes).find("libgcc_s_"), std::string::npos);
}

TEST(ModuleFile, HostedModulesImportNothingProcessWide) {
  for (const std::string &file : hostedModules()) {
    SCOPED_TRACE(file);
    Image image = readImage(file);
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
  Image image = readImage(test::buildPath(zemu::kModuleFileName));
  ASSERT_NE(image.nt, nullptr);
  const auto &dir = image.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(image.at(dir.VirtualAddress));
  ASSERT_NE(exports, nullptr);
  auto names = reinterpret_cast<const DWORD *>(image.at(exports->AddressOfNames));
  std::vector<std::string> found;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) found.push_back(image.at(names[i]));
  for (const auto &name : found) EXPECT_EQ(name.find('@'), std::string::npos) << name;
  EXPECT_NE(std::find(found.begin(), found.end(), "IsSupported"), found.end());
}

}  // namespace
