// Selection under code page 932: a member folder whose name ends in a double-byte character with a
// 0x5C trail byte ("表"), stored without its trailing backslash.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/host.h"

namespace {

class Cp932Selection : public test::HostTest {};

TEST_F(Cp932Selection, FolderEndingInATrailByteBackslash) {
  ASSERT_EQ(GetACP(), 932u);
  std::string folder = dir / "m\x95\x5C";  // ...\m表
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr))
      << "needs the ja_JP.UTF-8 locale; error " << GetLastError() << " for " << folder;
  test::installFixture(folder + "\\", "B.SPI", "Accept=SIGB\r\n");
  test::writeFile(ini(), "[00AM]\r\nMaskEnable=2\r\nHoldEnable=0\r\nPluginPath=" + folder +
                             "\r\n0000=1\r\n0001=B.SPI\r\n[B.SPI]\r\nMaskName=*.zip\r\n");
  test::Proxy proxy(dir.path);
  proxy.load();
  std::string file = test::signatureFile(dir / "\x83\x5C.zip", "SIGB");  // ソ.zip
  HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(proxy.isSupported(file.c_str(), reinterpret_cast<zemu::SpiArg>(h)), 1);
  CloseHandle(h);
  proxy.unload();
  EXPECT_EQ(test::iniValue(ini(), "00AM", "PluginPath"), folder + "\\");
  EXPECT_EQ(test::iniValue(ini(), "00AM", "LastTarget"), file);
}

}  // namespace
