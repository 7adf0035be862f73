// The floor for extracting small files under Wine: what creating the files themselves costs, with
// no plug-in in the way. "console_floor DEST COUNT BYTES [FOLDERS]" makes COUNT files of BYTES
// bytes named as the console benchmark's archive names them (dirNN\fileNNNNNN.txt, NN = k %
// FOLDERS), each written under a temporary name beside it and renamed, as zemuhost writes an entry;
// "--direct" creates them under their own names. It prints the seconds it took.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kDefaultFolders = 50;

double seconds(const LARGE_INTEGER &from, const LARGE_INTEGER &to, const LARGE_INTEGER &rate) {
  return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(rate.QuadPart);
}

}  // namespace

int main(int argc, char **argv) {
  bool direct = false;
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--direct") == 0) {
    direct = true;
    first = 2;
  }
  if (argc - first < 3) {
    fprintf(stderr, "usage: console_floor [--direct] DEST COUNT BYTES [FOLDERS]\n");
    return 2;
  }
  const char *dest = argv[first];
  int count = atoi(argv[first + 1]);
  int bytes = atoi(argv[first + 2]);
  int folders = argc - first > 3 ? atoi(argv[first + 3]) : kDefaultFolders;
  if (count < 0 || bytes < 0 || folders < 1) return 2;
  char *data = static_cast<char *>(malloc(bytes ? bytes : 1));
  memset(data, 'x', bytes);

  LARGE_INTEGER rate, start, end;
  QueryPerformanceFrequency(&rate);
  QueryPerformanceCounter(&start);
  CreateDirectoryA(dest, nullptr);
  for (int f = 0; f < folders && f < count; ++f) {
    char folder[MAX_PATH];
    snprintf(folder, sizeof folder, "%s\\dir%02d", dest, f);
    CreateDirectoryA(folder, nullptr);
  }
  for (int k = 0; k < count; ++k) {
    char target[MAX_PATH], temporary[MAX_PATH];
    snprintf(target, sizeof target, "%s\\dir%02d\\file%06d.txt", dest, k % folders, k);
    snprintf(temporary, sizeof temporary, "%s\\dir%02d\\~zm%05X.tmp", dest, k % folders, k & 0xFFFFF);
    const char *name = direct ? target : temporary;
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, direct ? CREATE_ALWAYS : CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      fprintf(stderr, "console_floor: cannot create %s (error %lu)\n", name, GetLastError());
      return 6;
    }
    DWORD done = 0;
    if (bytes) WriteFile(h, data, bytes, &done, nullptr);
    CloseHandle(h);
    if (!direct && !MoveFileExA(temporary, target, MOVEFILE_REPLACE_EXISTING)) {
      fprintf(stderr, "console_floor: cannot rename to %s (error %lu)\n", target, GetLastError());
      return 6;
    }
  }
  QueryPerformanceCounter(&end);
  printf("%.3f\n", seconds(start, end, rate));
  free(data);
  return 0;
}
