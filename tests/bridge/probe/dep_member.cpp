// A member that imports from zemuprobe.dll: it loads only where the loader finds that library.
// GetPluginInfo writes the library's value.
#include <windows.h>

#include <stdio.h>

extern "C" __declspec(dllimport) int zemuProbeValue();

extern "C" {

int WINAPI GetPluginInfo(int infono, char *buf, int buflen) {
  if (infono != 0 || !buf || buflen <= 0) return 0;
  return snprintf(buf, buflen, "value %d", zemuProbeValue());
}

int WINAPI IsSupported(const char *, void *) { return 0; }

}  // extern "C"
