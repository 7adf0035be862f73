// zemuhost with a listing of a million entries: a zip of 1,000,000 stored entries, written here
// for each test, lists whole through the proxy and its zip member and gives named entries, and so
// does an 8-bit plug-in's listing of as many, whose records zemuhost widens one at a time as it
// reads them, without a second block beside the plug-in's. The 32-bit zemuhost may use the
// address space above 2 GB, where the 828 MB of a wide listing finds room.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "route.h"

namespace {

constexpr uint32_t kEntries = 1000000;
constexpr uint32_t kZipFolders = 1000;         // entry k of the zip is in folder k % 1000
constexpr uint32_t kFixtureFolders = 50;       // as the fixture's Generate names its entries
constexpr uint32_t kFixtureEntrySize = 1024;
constexpr size_t kHeaderLines = 2;               // zemuhost list: the archive's line, the columns
constexpr DWORD kHangLimit = 170000;           // ms: far beyond a listing, short of ctest's limit
constexpr DWORD kSampleEvery = 20;             // ms between two looks at the host's memory
constexpr size_t kWriteBlock = 1 << 20;
constexpr WORD kImageLargeAddressAware = 0x0020;  // IMAGE_FILE_LARGE_ADDRESS_AWARE

// Zip record signatures and sizes.
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kLocatorSignature = 0x07064b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint64_t kZip64EndRest = 44;  // the zip64 end record's size field counts what follows it
constexpr uint16_t kDosDate = (46 << 9) | (12 << 5) | 21;  // 2026-12-21

// Entry k of the zip: its name and its bytes.
std::string zipName(uint32_t k) {
  char name[32];
  snprintf(name, sizeof name, "d%03u/f%07u.txt", k % kZipFolders, k);
  return name;
}
std::string zipBytes(uint32_t k) {
  char bytes[32];
  snprintf(bytes, sizeof bytes, "entry %07u\n", k);
  return bytes;
}
// Entry k as zemuhost lists it, with "\" between folders.
std::string zipListed(uint32_t k) {
  std::string name = zipName(k);
  name[4] = '\\';
  return name;
}
// Entry k of the fixture's Generate, as listed, and its bytes: its file name repeated.
std::string fixtureListed(uint32_t k) {
  char name[40];
  snprintf(name, sizeof name, "dir%02u\\file%06u.dat", k % kFixtureFolders, k);
  return name;
}
std::string fixtureBytes(uint32_t k) {
  std::string name = fixtureListed(k).substr(6), bytes;
  while (bytes.size() < kFixtureEntrySize) bytes += name;
  bytes.resize(kFixtureEntrySize);
  return bytes;
}

uint32_t crc32(const std::string &bytes) {
  static uint32_t table[256];
  if (!table[1])
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int b = 0; b < 8; ++b) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : bytes) c = table[(c ^ ch) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put16(std::string &out, uint16_t v) { out.append(reinterpret_cast<const char *>(&v), 2); }
void put32(std::string &out, uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }
void put64(std::string &out, uint64_t v) { out.append(reinterpret_cast<const char *>(&v), 8); }

// Writes a zip of count stored entries (zipName, zipBytes) to path, as an archiver writes one:
// each local header with its data, then the central directory, and past 65,535 entries the
// counts in a zip64 end record that a locator before the end record leads to.
void writeZip(const std::string &path, uint32_t count) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << path;
  std::string block, central;
  uint64_t offset = 0;
  auto flush = [&](std::string &bytes) {
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
    ASSERT_EQ(done, bytes.size());
    offset += bytes.size();
    bytes.clear();
  };
  for (uint32_t k = 0; k < count; ++k) {
    std::string name = zipName(k), bytes = zipBytes(k);
    uint32_t crc = crc32(bytes), size = static_cast<uint32_t>(bytes.size());
    uint32_t at = static_cast<uint32_t>(offset + block.size());
    put32(block, kLocalSignature);
    put16(block, 10);  // version needed: 1.0, stored
    put16(block, 0);   // flags
    put16(block, 0);   // method: stored
    put16(block, 0);   // time
    put16(block, kDosDate);
    put32(block, crc);
    put32(block, size);
    put32(block, size);
    put16(block, static_cast<uint16_t>(name.size()));
    put16(block, 0);  // extra length
    block += name;
    block += bytes;
    put32(central, kCentralSignature);
    put16(central, 20);  // made by
    put16(central, 10);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<uint16_t>(name.size()));
    put16(central, 0);  // extra length
    put16(central, 0);  // comment length
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, at);
    central += name;
    if (block.size() >= kWriteBlock) flush(block);
  }
  flush(block);
  uint64_t directoryAt = offset, directorySize = central.size();
  flush(central);
  uint64_t zip64EndAt = offset;
  std::string tail;
  put32(tail, kZip64EndSignature);
  put64(tail, kZip64EndRest);
  put16(tail, 45);
  put16(tail, 45);
  put32(tail, 0);  // this disk
  put32(tail, 0);  // the directory's disk
  put64(tail, count);
  put64(tail, count);
  put64(tail, directorySize);
  put64(tail, directoryAt);
  put32(tail, kLocatorSignature);
  put32(tail, 0);
  put64(tail, zip64EndAt);
  put32(tail, 1);  // disks
  put32(tail, kEndSignature);
  put16(tail, 0);
  put16(tail, 0);
  uint16_t shortCount = count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count);
  put16(tail, shortCount);
  put16(tail, shortCount);
  put32(tail, static_cast<uint32_t>(directorySize));
  put32(tail, static_cast<uint32_t>(directoryAt));
  put16(tail, 0);  // comment length
  flush(tail);
  CloseHandle(f);
}

