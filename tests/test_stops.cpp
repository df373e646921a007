// The stops: their lines and statuses, the status at the end, the out-of-memory layer.
#include "console.h"
#include "e2e_util.h"
#include "stops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- Stops --------------------------------------------------------------------

TEST(Stops, EachStopPrintsItsLineAndStatus) {
  expectChildCases({
      {"Unimplemented", [] { std::cout << "before" << std::endl; Unimplemented(); },
       "before\nUnimplemented()\n", "", 255},
      {"ShouldNotReachHere", [] { ShouldNotReachHere(); }, "ShouldNotReachHere()\n", "", 255},
      {"stopOutOfMemory", [] { stopOutOfMemory("the Q matrix"); },
       "Out of memory: cannot allocate the Q matrix\n", "", 255},
      // A part line still buffered goes first.
      {"stopFromAnyThread", [] { std::cout << "partial "; stopFromAnyThread("ShouldNotReachHere()"); },
       "partial ShouldNotReachHere()\n", "", 255},
      {"stopWithMessage", [] { stopWithMessage("done", 3); }, "done\n", "", 3},
      {"stopWithError", [] { std::cout << "partial"; stopWithError("bad"); }, "partial", "bad\n", 255},
  });
}

// Lines lost on standard output fail a run that would succeed, with one
// line on standard error, and only such a run: a failure keeps its status,
// and its own line, lost with the others, goes to standard error instead.
TEST(Stops, LostStandardOutputFailsOnlyASuccess) {
  const std::string lost = "Error writing standard output: No space left on device\n";
  struct Case {
    const char* name;
    std::function<void()> end;
    int status;
    std::string err;
  } cases[] = {
      {"the normal end", [] { _exit(finishRun()); }, 255, lost},
      {"a stop after the help text", [] { stopAfterOutput(kExitOk); }, 255, lost},
      {"a failure", [] { stopWithMessage("failed"); }, 255, "failed\n"},
      {"a failure with a status of its own", [] { stopWithMessage("failed", 3); }, 3, "failed\n"},
      {"a stop from any thread", [] { stopFromAnyThread("ShouldNotReachHere()"); }, 255, "ShouldNotReachHere()\n"},
      {"a stop that ends with 0", [] { stopWithMessage("Incorrect format for haploid chromosomes", kExitOk); }, 255,
       "Incorrect format for haploid chromosomes\n" + lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::function<void()> end = c.end;
    const RunResult r = runInChild([end] {
      watchStandardOutput();
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0 || dup2(full, 1) < 0) _exit(4);
      std::cout << "a line" << std::endl;
      end();
    });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

// An allocation that cannot be had ends the run through the one handler:
// named while an AllocationName lives (the innermost one), else the run's
// general line.
TEST(Stops, FailedAllocationStopsWithTheNameInForce) {
#ifdef KELVANORE_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator reports an impossible size itself";
#endif
  // More than any address space holds: the allocation fails at once. The
  // pointer is kept where the compiler cannot drop the allocation.
  static char* volatile kept = nullptr;
  const auto allocateImpossible = [] {
    kept = new char[size_t(1) << 60];
    std::cout << "allocated " << static_cast<void*>(kept) << std::endl;
  };
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string out;
  } cases[] = {
      {"named", [&] {
         const AllocationName outer("the genotype matrix (4 x 5)");
         allocateImpossible();
       },
       "Out of memory: cannot allocate the genotype matrix (4 x 5)\n"},
      {"innermost name", [&] {
         const AllocationName outer("the dataset description");
         {
           const AllocationName inner("the starting Q matrix");
           allocateImpossible();
         }
       },
       "Out of memory: cannot allocate the starting Q matrix\n"},
      {"name out of scope", [&] {
         { const AllocationName done("the monomorphic SNP table"); }
         allocateImpossible();
       },
       "Out of memory: the run needs more memory than the system can give\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = runInChild([&] {
      installOutOfMemoryStop();
      c.body();
    });
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 255);
  }
}

// Threads that run out of memory at the same moment: one of them stops the
// run, with the one line of the name in force and status 255; the others
// neither print nor abort (the stop must not unwind or run exit handlers
// under them). Repeated, because the fault showed in about half the runs.
// Where the compiler cannot drop an allocation that is never read.
char* volatile keptBlock = nullptr;

TEST(Stops, OutOfMemoryInSeveralThreadsAtOnceIsOneLine) {
#ifdef KELVANORE_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator reports an impossible size itself";
#endif
  constexpr int kThreads = 8;
  const char* const lines[] = {"Out of memory: cannot allocate the test's blocks\n",
                               "Out of memory: the run needs more memory than the system can give\n"};
  for (int run = 0; run < 12; ++run) {
    const bool named = run % 2 == 0;
    SCOPED_TRACE(testing::Message() << "run " << run);
    const RunResult r = runInChild([named] {
      installOutOfMemoryStop();
      std::cout << "before" << std::endl;
      const auto allocateInThreads = [] {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([&ready] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            keptBlock = new char[size_t(1) << 60];
          });
        for (std::thread& t : threads) t.join();
      };
      if (named) {
        const AllocationName name("the test's blocks");
        allocateInThreads();
      } else {
        allocateInThreads();
      }
    });
    EXPECT_EQ(r.out, std::string("before\n") + lines[named ? 0 : 1]);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);
  }
}

}  // namespace
