// Mask matching: the rules as a table, and the matcher against a brute-force reference of the same
// rules on many generated names and masks.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/masks.h"

namespace {

// Checks zemu::matchMaskList in three ways: a table of fixed cases, limits on mask length and
// matching cost, and random comparison with a slow reference. All calls to the real matcher pass
// through this wrapper, name first and list second. The reference is built from refList, which
// splits the list and handles the trailing-dot rule, and refMask, which matches one mask by
// recursion. A change to the rules must be made in the matcher, the table and the reference
// together.
bool listMatches(const std::string &name, const std::string &list) {
  return zemu::matchMaskList(name.c_str(), list.c_str());
}

TEST(Masks, Rules) {
  // mask list, name, expected
  const struct {
    const char *list, *name;
    bool match;
  } cases[] = {
      {"*.lzh", "a.lzh", true},     {"*.lzh", "a.LZH", true},      {"*.LZH", "a.lzh", true},
      {"*.lzh", "a.lzx", false},    {"*.lzh", "a.lzah", false},    {"*ab", "xacb", false},
      {"*ab", "xab", true},         {"*ab", "abab", true},         {"*.", "readme", true},
      {"*.", "", true},             {"*.", "readme.", true},       {"*.", "a.txt", false},
      {"*.", "a.b.", true},        {"abc.", "abc", true},         {"abc.", "abd", false},
      {"a?b", "axb", true},         {"a?b", "a.b", false},         {"*", "anything.at.all", true},
      {"*", "", true},              {"?*", ".abc", false},         {"?*", "x.abc", true},
      {"*.zip;*.lzh", "a.lzh", true}, {"*.zip;*.lzh", "a.rar", false}, {"", "a", false},
      {";;", "", false},            {"*.lzh;", "b.lzh", true},     {"*?", "abc", true},
      {"*?", "", true},             {"*.lz?", "a.lz", true},       {"*.lz?", "a.lzh", true},
      {"*.lz?", "a.lzhh", false},   {"a?", "a", true},             {"a??", "a", false},
      {"a??", "abc", true},         {"**?*?.t", "x.t", true},      {"*.tar.gz", "a.tar.gz", true},
      {"*.gz", "a.tar.gz", true},   {"*a*a*b", "aaab", true},      {"*a*a*b", "aab", true},
      {"*a*a*b", "ab", false},      {"?", "", true},               {"?.", "a", true},
      {"a*", "A", true},            {"[x]*", "[X]y", true},        {"*.spi", "ZEMU00AM.SPI", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("list \"") + c.list + "\" name \"" + c.name + "\"");
    EXPECT_EQ(listMatches(c.name, c.list), c.match);
  }
}

TEST(Masks, LongMaskNeverMatches) {
  // 259 bytes is the longest mask that still counts.
  std::string mask(259, '*');
  EXPECT_TRUE(listMatches("abc", mask));
  mask += '*';  // 260 bytes: too long to be a mask
  EXPECT_FALSE(listMatches("abc", mask));
  EXPECT_TRUE(listMatches("abc", mask + ";*.x;abc")) << "the masks after a long one still count";
}

TEST(Masks, LongNamesAndManyStarsStayCheap) {
  // Each "*" would multiply the attempts of a backtracking matcher; this must finish at once.
  std::string name(5000, 'a');
  EXPECT_FALSE(listMatches(name, "*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(listMatches(name + "b", "*a*a*a*a*a*a*a*a*a*a*b"));
  std::string stars;
  // Sixty "*a" pairs plus "*b" make 122 bytes, well under the length limit, so the mismatch comes
  // from matching and not from rejection.
  for (int i = 0; i < 60; ++i) stars += "*a";
  EXPECT_FALSE(listMatches(name, stars + "*b"));
}

// The rules written down directly, recursively: exponential, but plainly right on short inputs.
char refFold(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Tells whether the mask from index p matches the whole name from index q. Both must be used up
// together.
bool refMask(const std::string &m, size_t p, const std::string &n, size_t q) {
  if (p == m.size()) return q == n.size();
  if (m[p] == '?') {
    if (q == n.size() || n[q] == '.') return p + 1 == m.size() && q == n.size();
    return refMask(m, p + 1, n, q + 1);
  }
  if (m[p] == '*') {
    // Any "*" and "?" directly after a star are absorbed by it and demand no character. For
    // "**?*?.t" on "x.t", r lands on the dot, and the try at s = 1 matches ".t".
    size_t r = p + 1;
    if (r == m.size()) return true;
    while (r < m.size() && (m[r] == '*' || m[r] == '?')) ++r;
    // s may equal the name's length, so a star can swallow everything: "*?" matches even an empty
    // name.
    for (size_t s = q; s <= n.size(); ++s)
      if (refMask(m, r, n, s)) return true;
    return false;
  }
  return q < n.size() && refFold(m[p]) == refFold(n[q]) && refMask(m, p + 1, n, q + 1);
}

bool refList(const std::string &name, const std::string &list) {
  size_t dot = name.find('.');
  // A name counts as dotless if its first dot is also its last character: "readme." does, "a.b."
  // does not.
  bool dotless = dot == std::string::npos || dot == name.size() - 1;
  // Cuts the last character of any name with a dot, so it is meaningful only when dotless is true.
  std::string bare = dot == std::string::npos ? name : name.substr(0, name.size() - 1);
  size_t start = 0;
  // "<=" lets the piece after a final ";" be seen; it is empty and gets skipped, as does an empty
  // list.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string mask = list.substr(start, end - start);
    if (!mask.empty() && mask.size() < 260) {
      if (refMask(mask, 0, name, 0)) return true;
      // Second chance without the dots: "abc." accepts "abc" because "abc" is compared with "abc".
      if (dotless && mask.back() == '.' && refMask(mask.substr(0, mask.size() - 1), 0, bare, 0))
        return true;
    }
    start = end + 1;
  }
  return false;
}

TEST(Masks, AgreesWithBruteForceReference) {
  // The fixed seed repeats the same cases on every run, so a mismatch can be reproduced.
  std::mt19937 rng(20261220);
  const char maskBytes[] = "aAb.*?;";
  const char nameBytes[] = "aAbB.";
  auto pick = [&](const char *set, size_t n) { return set[rng() % n]; };
  int matches = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string mask, name;
    // Lengths run from 0 to 7, which keeps the exponential reference affordable. The "- 1" leaves
    // out the array's NUL, and ";" among the bytes yields lists of several masks.
    for (int i = rng() % 8; i > 0; --i) mask += pick(maskBytes, sizeof maskBytes - 1);
    for (int i = rng() % 8; i > 0; --i) name += pick(nameBytes, sizeof nameBytes - 1);
    bool want = refList(name, mask);
    matches += want;
    ASSERT_EQ(listMatches(name, mask), want) << "mask \"" << mask << "\" name \"" << name << "\"";
  }
  // The generated cases must exercise both answers, or the comparison shows nothing.
  EXPECT_GT(matches, 10000);
  EXPECT_LT(matches, 190000);
}

}  // namespace