struct HostRun {
  DWORD exitCode;
  std::string out, err;
  SIZE_T peakWorkingSet;  // the most of its memory the program had in use at once
};

// The peak working set of a running or ended process, or 0. Wine gives it only while the process
// runs, Windows also afterwards.
SIZE_T peakWorkingSet(HANDLE process) {
  PROCESS_MEMORY_COUNTERS c = {};
  c.cb = sizeof c;
  return K32GetProcessMemoryInfo(process, &c, sizeof c) ? c.PeakWorkingSetSize : 0;
}

// A program with its standard output in one file and its messages in another, as a user lists a
// large archive into a file; a million lines through a pipe read in small pieces would take far
// longer than the listing.
HostRun runToFiles(const std::string &exe, const std::string &arguments,
                   const std::string &folder) {
  HostRun run = {static_cast<DWORD>(-1), "", "", 0};
  std::string outPath = folder + "stdout.txt", errPath = folder + "stderr.txt";
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0,
                           nullptr);
  HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0,
                           nullptr);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = err;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::string command = "\"" + exe + "\" " + arguments;
  PROCESS_INFORMATION pi = {};
  BOOL started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                 CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &si, &pi);
  DWORD error = started ? 0 : GetLastError();
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (!started) {
    ADD_FAILURE() << "cannot start " << command << " (error " << error << ", output files "
                  << (out != INVALID_HANDLE_VALUE ? "open" : "not open") << ")";
    return run;
  }
  DWORD waited = 0;
  for (;;) {
    SIZE_T peak = peakWorkingSet(pi.hProcess);
    if (peak > run.peakWorkingSet) run.peakWorkingSet = peak;
    if (WaitForSingleObject(pi.hProcess, kSampleEvery) == WAIT_OBJECT_0) break;
    waited += kSampleEvery;
    if (waited >= kHangLimit) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
      ADD_FAILURE() << command << " still ran after " << kHangLimit / 1000 << " s";
      break;
    }
  }
  SIZE_T peak = peakWorkingSet(pi.hProcess);
  if (peak > run.peakWorkingSet) run.peakWorkingSet = peak;
  GetExitCodeProcess(pi.hProcess, &run.exitCode);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  run.out = test::readFile(outPath);
  run.err = test::readFile(errPath);
  return run;
}

// What a listing must show of entry k: its method, its size and its name.
struct Expected {
  const char *method;
  uint32_t size;
  std::string (*listed)(uint32_t k);
};

// Checks a listing of kEntries entries line by line, in archive order, naming the first few
// lines that differ.
void expectListing(const HostRun &run, const char *taker, const Expected &e) {
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  const std::string &text = run.out;
  size_t at = 0, lineCount = 0;
  int wrong = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 2;
    size_t k = lineCount++;
    if (k == 0) {
      EXPECT_NE(line.find(": " + std::to_string(kEntries) + " entries, through " + taker),
                std::string::npos)
          << line;
    }
    if (k < kHeaderLines || k >= kEntries + kHeaderLines || wrong >= 5) continue;
    std::string name = e.listed(static_cast<uint32_t>(k - kHeaderLines));
    char method[16] = {}, size[16] = {};
    bool ok = sscanf(line.c_str(), "%15s %15s", method, size) == 2 &&
              strcmp(method, e.method) == 0 && std::to_string(e.size) == size &&
              line.size() > name.size() + 2 &&
              line.compare(line.size() - name.size() - 2, std::string::npos, "  " + name) == 0;
    if (!ok) {
      ++wrong;
      ADD_FAILURE() << "entry " << k - kHeaderLines << " listed as \"" << line << "\", not as "
                    << name;
    }
  }
  EXPECT_EQ(lineCount, kEntries + kHeaderLines) << run.err;
}

