// temporaries: the temporary files that the result writer makes in a
// directory while it puts a set in place (their names, the registry of those
// that exist now, and their removal by every stop), and the ending signals
// that the writer holds back between two states of the directory. A
// temporary holds either a new file, which every stop removes, or an old
// result kept for an undo, which only the writer removes once its set is
// whole (see the protocol in result_files.h). A temporary is known by its
// slot in the registry. Main thread only, but for the removal, which any
// thread's stop and a signal handler run.
#ifndef KELVANORE_TEMPORARIES_H
#define KELVANORE_TEMPORARIES_H

#include <signal.h>

#include <cstddef>

// "kelvanore-" + six random characters + ".tmp" and its terminating zero:
// short, whatever the length of the result's name (a name near the 255
// bytes that a directory entry allows must still work).
constexpr std::size_t kTemporaryNameSize = 24;

// The ending signals (every catchable signal whose default action ends the
// process, but for the faults of a crash) held back on the calling thread
// for the object's lifetime: the steps that it covers happen whole or not
// at all. Held by main while the worker threads start, they stay held in
// every worker, so that only the main thread takes them. errno is kept.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
  static const sigset_t& signals();

 private:
  sigset_t saved_;
};

// Once per run, before the first temporary and before the first line on
// standard output (main calls it first): every ending signal, the exit and
// every stop from any thread remove the temporary files that hold new
// files. A signal that the run was started with ignored stays ignored. A
// SIGPIPE raised by the run's own write to a pipe whose reader has gone
// does not end the run: the write fails with EPIPE instead (console.h).
void installTemporaryCleanup();

// The makers give the new temporary's slot, or -1 with errno set; the name
// they make was not there before (a link planted under it is not followed).
// A new file in the directory, created exclusively and open for writing in
// fd.
int createTemporary(int directory, int& fd);
// A second name (a hard link) for the directory's entry `name`: it holds
// the old file.
int linkTemporary(int directory, const char* name);
// The entry `name` moved to a temporary name (it holds the old file);
// nothing takes the name's place.
int moveToTemporary(int directory, const char* name);

// The slot's name within its directory.
const char* temporaryName(int t);
// Whether the slot's file is an old result (a rename exchanged it with the
// new file): a stop then leaves it.
void setHoldsOld(int t, bool holdsOld);
// The slot's name no longer holds its file (a rename took it): the slot is
// free again, and no stop removes anything under the name.
void forgetTemporary(int t);
// Removes the slot's name and frees the slot; errno is kept, so that a
// failure before it is still the one reported. A name that cannot be
// removed is noted for reportTemporariesLeft.
void removeTemporary(int t);
// The same for a caller that reports a failure itself: 0, or the errno of
// the removal that failed (nothing is noted; the name is left).
int removeTemporaryNow(int t);
// Removes every temporary, old results kept for an undo too: once a set is
// whole or undone, what is left under temporary names is not needed. Then
// reports what could not be removed (reportTemporariesLeft).
void removeAllTemporaries();
// One line on standard error for each temporary whose removal failed since
// the last report, "Could not remove the temporary file NAME: REASON": the
// file is left in its directory, and the user must know it. Every stop
// reports so after its removal of the new files, and removeAllTemporaries
// after its own. Async-signal-safe.
void reportTemporariesLeft();

#endif
