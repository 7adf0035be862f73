// The bridge tests' shared helpers.
#include "bridge_support.h"
#include "support/wide_text.h"

#include <tlhelp32.h>

#include "core/state.h"
#include "members/trap.h"

namespace test {

void prepareModuleState() {
  zemu::ProxyState &s = zemu::g_state;
  s.moduleHandle = GetModuleHandleA(nullptr);
  s.trapEnable = 1;
  zemu::trapInit();
  // Slot 0 of a zeroed state may be another's: a slot of our own, made once.
  static DWORD slot = TlsAlloc();
  // The slot is a function static, so every test's setup reuses the same one instead of taking
  // another from the process's limited supply.
  s.insideSlot = slot;
}

std::vector<DWORD> helpersOf(DWORD parent) {
  std::vector<DWORD> found;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32 e = {};
  e.dwSize = sizeof e;
  // The parent id is recorded when a process is created and stays after that parent ends, so
  // helpers of a host already killed are still found.
  for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e))
    if (e.th32ParentProcessID == parent && lstrcmpiA(e.szExeFile, "zemuhelper32.exe") == 0)
      found.push_back(e.th32ProcessID);
  CloseHandle(snap);
  return found;
}

bool processGone(DWORD pid, DWORD ms) {
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A process that can't be opened counts as gone; with ms 0 the wait below only polls.
  if (!p) return true;
  bool gone = WaitForSingleObject(p, ms) == WAIT_OBJECT_0;
  CloseHandle(p);
  return gone;
}

ChildProcess::ChildProcess(const std::string &program, const std::string &arguments) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE write = nullptr;
  if (!CreatePipe(&output, &write, &sa, 0)) return;
  // Both pipe ends were created inheritable for the child's sake; the reading end is taken back so
  // that only the writing end is passed on.
  SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write;
  si.hStdError = write;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::string exe = buildPath("tests/" + program);
  std::string command = test::quoted(exe) + " " + arguments;
  PROCESS_INFORMATION pi = {};
  if (CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    process = pi.hProcess;
    pid = pi.dwProcessId;
  }
  // While this process held a writing end, the pipe would not break when the child ends, and
  // readLine would wait out its full time.
  CloseHandle(write);
}

ChildProcess::~ChildProcess() {
  if (process) {
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) TerminateProcess(process, 99);
    CloseHandle(process);
  }
  if (output) CloseHandle(output);
}

std::string ChildProcess::readLine(DWORD ms) {
  DWORD start = GetTickCount();
  for (;;) {
    size_t end = pending.find('\n');
    if (end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    DWORD available = 0;
    // ReadFile would block on an empty pipe, so the peek comes first. With "helper 12\r\nans"
    // pending, the call returns "helper 12" and keeps "ans" for the next.
    if (!PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr)) return "";
    if (available) {
      char buf[512];
      DWORD got = 0;
      if (!ReadFile(output, buf, available < sizeof buf ? available : sizeof buf, &got, nullptr))
        return "";
      pending.append(buf, got);
      continue;
    }
    // The unsigned difference stays right when the tick count wraps to zero.
    if (GetTickCount() - start > ms) return "";
    Sleep(10);
  }
}

DWORD ChildProcess::wait(DWORD ms) {
  // Also the answer when the program never started.
  DWORD code = STILL_ACTIVE;
  if (process && WaitForSingleObject(process, ms) == WAIT_OBJECT_0)
    GetExitCodeProcess(process, &code);
  return code;
}

}  // namespace test
