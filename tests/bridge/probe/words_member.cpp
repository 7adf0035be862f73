// A member that tells the control words it runs with: IsSupported leaves the x87 control word and
// MXCSR changed, as a member built with other floating-point settings may; GetPluginInfo writes
// the two words it finds at its start as "xxxx yyyyyyyy" (hexadecimal).
#include <windows.h>

#include <stdio.h>

extern "C" {

int WINAPI GetPluginInfo(int infono, char *buf, int buflen) {
  unsigned short fpu = 0;
  unsigned csr = 0;
  __asm__ __volatile__("fnstcw %0" : "=m"(fpu));
  __asm__ __volatile__("stmxcsr %0" : "=m"(csr));
  if (infono != 0 || !buf || buflen <= 0) return 0;
  return snprintf(buf, buflen, "%04x %08x", fpu, csr);
}

int WINAPI IsSupported(const char *, void *) {
  unsigned short fpu = 0x0C7F;  // round toward zero, 64-bit precision
  unsigned csr = 0x7F80;        // round toward zero
  __asm__ __volatile__("fldcw %0" : : "m"(fpu));
  __asm__ __volatile__("ldmxcsr %0" : : "m"(csr));
  return 0;
}

}  // extern "C"
