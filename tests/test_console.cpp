// The run's standard output: lines that cannot be written make a run that
// would succeed fail, with the reason of the first write that failed; the
// lines that can be written keep their order with the stops' own writes.
#include "console.h"
#include "dir_util.h"
#include "e2e_util.h"
#include "stops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kFullDisk = "Error writing standard output: No space left on device\n";

// Runs the program in cwd with its standard output on /dev/full, where
// every write fails with ENOSPC, and its standard error captured.
RunResult runWithStandardOutputOnAFullDevice(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> store = {KELVANORE_BIN};
  store.insert(store.end(), args.begin(), args.end());
  return runInChild([&store, &cwd] {
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, 1) < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  });
}

// A run whose console lines are lost still writes its result files, then
// says why on standard error and ends with 255; so do the help and version
// texts. A stop that fails with 255 anyway says nothing more.
TEST(Console, LostStandardOutputFailsTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"a whole run", {testData("sim3.bed"), "3", "-C", "2"}, kFullDisk, {"sim3.3.P", "sim3.3.Q"}},
      {"the help text", {"--help"}, kFullDisk, {}},
      {"the version text", {"--version"}, kFullDisk, {}},
      {"a stop with 255", {"absent.bed", "3"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const RunResult r = runWithStandardOutputOnAFullDevice(c.args, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(namesIn(dir.path()), c.written);
  }
}

// The reason is that of the first write that failed.
TEST(Console, TheFirstFailureGivesTheReason) {
  struct Case {
    const char* name;
    const char* device;  // for standard output; none: closed
    std::string err;
  };
  const Case cases[] = {
      {"a full device", "/dev/full", kFullDisk},
      {"a closed descriptor", nullptr, "Error writing standard output: Bad file descriptor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* device = c.device;
    const RunResult r = runInChild([device] {
      watchStandardOutput();
      std::cout << "the first line" << std::endl;
      if (device == nullptr) {
        close(1);
      } else {
        const int fd = open(device, O_WRONLY);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(3);
      }
      std::cout << "a lost line" << std::endl;
      std::cout << "another" << std::endl;
      _exit(finishRun());
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "the first line\n");
    EXPECT_EQ(r.err, c.err);
  }
}

// Through the watching buffer the bytes and their order are as before: a
// part line goes before a stop's own line, standard output's lines before
// standard error's, and a run whose lines were all written ends with 0.
TEST(Console, LinesKeepTheirOrderWithTheStops) {
  const std::vector<ChildCase> cases = {
      {"a stop from any thread", [] { std::cout << "partial "; stopFromAnyThread("ShouldNotReachHere()"); },
       "partial ShouldNotReachHere()\n", "", 255},
      {"a stop on standard error",
       [] {
         std::cout << "line" << std::endl << "partial";
         stopWithError("bad");
       },
       "line\npartial", "bad\n", 255},
      {"the normal end",
       [] {
         std::cout << "line " << 1.5 << std::endl << "last";
         _exit(finishRun());
       },
       "line 1.5\nlast", "", 0},
  };
  expectChildCases(cases, watchStandardOutput);
}

}  // namespace
