#include "temporaries.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stops.h"

namespace {

// The temporaries that may exist at once: a new file and a kept old one
// for each file of a set (four at most: the standard errors and biases
// with the Q and P they are placed again beside), and a kept old one for
// each file that a set removes (two, in a set of two files).
constexpr int kMostTemporaries = 8;
// Attempts at a free temporary name; another file takes one only by chance.
constexpr int kNameAttempts = 100;

// The temporaries that exist now, for the signal handler and the exit
// handler: plain storage, read by an async-signal-safe handler.
struct Temporary {
  int directory;
  char name[kTemporaryNameSize];
};
Temporary temporaries[kMostTemporaries];
volatile sig_atomic_t temporaryInUse[kMostTemporaries];
// The temporary holds an old result, kept for the undo of a set that is
// being put in place: only the writer removes it, once the set is whole.
volatile sig_atomic_t temporaryHoldsOld[kMostTemporaries];

// Every catchable signal whose default action ends the process, but for the
// faults that only a crash raises (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP, SIGSYS): a closed terminal (SIGHUP), Ctrl-C and Ctrl-\, kill, a
// closed pipe, the timers, the CPU and file size limits, the user and
// real-time signals.
const sigset_t& endingSignalSet() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                    SIGVTALRM, SIGPROF, SIGPOLL, SIGSTKFLT, SIGPWR})
      sigaddset(&s, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&s, sig);
    return s;
  }();
  return set;
}

// The temporaries whose removal failed since they were last reported:
// their names and the errno of the failure. Plain storage, written by the
// async-signal-safe removal.
struct LeftBehind {
  char name[kTemporaryNameSize];
  int error;
};
LeftBehind leftBehind[kMostTemporaries];
volatile sig_atomic_t leftBehindCount = 0;

// Removes the temporaries listed, but for those that hold an old result
// unless alsoOld: a stop (an ending signal, the exit, a stop from any
// thread) removes only new files, never an earlier result.
void removeTemporaries(bool alsoOld) {
  for (int t = 0; t < kMostTemporaries; ++t)
    if (temporaryInUse[t] && (alsoOld || !temporaryHoldsOld[t])) removeTemporary(t);
}

extern "C" void removeNewTemporaries() {
  removeTemporaries(false);
  reportTemporariesLeft();
}

extern "C" void removeTemporariesAndRaise(int sig, siginfo_t* info, void*) {
  // A write of this process to a pipe whose reader has gone (the console
  // piped into head, say) fails with EPIPE, which the console keeps and
  // reports at the end: the run goes on to write its results. A SIGPIPE
  // that another process sends ends the run as any ending signal.
  if (sig == SIGPIPE && info != nullptr && info->si_code == SI_USER && info->si_pid == getpid()) return;
  removeNewTemporaries();
  // The signal is held back until the handler returns; it then ends the
  // run as it would have without the handler.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Random characters for a temporary name. Safety does not rest on them (the
// name is created exclusively); they only keep other files' names apart.
void randomName(char* name) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
  static uint64_t counter = 0;
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    bits = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
           (static_cast<uint64_t>(getpid()) << 40);
  }
  // splitmix64's finaliser: the clock's fallback bits spread over the word.
  bits += 0x9E3779B97F4A7C15ULL * ++counter;
  bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ULL;
  bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBULL;
  bits ^= bits >> 31;
  char random[7];
  for (int c = 0; c < 6; ++c) {
    random[c] = kAlphabet[bits % kAlphabetSize];
    bits /= kAlphabetSize;
  }
  random[6] = '\0';
  std::snprintf(name, kTemporaryNameSize, "kelvanore-%s.tmp", random);
}

// A free slot of the list, or -1. Called with the ending signals held.
int freeSlot() {
  for (int t = 0; t < kMostTemporaries; ++t)
    if (!temporaryInUse[t]) return t;
  return -1;
}

