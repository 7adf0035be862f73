// The dialog template ZEMUCFG as the built module carries it: extended, language 1041, the 10-point
// font "ＭＳ 明朝" as UTF-16, every control with its ID, kind, text, place, size and styles; and the
// font the open dialog really gets.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog/resource_ids.h"
#include "driver/dialog_driver.h"
#include "support/host.h"

namespace {

// The sublanguage sits above ten bits of primary language: (1 << 10) | 0x11 = 1024 + 17 = 1041.
constexpr WORD kJapanese = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);  // 1041
// Written as escapes so that the five UTF-16 units do not depend on the code page the source is
// compiled in.
const wchar_t kMincho[] = L"\xff2d\xff33\x3000\x660e\x671d";           // ＭＳ 明朝

// Classes of a template item, given by ordinal.
constexpr WORD kButton = 0x80, kEdit = 0x81, kStatic = 0x82, kListBox = 0x83;
// A button's type is a number in the low four style bits, not a set of flags. BS_AUTORADIOBUTTON
// is 9 and BS_PUSHBUTTON is 0, so a plain bit test would find a push button in every style; the
// bits have to be cut out and compared whole.
constexpr DWORD kButtonTypeMask = 0x0F;

// One control as stored. classOrdinal is 0 if the class was given by name, and text is empty if
// the title was absent or an ordinal.
struct Item {
  DWORD exStyle, style;
  short x, y, cx, cy;
  int id;
  WORD classOrdinal;
  std::wstring text;
};

// The decoded template, holding copies only, so it does not depend on the mapped resource. Help
// IDs, font weight, italic and charset are read past and not kept.
struct Template {
  WORD version, signature;
  DWORD exStyle, style;
  short x, y, cx, cy;
  bool noMenu, noClass;
  std::wstring title;
  WORD pointSize;
  std::wstring font;
  std::vector<Item> items;
};

// Reads a DLGTEMPLATEEX with its items.
struct Reader {
  // The read position. Each read moves it past what was taken, so the order of calls must follow
  // the binary layout exactly.
  const BYTE *p;
  WORD word() { WORD v; memcpy(&v, p, 2); p += 2; return v; }
  DWORD dword() { DWORD v; memcpy(&v, p, 4); p += 4; return v; }
  short sword() { return static_cast<short>(word()); }
  std::wstring text() {
    std::wstring s;
    while (WORD c = word()) s += static_cast<wchar_t>(c);
    return s;
  }
  // A name or an ordinal: 0 none, 0xFFFF then an ordinal, else a text.
  std::wstring nameOrOrdinal(WORD &ordinal, bool &none) {
    ordinal = 0;
    none = false;
    WORD first;
    // Only a look at the first word: if it turns out to be a character, text() must still read it.
    // The bytes FFFF 0080 give ordinal 0x80 and move p by 4; a lone 0000 moves it by 2.
    memcpy(&first, p, 2);
    if (first == 0) { p += 2; none = true; return L""; }
    if (first == 0xFFFF) { p += 2; ordinal = word(); return L""; }
    return text();
  }
  // Rounds the offset from base, not the address, up to a multiple of 4: offset 70 becomes 73 & ~3
  // = 72, and 72 stays 72.
  void align(const BYTE *base) { p = base + ((p - base + 3) & ~3); }
};

