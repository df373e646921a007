#include "stops.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "console.h"

namespace {

// The out-of-memory stop's line for the allocations under way, formatted
// when their AllocationName was made (on the main thread), so that the
// handler itself needs no memory; null outside every AllocationName.
std::atomic<const std::string*> allocationLine{nullptr};

// Set by the first thread that stops the run from any thread (out of memory,
// or a programming error in a worker thread); that one ends it.
std::atomic_flag stoppingFromAnyThread = ATOMIC_FLAG_INIT;

// Run by stopOnce before the end; see setStopCleanup.
std::atomic<void (*)()> stopCleanup{nullptr};

// May run on any thread, several at once, with other threads still working:
// it allocates nothing, unwinds nothing and runs no exit handlers (which
// would destroy what the other threads use), and returns never. text goes
// to fd and ends with its line end, unless lineEnd adds one.
[[noreturn]] void stopOnce(int fd, int status, const char* text, size_t length, bool lineEnd) {
  if (stoppingFromAnyThread.test_and_set()) {
    // Another thread is ending the run: its _Exit ends this one too.
    for (;;) pause();
  }
  // Console lines are flushed at each line end; a part line still in
  // standard output's buffer (std::cout writes through to it) goes first,
  // unless another thread holds the stream.
  if (ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  bool written = writeWhole(fd, text, length);
  if (lineEnd) written = writeWhole(fd, "\n", 1) && written;
  // The line of a stop is the one a user must see: where standard output
  // has lost lines, it goes to standard error as well.
  if (fd == STDOUT_FILENO && (!written || standardOutputError() != 0)) {
    writeWhole(STDERR_FILENO, text, length);
    if (lineEnd) writeWhole(STDERR_FILENO, "\n", 1);
  }
  if (void (*cleanup)() = stopCleanup.load()) cleanup();
  std::_Exit(status);
}

// Flushes standard output; the status that a run ending with `status`
// then has (see stops.h).
int statusAfterOutput(int status) {
  std::cout.flush();
  const int error = standardOutputError();
  if (status != kExitOk || error == 0) return status;
  std::cerr << "Error writing standard output: " << std::strerror(error) << '\n';
  return kExitError;
}

}  // namespace

bool writeWhole(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int finishRun() {
  const int status = statusAfterOutput(kExitOk);
  std::cerr.flush();
  return status;
}

void stopAfterOutput(int status) {
  // The one exit of every stop: whatever the run wrote reaches the console
  // before the process ends.
  status = statusAfterOutput(status);
  std::cerr.flush();
  std::exit(status);
}

void stopWithMessage(const std::string& message, int status) {
  std::cout << message << '\n';
  std::cout.flush();
  // Lost with the other lines of standard output, the stop's line would
  // leave no word of why the run ended.
  if (standardOutputError() != 0) std::cerr << message << '\n';
  stopAfterOutput(status);
}

void stopWithError(const std::string& message, int status) {
  // Lines already on standard output come first, as on a terminal.
  std::cout.flush();
  std::cerr << message << '\n';
  stopAfterOutput(status);
}

void Unimplemented() { stopWithMessage("Unimplemented()"); }

void ShouldNotReachHere() { stopWithMessage("ShouldNotReachHere()"); }

void stopOutOfMemory(const std::string& what) {
  stopWithMessage("Out of memory: cannot allocate " + what);
}

void stopFromAnyThread(const char* line) { stopOnce(STDOUT_FILENO, kExitError, line, std::strlen(line), true); }

void stopFromAnyThreadOnStandardError(const char* text, int status) {
  stopOnce(STDERR_FILENO, status, text, std::strlen(text), false);
}

void setStopCleanup(void (*cleanup)()) { stopCleanup.store(cleanup); }

// ---- Memory --------------------------------------------------------------------

namespace {

// The handler of operator new.
[[noreturn]] void stopOutOfMemoryFromAnyThread() {
  static const char kGeneralLine[] = "Out of memory: the run needs more memory than the system can give\n";
  const std::string* line = allocationLine.load();
  if (line != nullptr) stopOnce(STDOUT_FILENO, kExitError, line->data(), line->size(), false);
  stopOnce(STDOUT_FILENO, kExitError, kGeneralLine, sizeof kGeneralLine - 1, false);
}

}  // namespace

void installOutOfMemoryStop() { std::set_new_handler(stopOutOfMemoryFromAnyThread); }

AllocationName::AllocationName(const std::string& what)
    : line_("Out of memory: cannot allocate " + what + "\n"), enclosing_(allocationLine.load()) {
  allocationLine.store(&line_);
}

AllocationName::~AllocationName() { allocationLine.store(enclosing_); }