class Large : public e2e::Routed {
 protected:
  void SetUp() override {
    e2e::Routed::SetUp();
    if (HasFatalFailure()) return;
    output = dir / "output\\";
    CreateDirectoryA(output.c_str(), nullptr);
  }
  // The 1,000,000-entry zip, written for the test.
  std::string zip() {
    std::string path = dir / "million.zip";
    writeZip(path, kEntries);
    return path;
  }
  // An 8-bit plug-in (the fixture, which has no wide calls) whose listing of any file is
  // kEntries generated entries, and a file for it to list.
  std::string eightBitPlugin(std::string &file) {
    std::string plugin = dir / ("GEN" ZEMU_PLUGIN_SUFFIX);
    test::installFixture(dir.path, "GEN" ZEMU_PLUGIN_SUFFIX,
                         "Accept=*\r\nLog=-\r\nGenerate=" + std::to_string(kEntries) + "\r\n");
    file = dir / "any.gen";
    test::writeFile(file, "listed by the fixture");
    return plugin;
  }
  HostRun zemuhost(const std::string &arguments, const std::string &exe = "zemuhost.exe") {
    return runToFiles(viewer + exe, arguments, output);
  }
  std::string output;
};

TEST_F(Large, AMillionEntryZipListsWhole) {
  std::string archive = zip();
  if (HasFatalFailure()) return;
  HostRun listed = zemuhost("list " + test::quoted(archive));
  expectListing(listed, "ZIP00AM" ZEMU_PLUGIN_SUFFIX, {"store", 14, zipListed});
}

TEST_F(Large, NamedEntriesComeOutOfAMillionEntryZip) {
  std::string archive = zip();
  if (HasFatalFailure()) return;
  // The first, one in the middle (asked in the other case, with /), the last; and one the
  // archive does not hold, which is named while the others still come out.
  const uint32_t named[] = {0, 499500, kEntries - 1};
  std::string out = dir / "out\\";
  HostRun extracted =
      zemuhost("extract " + test::quoted(archive) + " " + test::quoted(out) +
               " d000\\f0000000.txt D500/F0499500.TXT d999\\f0999999.txt absent.txt");
  EXPECT_EQ(extracted.exitCode, 5u) << extracted.err;
  EXPECT_NE(extracted.out.find("3 files extracted to"), std::string::npos) << extracted.out;
  EXPECT_NE(extracted.err.find("1 named entry is not in the archive: \"absent.txt\""),
            std::string::npos)
      << extracted.err;
  for (uint32_t k : named) {
    SCOPED_TRACE(zipListed(k));
    EXPECT_EQ(test::readFile(out + zipListed(k)), zipBytes(k));
  }
}

// The listing is the plug-in's own block of 428 MB (448 MB in 64-bit), read in place: a copy
// beside it, 8-bit or widened, would take the host's peak to twice that or more.
TEST_F(Large, AnEightBitMillionListsWholeWithNoCopyOfItsListing) {
  std::string file;
  std::string plugin = eightBitPlugin(file);
  HostRun listed = zemuhost("--plugin " + test::quoted(plugin) + " list " + test::quoted(file));
  expectListing(listed, "GEN" ZEMU_PLUGIN_SUFFIX, {"fixture", kFixtureEntrySize, fixtureListed});
  const SIZE_T block = (kEntries + 1) * static_cast<SIZE_T>(zemu::kEntrySize);
  EXPECT_GT(listed.peakWorkingSet, block) << "the host's memory was not read";
  EXPECT_LT(listed.peakWorkingSet, 2 * block)
      << "peak working set " << listed.peakWorkingSet / 1000000 << " MB beside a listing of "
      << block / 1000000 << " MB";

  std::string out = dir / "out\\";
  HostRun extracted =
      zemuhost("--plugin " + test::quoted(plugin) + " extract " + test::quoted(file) + " " +
               test::quoted(out) + " dir00\\file000000.dat dir49\\file999999.dat");
  EXPECT_EQ(extracted.exitCode, 0u) << extracted.err;
  for (uint32_t k : {0u, kEntries - 1}) {
    SCOPED_TRACE(fixtureListed(k));
    EXPECT_EQ(test::readFile(out + fixtureListed(k)), fixtureBytes(k));
  }
}

#ifndef _WIN64
// The PE header's characteristics of an executable image, at the offset e_lfanew names.
size_t characteristicsAt(const std::string &image) {
  uint32_t pe = 0;
  memcpy(&pe, image.data() + 0x3C, sizeof pe);
  return pe + 4 + 18;  // the signature "PE\0\0", then the file header's fields before it
}

// The 32-bit zemuhost is marked for the address space above 2 GB, which the loader reads from its
// header. The mark itself is checked: under Wine a program started by another has room for 828 MB
// below 2 GB even without it, while one started from a Unix shell has not (its largest piece is
// under 600 MB), and on Windows the room below 2 GB depends on where the system's modules lie.
TEST(LargeAddressSpace, The32BitHostMayUseTheAddressSpaceAbove2GB) {
  std::string image = test::readFile(test::buildPath("zemuhost.exe"));
  size_t at = characteristicsAt(image);
  ASSERT_LT(at + 2, image.size());
  WORD characteristics = 0;
  memcpy(&characteristics, image.data() + at, sizeof characteristics);
  EXPECT_TRUE(characteristics & kImageLargeAddressAware) << std::hex << characteristics;
}
#endif

}  // namespace
