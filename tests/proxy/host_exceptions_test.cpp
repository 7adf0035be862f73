// Exceptions that belong to the host: with TrapEnable 0 a member's fault reaches the host's own
// exception frame, and an exception raised by the host's progress callback reaches it whatever
// TrapEnable says. The host's frame unwinds through the proxy; afterwards the thread is not taken
// for one inside a member, the host's control words are back, and other threads are not blocked.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host.h"
#include "support/host_catch.h"

namespace {

using zemu::kEntrySize;

constexpr DWORD kHostException = 0xE0C0FFEE;

unsigned short fpuControl() {
  unsigned short cw;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}
void setFpuControl(unsigned short cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }

// What the host's progress callback saw and does.
struct Progress {
  std::vector<std::string> seen;  // "nNum/nDenom lData" per call
  int answer = 0;
  bool raise = false;
};
Progress g_progress;

int WINAPI hostProgress(int nNum, int nDenom, zemu::SpiLong lData) {
  char line[64];
  snprintf(line, sizeof line, "%d/%d %llx", nNum, nDenom, static_cast<unsigned long long>(lData));
  g_progress.seen.push_back(line);
  if (g_progress.raise) RaiseException(kHostException, 0, 0, nullptr);
  return g_progress.answer;
}

class HostExceptions : public test::HostTest {
 protected:
  // A member of a new name each time: one whose call the host unwound keeps the reference the
  // abandoned call had taken.
  void start(int trap, const std::string &fixtureIni) {
    const std::string member = "B" + std::to_string(++members) + ".SPI";
    test::installFixture(dir.path, member,
                         "Accept=SIGB\r\nEntries=|top.txt|5;|two.txt|3\r\n" + fixtureIni);
    test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\nHoldEnable=1\r\nTrapEnable=" +
                               std::to_string(trap) + "\r\n0000=1\r\n0001=" + member + "\r\n");
    archive = test::signatureFile(dir / "x.arc", "SIGB");
    proxy.load();
    g_progress = Progress();
  }
  int select() {
    char head[2048] = "SIGB";
    return proxy.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head));
  }
  int getFile(zemu::ProgressFn progress, zemu::SpiLong lData, HLOCAL &h) {
    return proxy.get<test::GetFileFn>("GetFile")(archive.c_str(), 1000,
                                                 reinterpret_cast<char *>(&h), 0x100, progress,
                                                 lData);
  }
  // IsSupported from another thread, which must not wait for ever on anything this one left.
  struct Job {
    HostExceptions *self;
    int answer;
  };
  static DWORD WINAPI selectJob(void *p) {
    Job &j = *static_cast<Job *>(p);
    j.answer = j.self->select();
    return 0;
  }
  int selectFromAnotherThread() {
    Job job = {this, -1};
    HANDLE t = CreateThread(nullptr, 0, selectJob, &job, 0, nullptr);
    bool ended = WaitForSingleObject(t, 10000) == WAIT_OBJECT_0;
    CloseHandle(t);
    return ended ? job.answer : -2;
  }
  test::Proxy proxy{dir.path};
  std::string archive;
  int members = 0;
};

TEST_F(HostExceptions, WithTrapEnableZeroTheHostsFrameCatchesAndTheProxyGoesOn) {
  // the call that faults, with the member's own control word set before the fault
  const char *calls[] = {"IsSupported", "GetArchiveInfo", "GetFile"};
  for (const char *call : calls) {
    SCOPED_TRACE(call);
    start(0, std::string("Fault=") + call + "\r\nFaultTimes=1\r\nFpuControl=27F\r\n");
    if (std::string(call) != "IsSupported") {
      ASSERT_EQ(select(), 1);
    }
    const unsigned short saved = fpuControl();
    const unsigned short hostCw = 0x0E72;
    setFpuControl(hostCw);
    DWORD caught = test::hostCatch([&] {
      if (std::string(call) == "IsSupported") {
        select();
      } else if (std::string(call) == "GetArchiveInfo") {
        HLOCAL h = nullptr;
        proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo")(archive.c_str(), 0, 0, &h);
      } else {
        HLOCAL h = nullptr;
        getFile(nullptr, 0, h);
      }
    });
    unsigned short cw = fpuControl();
    setFpuControl(saved);
    EXPECT_EQ(caught, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)) << "the host's frame saw it";
    if (std::string(call) == "IsSupported") {
      EXPECT_EQ(cw, hostCw) << std::hex << cw;
    }
    EXPECT_EQ(select(), 1) << "a later call of this thread is not refused as a re-entry";
    EXPECT_EQ(selectFromAnotherThread(), 1) << "another thread is not blocked";
    HLOCAL h = nullptr;
    EXPECT_EQ(getFile(nullptr, 0, h), 0);
    LocalFree(h);
    proxy.unload();
  }
}

TEST_F(HostExceptions, AnExceptionOfTheHostsProgressCallbackReachesTheHost) {
  // TrapEnable 1 catches member faults; the host's own exception is still the host's.
  for (int trap : {1, 0}) {
    SCOPED_TRACE("TrapEnable " + std::to_string(trap));
    start(trap, "");
    ASSERT_EQ(select(), 1);
    g_progress.raise = true;
    HLOCAL h = reinterpret_cast<HLOCAL>(0x1234);
    int result = -100;
    DWORD caught = test::hostCatch([&] { result = getFile(hostProgress, 7, h); });
    EXPECT_EQ(caught, kHostException) << "the trap swallowed the host's exception";
    EXPECT_EQ(result, -100) << "GetFile returned instead of unwinding to the host";
    EXPECT_EQ(g_progress.seen.size(), 1u);
    g_progress = Progress();
    h = nullptr;
    EXPECT_EQ(getFile(hostProgress, 7, h), 0) << "the next call works";
    LocalFree(h);
    EXPECT_EQ(selectFromAnotherThread(), 1);
    proxy.unload();
  }
}

TEST_F(HostExceptions, TheProgressCallbackGetsTheHostsArgumentsAndItsAnswerPassesBack) {
  start(1, "");
  ASSERT_EQ(select(), 1);
  // A pointer-sized value with bits in every byte.
  const zemu::SpiLong lData = static_cast<zemu::SpiLong>(
      sizeof(zemu::SpiLong) == 8 ? 0x5A5A12345678C0DEull : 0x5678C0DEull);
  char expectedData[32];
  snprintf(expectedData, sizeof expectedData, "%llx",
           static_cast<unsigned long long>(lData) &
               (sizeof(zemu::SpiLong) == 8 ? ~0ull : 0xFFFFFFFFull));
  HLOCAL h = nullptr;
  EXPECT_EQ(getFile(hostProgress, lData, h), 0);
  LocalFree(h);
  EXPECT_EQ(g_progress.seen, (std::vector<std::string>{std::string("0/1 ") + expectedData,
                                                         std::string("1/1 ") + expectedData}));
  // the callback's answer, what the member then returns
  for (int answer : {1, 5, -1}) {
    SCOPED_TRACE(answer);
    g_progress = Progress();
    g_progress.answer = answer;
    h = nullptr;
    EXPECT_EQ(getFile(hostProgress, lData, h), 1) << "a nonzero answer stops the member";
    EXPECT_EQ(g_progress.seen.size(), 1u);
    EXPECT_EQ(test::logWith(test::fixtureLog(dir.path),
                            "B1.SPI progress answered " + std::to_string(answer))
                  .size(),
              1u);
  }
  // The member gets no callback when the host gives none.
  h = nullptr;
  EXPECT_EQ(getFile(nullptr, lData, h), 0);
  LocalFree(h);
}

}  // namespace
