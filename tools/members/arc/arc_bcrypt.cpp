// The CNG functions libarchive decrypts zip's WinZip AES entries with (PBKDF2-HMAC-SHA1, AES),
// taken from bcrypt.dll on the first call instead of through the import table: loading
// bcrypt.dll costs more than the whole rest of the member's load under Wine, and most hosts
// never open an AES entry. The library, once loaded, stays for the process. Every call runs under
// the member's lock (arc_member.cpp), so the look-up needs none of its own.
#include <windows.h>
#include <bcrypt.h>

namespace {

constexpr NTSTATUS kUnavailable = static_cast<NTSTATUS>(0xC00000BB);  // STATUS_NOT_SUPPORTED

HMODULE g_library;
bool g_tried;

FARPROC entry(const char *name) {
  if (!g_tried) {
    g_tried = true;
    g_library = LoadLibraryW(L"bcrypt.dll");
  }
  return g_library ? GetProcAddress(g_library, name) : nullptr;
}

}  // namespace

// Each function as bcrypt.h declares it, passing its arguments on; without bcrypt.dll it fails
// as an unsupported algorithm would, and libarchive reports the entry as undecryptable.
// AES-CTR calls BCryptEncrypt once a 16-byte block, so each function keeps what it found (a
// constant-initialised static: no guard).
#define ARC_BCRYPT(name, params, args)                                                  \
  extern "C" NTSTATUS WINAPI name params {                                              \
    static decltype(&name) fn;                                                          \
    if (!fn) fn = reinterpret_cast<decltype(&name)>(reinterpret_cast<void *>(entry(#name))); \
    return fn ? fn args : kUnavailable;                                                 \
  }

ARC_BCRYPT(BCryptOpenAlgorithmProvider,
           (BCRYPT_ALG_HANDLE * a, LPCWSTR id, LPCWSTR implementation, ULONG flags),
           (a, id, implementation, flags))
ARC_BCRYPT(BCryptCloseAlgorithmProvider, (BCRYPT_ALG_HANDLE a, ULONG flags), (a, flags))
ARC_BCRYPT(BCryptGetProperty,
           (BCRYPT_HANDLE h, LPCWSTR property, PUCHAR out, ULONG size, ULONG *result, ULONG flags),
           (h, property, out, size, result, flags))
ARC_BCRYPT(BCryptSetProperty,
           (BCRYPT_HANDLE h, LPCWSTR property, PUCHAR in, ULONG size, ULONG flags),
           (h, property, in, size, flags))
ARC_BCRYPT(BCryptGenerateSymmetricKey,
           (BCRYPT_ALG_HANDLE a, BCRYPT_KEY_HANDLE *key, PUCHAR object, ULONG objectSize,
            PUCHAR secret, ULONG secretSize, ULONG flags),
           (a, key, object, objectSize, secret, secretSize, flags))
ARC_BCRYPT(BCryptDestroyKey, (BCRYPT_KEY_HANDLE key), (key))
ARC_BCRYPT(BCryptEncrypt,
           (BCRYPT_KEY_HANDLE key, PUCHAR in, ULONG inSize, VOID *padding, PUCHAR iv, ULONG ivSize,
            PUCHAR out, ULONG outSize, ULONG *result, ULONG flags),
           (key, in, inSize, padding, iv, ivSize, out, outSize, result, flags))
ARC_BCRYPT(BCryptCreateHash,
           (BCRYPT_ALG_HANDLE a, BCRYPT_HASH_HANDLE *hash, PUCHAR object, ULONG objectSize,
            PUCHAR secret, ULONG secretSize, ULONG flags),
           (a, hash, object, objectSize, secret, secretSize, flags))
ARC_BCRYPT(BCryptHashData, (BCRYPT_HASH_HANDLE hash, PUCHAR in, ULONG size, ULONG flags),
           (hash, in, size, flags))
ARC_BCRYPT(BCryptFinishHash, (BCRYPT_HASH_HANDLE hash, PUCHAR out, ULONG size, ULONG flags),
           (hash, out, size, flags))
ARC_BCRYPT(BCryptDeriveKeyPBKDF2,
           (BCRYPT_ALG_HANDLE prf, PUCHAR password, ULONG passwordSize, PUCHAR salt,
            ULONG saltSize, ULONGLONG iterations, PUCHAR key, ULONG keySize, ULONG flags),
           (prf, password, passwordSize, salt, saltSize, iterations, key, keySize, flags))
