// The temporaries of the result writer: every stop removes those that hold
// new files and leaves those that hold old results; the ending signals are
// held for a scope's lifetime.
#include "dir_util.h"
#include "e2e_util.h"
#include "stops.h"
#include "temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Three temporaries in the current directory: a new file, and two names
// that hold an old result (a second link of "old", and "moved" moved
// aside), as in the middle of putting a set in place; then the end.
// Every end removes the new one only: an earlier result is never lost.
TEST(Temporaries, EveryStopRemovesTheNewFilesOnly) {
  struct Case {
    const char* name;
    std::function<void()> end;
    int status;
  };
  const Case cases[] = {
      {"the exit", [] { std::exit(0); }, 0},
      {"a stop", [] { stopWithMessage("stopped"); }, 255},
      {"a stop from any thread", [] { stopFromAnyThread("ShouldNotReachHere()"); }, 255},
      {"an ending signal", [] { raise(SIGTERM); }, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("old"), "old\n");
    writeFile(dir.file("moved"), "moved\n");
    const std::string where = dir.path();
    const std::function<void()> end = c.end;
    const RunResult r = runInChild([where, end] {
      if (chdir(where.c_str()) != 0) _exit(3);
      installTemporaryCleanup();
      int fd = -1;
      if (createTemporary(AT_FDCWD, fd) < 0 || write(fd, "new\n", 4) != 4 || linkTemporary(AT_FDCWD, "old") < 0 ||
          moveToTemporary(AT_FDCWD, "moved") < 0)
        _exit(4);
      close(fd);
      end();
    });
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(temporariesIn(dir.path()), 2u);
    EXPECT_EQ(readFile(dir.file("old")), "old\n");
    EXPECT_FALSE(fileExists(dir.file("moved")));
    // The two temporaries left are the old results.
    std::vector<std::string> kept;
    for (const std::string& name : namesIn(dir.path()))
      if (name != "old") kept.push_back(readFile(dir.file(name)));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"moved\n", "old\n"}));
  }
}

// The ending signals are held back while the object lives, and the mask is
// as before once it is gone; errno passes through unchanged, so that the
// failure of a step that the object covers is still the one reported.
TEST(Temporaries, EndingSignalsAreHeldForTheScope) {
  const auto blocked = [](int sig) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
  };
  ASSERT_FALSE(blocked(SIGTERM));
  errno = ENOSPC;
  {
    const EndingSignalsHeld held;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ}) EXPECT_TRUE(blocked(sig)) << sig;
    // The faults of a crash are not held: they must end the run at once.
    EXPECT_FALSE(blocked(SIGSEGV));
    EXPECT_EQ(errno, ENOSPC);
    errno = EIO;
  }
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(blocked(SIGTERM));
}

}  // namespace