// Walks the header, the font block and then the items in one pass; a field that is not wanted must
// still be read to keep the position right. Expects DS_SETFONT in the style, because the font
// block is stored only then.
Template readTemplate(const BYTE *base) {
  Reader r{base};
  Template t = {};
  t.version = r.word();
  t.signature = r.word();
  r.dword();  // help ID
  t.exStyle = r.dword();
  t.style = r.dword();
  WORD count = r.word();
  t.x = r.sword(); t.y = r.sword(); t.cx = r.sword(); t.cy = r.sword();
  WORD ordinal;
  bool none;
  r.nameOrOrdinal(ordinal, none);
  t.noMenu = none;
  r.nameOrOrdinal(ordinal, none);
  t.noClass = none;
  t.title = r.text();
  t.pointSize = r.word();
  r.word();  // weight
  r.p += 2;  // italic, charset
  t.font = r.text();
  for (WORD i = 0; i < count; ++i) {
    // Each item starts on a DWORD boundary, but the font name or the previous item's text may end
    // two bytes short of one.
    r.align(base);
    Item item = {};
    r.dword();  // help ID
    item.exStyle = r.dword();
    item.style = r.dword();
    item.x = r.sword(); item.y = r.sword(); item.cx = r.sword(); item.cy = r.sword();
    item.id = static_cast<int>(r.dword());
    r.nameOrOrdinal(item.classOrdinal, none);
    WORD textOrdinal;
    item.text = r.nameOrOrdinal(textOrdinal, none);
    // Byte count of the control's creation data, which follows directly and is skipped.
    WORD extra = r.word();
    r.p += extra;
    t.items.push_back(item);
  }
  return t;
}

// For failure messages only. Every unit from 0x80 up becomes '?', so the expected font name prints
// as five question marks; that is why its message gives the length as well.
std::string narrow(const std::wstring &w) {
  std::string s;
  for (wchar_t c : w) s += c < 0x80 ? static_cast<char>(c) : '?';
  return s;
}

class DialogTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mapped as data, the module runs no DllMain and needs none of its imports resolved.
    module = LoadLibraryExA(test::buildPath(zemu::kModuleFileName).c_str(), nullptr,
                            LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << GetLastError();
    HRSRC found = FindResourceExA(module, RT_DIALOG, "ZEMUCFG", kJapanese);
    ASSERT_NE(found, nullptr) << "no ZEMUCFG in language 1041";
    // The pointer leads into the mapped module and needs no release of its own; it is valid until
    // FreeLibrary.
    const BYTE *bytes = static_cast<const BYTE *>(LockResource(LoadResource(module, found)));
    ASSERT_NE(bytes, nullptr);
    t = readTemplate(bytes);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there may be no module.
    if (module) FreeLibrary(module);
  }
  HMODULE module = nullptr;
  Template t;
};

// Called once for each language of the resource; param carries the caller's vector, and TRUE keeps
// the enumeration going.
BOOL CALLBACK countLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR param) {
  reinterpret_cast<std::vector<WORD> *>(param)->push_back(language);
  return TRUE;
}

TEST_F(DialogTemplate, FrameIsAJapaneseExtendedTemplateInMincho) {
  std::vector<WORD> languages;
  EnumResourceLanguagesA(module, RT_DIALOG, "ZEMUCFG", countLanguage,
                         reinterpret_cast<LONG_PTR>(&languages));
  // The lookup in SetUp cannot tell whether further languages exist. Comparing the whole list
  // fails on an extra one as well as on a missing one.
  EXPECT_EQ(languages, std::vector<WORD>{kJapanese});

  EXPECT_EQ(t.version, 1);
  EXPECT_EQ(t.signature, 0xFFFF) << "not an extended template";
  EXPECT_EQ(t.x, 10);
  EXPECT_EQ(t.y, 5);
  EXPECT_EQ(t.cx, 320);
  EXPECT_EQ(t.cy, 240);
  // DS_SETFONT comes with the font.
  EXPECT_EQ(t.style, static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
                                        DS_MODALFRAME | DS_SETFONT));
  // Compared whole like the style above, so an additional bit fails too.
  EXPECT_EQ(t.exStyle,
            static_cast<DWORD>(WS_EX_CONTROLPARENT | WS_EX_CONTEXTHELP | WS_EX_ACCEPTFILES));
  EXPECT_TRUE(t.noMenu);
  EXPECT_TRUE(t.noClass);
  EXPECT_EQ(t.title, L"ZEMU configuration");
  EXPECT_EQ(t.pointSize, 10);
  EXPECT_EQ(t.font, std::wstring(kMincho)) << "font name as read: " << narrow(t.font) << " ("
                                           << t.font.size() << " UTF-16 units)";
}

