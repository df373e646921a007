// thread_team: the start of the team of threads that the engine's parallel
// regions run on, made once, early, so that the OpenMP runtime never has to
// create a thread when the run is short of memory. Reads the thread count
// that the option parser set; writes no run state.
#ifndef KELVANORE_THREAD_TEAM_H
#define KELVANORE_THREAD_TEAM_H

#include <signal.h>

// Starts the team of the engine's parallel regions (the thread count that
// the option parser set) now, while the run holds little memory: a
// shortage later then meets operator new and its line, not the OpenMP
// runtime's thread creation, which ends the process itself (status 1, its
// own line on standard error). A team whose stacks cannot be had stops with
// "Out of memory: cannot allocate the stacks of N threads", and one that a
// limit on the number of threads (ulimit -u, a container's) does not let
// start stops with "Cannot start N threads: a limit on the number of
// threads (ulimit -u) is reached"; neither check is made when
// OMP_STACKSIZE or GOMP_STACKSIZE gives the runtime stacks of another size
// than the probe's. Every worker of the team blocks heldInWorkers (the
// ending signals, which only the main thread takes). Called by main once,
// after the options are parsed.
void reserveThreads(const sigset_t& heldInWorkers);

#endif
