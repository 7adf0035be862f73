// A member folder renamed away after its members were set up: every call answers at once without a
// member (IsSupported 0, the archive calls an error and no block for the host), the filters stay
// published, so that a host which read them at its start keeps offering the files, and the folder
// put back brings its member back in the same process, without a scan.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/host.h"
#include "support/wide_text.h"

namespace {

class GoneFolder : public test::HostTest {};

TEST_F(GoneFolder, EveryCallAnswersWhileTheFolderIsGoneAndItsMemberReturnsWithIt) {
  const std::string members = dir / "members\\";
  const std::string gone = dir / "members.gone";
  CreateDirectoryA(members.c_str(), nullptr);
  const std::string tar = "TAR00AM" + test::memberSuffix();
  test::copyFileTo(test::builtMember("TAR00AM"), members + tar);
  const std::string archive = dir / "a.tar";
  test::writeFile(archive, test::ustar({{L"one.txt", "the first entry\n"}}));
  test::writeFile(ini(), "[00AM]\r\nPluginPath=" + members + "\r\n0000=1\r\n0001=" + tar +
                             "\r\n[" + tar + "]\r\nActive=1\r\nMaskName=*.tar\r\n");
  std::string head = test::readFile(archive);
  head.resize(zemu::kHeadSize, '\0');
  const auto dw = reinterpret_cast<zemu::SpiArg>(head.data());

  test::Proxy proxy(dir.path);
  proxy.load();
  auto info = proxy.get<test::GetPluginInfoFn>("GetPluginInfo");
  auto archiveInfo = proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo");
  auto fileInfo = proxy.get<test::GetFileInfoFn>("GetFileInfo");
  auto getFile = proxy.get<test::GetFileFn>("GetFile");
  ASSERT_TRUE(info && archiveInfo && fileInfo && getFile);

  ASSERT_TRUE(MoveFileA(members.c_str(), gone.c_str()));
  char filter[32] = {};
  EXPECT_EQ(info(2, filter, sizeof filter), 5);
  EXPECT_STREQ(filter, "*.tar") << "the filters stay published";
  EXPECT_EQ(proxy.isSupported(archive.c_str(), dw), 0);
  HLOCAL listing = reinterpret_cast<HLOCAL>(1);
  EXPECT_EQ(archiveInfo(archive.c_str(), 0, 0, &listing), zemu::kResultInternalError);
  EXPECT_EQ(listing, nullptr);
  char entry[zemu::kEntrySize] = {};
  EXPECT_EQ(fileInfo(archive.c_str(), 0, "one.txt", 0, entry), zemu::kResultInternalError);
  HLOCAL body = nullptr;
  EXPECT_EQ(getFile(archive.c_str(), 0, reinterpret_cast<char *>(&body), 0x100, nullptr, 0),
            zemu::kResultInternalError);
  EXPECT_EQ(body, nullptr);

  ASSERT_TRUE(MoveFileA(gone.c_str(), members.c_str()));
  EXPECT_EQ(proxy.isSupported(archive.c_str(), dw), 1);
  listing = nullptr;
  EXPECT_EQ(archiveInfo(archive.c_str(), 0, 0, &listing), 0);
  ASSERT_NE(listing, nullptr);
  LocalFree(listing);
  proxy.unload();
}

}  // namespace