TEST_F(DialogTemplate, ControlsInTemplateOrder) {
  // id, class, button type (buttons only), text, x, y, cx, cy, styles that must be set, styles
  // that must not be set, extended styles
  struct Row {
    int id;
    WORD cls;
    DWORD buttonType;
    const wchar_t *text;
    short x, y, cx, cy;
    // Bits named in neither must nor mustNot are left open; exStyle has to match exactly.
    DWORD must, mustNot, exStyle;
  };
  const DWORD child = WS_CHILD | WS_VISIBLE;
  const DWORD edit = child | ES_AUTOHSCROLL | WS_BORDER;
  // Rows follow the template, not the screen: the group at y 5 comes after the one at y 92. Order
  // matters for radio buttons, since a group runs from one WS_GROUP control to the next. Hence "no
  // check" must have that style, and "firstly" and "absolutely" must not.
  const Row rows[] = {
      {IDC_LABEL, kButton, BS_GROUPBOX, L"Plug-in", 10, 92, 300, 118, child, 0, 0},
      {IDC_MEMBER_LIST, kListBox, 0, L"", 23, 106, 232, 73,
       child | LBS_NOTIFY | WS_BORDER | WS_VSCROLL | LBS_DISABLENOSCROLL, LBS_SORT,
       WS_EX_CLIENTEDGE},
      {IDC_ENABLE, kButton, BS_AUTOCHECKBOX, L"enable", 265, 108, 40, 12, child, 0, 0},
      {IDC_CONFIG, kButton, BS_PUSHBUTTON, L"CONFIG", 260, 123, 40, 12, child, 0, 0},
      {IDC_INFO, kButton, BS_PUSHBUTTON, L"INFO..", 260, 138, 40, 12, child, 0, 0},
      {IDC_RELOAD, kButton, BS_PUSHBUTTON, L"RELOAD", 260, 158, 40, 12, child, 0, 0},
      {IDC_REFERENCE_BUTTON, kButton, BS_PUSHBUTTON, L"Plug-in reference", 25, 180, 75, 12, child,
       0, 0},
      {IDC_REFERENCE_MASKS, kEdit, 0, L"", 107, 180, 173, 12, edit | ES_READONLY, 0,
       WS_EX_STATICEDGE},
      {IDC_MASK_HELP, kButton, BS_PUSHBUTTON, L"MaskName", 25, 193, 75, 12, child, 0, 0},
      {IDC_MASK_LIST, kEdit, 0, L"", 107, 193, 173, 12, edit, ES_READONLY, WS_EX_STATICEDGE},
      {IDC_LABEL, kButton, BS_GROUPBOX, L"ZEMU", 10, 5, 300, 80, child, 0, 0},
      {IDC_FOLDER_BUTTON, kButton, BS_PUSHBUTTON, L"Plug-in Folder", 29, 20, 71, 12, child, 0, 0},
      {IDC_FOLDER, kEdit, 0, L"", 107, 20, 173, 12, edit, ES_READONLY, WS_EX_STATICEDGE},
      {IDC_LABEL, kButton, BS_GROUPBOX, L"MaskName", 20, 35, 115, 45, child, 0, 0},
      {IDC_POLICY_NONE, kButton, BS_AUTORADIOBUTTON, L"no check  ", 30, 45, 55, 10,
       child | WS_GROUP, 0, 0},
      {IDC_POLICY_FIRSTLY, kButton, BS_AUTORADIOBUTTON, L"firstly   ", 30, 55, 55, 10, child,
       WS_GROUP, 0},
      {IDC_POLICY_ABSOLUTELY, kButton, BS_AUTORADIOBUTTON, L"absolutely", 30, 65, 55, 10, child,
       WS_GROUP, 0},
      {IDC_LABEL, kStatic, 0, L"default:", 90, 45, 35, 10, child, 0, 0},
      {IDC_EMPTY_ALL, kButton, BS_AUTORADIOBUTTON, L"alls    ", 90, 55, 35, 10, child | WS_GROUP,
       0, 0},
      {IDC_EMPTY_SKIP, kButton, BS_AUTORADIOBUTTON, L"skip    ", 90, 65, 35, 10, child, WS_GROUP,
       0},
      {IDC_PLUGIN_INFO, kButton, BS_AUTOCHECKBOX, L"PluginInfo", 150, 45, 55, 10, child, 0, 0},
      {IDC_PLUGIN_HOLD, kButton, BS_AUTOCHECKBOX, L"PluginHold", 150, 55, 55, 10, child, 0, 0},
      {IDC_LABEL, kButton, BS_GROUPBOX, L"Cache", 235, 35, 65, 45, child, 0, 0},
      {IDC_CACHE_OFF, kButton, BS_AUTORADIOBUTTON, L"off", 245, 45, 50, 10, child | WS_GROUP, 0,
       0},
      {IDC_CACHE_FLEXIBLE, kButton, BS_AUTORADIOBUTTON, L"flexible", 245, 55, 50, 10, child,
       WS_GROUP, 0},
      {IDC_CACHE_FIXED, kButton, BS_AUTORADIOBUTTON, L"fixed", 245, 65, 50, 10, child, WS_GROUP,
       0},
      {IDC_VERSION_TEXT, kEdit, 0, L"", 10, 216, 300, 22,
       child | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_BORDER, WS_TABSTOP,
       WS_EX_STATICEDGE},
  };
  // Has to stop the test on a mismatch, because the loop uses the item index for rows as well.
  ASSERT_EQ(t.items.size(), sizeof rows / sizeof rows[0]);
  for (size_t i = 0; i < t.items.size(); ++i) {
    const Row &want = rows[i];
    const Item &got = t.items[i];
    SCOPED_TRACE("item " + std::to_string(i) + " \"" + narrow(want.text) + "\" " +
                 std::to_string(want.id));
    // Labels carry the ID -1, which the template stores as 0xFFFF.
    EXPECT_EQ(static_cast<short>(got.id), want.id);
    EXPECT_EQ(got.classOrdinal, want.cls);
    // In edits and list boxes the same low bits have other meanings, such as LBS_NOTIFY.
    if (want.cls == kButton) {
      EXPECT_EQ(got.style & kButtonTypeMask, want.buttonType);
    }
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.cx, want.cx);
    EXPECT_EQ(got.cy, want.cy);
    EXPECT_EQ(got.style & want.must, want.must) << std::hex << got.style;
    EXPECT_EQ(got.style & want.mustNot, 0u) << std::hex << got.style;
    EXPECT_EQ(got.exStyle, want.exStyle) << std::hex << got.exStyle;
  }
}

class OpenDialog : public dlg::DialogTest {};

// The open dialog asks for the template's font by its UTF-16 name, at 10 points.
TEST_F(OpenDialog, UsesTheMinchoFont) {
  start("");
  // Filled while the dialog is open and checked after it has closed, when its font handle may no
  // longer be valid.
  LOGFONTW font = {};
  int pixelsPerInch = 0;
  open([&](HWND dialog) {
    HFONT f = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
    // Leaves only the lambda, not the test; font then stays zeroed and the face name check fails
    // too.
    ASSERT_NE(f, nullptr);
    // Returns the font as it was requested, not the face Windows may have substituted, so the
    // check does not need the font to be installed.
    GetObjectW(f, sizeof font, &font);
    HDC dc = GetDC(dialog);
    pixelsPerInch = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(dialog, dc);
  });
  EXPECT_EQ(std::wstring(font.lfFaceName), std::wstring(kMincho));
  // A negative height means character height without internal leading. At 96 pixels per inch, 10 *
  // 96 / 72 = 13.3, which MulDiv rounds to 13, so -13 is expected.
  EXPECT_EQ(font.lfHeight, -MulDiv(10, pixelsPerInch, 72));
}

}  // namespace
