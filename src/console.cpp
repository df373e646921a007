#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>

namespace {

// Read by the stops of any thread, which may run while the main thread
// writes.
std::atomic<int> firstError{0};

void noteError(int error) {
  int none = 0;
  firstError.compare_exchange_strong(none, error);
}

// The C library says why in errno; a failure that leaves it 0 is still one.
void noteFailure() { noteError(errno != 0 ? errno : EIO); }

// No buffer of its own: stdout holds the bytes, as with the standard
// stream's own buffer.
class WatchedOutput : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    errno = 0;
    if (std::putc(c, stdout) != EOF) return c;
    noteFailure();
    return traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    errno = 0;
    const std::size_t written = std::fwrite(s, 1, static_cast<std::size_t>(n), stdout);
    if (written < static_cast<std::size_t>(n)) noteFailure();
    return static_cast<std::streamsize>(written);
  }
  int sync() override {
    errno = 0;
    if (std::fflush(stdout) == 0) return 0;
    noteFailure();
    return -1;
  }
};

}  // namespace

void keepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Every lower descriptor is open, so the new one is fd itself. Where
    // there is no /dev/null (a bare chroot), a descriptor of the root
    // directory holds the number: reads and writes on it fail.
    int held = open("/dev/null", O_RDWR);
    if (held < 0) held = open("/", O_PATH | O_DIRECTORY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
    if (fd == STDOUT_FILENO) noteError(EBADF);
  }
}

void watchStandardOutput() {
  // Never destroyed: the exit flushes std::cout after every static object
  // of this file is gone.
  static WatchedOutput* const watched = new WatchedOutput;
  std::cout.rdbuf(watched);
}

int standardOutputError() { return firstError.load(); }