// Makes a new name in the directory by `make` (which gets the candidate
// name and returns 0, or -1 with errno), never one that is already there,
// and lists it (as one that holds an old result if holdsOld). The slot, or
// -1 with errno set.
template <typename Make>
int newTemporary(int directory, bool holdsOld, Make make) {
  const EndingSignalsHeld held;
  const int t = freeSlot();
  if (t < 0) {
    errno = EMFILE;
    return -1;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    randomName(temporaries[t].name);
    if (make(temporaries[t].name) == 0) {
      temporaries[t].directory = directory;
      temporaryHoldsOld[t] = holdsOld;
      temporaryInUse[t] = 1;
      return t;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

EndingSignalsHeld::EndingSignalsHeld() {
  const int error = errno;
  pthread_sigmask(SIG_BLOCK, &endingSignalSet(), &saved_);
  errno = error;
}

EndingSignalsHeld::~EndingSignalsHeld() {
  // A failure that the covered steps met is still the one in errno.
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  errno = error;
}

const sigset_t& EndingSignalsHeld::signals() { return endingSignalSet(); }

void installTemporaryCleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(removeNewTemporaries);
  setStopCleanup(removeNewTemporaries);
  struct sigaction cleanup;
  std::memset(&cleanup, 0, sizeof cleanup);
  cleanup.sa_sigaction = removeTemporariesAndRaise;
  cleanup.sa_flags = SA_SIGINFO;
  cleanup.sa_mask = endingSignalSet();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!sigismember(&endingSignalSet(), sig)) continue;
    // A signal that the run was started with ignored (nohup, a shell's
    // background job) stays ignored, and one that something else handles
    // keeps its handler.
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    sigaction(sig, &cleanup, nullptr);
  }
}

int createTemporary(int directory, int& fd) {
  return newTemporary(directory, false, [&](const char* name) {
    fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd >= 0 ? 0 : -1;
  });
}

int linkTemporary(int directory, const char* name) {
  return newTemporary(directory, true,
                      [&](const char* link) { return linkat(directory, name, directory, link, 0); });
}

int moveToTemporary(int directory, const char* name) {
  return newTemporary(directory, true, [&](const char* moved) {
    return renameat2(directory, name, directory, moved, RENAME_NOREPLACE);
  });
}

const char* temporaryName(int t) { return temporaries[t].name; }

void setHoldsOld(int t, bool holdsOld) { temporaryHoldsOld[t] = holdsOld; }

void forgetTemporary(int t) {
  temporaryInUse[t] = 0;
  temporaryHoldsOld[t] = 0;
}

int removeTemporaryNow(int t) {
  const int saved = errno;
  int error = 0;
  if (unlinkat(temporaries[t].directory, temporaries[t].name, 0) != 0 && errno != ENOENT) error = errno;
  forgetTemporary(t);
  errno = saved;
  return error;
}

void removeTemporary(int t) {
  const int error = removeTemporaryNow(t);
  if (error == 0 || leftBehindCount >= kMostTemporaries) return;
  LeftBehind& left = leftBehind[leftBehindCount];
  std::memcpy(left.name, temporaries[t].name, kTemporaryNameSize);
  left.error = error;
  leftBehindCount = leftBehindCount + 1;
}

void reportTemporariesLeft() {
  static const char kStart[] = "Could not remove the temporary file ";
  for (int n = 0; n < leftBehindCount; ++n) {
    const LeftBehind& left = leftBehind[n];
    writeWhole(STDERR_FILENO, kStart, sizeof kStart - 1);
    writeWhole(STDERR_FILENO, left.name, std::strlen(left.name));
    writeWhole(STDERR_FILENO, ": ", 2);
    // strerrordesc_np, unlike strerror, only looks up a constant text: it
    // may run in a signal handler.
    const char* reason = strerrordesc_np(left.error);
    if (reason == nullptr) reason = "Unknown error";
    writeWhole(STDERR_FILENO, reason, std::strlen(reason));
    writeWhole(STDERR_FILENO, "\n", 1);
  }
  leftBehindCount = 0;
}

void removeAllTemporaries() {
  const EndingSignalsHeld held;
  removeTemporaries(true);
  reportTemporariesLeft();
}
