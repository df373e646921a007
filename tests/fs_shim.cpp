// A stand-in for the file system calls that put a result set in place,
// loaded into a run with LD_PRELOAD by the tests of the result writer. Set
// through the environment:
//   KELVANORE_SHIM_NO_EXCHANGE   renameat2 with RENAME_EXCHANGE fails with
//                                EINVAL, as on a file system without it
//   KELVANORE_SHIM_NO_NOREPLACE  renameat2 with RENAME_NOREPLACE likewise
//   KELVANORE_SHIM_NO_LINK       linkat fails with EPERM, as on a file system
//                                without hard links
//   KELVANORE_SHIM_FAIL=TEXT     a rename, link or unlink of a name that
//                                contains TEXT fails with EIO
//   KELVANORE_SHIM_NO_UNLINK=TEXT  an unlink of a name that contains TEXT
//                                fails with EIO (renames of it do not)
//   KELVANORE_SHIM_UNLINKS=N     once N unlinks of temporary files (names
//                                with "kelvanore-") have succeeded, every
//                                later one fails with EIO: the start-up
//                                check's own removal passes with N=1, those
//                                after the renames of a set fail
//   KELVANORE_SHIM_RENAMES=N     once N renames have succeeded, every later
//                                rename fails with EIO, the ones that would
//                                undo the earlier too
//   KELVANORE_SHIM_NO_THREADS    pthread_create fails with EAGAIN, as when
//                                a limit on the number of threads is reached
//   KELVANORE_SHIM_PAUSE=PATH    after each rename that succeeds, a line is
//                                appended to PATH and the call sleeps for
//                                KELVANORE_SHIM_PAUSE_MS milliseconds (500
//                                by default), so that a test can act
//                                between two renames of a set
//   KELVANORE_SHIM_REUSED_INODE=TEXT  a stat of a name that contains TEXT
//                                reports the device and inode numbers of
//                                the file that the first rename to that name
//                                placed there, whatever the name holds now:
//                                a file system that gives a freed inode
//                                number to the next new file (ext4 does) and
//                                another run that replaced the file look so
//   KELVANORE_SHIM_READ_ONLY     an exclusive create (openat with O_CREAT
//                                and O_EXCL) fails with EROFS, as on a file
//                                system mounted read-only
//   KELVANORE_SHIM_PLANT_LINK=PATH  just before each of the first four
//                                creates of a temporary file (a name with
//                                "kelvanore-"), a symbolic link to PATH is
//                                planted under the very name to be created,
//                                as another user racing for it would
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool set(const char* variable) { return getenv(variable) != nullptr; }

// Renames that have succeeded so far, for KELVANORE_SHIM_RENAMES.
long renamesDone = 0;
// Unlinks of temporary files that have succeeded so far, for
// KELVANORE_SHIM_UNLINKS.
long temporaryUnlinksDone = 0;

bool unlinkRefused(const char* name) {
  const char* most = getenv("KELVANORE_SHIM_UNLINKS");
  return most != nullptr && strstr(name, "kelvanore-") != nullptr && temporaryUnlinksDone >= atol(most);
}

bool renameRefused() {
  const char* most = getenv("KELVANORE_SHIM_RENAMES");
  return most != nullptr && renamesDone >= atol(most);
}

bool failing(const char* a, const char* b) {
  const char* text = getenv("KELVANORE_SHIM_FAIL");
  if (text == nullptr || *text == '\0') return false;
  return (a != nullptr && strstr(a, text) != nullptr) || (b != nullptr && strstr(b, text) != nullptr);
}

// The names of KELVANORE_SHIM_REUSED_INODE and the numbers that their first
// rename placed; fixed storage, enough for a result set.
struct Placed {
  char name[256];
  dev_t device;
  ino_t inode;
};
Placed placedNames[16];
int placedCount = 0;

Placed* placedUnder(const char* name) {
  for (int p = 0; p < placedCount; ++p)
    if (strcmp(placedNames[p].name, name) == 0) return &placedNames[p];
  return nullptr;
}

using FstatatFn = int (*)(int, const char*, struct stat*, int);

