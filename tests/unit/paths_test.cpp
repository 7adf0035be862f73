// The path helpers and the local-memory helpers, in the host's own process.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <wchar.h>

#include "base/memory.h"
#include "base/paths.h"

namespace {

// A backslash is added only to non-empty text that lacks one at its end, so "x" grows to "x\"
// while "" stays empty and still counts as success.
TEST(Paths, EnsureTrailingBackslash) {
  // input, expected
  const struct {
    const char *in, *out;
  } cases[] = {
      {"C:\\x", "C:\\x\\"}, {"C:\\x\\", "C:\\x\\"}, {"", ""},
      {"x", "x\\"},         {"\\", "\\"},           {"C:\\a\\b.spi", "C:\\a\\b.spi\\"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char buf[260];
    strcpy(buf, c.in);
    EXPECT_TRUE(zemu::ensureTrailingBackslash(buf, sizeof buf));
    EXPECT_STREQ(buf, c.out);
  }
}

// On refusal the text stays as it was, unlike copyText, which empties its buffer.
TEST(Paths, EnsureTrailingBackslashNeverOverruns) {
  char buf[6] = "C:\\ab";  // five characters fill the buffer; no room for a backslash
  EXPECT_FALSE(zemu::ensureTrailingBackslash(buf, sizeof buf));
  EXPECT_STREQ(buf, "C:\\ab");
}

// The cut falls just after the last backslash, which is kept; a bare "b.spi" has none and leaves
// an empty string.
TEST(Paths, CutToDirectory) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"C:\\a\\b.spi", "C:\\a\\"}, {"C:\\a\\", "C:\\a\\"}, {"b.spi", ""}, {"", ""}, {"\\b", "\\"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char buf[260];
    strcpy(buf, c.in);
    zemu::cutToDirectory(buf);
    EXPECT_STREQ(buf, c.out);
  }
}

TEST(Paths, FileNamePart) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"C:\\a\\b.lzh", "b.lzh"}, {"b.lzh", "b.lzh"}, {"C:\\a\\", ""}, {"\\\\srv\\s\\x.zip", "x.zip"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_STREQ(zemu::fileNamePart(c.in), c.out);
  }
  // Empty or null input gives null, while a path ending in a backslash gives an empty string, so a
  // caller has to tell the two apart.
  EXPECT_EQ(zemu::fileNamePart(""), nullptr);
  EXPECT_EQ(zemu::fileNamePart(static_cast<const char *>(nullptr)), nullptr);
}

// The rows compare the part before the first dot, without trailing spaces and ignoring case: "Nul
// .tar.gz" comes down to "Nul". Superscript one to three count as port digits, superscript four
// does not, and a full-width C is not taken for a plain one.
TEST(Paths, DeviceNamesAreToldFromFileNames) {
  // part, a device's name
  const struct {
    const wchar_t *part;
    bool device;
  } cases[] = {
      {L"CON", true},       {L"con.txt", true},    {L"Nul .tar.gz", true}, {L"aux  ", true},
      {L"PRN.", true},      {L"CONIN$", true},     {L"conout$.log", true}, {L"CLOCK$", true},
      {L"COM0", true},      {L"com9.txt", true},   {L"LPT0.bin", true},    {L"lpt5", true},
      {L"COM\u00B9", true}, {L"lpt\u00B2.x", true}, {L"COM\u00B3 .x", true},
      {L"COM", false},      {L"COM10", false},     {L"LPT\u2074", false},  {L"CONSOLE", false},
      {L"xCON", false},     {L"con_", false},      {L".con", false},       {L"CLOCK", false},
      {L"\uFF23ON", false}, {L"readme.txt", false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    EXPECT_EQ(zemu::isDeviceName(cases[i].part, wcslen(cases[i].part)), cases[i].device)
        << "case " << i;
  // Only the given units count: "CON" cut out of a longer text is a device.
  EXPECT_TRUE(zemu::isDeviceName(L"CONSOLE", 3));
}

TEST(Paths, CopyTextRefusesToCut) {
  // The old text is there to show that a refused copy clears it. "long" needs five bytes with its
  // terminator; "abc" needs exactly the four there are.
  char buf[4] = "old";
  EXPECT_FALSE(zemu::copyText(buf, sizeof buf, "long"));
  EXPECT_STREQ(buf, "");
  EXPECT_TRUE(zemu::copyText(buf, sizeof buf, "abc"));
  EXPECT_STREQ(buf, "abc");
}

TEST(Memory, LockedAllocAndFree) {
  void *p = zemu::lockedAlloc(100);
  ASSERT_NE(p, nullptr);
  HLOCAL h = LocalHandle(p);
  ASSERT_NE(h, nullptr);
  // A fixed local block reports a lock count of zero, so one lock also shows that the block is
  // movable.
  EXPECT_EQ(zemu::lockCount(h), 1u);
  EXPECT_EQ(LocalSize(h), 100u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<char *>(p)[i], 0) << "not zero-filled";
  LocalLock(h);  // a second lock: lockedFree must undo both
  EXPECT_EQ(zemu::lockCount(h), 2u);
  EXPECT_EQ(zemu::lockedFree(p), nullptr);
  // The handle is dead by now; LocalFlags reports that for a freed block.
  EXPECT_EQ(LocalFlags(h), LMEM_INVALID_HANDLE);
}

TEST(Memory, LockedFreeOfForeignPointer) {
  static char notLocal[16];
  // A pointer that is no local block comes back unchanged, which tells the caller that nothing was
  // freed; null means success.
  EXPECT_EQ(zemu::lockedFree(notLocal), notLocal);
  EXPECT_EQ(zemu::lockedFree(nullptr), nullptr);
}

}  // namespace
