// The thread team: started at once with its stacks, or refused with the
// run's own line; its workers hold back the signals they are given.
#include "dir_util.h"
#include "e2e_util.h"
#include "thread_team.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace {

// A run on eight threads under limits on its memory meets the run's own
// out-of-memory line, never the OpenMP runtime's exit (status 1, its line
// on standard error). The thread stacks are the runtime's defaults.
TEST(ThreadTeam, RunsUnderMemoryLimitsMeetTheRunsOwnLine) {
#ifdef KELVANORE_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#endif
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<ResourceLimit> limits;
    bool mayFinish;        // a run that fits may end normally
    std::string lastLine;  // of a run that stops, or what it starts with
    bool exact;
  };
  const Case cases[] = {
      // A stack limit of 1 GB makes every thread's default stack 1 GB, so
      // seven workers need 7 GB where 3 GB may be had, while the run itself
      // needs far less: the team's stacks are refused at start-up, not at
      // the first parallel region.
      {"stacks that do not fit", {}, {{RLIMIT_STACK, uint64_t(1) << 30}, {RLIMIT_AS, uint64_t(3) << 30}}, false,
       "Out of memory: cannot allocate the stacks of 8 threads", true},
      // The tight `ulimit -v` (76000 KiB) that once ended the run with the
      // runtime's "Thread creation failed".
      {"tight address space", {"-C", "3"}, {{RLIMIT_AS, uint64_t(76000) * 1024}}, true, "Out of memory: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {"-j8", testData("sim3.bed"), "3"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = runKelvanoreWithLimits(args, c.limits, dir.path(), {"OMP_STACKSIZE", "GOMP_STACKSIZE"}, 120);
    EXPECT_EQ(r.err, "");
    if (c.mayFinish && r.status == 0) continue;
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    const std::string last = lastLine(r.out);
    if (c.exact) {
      EXPECT_EQ(last, c.lastLine) << r.out;
    } else {
      EXPECT_EQ(last.rfind(c.lastLine, 0), 0u) << r.out;
    }
  }
}

// A team that a limit on the number of threads stops (pthread_create says
// EAGAIN, as it does for a stack it cannot map, while memory is there) is
// not reported as a lack of memory.
TEST(ThreadTeam, ThreadLimitIsNotALackOfMemory) {
  TempDir dir;
  const RunResult r = runKelvanoreWithEnvironment(
      {"-j4", testData("sim3.bed"), "3"},
      withFileSystemShim({"KELVANORE_SHIM_NO_THREADS=1", "OMP_STACKSIZE", "GOMP_STACKSIZE"}), dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lastLine(r.out), "Cannot start 4 threads: a limit on the number of threads (ulimit -u) is reached")
      << r.out;
  EXPECT_EQ(r.out.find("Size of G"), std::string::npos);
}

// The team is started by reserveThreads itself, not by the first step: its
// region must survive the Release build's optimiser (an empty one did not,
// and a tight `ulimit -v` then ended the run with the OpenMP runtime's
// "Thread creation failed" and status 1). Every worker holds back the
// signals it is given; the calling thread keeps its own mask.
TEST(ThreadTeam, ReserveThreadsStartsTheTeamWithTheSignalsHeld) {
  const RunResult r = runInChild([] {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    omp_set_num_threads(4);
    reserveThreads(held);
    // Each thread's mask, as /proc shows it in hexadecimal.
    const unsigned long bits = (1UL << (SIGTERM - 1)) | (1UL << (SIGHUP - 1));
    int workers = 0, holding = 0;
    for (const std::string& task : namesIn("/proc/self/task")) {
      if (task == std::to_string(getpid())) continue;
      ++workers;
      const std::string status = readFile("/proc/self/task/" + task + "/status");
      const size_t at = status.find("SigBlk:");
      if (at != std::string::npos && (std::stoul(status.substr(at + 7), nullptr, 16) & bits) == bits) ++holding;
    }
    sigset_t own;
    pthread_sigmask(SIG_SETMASK, nullptr, &own);
    std::cout << workers << " " << holding << " " << sigismember(&own, SIGTERM) << std::endl;
  });
  EXPECT_EQ(r.out, "3 3 0\n");
}

}  // namespace
