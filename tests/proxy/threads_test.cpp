// Several host threads at once, as viewers that read ahead on worker threads use the proxy: every
// thread works on an archive of its own, and every answer must be the one for that archive, with
// every combination of HoldEnable, CacheEnable and KeepLoaded.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/host.h"

namespace {

using zemu::ArchiveEntry;
using zemu::kEntrySize;

// With four members, threads t and t + 4 share one, so the run covers both different members at
// work at once and one member asked about two archives at once.
constexpr int kThreads = 8;
constexpr int kMembers = 4;           // thread t works on an archive of member t % kMembers
constexpr DWORD kRunMs = 1500;        // each thread's rounds end after this long...
constexpr int kMinRounds = 20;        // ...but not before this many
// One wait covers all the threads together, so this must stay well above kRunMs and above the time
// that kMinRounds slow rounds take.
constexpr DWORD kHangMs = 60000;      // a thread that has not ended by then is stuck
constexpr unsigned kMemoryOutput = 0x100;

const char *const kMemberNames[kMembers] = {"A.SPI", "B.SPI", "C.SPI", "D.SPI"};

// What member m lists: one entry whose name and size are its own.
std::string entryName(int m) { return "only-" + std::to_string(m) + ".txt"; }
// The sizes run from 10 to 13, so the size alone tells which member an answer came from.
DWORD entrySize(int m) { return static_cast<DWORD>(10 + m); }
// Member 0 has "SIGA" and member 3 "SIGD". round() copies exactly four characters, so the length
// must stay four.
std::string signature(int m) { return "SIG" + std::string(1, static_cast<char>('A' + m)); }

struct Exports {
  test::IsSupportedFn isSupported;
  test::GetArchiveInfoFn getArchiveInfo;
  test::GetFileInfoFn getFileInfo;
  test::GetFileFn getFile;
};

// The test fills in x, archive and member before it starts the thread. From then until the wait
// has ended only that thread touches the struct, which is why no lock is needed.
struct Worker {
  const Exports *x;
  std::string archive;
  int member;
  int rounds;
  int wrong;
  char firstWrong[160];
};

// Counts every wrong answer but keeps the text of the first. rounds is raised after a round, so
// the first round is reported as round 0.
void noteWrong(Worker &w, const char *what) {
  if (w.wrong++ == 0) snprintf(w.firstWrong, sizeof w.firstWrong, "round %d: %s", w.rounds, what);
}

// One round of the four archive calls, as a host visits a file.
void round(Worker &w) {
  const Exports &x = *w.x;
  char head[2048] = {};
  memcpy(head, signature(w.member).c_str(), 4);
  if (x.isSupported(w.archive.c_str(), reinterpret_cast<zemu::SpiArg>(head)) != 1)
    return noteWrong(w, "IsSupported refused");
  HLOCAL h = nullptr;
  if (x.getArchiveInfo(w.archive.c_str(), 0, 0, &h) != 0 || !h) return noteWrong(w, "GetArchiveInfo failed");
  const ArchiveEntry *e = static_cast<const ArchiveEntry *>(LocalLock(h));
  // The order matters: the lock and the block's size are checked before e[1] is read. That second
  // record must have an empty method, which ends the list, so a listing with extra entries is
  // wrong too.
  bool right = e && LocalSize(h) >= 2 * sizeof(ArchiveEntry) && entryName(w.member) == e[0].filename &&
               e[0].filesize == entrySize(w.member) && e[1].method[0] == 0;
  LocalUnlock(h);
  // The block belongs to the caller and is freed before the verdict is acted on, so a wrong
  // listing does not leak.
  LocalFree(h);
  if (!right) return noteWrong(w, "another archive's listing");
  ArchiveEntry info = {};
  if (x.getFileInfo(w.archive.c_str(), 0, entryName(w.member).c_str(), 0, &info) != 0 ||
      entryName(w.member) != info.filename)
    return noteWrong(w, "GetFileInfo");
  HLOCAL data = nullptr;
  // For output to memory the destination argument is the address of an HLOCAL, cast to the type of
  // a path.
  if (x.getFile(w.archive.c_str(), 1000, reinterpret_cast<char *>(&data), kMemoryOutput, nullptr, 0) != 0 ||
      !data)
    return noteWrong(w, "GetFile failed");
  // No return here, unlike the checks above: the block must still be freed.
  if (LocalSize(data) != entrySize(w.member)) noteWrong(w, "GetFile gave another entry");
  LocalFree(data);
}

DWORD WINAPI work(void *param) {
  Worker &w = *static_cast<Worker *>(param);
  DWORD start = GetTickCount();
  // Both conditions must be met to stop: 20 rounds and 1500 ms. The unsigned subtraction holds
  // when the tick count wraps: from 0xFFFFFF00 to 0x100 it gives 0x200, 512 ms.
  while (w.rounds < kMinRounds || GetTickCount() - start < kRunMs) {
    round(w);
    ++w.rounds;
  }
  return 0;
}

struct Config {
  int hold, cache, keep;
};

// GoogleTest finds this overload by the parameter's type and uses it when it prints a Config.
void PrintTo(const Config &c, std::ostream *os) {
  *os << "HoldEnable " << c.hold << ", CacheEnable " << c.cache << ", KeepLoaded " << c.keep;
}

class Threads : public test::HostTest, public ::testing::WithParamInterface<Config> {};

TEST_P(Threads, EveryAnswerIsForItsOwnArchive) {
  const Config c = GetParam();
  // Key 0000 holds the number of members, and the names follow from 0001: m = 0 gives
  // "0001=A.SPI".
  std::string members = "0000=" + std::to_string(kMembers) + "\r\n";
  for (int m = 0; m < kMembers; ++m) {
    char key[8];
    snprintf(key, sizeof key, "%04d", m + 1);
    members += std::string(key) + "=" + kMemberNames[m] + "\r\n";
    test::installFixture(dir.path, kMemberNames[m],
                         "Log=-\r\nAccept=" + signature(m) + "\r\nEntries=|" + entryName(m) + "|" +
                             std::to_string(entrySize(m)));
  }
  test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\nHoldEnable=" + std::to_string(c.hold) +
                             "\r\nCacheEnable=" + std::to_string(c.cache) +
                             "\r\nKeepLoaded=" + std::to_string(c.keep) + "\r\n" + members);
  test::Proxy proxy(dir.path);
  proxy.load();
  Exports x = {proxy.get<test::IsSupportedFn>("IsSupported"),
               proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo"),
               proxy.get<test::GetFileInfoFn>("GetFileInfo"), proxy.get<test::GetFileFn>("GetFile")};