void afterRename(int directory, const char* name) {
  const char* text = getenv("KELVANORE_SHIM_REUSED_INODE");
  if (text != nullptr && *text != '\0' && strstr(name, text) != nullptr && placedUnder(name) == nullptr &&
      placedCount < 16 && strlen(name) < sizeof placedNames[0].name) {
    struct stat st;
    if (real<FstatatFn>("fstatat")(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      Placed& p = placedNames[placedCount++];
      strcpy(p.name, name);
      p.device = st.st_dev;
      p.inode = st.st_ino;
    }
  }
  ++renamesDone;
  const char* path = getenv("KELVANORE_SHIM_PAUSE");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const char line[] = "renamed\n";
    if (write(fd, line, sizeof line - 1) < 0) {
    }
    close(fd);
  }
  const char* ms = getenv("KELVANORE_SHIM_PAUSE_MS");
  const long wait = ms != nullptr ? atol(ms) : 500;
  timespec t{wait / 1000, (wait % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" {

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  using Fn = int (*)(int, const char*, int, const char*, unsigned int);
  if (((flags & RENAME_EXCHANGE) && set("KELVANORE_SHIM_NO_EXCHANGE")) ||
      ((flags & RENAME_NOREPLACE) && set("KELVANORE_SHIM_NO_NOREPLACE"))) {
    errno = EINVAL;
    return -1;
  }
  if (failing(oldpath, newpath) || renameRefused()) {
    errno = EIO;
    return -1;
  }
  const int result = real<Fn>("renameat2")(olddirfd, oldpath, newdirfd, newpath, flags);
  if (result == 0) afterRename(newdirfd, newpath);
  return result;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  using Fn = int (*)(int, const char*, int, const char*);
  if (failing(oldpath, newpath) || renameRefused()) {
    errno = EIO;
    return -1;
  }
  const int result = real<Fn>("renameat")(olddirfd, oldpath, newdirfd, newpath);
  if (result == 0) afterRename(newdirfd, newpath);
  return result;
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  using Fn = int (*)(int, const char*, int, const char*, int);
  if (set("KELVANORE_SHIM_NO_LINK")) {
    errno = EPERM;
    return -1;
  }
  if (failing(oldpath, newpath)) {
    errno = EIO;
    return -1;
  }
  return real<Fn>("linkat")(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlinkat(int dirfd, const char* pathname, int flags) {
  using Fn = int (*)(int, const char*, int);
  const char* refused = getenv("KELVANORE_SHIM_NO_UNLINK");
  if (failing(pathname, nullptr) || (refused != nullptr && *refused != '\0' && strstr(pathname, refused) != nullptr) ||
      unlinkRefused(pathname)) {
    errno = EIO;
    return -1;
  }
  const int result = real<Fn>("unlinkat")(dirfd, pathname, flags);
  if (result == 0 && strstr(pathname, "kelvanore-") != nullptr) ++temporaryUnlinksDone;
  return result;
}

int fstatat(int dirfd, const char* pathname, struct stat* st, int flags) {
  const int result = real<FstatatFn>("fstatat")(dirfd, pathname, st, flags);
  if (result == 0)
    if (const Placed* p = placedUnder(pathname)) {
      st->st_dev = p->device;
      st->st_ino = p->inode;
    }
  return result;
}

int openat(int dirfd, const char* pathname, int flags, ...) {
  using Fn = int (*)(int, const char*, int, ...);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if (set("KELVANORE_SHIM_READ_ONLY") && (flags & O_CREAT) && (flags & O_EXCL)) {
    errno = EROFS;
    return -1;
  }
  static int linksPlanted = 0;
  const char* target = getenv("KELVANORE_SHIM_PLANT_LINK");
  if (target != nullptr && (flags & O_CREAT) && strstr(pathname, "kelvanore-") != nullptr && linksPlanted < 4 &&
      symlinkat(target, dirfd, pathname) == 0)
    ++linksPlanted;
  return real<Fn>("openat")(dirfd, pathname, flags, mode);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (set("KELVANORE_SHIM_NO_THREADS")) return EAGAIN;
  return real<Fn>("pthread_create")(thread, attributes, start, argument);
}

}  // extern "C"
