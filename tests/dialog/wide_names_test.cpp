// The dialog with a member folder and a member whose names the system code page lacks: it shows
// them as they are, reads the member's own filters from that folder, and saves a mask list with
// such a character into the settings file without loss.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "dialog/resource_ids.h"
#include "driver/dialog_driver.h"
#include "support/host.h"
#include "support/wide_text.h"

namespace {

// An emoji (in no 8-bit code page) and a Hangul syllable (in neither 932 nor 1252).
const wchar_t kOdd[] = L"\U0001F600-\uD55C";

using test::widen;

std::wstring itemText(HWND dialog, int id) {
  wchar_t text[1024] = {};
  GetDlgItemTextW(dialog, id, text, 1024);
  return text;
}

class WideDialog : public dlg::DialogTest {
 protected:
  ~WideDialog() override {
    proxy.unload();
    DeleteFileW(member.c_str());
    RemoveDirectoryW(folder.c_str());
  }
  std::wstring folder;
  std::wstring member;
};

TEST_F(WideDialog, NamesTheCodePageLacksAreShownAndSavedAsTheyAre) {
  folder = widen(dir.path) + L"m-" + kOdd + L"\\";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring name = std::wstring(L"TAR-") + kOdd + widen(zemu::kPluginSuffix);
  member = folder + name;
  std::wstring tar = widen(test::buildPath("TAR00AM" + std::string(zemu::kPluginSuffix)));
  ASSERT_TRUE(CopyFileW(tar.c_str(), member.c_str(), FALSE));
  std::wstring text = L"[00AM]\r\nPluginPath=" + folder + L"\r\n0000=1\r\n0001=" + name +
                      L"\r\n[" + name + L"]\r\nActive=1\r\nMaskName=*.tar\r\n";
  std::string bytes = "\xFF\xFE";
  bytes.append(reinterpret_cast<const char *>(text.data()), text.size() * sizeof(wchar_t));
  test::writeFile(ini(), bytes);
  proxy.load();

  const std::wstring masks = std::wstring(L"*.tar;*.") + kOdd;
  std::wstring shownName, shownFolder, shownMasks, reference;
  open([&](HWND dialog) {
    wchar_t item[300] = {};
    SendDlgItemMessageW(dialog, IDC_MEMBER_LIST, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(item));
    shownName = item;
    shownFolder = itemText(dialog, IDC_FOLDER);
    shownMasks = itemText(dialog, IDC_MASK_LIST);
    reference = itemText(dialog, IDC_REFERENCE_MASKS);
    // Typed by the user: the edit tells the page of its change.
    SetDlgItemTextW(dialog, IDC_MASK_LIST, masks.c_str());
  });
  EXPECT_EQ(shownName, name);
  EXPECT_EQ(shownFolder, folder);
  EXPECT_EQ(shownMasks, L"*.tar");
  EXPECT_NE(reference, L"") << "the member's own filters, read from its folder";

  wchar_t saved[1024] = {};
  GetPrivateProfileStringW(name.c_str(), L"MaskName", L"<absent>", saved, 1024,
                           widen(ini()).c_str());
  EXPECT_EQ(std::wstring(saved), masks);
}

}  // namespace
