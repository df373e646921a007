// The run's standard output: lines that cannot be written make a run that
// would succeed fail, with the reason of the first write that failed; the
// lines that can be written keep their order with the stops' own writes.
#include "console.h"
#include "dir_util.h"
#include "e2e_util.h"
#include "stops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kFullDisk = "Error writing standard output: No space left on device\n";
constexpr const char* kBrokenPipe = "Error writing standard output: Broken pipe\n";

// Where standard output goes in runWithLostStandardOutput.
enum LostOutput { kFullDevice, kPipeWithoutReader };

// Runs the program in cwd with its standard output on /dev/full, where
// every write fails with ENOSPC, or on a pipe whose reader has gone, where
// every write raises SIGPIPE and fails with EPIPE; standard error captured.
RunResult runWithLostStandardOutput(LostOutput output, const std::vector<std::string>& args,
                                    const std::string& cwd) {
  std::vector<std::string> arguments = {KELVANORE_BIN};
  arguments.insert(arguments.end(), args.begin(), args.end());
  return runInChild([output, &arguments, &cwd] {
    int lost = -1;
    int ends[2];
    if (output == kFullDevice) {
      lost = open("/dev/full", O_WRONLY);
    } else if (pipe(ends) == 0) {
      close(ends[0]);
      lost = ends[1];
    }
    if (lost < 0 || dup2(lost, 1) < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    // A shell starts its commands with SIGPIPE at its default action.
    signal(SIGPIPE, SIG_DFL);
    execArguments(arguments);
  });
}

// A run whose console lines are lost, on a full device or into a pipe whose
// reader has gone, still writes its whole result set (the same files as a
// run whose lines are read), then says why on standard error and ends with
// 255; so do the help and version texts. A stop with 255 keeps its status
// and gives its own line on standard error instead.
TEST(Console, LostStandardOutputFailsTheRun) {
  const std::vector<std::string> run = {testData("sim3.bed"), "3", "-C", "2"};
  TempDir read;
  ASSERT_EQ(runKelvanore(run, read.path()).status, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool lostOutputLine;  // else the stop's own line
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"a whole run", run, true, {"sim3.3.P", "sim3.3.Q"}},
      {"the help text", {"--help"}, true, {}},
      {"the version text", {"--version"}, true, {}},
      {"a stop with 255", {"absent.bed", "3"}, false, {}},
  };
  for (const LostOutput output : {kFullDevice, kPipeWithoutReader}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(output == kFullDevice ? "a full device: " : "a pipe without reader: ") + c.name);
      TempDir dir;
      const RunResult r = runWithLostStandardOutput(output, c.args, dir.path());
      EXPECT_EQ(r.status, 255);
      const std::string lost = output == kFullDevice ? kFullDisk : kBrokenPipe;
      EXPECT_EQ(r.err, c.lostOutputLine ? lost : "Error opening .bim file!\n");
      EXPECT_EQ(namesIn(dir.path()), c.written);
      for (const std::string& name : c.written)
        EXPECT_TRUE(fileExists(dir.file(name)) && readFile(dir.file(name)) == readFile(read.file(name)))
            << name << " differs";
    }
  }
}

// The console piped into head, which reads one line and leaves: the run
// goes on to its end and writes the same result files as a run whose lines
// are all read.
TEST(Console, PipedIntoHeadTheRunGoesOn) {
  const std::vector<std::string> run = {testData("sim3.bed"), "3", "-C", "5"};
  TempDir read, piped;
  ASSERT_EQ(runKelvanore(run, read.path()).status, 0);
  std::string command = "'" + std::string(KELVANORE_BIN) + "'";
  for (const std::string& a : run) command += " '" + a + "'";
  command += " | head -1; exit ${PIPESTATUS[0]}";
  const RunResult r = runInChild([&command, &piped] {
    if (chdir(piped.path().c_str()) != 0) _exit(127);
    signal(SIGPIPE, SIG_DFL);
    execArguments({"/bin/bash", "-c", command});
  });
  EXPECT_EQ(r.status, 255);
  // The banner's first line.
  EXPECT_EQ(r.out.rfind("****                   KELVANORE Version ", 0), 0u) << r.out;
  EXPECT_EQ(splitLines(r.out).size(), 1u) << r.out;
  EXPECT_EQ(r.err, kBrokenPipe);
  ASSERT_EQ(namesIn(piped.path()), (std::vector<std::string>{"sim3.3.P", "sim3.3.Q"}));
  for (const char* name : {"sim3.3.P", "sim3.3.Q"})
    EXPECT_TRUE(readFile(piped.file(name)) == readFile(read.file(name))) << name << " differs";
}

// What the descriptor of a running process points to, as /proc shows it.
std::string descriptorTarget(pid_t pid, int fd) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
}

// A run started with its descriptors 0, 1 and 2 closed (as some schedulers
// start jobs) opens no file of its own on them: while the bootstrap runs,
// its placed Q is held open on another number, so that a line written to
// standard error then (by a stop, say) cannot end up in a result file; a
// stop there leaves the run's whole Q and P. Started with standard output
// closed alone, it ends as one whose lines were lost.
TEST(Console, ClosedStandardDescriptorsTakeNoResultFile) {
  const std::vector<std::string> run = {testData("sim3.bed"), "3", "-C", "2"};
  TempDir read;
  ASSERT_EQ(runKelvanore(run, read.path()).status, 0);
  {
    SCOPED_TRACE("all three closed, a stop in the bootstrap");
    TempDir dir;
    std::vector<std::string> bootstrapped = run;
    bootstrapped.push_back("-B5000");
    StartedRun started(bootstrapped, {}, dir.path(), 300, {}, [] {
      close(0);
      close(1);
      close(2);
    });
    const std::string placedQ = dir.file("sim3.3.Q");
    int held = -1;
    ASSERT_TRUE(waitFor(
        [&] {
          for (int fd = 0; fd < 16 && held < 0; ++fd)
            if (descriptorTarget(started.pid(), fd) == placedQ) held = fd;
          return held >= 0;
        },
        60));
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(descriptorTarget(started.pid(), fd), "/dev/null") << fd;
    kill(started.pid(), SIGTERM);
    EXPECT_EQ(started.finish().status, 128 + SIGTERM);
    ASSERT_EQ(namesIn(dir.path()), (std::vector<std::string>{"sim3.3.P", "sim3.3.Q"}));
    for (const char* name : {"sim3.3.P", "sim3.3.Q"})
      EXPECT_TRUE(readFile(dir.file(name)) == readFile(read.file(name))) << name << " differs";
  }
  {
    SCOPED_TRACE("standard output closed");
    TempDir dir;
    StartedRun started(run, {}, dir.path(), 300, {}, [] { close(1); });
    const RunResult r = started.finish();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error writing standard output: Bad file descriptor\n");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"sim3.3.P", "sim3.3.Q"}));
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
