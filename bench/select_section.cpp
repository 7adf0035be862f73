// Selection: IsSupported over 1,000 files with 20 members under each policy, through proxies with
// KeepLoaded 1 and 0, against a reference host that holds the same 20 members loaded and asks them
// itself, in table order, with the same masks and policy. Every side has its own copies of the members.
#include <stdio.h>
#include <string.h>

#include "bench/bench.h"
#include "base/masks.h"
#include "base/paths.h"

namespace bench {

namespace {

constexpr int kMembers = 20;
constexpr int kAcceptor = 18;                  // S19.SPI takes zip data; every other member refuses
constexpr int kZipDecoys[] = {3, 9, 15};       // S04, S10, S16 also name *.zip but refuse it
constexpr int kFiles = 1000;
constexpr int kPolicies = 3;
constexpr int kKeptPairs = 15;                 // KeepLoaded 1 against the reference
constexpr int kUnkeptPairs = 3;                // KeepLoaded 0 against 1
constexpr double kKeptGoal = 1.5;              // KeepLoaded 1 at most this many times the reference
constexpr double kUnkeptGoal = 100;            // KeepLoaded 0 at least this many times KeepLoaded 1
constexpr uint32_t kLcgMultiplier = 1664525u;  // bytes of the picture heads
constexpr uint32_t kLcgIncrement = 1013904223u;

enum FileKind { kZip, kComic, kPicture };  // .zip, .cbz (zip data, no mask), .jpg (no member)
const char *const kExtension[] = {"zip", "cbz", "jpg"};

// Five files in a row: three .zip, a .cbz, a .jpg; the first 5n files have the mix of all 1,000.
FileKind kindOf(int file) {
  int k = file % 5;
  return k < 3 ? kZip : k == 3 ? kComic : kPicture;
}

bool accepted(FileKind kind, int policy) {
  return kind == kZip || (kind == kComic && policy != kPolicyAbsolutely);
}

struct Flavour {
  const char *label;
  const char *folder;
  bool fixture;  // fixture members, else copies of TAR00AM.SPI with ZIP00AM.SPI as the acceptor
};

// label, folder, fixture
const Flavour kFlavours[] = {
    {"fixture x20", "sel-fix\\", true},
    {"TAR00AM x19, ZIP00AM", "sel-real\\", false},
};

struct Files {
  char path[kFiles][kPathSize];
  unsigned char head[kFiles][kHeadSize];  // each file's first 2 KB, as the host reads them
};

Files g_files;
MemberSetup g_specs[kMembers];

struct Reference {
  Plugin members[kMembers];
  int policy;
  long asks;  // member calls made, counted in the checking pass only
  bool counting;
};

// The host's own loop: the policy's passes in table order, first yes wins.
int referenceIsSupported(Reference &r, const char *path, zemu::SpiArg dw) {
  const char *name = zemu::fileNamePart(path);
  if (!name) name = "";
  bool maskedPass[2];
  int passes = 0;
  if (r.policy == kPolicyNoCheck) maskedPass[passes++] = false;
  if (r.policy == kPolicyFirstly || r.policy == kPolicyAbsolutely) maskedPass[passes++] = true;
  if (r.policy == kPolicyFirstly) maskedPass[passes++] = false;
  for (int pass = 0; pass < passes; ++pass) {
    for (int i = 0; i < kMembers; ++i) {
      if (maskedPass[pass] && !zemu::matchMaskList(name, g_specs[i].masks)) continue;
      if (r.counting) ++r.asks;
      if (r.members[i].isSupported(path, dw)) return 1;
    }
  }
  return 0;
}

zemu::SpiArg headOf(int file) { return reinterpret_cast<zemu::SpiArg>(g_files.head[file]); }

struct SelectContext {
  Plugin *proxy;         // or none: the reference
  Reference *reference;
  int policy;
};

// Offers the first calls files; right when exactly the files the policy accepts are accepted.
bool runSelect(void *context, int calls) {
  SelectContext &c = *static_cast<SelectContext *>(context);
  int yes = 0, expected = 0;
  for (int f = 0; f < calls; ++f) {
    int answer = c.proxy ? c.proxy->isSupported(g_files.path[f], headOf(f))
                         : referenceIsSupported(*c.reference, g_files.path[f], headOf(f));
    yes += answer != 0;
    expected += accepted(kindOf(f), c.policy);
  }
  return yes == expected;
}

// One untimed pass that checks every answer and, for the proxy, the member it names; it also loads
// what a side loads on first use.
bool checkPass(SelectContext &c) {
  for (int f = 0; f < kFiles; ++f) {
    bool want = accepted(kindOf(f), c.policy);
    int answer = c.proxy ? c.proxy->isSupported(g_files.path[f], headOf(f))
                         : referenceIsSupported(*c.reference, g_files.path[f], headOf(f));
    if ((answer != 0) != want) return false;
    if (c.proxy && want) {
      char current[kPathSize];
      if (c.proxy->getCurrentPlugin(current, sizeof current) <= 0 ||
          strcmp(current, g_specs[kAcceptor].fileName) != 0)
        return false;
    }
  }
  return true;
}

void makeSpecs() {
  for (int i = 0; i < kMembers; ++i) {
    MemberSetup &s = g_specs[i];
    snprintf(s.fileName, sizeof s.fileName, "S%02d.SPI", i + 1);
    snprintf(s.masks, sizeof s.masks, "*.e%02d", i + 1);
    for (int d : kZipDecoys)
      if (d == i) snprintf(s.masks, sizeof s.masks, "*.e%02d;*.zip", i + 1);
    if (i == kAcceptor) snprintf(s.masks, sizeof s.masks, "*.zip");
  }
}

bool makeFiles(const char *folder) {
  static unsigned char zipHead[kHeadSize], pictureHead[kHeadSize];
  char sample[kPathSize];
  joinPath(sample, g_samplesFolder, "forward.zip");
  if (!readHead(sample, zipHead)) return false;
  static const unsigned char kJfif[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0};
  uint32_t state = 1;
  for (int i = 0; i < kHeadSize; ++i) {
    state = state * kLcgMultiplier + kLcgIncrement;
    pictureHead[i] = static_cast<unsigned char>(state >> 24);
  }
  memcpy(pictureHead, kJfif, sizeof kJfif);
  for (int f = 0; f < kFiles; ++f) {
    FileKind kind = kindOf(f);
    snprintf(g_files.path[f], kPathSize, "%sf%04d.%s", folder, f, kExtension[kind]);
    memcpy(g_files.head[f], kind == kPicture ? pictureHead : zipHead, kHeadSize);
  }
  return true;
}

// The 20 members of the flavour in folder.
bool installMembers(const Flavour &fl, const char *folder) {
  makeFolder(folder);
  char tar[kPathSize], zip[kPathSize];
  joinPath(tar, g_buildFolder, kTarMemberFile);
  joinPath(zip, g_buildFolder, kZipMemberFile);
  for (int i = 0; i < kMembers; ++i) {
    bool ok;
    if (fl.fixture) {
      char body[64];
      if (i == kAcceptor)
        snprintf(body, sizeof body, "Accept=PK\r\n");
      else
        snprintf(body, sizeof body, "Accept=D%02d\r\n", i + 1);
      ok = installFixture(folder, g_specs[i].fileName, body);
    } else {
      ok = copyInto(i == kAcceptor ? zip : tar, folder, g_specs[i].fileName);
    }
    if (!ok) return false;
  }
  return true;
}

// A proxy of its own folder with its own copies of the members.
bool makeProxy(const Flavour &fl, const char *base, const char *name, int policy, int keepLoaded,
               Plugin &proxy) {
  char folder[kPathSize], members[kPathSize];
  snprintf(folder, sizeof folder, "%s%s\\", base, name);
  joinPath(members, folder, "members\\");
  makeFolder(folder);
  if (!installMembers(fl, members)) return false;
  // Hold on, as hosts run it; no cache.
  ProxySettings settings = {policy, 1, kCacheOff, kDefaultCacheElement, keepLoaded};
  return setupProxy(proxy, folder, members, settings, g_specs, kMembers);
}

void perFile(char *out, size_t size, const char *prefix, double seconds) {
  char t[16];
  formatTime(t, sizeof t, seconds);
  snprintf(out, size, "%s%s/file", prefix, t);
}

void runFlavour(const Flavour &fl, int keep0Files) {
  char base[kPathSize], photos[kPathSize], refFolder[kPathSize];
  joinPath(base, g_workFolder, fl.folder);
  joinPath(photos, base, "photos\\");
  joinPath(refFolder, base, "reference\\");
  makeFolder(base);
  static Reference reference;
  memset(&reference, 0, sizeof reference);
  bool ok = makeFiles(photos) && installMembers(fl, refFolder);
  for (int i = 0; ok && i < kMembers; ++i) {
    char path[kPathSize];
    joinPath(path, refFolder, g_specs[i].fileName);
    ok = loadPlugin(reference.members[i], path);
  }
  Plugin kept[kPolicies] = {}, unkept[kPolicies] = {};
  for (int p = 0; ok && p < kPolicies; ++p) {
    char name[16];
    snprintf(name, sizeof name, "keep1-policy%d", p);
    ok = makeProxy(fl, base, name, p, 1, kept[p]);
    snprintf(name, sizeof name, "keep0-policy%d", p);
    ok = ok && makeProxy(fl, base, name, p, 0, unkept[p]);
  }
  if (!ok) {
    printf("selection with %s: setup failed\n", fl.label);
    addRatioRow("selection: setup failed", fl.label, "", "", 0, 0, false, false);
  }
  double asks[kPolicies] = {}, loadCost = 0, offerCost = 0;
  for (int p = 0; ok && p < kPolicies; ++p) {
    reference.policy = p;
    SelectContext ref = {nullptr, &reference, p}, k1 = {&kept[p], nullptr, p},
                  k0 = {&unkept[p], nullptr, p};
    reference.counting = true;
    reference.asks = 0;
    bool right = checkPass(ref) && checkPass(k1);
    reference.counting = false;
    asks[p] = double(reference.asks) / kFiles;
    Comparison a = compareSides({runSelect, &k1}, {runSelect, &ref}, kFiles, kKeptPairs, 0);
    Comparison b = compareSides({runSelect, &k0}, {runSelect, &k1}, keep0Files, kUnkeptPairs, 0);

    char measure[80], sa[40], sb[40];
    snprintf(measure, sizeof measure, "selection: policy %d, KeepLoaded 1 against reference", p);
    perFile(sa, sizeof sa, "", a.perCallA);
    perFile(sb, sizeof sb, "reference ", a.perCallB);
    addRatioRow(measure, fl.label, sa, sb, a.ratio, kKeptGoal, false, right && a.ok);
    snprintf(measure, sizeof measure, "selection: policy %d, KeepLoaded 0 against 1 (%d files)", p,
             keep0Files);
    perFile(sa, sizeof sa, "", b.perCallA);
    perFile(sb, sizeof sb, "KeepLoaded 1 ", b.perCallB);
    addRatioRow(measure, fl.label, sa, sb, b.ratio, kUnkeptGoal, true, right && b.ok);
    if (p == 0 && asks[p] > 0) {
      loadCost = (b.perCallA - b.perCallB) / asks[p];
      offerCost = (a.perCallA - a.perCallB) / asks[p];
    }
  }
  if (ok) {
    char note[800], load[16], offer[16];
    formatTime(load, sizeof load, loadCost);
    formatTime(offer, sizeof offer, offerCost);
    snprintf(note, sizeof note,
             "selection, %s: members asked per file by policy 0, 1, 2: %.1f, %.1f, %.1f; under "
             "policy 0 each member asked costs %s more with KeepLoaded 0 than with 1, and the proxy "
             "with KeepLoaded 1 adds %s per member asked to the reference host's cost",
             fl.label, asks[0], asks[1], asks[2], load, offer);
    addNote(note);
  }
  for (int p = 0; p < kPolicies; ++p) {
    unloadPlugin(kept[p]);
    unloadPlugin(unkept[p]);
  }
  for (Plugin &m : reference.members) unloadPlugin(m);
}

}  // namespace

void benchSelection(int keep0Files) {
  makeSpecs();
  for (const Flavour &fl : kFlavours) runFlavour(fl, keep0Files);
  char note[800];
  snprintf(note, sizeof note,
           "selection: 1,000 files offered with the host's 2 KB head: 600 .zip (zip data; S19 "
           "takes them, S04, S10 and S16 share its mask *.zip and refuse), 200 .cbz (zip data, no "
           "mask names it), 200 .jpg (no member takes them); each member's own mask is *.eNN");
  addNote(note);
  addNote("selection: a fixture member reads 18 keys of its ini at every load, which is most of "
          "its load cost with KeepLoaded 0");
  if (keep0Files < kFiles) {
    snprintf(note, sizeof note,
             "selection, KeepLoaded 0: only the first %d of the 1,000 files (the same mix of "
             "kinds), both sides of that ratio on the same files; --keep0-files 1000 for all",
             keep0Files);
    addNote(note);
  }
}

}  // namespace bench
