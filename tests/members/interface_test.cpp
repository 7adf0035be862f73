// The members as a host meets them first: what GetPluginInfo reports, in buffers of any size,
// which files IsSupported accepts by file handle and by buffer, ConfigurationDlg, and the module
// files (undecorated exports, imports from system DLLs only).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/member_host.h"

namespace {

// The spelling counts beyond finding the file: each description must contain its member's name,
// and the signature test compares with it to choose the expected answer.
const char *const kMembers[] = {"TAR00AM.SPI", "ZIP00AM.SPI"};

TEST(PluginInfo, ReportsTypeFiltersAndEnd) {
  // member, infono, text (none: past the last entry, answers 0)
  struct Case {
    const char *file;
    int infono;
    const char *text;
  } cases[] = {
      {"TAR00AM.SPI", 0, "00AM"},        {"TAR00AM.SPI", 2, "*.tar"},
      {"TAR00AM.SPI", 3, "tar archive"}, {"TAR00AM.SPI", 4, nullptr},
      {"TAR00AM.SPI", -1, nullptr},      {"ZIP00AM.SPI", 0, "00AM"},
      {"ZIP00AM.SPI", 2, "*.zip"},       {"ZIP00AM.SPI", 3, "zip archive"},
      {"ZIP00AM.SPI", 4, nullptr},       {"ZIP00AM.SPI", 1000, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " entry " + std::to_string(c.infono));
    const mt::Member &m = mt::member(c.file);
    ASSERT_NE(m.getPluginInfo, nullptr);
    char buf[260];
    // With the buffer full of 'x', the string comparison can pass only if the member wrote the
    // terminator itself.
    memset(buf, 'x', sizeof buf);
    int n = m.getPluginInfo(c.infono, buf, sizeof buf);
    if (c.text) {
      EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
      EXPECT_STREQ(buf, c.text);
    } else {
      EXPECT_EQ(n, 0);
    }
  }
  for (const char *file : kMembers) {
    char buf[260] = {};
    // Entry 1 is missing from the table because only part of its text is fixed. The buffer starts
    // as zeros, so it can be read as a string even if nothing was written.
    int n = mt::member(file).getPluginInfo(1, buf, sizeof buf);
    EXPECT_GT(n, 0);
    EXPECT_NE(std::string(buf).find(file), std::string::npos) << "description: " << buf;
  }
}

TEST(PluginInfo, NeverWritesPastTheHostsBuffer) {
  const int kCanary = 16;
  for (const char *file : kMembers) {
    const mt::Member &m = mt::member(file);
    ASSERT_NE(m.getPluginInfo, nullptr);
    for (int infono = 0; infono < 4; ++infono) {
      char full[260];
      int whole = m.getPluginInfo(infono, full, sizeof full);
      for (int buflen : {0, 1, 2, 5, 8}) {
        SCOPED_TRACE(std::string(file) + " entry " + std::to_string(infono) + " buflen " +
                     std::to_string(buflen));
        // Holds the largest length tried, 8, and 16 canary bytes behind it. The member is told
        // only buflen, so a longer write lands on '#' bytes that are checked below.
        char buf[8 + kCanary];
        memset(buf, '#', sizeof buf);
        int n = m.getPluginInfo(infono, buf, buflen);
        // One byte is kept for the terminator. For "*.tar", 5 characters long, the lengths 0, 1,
        // 2, 5 and 8 give 0, 0, 1, 4 and 5.
        int expected = buflen == 0 ? 0 : std::min(whole, buflen - 1);
        EXPECT_EQ(n, expected);
        if (buflen > 0) {
          EXPECT_EQ(buf[n], '\0');
          EXPECT_EQ(std::string(buf, n), std::string(full, n));
        }
        // Starts at buflen, not behind the terminator, because the member may use all of the
        // buffer it was given. With buflen 0 not a single byte may change.
        for (int k = std::max(buflen, 0); k < static_cast<int>(sizeof buf); ++k)
          ASSERT_EQ(buf[k], '#') << "wrote byte " << k;
      }
    }
  }
}

TEST(PluginInfo, HasNoDialogs) {
  for (const char *file : kMembers) {
    SCOPED_TRACE(file);
    const mt::Member &m = mt::member(file);
    ASSERT_NE(m.configurationDlg, nullptr);
    EXPECT_EQ(m.configurationDlg(nullptr, 0), -1);
    EXPECT_EQ(m.configurationDlg(nullptr, 1), -1);
  }
}

// Bytes of a file: the first size bytes of an archive, or given bytes.
std::string head(const std::string &archive, size_t size) {
  // A file shorter than size comes back whole. The 4096 used below is more than the 2 KB host
  // buffer, so the buffer check sees a shorter piece than the handle check.
  return test::readFile(mt::archivePath(archive)).substr(0, size);
}

TEST(Signature, AcceptedByHandleFromWhereItStandsAndByBuffer) {
  std::string smallTar = test::readFile(mt::archivePath("small.tar"));
  std::string badFirstSum = smallTar;
  // Flipping one bit changes the sum of the header bytes by exactly 32, while the stored checksum
  // stays as it was.
  badFirstSum[0] ^= 0x20;  // the first header's checksum no longer adds up
  std::string fakeMagic(512, '\0');
  const char kUstar[] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};  // magic and version
  // Offset 257 is where a ustar header keeps its magic. The checksum field stays zero and cannot
  // match, so the magic alone must not be enough.
  memcpy(&fakeMagic[257], kUstar, sizeof kUstar);
  // case, file bytes, tar accepts, zip accepts
  struct Case {
    const char *name;
    // A std::string because the bytes include zeros. The empty zip is 4 signature bytes and 18
    // zeros, the 22 bytes of an end record without a comment.
    std::string bytes;
    bool tar, zip;
  } cases[] = {
      {"ustar", head("ustar.tar", 4096), true, false},
      {"gnu", head("gnu.tar", 4096), true, false},
      {"pax", head("pax.tar", 4096), true, false},
      {"stored zip", head("store.zip", 4096), false, true},
      {"deflate zip", head("deflate.zip", 4096), false, true},
      {"zip with data descriptors", head("stream.zip", 4096), false, true},
      {"empty zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), false, true},
      {"text", mt::sourceBytes("readme.txt"), false, false},
      {"empty file", "", false, false},
      {"three bytes of a zip", "PK\x03", false, false},
      {"tar header with a bad checksum", badFirstSum, false, false},
      {"ustar magic in a zero header", fakeMagic, false, false},
  };
  // A member that went back to the start of the file would read only 'J' and turn down the
  // archives it should accept.
  const std::string kJunk(700, 'J');  // the handle stands after this
  test::TempDir dir("signature");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "file.bin";
    test::writeFile(path, kJunk + c.bytes);
    std::string first(2048, '\0');  // the host's buffer: the first 2 KB, padded with zeros
    // The smaller size bounds the copy both ways: of 4,096 bytes only 2,048 are taken, and of 3
    // bytes just 3, with zeros behind them.
    memcpy(&first[0], c.bytes.data(), std::min<size_t>(c.bytes.size(), first.size()));
    mt::GuardedBuffer buffer(first);
    for (const char *file : kMembers) {
      SCOPED_TRACE(file);
      const mt::Member &m = mt::member(file);
      ASSERT_NE(m.isSupported, nullptr);
      bool expected = std::string(file) == "TAR00AM.SPI" ? c.tar : c.zip;
      // Opened anew for each member, so that one member's reading cannot move the position from
      // which the next one starts.
      HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      SetFilePointer(h, static_cast<LONG>(kJunk.size()), nullptr, FILE_BEGIN);
      zemu::SpiArg dw = reinterpret_cast<zemu::SpiArg>(h);
      // The same argument carries a handle or an address, told apart by its upper bits: 0x1A4
      // passes as a handle, 0x10000 would not. The test stops here because the answer would then
      // mean nothing.
      ASSERT_EQ(dw & 0xFFFF0000u, 0u) << "a handle the interface cannot tell from a buffer";
      EXPECT_EQ(m.isSupported(path.c_str(), dw) != 0, expected) << "by handle";
      CloseHandle(h);
      zemu::SpiArg address = reinterpret_cast<zemu::SpiArg>(buffer.data);
      // The path still names the file that begins with 'J' bytes, so a right answer for an archive
      // has to come from the buffer.
      EXPECT_EQ(m.isSupported(path.c_str(), address) != 0, expected) << "by buffer";
    }
  }
}

