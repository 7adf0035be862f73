// Under code page 932 a folder name may end in the trail byte 0x5C of a double-byte character:
// zemuhost keeps that byte, so the entry lands in the folder its record names.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/host.h"

namespace {

class TrailByte : public test::HostTest {};

TEST_F(TrailByte, AFolderEndingInA5CTrailByteIsKeptWhole) {
  // "表" is 0x95 0x5C and "ソ" 0x83 0x5C; the member gives the folders without a closing
  // backslash, so their last byte is a trail byte.
  const std::string hyou = "\x95\x5C", so = "\x83\x5C";
  std::string viewer = dir / "viewer\\";
  CreateDirectoryA(viewer.c_str(), nullptr);
  test::copyFileTo(test::buildPath("zemuhost.exe"), viewer + "zemuhost.exe");
  test::installFixture(viewer, "TRAIL.SPI",
                       "Accept=*\r\nLog=-\r\nEntries=" + hyou + "|x.txt|3;" + hyou + "\\" + so +
                           "|y.txt|4\r\n");
  std::string archive = test::signatureFile(dir / "trail.arc", "TRAIL");
  std::string out = dir / "out\\";
  auto r = test::runProgram(viewer + "zemuhost.exe", "--plugin \"" + viewer + "TRAIL.SPI\" extract \"" +
                                                         archive + "\" " + test::quoted(out));
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(test::readFile(out + hyou + "\\x.txt"), "x.t") << r.output;
  EXPECT_EQ(test::readFile(out + hyou + "\\" + so + "\\y.txt"), "y.tx") << r.output;
}

}  // namespace
