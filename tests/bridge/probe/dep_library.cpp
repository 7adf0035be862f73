// A library a member imports from, to show where the helper's loader looks for a member's
// dependencies.
#include <windows.h>

extern "C" __declspec(dllexport) int zemuProbeValue() { return 7; }