// nt points into bytes, so it must be set after bytes is filled, and bytes must not change
// afterwards. at() needs nt to be set.
struct Image {
  std::string bytes;
  const IMAGE_NT_HEADERS32 *nt = nullptr;
  const char *at(DWORD rva) const {
    const IMAGE_SECTION_HEADER *s = IMAGE_FIRST_SECTION(nt);
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++s)
      if (rva >= s->VirtualAddress && rva < s->VirtualAddress + s->Misc.VirtualSize) {
        // Turns a memory address into a file offset: in a section at 0x1000 with its data at
        // 0x400, rva 0x1234 becomes 0x234 + 0x400 = 0x634.
        DWORD offset = rva - s->VirtualAddress + s->PointerToRawData;
        return offset < bytes.size() ? bytes.data() + offset : nullptr;
      }
    // An rva outside every section, such as the 0 of an absent directory, ends here, and the
    // ASSERT_NE on the table pointers reports it.
    return nullptr;
  }
};

TEST(ModuleFile, ExportsTheInterfaceUndecoratedAndImportsOnlySystemDlls) {
  const std::vector<std::string> system = {"kernel32.dll", "user32.dll", "msvcrt.dll"};
  // Kept in byte order, since it is compared with a sorted list. The match is exact: an extra
  // export fails, and so does a decorated name of the form _Name@16.
  const std::vector<std::string> exported = {
      "ConfigurationDlg", "GetArchiveInfo", "GetArchiveInfoW", "GetFile",        "GetFileInfo",
      "GetFileInfoW",     "GetFileW",       "GetPluginInfo",   "GetPluginInfoW", "IsSupported",
      "IsSupportedW"};
  for (const char *file : kMembers) {
    SCOPED_TRACE(file);
    Image image;
    image.bytes = test::readFile(mt::memberPath(file));
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image.bytes.data());
    ASSERT_GE(image.bytes.size(), sizeof *dos);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    image.nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(image.bytes.data() + dos->e_lfanew);
#ifdef _WIN64
    EXPECT_EQ(image.nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    ASSERT_EQ(image.nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    // The 64-bit optional header has wider fields, so its directories lie at another offset.
    // Machine and Magic, read above through the 32-bit type, lie at the same offset in both.
    const IMAGE_DATA_DIRECTORY *directories =
        reinterpret_cast<const IMAGE_NT_HEADERS64 *>(image.nt)->OptionalHeader.DataDirectory;
#else
    EXPECT_EQ(image.nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    ASSERT_EQ(image.nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    const IMAGE_DATA_DIRECTORY *directories = image.nt->OptionalHeader.DataDirectory;
#endif
    EXPECT_TRUE(image.nt->FileHeader.Characteristics & IMAGE_FILE_DLL);

    const auto &importDir = directories[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto desc =
        reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(image.at(importDir.VirtualAddress));
    ASSERT_NE(desc, nullptr);
    // The import table has no count; a descriptor whose Name is 0 ends it.
    for (; desc->Name; ++desc) {
      std::string name = image.at(desc->Name);
      // Windows ignores case in DLL names, so they are lowered to match the list. The unsigned
      // cast keeps tolower from getting a negative value.
      for (char &ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(std::find(system.begin(), system.end(), name), system.end()) << "imports " << name;
    }

    const auto &exportDir = directories[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(image.at(exportDir.VirtualAddress));
    ASSERT_NE(exports, nullptr);
    auto names = reinterpret_cast<const DWORD *>(image.at(exports->AddressOfNames));
    std::vector<std::string> found;
    // The names table holds addresses, not text, so each element needs its own lookup through
    // at().
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) found.push_back(image.at(names[i]));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, exported);
  }
}

}  // namespace
