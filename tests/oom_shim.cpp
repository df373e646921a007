// A stand-in for malloc, loaded into a run with LD_PRELOAD by the tests of
// the result writer: once the run has written into one of its temporary
// files (made by an openat that creates a name beginning with "kelvanore-";
// the one that the run makes and removes at its start to see that the
// directory takes a new file is never written), every malloc fails, as when
// memory runs out while a result set is written. Not for runs under
// AddressSanitizer, whose own malloc it would replace.
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" void* __libc_malloc(size_t size);

namespace {

volatile bool outOfMemory = false;
// The descriptor of the temporary file created last, or -1.
volatile int temporary = -1;

bool isTemporary(const char* path) {
  const char* slash = strrchr(path, '/');
  return strncmp(slash ? slash + 1 : path, "kelvanore-", 10) == 0;
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return outOfMemory ? nullptr : __libc_malloc(size); }

int openat(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  // The system call itself: the C library's openat may be what this replaces.
  const int fd = static_cast<int>(syscall(SYS_openat, directory, path, flags, mode));
  if (fd >= 0 && (flags & O_CREAT) && isTemporary(path)) temporary = fd;
  return fd;
}

ssize_t write(int fd, const void* data, size_t size) {
  const ssize_t written = syscall(SYS_write, fd, data, size);
  if (written > 0 && fd == temporary) outOfMemory = true;
  return written;
}

}  // extern "C"
