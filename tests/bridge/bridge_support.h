// What the bridge tests share: this program plays the module (the helper is beside it in the tests
// folder) and its process the host; the fixture member runs in the helper and, for comparison, in
// this process under the same trap.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "support/host.h"

namespace test {

// Sets up what the bridge reads from the module's state: its own module, the trap, the inside mark.
void prepareModuleState();

// Helper processes (zemuhelper32.exe) started by the process parent, from the process list.
std::vector<DWORD> helpersOf(DWORD parent);

// True when the process pid is gone within ms milliseconds (or was never there).
bool processGone(DWORD pid, DWORD ms);

// A program of the tests folder started with its output on a pipe read line by line.
struct ChildProcess {
  HANDLE process = nullptr;
  HANDLE output = nullptr;
  DWORD pid = 0;
  std::string pending;
  ChildProcess(const std::string &program, const std::string &arguments);
  ~ChildProcess();
  // The next line it printed, without the line end; "" when none came within ms milliseconds.
  std::string readLine(DWORD ms);
  // Waits for it to end; its exit code, or STILL_ACTIVE after ms milliseconds.
  DWORD wait(DWORD ms);
};

}  // namespace test
