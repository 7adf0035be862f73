// A DLL that the member dep_member.spi imports; it lies only beside that member, so the member
// loads only when its own folder is searched for its dependencies.
extern "C" __declspec(dllexport) const char *depFilter() { return "*.dep"; }

// Faults in the helper DLL's own code, as an unpacking library beside a member may.
extern "C" __declspec(dllexport) int depFault(const char *name) {
  volatile int *nowhere = nullptr;
  return name && name[0] == '!' ? *nowhere : 0;
}
