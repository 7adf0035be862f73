// The wire format's shared checks and names, used alike by the module and the helper.
#include "members/bridge_protocol.h"

#include <stdio.h>
#include <string.h>

namespace zemu {

namespace {

// The security descriptor of ownerOnlySecurity, built on first use; its ACL and the user's SID
// live here because an absolute descriptor only points at them.
struct OwnerSecurity {
  bool built;
  SECURITY_DESCRIPTOR descriptor;
  alignas(8) unsigned char user[256];  // TOKEN_USER with the SID after it
  alignas(8) unsigned char acl[256];
};
OwnerSecurity g_security;

bool buildSecurity(OwnerSecurity &o) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  BOOL read = GetTokenInformation(token, TokenUser, o.user, sizeof o.user, &size);
  CloseHandle(token);
  if (!read) return false;
  PSID sid = reinterpret_cast<TOKEN_USER *>(o.user)->User.Sid;
  ACL *acl = reinterpret_cast<ACL *>(o.acl);
  return IsValidSid(sid) && InitializeAcl(acl, sizeof o.acl, ACL_REVISION) &&
         AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) &&
         InitializeSecurityDescriptor(&o.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&o.descriptor, TRUE, acl, FALSE);
}

}  // namespace

bool wirePayloadSize(uint32_t type, uint32_t &size) {
  switch (type) {
    case kWireHello:
    case kWireHelloAnswer: size = sizeof(WireHello); return true;
    case kWireQuit: size = 0; return true;
    case kWireSection: size = sizeof(WireSection); return true;
    case kWireProgressAnswer: size = sizeof(WireProgressAnswer); return true;
    case kWireRelease: size = sizeof(WireCall); return true;
    case kWirePluginInfo: size = sizeof(WirePluginInfo); return true;
    case kWireIsSupported: size = sizeof(WireIsSupported); return true;
    case kWireArchiveInfo: size = sizeof(WireArchiveInfo); return true;
    case kWireFileInfo: size = sizeof(WireFileInfo); return true;
    case kWireGetFile: size = sizeof(WireGetFile); return true;
    case kWireConfigure: size = sizeof(WireConfigure); return true;
    case kWireAnswer: size = sizeof(WireAnswer); return true;
    case kWireProgress: size = sizeof(WireProgress); return true;
    case kWireGrow: size = sizeof(WireGrow); return true;
    default: return false;
  }
}

bool wireMessageValid(const void *message, DWORD bytes, bool fromHelper, WireHeader &header) {
  if (bytes < kWireHeaderSize || bytes > kWireMessageLimit) return false;
  memcpy(&header, message, sizeof header);
  uint32_t size;
  if (!wirePayloadSize(header.type, size)) return false;
  if (((header.type & kWireTypeAnswer) != 0) != fromHelper) return false;
  return header.length == bytes - kWireHeaderSize && header.length == size;
}

bool wireTextEnds(const void *field, size_t size, bool wide) {
  if (!wide) return memchr(field, 0, size) != nullptr;
  const wchar_t *w = static_cast<const wchar_t *>(field);
  for (size_t i = 0; i < size / sizeof(wchar_t); ++i)
    if (w[i] == 0) return true;
  return false;
}

void wirePipeName(wchar_t (&out)[64], DWORD hostPid, uint32_t serial) {
  swprintf(out, 64, L"\\\\.\\pipe\\ZEMU00AM-%lu-P%u", static_cast<unsigned long>(hostPid), serial);
}

void wireSectionName(wchar_t (&out)[64], DWORD hostPid, uint32_t serial) {
  swprintf(out, 64, L"Local\\ZEMU00AM-%lu-S%u", static_cast<unsigned long>(hostPid), serial);
}

bool ownerOnlySecurity(SECURITY_ATTRIBUTES &sa) {
  OwnerSecurity &o = g_security;
  if (!o.built) o.built = buildSecurity(o);
  if (!o.built) return false;
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = &o.descriptor;
  sa.bInheritHandle = FALSE;
  return true;
}

}  // namespace zemu