  // The braces zero the counters and firstWrong. The threads hold pointers into this array and to
  // x, so both must outlive them.
  Worker workers[kThreads] = {};
  HANDLE threads[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    workers[t].x = &x;
    workers[t].member = t % kMembers;
    workers[t].archive = test::signatureFile(dir / ("file" + std::to_string(t) + ".arc"),
                                             signature(workers[t].member));
    threads[t] = CreateThread(nullptr, 0, work, &workers[t], 0, nullptr);
    ASSERT_NE(threads[t], nullptr);
  }
  // Waits for all the threads, not the first. The counters below may be read only after that.
  ASSERT_EQ(WaitForMultipleObjects(kThreads, threads, TRUE, kHangMs), WAIT_OBJECT_0)
      << "a thread is stuck";
  int rounds = 0;
  for (int t = 0; t < kThreads; ++t) {
    CloseHandle(threads[t]);
    rounds += workers[t].rounds;
    EXPECT_EQ(workers[t].wrong, 0) << "thread " << t << " on " << workers[t].archive << ": "
                                   << workers[t].wrong << " of " << workers[t].rounds
                                   << " rounds wrong, first " << workers[t].firstWrong;
  }
  printf("hold %d cache %d keep %d: %d rounds on %d threads\n", c.hold, c.cache, c.keep, rounds,
         kThreads);
  // The threads have ended by now, so none can still be running code of the module that is
  // unloaded.
  proxy.unload();
}

// Gives the 2 * 2 * 2 = 8 combinations, with keep changing fastest: {0,0,0}, {0,0,1}, {0,1,0} and
// so on.
std::vector<Config> allConfigs() {
  std::vector<Config> out;
  for (int hold : {0, 1})
    for (int cache : {0, 1})
      for (int keep : {0, 1}) out.push_back({hold, cache, keep});
  return out;
}

// GoogleTest takes only letters, digits and underscores in these names, and they must differ:
// {0,1,0} becomes hold0_cache1_keep0.
INSTANTIATE_TEST_SUITE_P(Configs, Threads, ::testing::ValuesIn(allConfigs()),
                         [](const ::testing::TestParamInfo<Config> &info) {
                           return "hold" + std::to_string(info.param.hold) + "_cache" +
                                  std::to_string(info.param.cache) + "_keep" +
                                  std::to_string(info.param.keep);
                         });

}  // namespace
