// A DLL that the member dep_member.spi imports; it lies only beside that member, so the member
// loads only when its own folder is searched for its dependencies.
extern "C" __declspec(dllexport) const char *depFilter() { return "*.dep"; }
