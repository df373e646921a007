#include "thread_team.h"

#include <omp.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "stops.h"

namespace {

// Blocks until the probe's creator lets go, so that all of its threads hold
// their stacks at once.
void* holdUntilReleased(void* gate) {
  std::lock_guard<std::mutex> wait(*static_cast<std::mutex*>(gate));
  return nullptr;
}

// How a team's start went: started, or why not.
enum class TeamStart { kStarted, kNoMemory, kThreadLimit };

// pthread_create says EAGAIN both when a thread's stack cannot be mapped and
// when a limit on the number of threads is reached; a stack of the same size
// mapped now, while the threads already made hold theirs, tells which.
TeamStart whyNotStarted(int error) {
  if (error != EAGAIN) return TeamStart::kNoMemory;
  pthread_attr_t attributes;
  size_t stack = 0;
  if (pthread_attr_init(&attributes) != 0) return TeamStart::kNoMemory;
  const bool sized = pthread_attr_getstacksize(&attributes, &stack) == 0 && stack > 0;
  pthread_attr_destroy(&attributes);
  if (!sized) return TeamStart::kNoMemory;
  void* probe = mmap(nullptr, stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (probe == MAP_FAILED) return TeamStart::kNoMemory;
  munmap(probe, stack);
  return TeamStart::kThreadLimit;
}

// Whether threads - 1 threads (the team besides the calling thread) can run
// at once with the default attributes, which the OpenMP runtime uses too
// unless its stack size variables set others, and if not, why.
TeamStart startThreads(int threads) {
  std::mutex gate;
  gate.lock();
  std::vector<pthread_t> started;
  TeamStart result = TeamStart::kStarted;
  for (int t = 1; t < threads && result == TeamStart::kStarted; ++t) {
    pthread_t id;
    const int error = pthread_create(&id, nullptr, holdUntilReleased, &gate);
    if (error == 0)
      started.push_back(id);
    else
      result = whyNotStarted(error);
  }
  gate.unlock();
  for (pthread_t id : started) pthread_join(id, nullptr);
  return result;
}

}  // namespace

void reserveThreads(const sigset_t& heldInWorkers) {
  const int threads = omp_get_max_threads();
  if (threads > 1 && std::getenv("OMP_STACKSIZE") == nullptr && std::getenv("GOMP_STACKSIZE") == nullptr) {
    switch (startThreads(threads)) {
      case TeamStart::kStarted:
        break;
      case TeamStart::kNoMemory:
        stopOutOfMemory("the stacks of " + std::to_string(threads) + " threads");
      case TeamStart::kThreadLimit:
        stopWithMessage("Cannot start " + std::to_string(threads) +
                        " threads: a limit on the number of threads (ulimit -u) is reached");
    }
  }
  // The runtime keeps a team's threads for the later regions of the same
  // size, so none is created after this one. The body is a call that the
  // compiler cannot see through: an empty region is compiled away, and the
  // team would then start only in the first step, after the data took the
  // memory. The workers take the caller's signal mask when they are made;
  // blocking here too keeps them so whatever the caller holds.
#pragma omp parallel num_threads(threads)
  {
    if (omp_get_thread_num() != 0) pthread_sigmask(SIG_BLOCK, &heldInWorkers, nullptr);
  }
}
