// The host benchmark: the proxy measured as hosts use it, every figure a ratio of two sides of this
// run (forwarding, the listing cache, selection, memory), printed as one table with its goals.
// Usage: host_bench [--keep0-files N] [--only forwarding|load|cache|selection|memory]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/bench.h"

namespace {

constexpr int kDefaultKeep0Files = 50;   // of the 1,000: KeepLoaded 0 loads members for every file
constexpr int kSelectionFiles = 1000;
constexpr char kRegistryKey[] = "Software\\Vo.\\ZEMU";

// The proxy must read ZEMU.INI (ZEMU64.INI) beside each copy, so no IniFile (IniFile64) value may
// point elsewhere.
void dropIniFileValue() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kRegistryKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return;
  RegDeleteValueA(key, zemu::kSettingsLocation.registryValue);
  RegCloseKey(key);
}

bool wanted(const char *only, const char *section) { return !only || strcmp(only, section) == 0; }

}  // namespace

int main(int argc, char **argv) {
  using namespace bench;
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (!locateFolders()) {
    printf("cannot find the benchmark's folder\n");
    return 2;
  }
  if (argc >= 2 && strcmp(argv[1], "--memory-child") == 0) return memoryChild(argc - 2, argv + 2);

  int keep0Files = kDefaultKeep0Files;
  const char *only = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--keep0-files") == 0 && i + 1 < argc) {
      keep0Files = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      printf("usage: host_bench [--keep0-files N] "
             "[--only forwarding|load|cache|selection|memory]\n");
      return 2;
    }
  }
  if (keep0Files < 1 || keep0Files > kSelectionFiles) keep0Files = kSelectionFiles;

  char stamp[kPathSize];
  joinPath(stamp, g_samplesFolder, "samples.stamp");
  if (GetFileAttributesA(stamp) == INVALID_FILE_ATTRIBUTES) {
    printf("no sample archives in %s: build the target benches (bench/run.sh does)\n",
           g_samplesFolder);
    return 2;
  }
  dropIniFileValue();
  removeTree(g_workFolder);
  makeFolder(g_workFolder);

  double start = now();
  if (wanted(only, "forwarding")) benchForwarding();
  if (wanted(only, "load")) benchLoadCycle();
  if (wanted(only, "cache")) benchCache();
  if (wanted(only, "selection")) benchSelection(keep0Files);
  if (wanted(only, "memory")) benchMemory();
  printTable();
  printf("\n(%.0f s)\n", now() - start);
  removeTree(g_workFolder);
  return 0;
}
