#include "result_files.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "matrix_files.h"
#include "options.h"
#include "result_names.h"
#include "run_state.h"
#include "stops.h"
#include "temporaries.h"
#include "utils.h"

namespace {

// The files of a set must describe one estimate (see the protocol in
// result_files.h).

// Buffer of a result file's writes: a few hundred write calls for a P of a
// million SNPs. On the heap: a run under a small stack limit (ulimit -s)
// must not crash here after the whole estimation.
constexpr std::size_t kWriteBufferSize = 1 << 16;

// A file system that lacks an operation says so with one of these.
bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM; }

// The reason of a failure that set no errno of its own.
int reason(int error) { return error != 0 ? error : EIO; }

// A stream buffer on a file descriptor: the bytes go out in large writes,
// and the first failure is kept with its errno.
class FileOutput : public std::streambuf {
 public:
  explicit FileOutput(int fd) : fd_(fd), buffer_(new char[kWriteBufferSize]) {
    setp(buffer_.get(), buffer_.get() + kWriteBufferSize);
  }
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;
  // 0 while every write succeeded.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    if (error_ != 0) return false;
    const char* p = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      // A full disk or a file size limit; 0 bytes is a write that cannot go
      // on, and says no why.
      if (n <= 0) {
        error_ = reason(n < 0 ? errno : 0);
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    setp(buffer_.get(), buffer_.get() + kWriteBufferSize);
    return true;
  }

  int fd_;
  int error_ = 0;
  std::unique_ptr<char[]> buffer_;
};

// fsync where the file system can sync; one that cannot (EINVAL) is not a
// lost write.
bool synced(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

// Writes the matrix to the open temporary and closes it: 0, or the errno of
// the first call that failed. A file that the temporary will replace gives
// it its permission bits: a result kept private (0600) stays so. With
// `keep`, the temporary stays open there too, as the file that its name
// will hold once it is in place.
int writeTemporary(int directory, const std::string& replaced, int fd, const DMatrix* M, bool transpose,
                   const std::string& sep, HeldDescriptor* keep) {
  int error = 0;
  const auto failed = [&error] {
    if (error == 0) error = reason(errno);
  };
  struct stat st;
  if (fstatat(directory, replaced.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      fchmod(fd, st.st_mode & 0777) != 0)
    failed();
  if (keep) {
    keep->reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (keep->get() < 0) failed();
  }
  {
    FileOutput buffer(fd);
    std::ostream out(&buffer);
    outputMatrix(out, M, transpose, sep);
    out.flush();
    if (out.fail() && error == 0) error = reason(buffer.error());
  }
  if (!synced(fd)) failed();
  // The descriptor that `keep` holds is not the last one: this close still
  // reports what the file system could not write.
  if (close(fd) != 0) failed();
  return error;
}

// How a file of the set came into place, or how a file that the set
// removes went, so that a later failure can put the old one back.
enum Placing {
  kUntouched,
  kExchanged,   // the old file is under its temporary's name
  kCreated,     // there was none
  kKeptAside,   // the old file is under a temporary name of its own
  kReplaced,    // renamed over the old file, which is gone
  kRemoved,     // a file the set removes, gone
};

struct Placed {
  Placing how = kUntouched;
  int temporary = -1;  // the new file's temporary, while it exists
  int kept = -1;       // the temporary that keeps the old file, if any
  HeldDescriptor file;  // the new file, when the set keeps its files open
  // When the undo could not put the old file back: the name under which it
  // stays (empty when the set made the name and could not remove it again).
  bool notUndone = false;
  char keptAs[kTemporaryNameSize] = {};
};

// Puts the new file of placed.temporary in place of `name`: exchanged with the
// old file where the file system can exchange two names; elsewhere the old
// file is kept under a hard link first, or, where the file system has no
// hard links either, replaced for good. False on failure, with errno set
// and what was done in `placed`.
bool placeFile(int directory, const char* name, Placed& placed) {
  const int t = placed.temporary;
  const char* temporary = temporaryName(t);
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st;
    if (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return false;
      if (renameat2(directory, temporary, directory, name, RENAME_NOREPLACE) == 0 ||
          (unsupported(errno) && renameat(directory, temporary, directory, name) == 0)) {
        forgetTemporary(t);
        placed.how = kCreated;
        placed.temporary = -1;
        return true;
      }
      if (errno == EEXIST) continue;
      return false;
    }
    // A directory in the result's place would be exchanged as any file.
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (renameat2(directory, temporary, directory, name, RENAME_EXCHANGE) == 0) {
      // The temporary now holds the old file.
      setHoldsOld(t, true);
      placed.how = kExchanged;
      placed.temporary = -1;
      placed.kept = t;
      return true;
    }
    if (errno == ENOENT) continue;
    if (!unsupported(errno)) return false;
    const int kept = linkTemporary(directory, name);
    if (kept < 0 && !unsupported(errno)) return false;
    if (renameat(directory, temporary, directory, name) != 0) {
      // The old file is still under its name: its second one can go.
      if (kept >= 0) removeTemporary(kept);
      return false;
    }
    forgetTemporary(t);
    placed.how = kept >= 0 ? kKeptAside : kReplaced;
    placed.temporary = -1;
    placed.kept = kept;
    return true;
  }
  return false;
}

// Removes `name`, a file that described the old set, keeping it under a
// temporary name until the set is in place where the file system allows.
// A directory is not such a file and stays. False on failure, with errno
// set.
bool removeStaleFile(int directory, const char* name, Placed& placed) {
  struct stat st;
  if (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || errno == ENAMETOOLONG;
  if (S_ISDIR(st.st_mode)) return true;
  int kept = moveToTemporary(directory, name);
  if (kept >= 0) {
    placed.how = kKeptAside;
    placed.kept = kept;
    return true;
  }
  if (errno == ENOENT) return true;
  if (!unsupported(errno)) return false;
  kept = linkTemporary(directory, name);
  if (kept < 0 && !unsupported(errno)) return false;
  if (unlinkat(directory, name, 0) != 0) {
    const bool gone = errno == ENOENT;
    if (kept >= 0) removeTemporary(kept);
    return gone;
  }
  placed.how = kept >= 0 ? kKeptAside : kRemoved;
  placed.kept = kept;
  return true;
}

// The old file of `placed` stays under its temporary name for good: the
// undo could not put it back, and an earlier result is never removed.
void keepForTheUser(Placed& placed) {
  placed.notUndone = true;
  std::memcpy(placed.keptAs, temporaryName(placed.kept), kTemporaryNameSize);
  forgetTemporary(placed.kept);
}

// Puts back what placeFile or removeStaleFile did. Where that fails, the
// old file is kept (see keepForTheUser) and placed.notUndone says so.
// Allocates nothing: it runs between the renames of a set.
void unplace(int directory, const char* name, Placed& placed) {
  switch (placed.how) {
    case kExchanged:
      if (renameat2(directory, temporaryName(placed.kept), directory, name, RENAME_EXCHANGE) == 0) {
        // The temporary holds the new file again.
        setHoldsOld(placed.kept, false);
      } else if (renameat(directory, temporaryName(placed.kept), directory, name) == 0) {
        forgetTemporary(placed.kept);
      } else {
        keepForTheUser(placed);
      }
      break;
    case kCreated:
      if (unlinkat(directory, name, 0) != 0 && errno != ENOENT) placed.notUndone = true;
      break;
    case kKeptAside:
      if (renameat(directory, temporaryName(placed.kept), directory, name) == 0)
        forgetTemporary(placed.kept);
      else
        keepForTheUser(placed);
      break;
    case kUntouched:
    case kReplaced:
    case kRemoved:
      break;
  }
  placed.how = kUntouched;
}

// The directory of a path and the name within it.
void splitPath(const std::string& path, std::string& directory, std::string& name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    directory = ".";
    name = path;
  } else {
    directory = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// The directory of a set, open for its *at calls: for reading where it may
// be read, which lets it be synced and locked (readable then says so); a
// directory that may be written but not read is still one that results
// may go to. -1 with errno set on failure.
int openDirectory(const std::string& path, bool& readable) {
  int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  readable = directory >= 0;
  if (!readable) directory = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return directory;
}

// The descriptors that writing a set of the run holds open at once beside
// those that the run holds anyway: the directory and the temporary being
// written, and with a bootstrap to follow the placed Q and P (while the P
// is written, the Q's and its own; while the standard errors are written,
// both).
int descriptorsWhileWriting() { return Options::B > 0 ? 4 : 2; }

// Whether this process holds the capability in its effective set.
bool hasEffectiveCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return ((data[capability / 32].effective >> (capability % 32)) & 1u) != 0;
}

// Whether the kernel would refuse this process the removal of the existing
// entry `name` of the current directory, or a rename over it, whatever the
// permission bits allow: the reason, or null. Only what is known without
// trying is told; the writer still reports anything else when it meets it.
const char* whyNotReplaceable(const std::string& name) {
  struct statx file;
  if (statx(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_UID, &file) != 0) return nullptr;
  if (file.stx_attributes & file.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND))
    return "the file is immutable or append-only";
  struct stat directory;
  if (stat(".", &directory) != 0) return nullptr;
  // In a directory with the sticky bit (/tmp, a shared project directory)
  // only the file's owner, the directory's owner or a process that may act
  // for any owner may remove or replace a file.
  const uid_t self = geteuid();
  if ((directory.st_mode & S_ISVTX) != 0 && file.stx_uid != self && directory.st_uid != self &&
      !hasEffectiveCapability(CAP_FOWNER))
    return "another user's file in a directory with the sticky bit";
  return nullptr;
}

// Why a set was not put in place: the file that failed, what failed and
// the errno of the call that failed, and what the undo could not put back.
struct SetFailure {
  bool failed = false;
  bool removing = false;  // a file that the set removes could not be removed
  std::string name;
  int error = 0;
  std::string notUndone;  // "; the old NAME is kept as TEMPORARY" for each
};

// Writes the temporaries of files[from..] (their states in placed, their
// files kept open there when `keep`), then syncs the directory; false on a
// failure, which `failure` describes.
bool writeTemporaries(int directory, bool readable, const std::vector<ResultFile*>& files, std::size_t from,
                      bool keep, std::vector<Placed>& placed, bool transpose, const std::string& sep,
                      SetFailure& failure) {
  for (std::size_t f = from; f < files.size(); ++f) {
    int fd = -1;
    const int t = createTemporary(directory, fd);
    placed[f].temporary = t;
    const int error = t < 0 ? errno
                            : writeTemporary(directory, files[f]->name, fd, files[f]->matrix, transpose, sep,
                                             keep ? &placed[f].file : nullptr);
    if (t < 0 || error != 0) {
      failure = {true, false, files[f]->name, reason(error), ""};
      return false;
    }
  }
  if (readable && !synced(directory)) {
    failure = {true, false, files[from]->name, reason(errno), ""};
    return false;
  }
  return true;
}

// Whether every file of `files` is still under its name as this run put it
// there: another run in the directory may have replaced it since. The file
// that was placed is held open: its inode number cannot have gone to
// another file, and once replaced it has no link left.
bool stillInPlace(int directory, const std::vector<ResultFile>& files) {
  for (const ResultFile& file : files) {
    struct stat held, named;
    if (file.placed.get() < 0 || fstat(file.placed.get(), &held) != 0 || held.st_nlink == 0 ||
        fstatat(directory, file.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino)
      return false;
  }
  return true;
}

// Writes a set of files into one directory: every file is replaced, and
// the files in `stale` (which described the old set) are removed, or
// nothing changes; with `keep`, the files of `files` stay open in their
// `placed` once the set is in place. `companions` are files that an earlier
// set of this run placed and kept open, and that the new files describe
// (the Q and P of standard errors): where another run has replaced any of
// them since, they are written again and placed with the set, so that the
// set stands beside them. On a failure no new file is left under a
// temporary name, and no old one is removed that could not be put back
// (the failure says under which name it stays).
SetFailure writeSet(const std::string& path, std::vector<ResultFile>& files, const std::vector<std::string>& stale,
                    std::vector<ResultFile>* companions, bool keep, bool transpose, const std::string& sep) {
  SetFailure failure;
  bool readable = false;
  int directory = openDirectory(path, readable);
  if (directory < 0 || files.empty()) {
    if (!files.empty()) failure = {true, false, files[0].name, reason(errno), ""};
    if (directory >= 0) close(directory);
    return failure;
  }

  std::vector<ResultFile*> placing;
  for (ResultFile& file : files) placing.push_back(&file);
  std::vector<Placed> placed(files.size() + (companions ? companions->size() : 0));
  std::vector<Placed> removed(stale.size());
  bool ok = writeTemporaries(directory, readable, placing, 0, keep, placed, transpose, sep, failure);

  // Two runs in one directory would otherwise interleave their renames.
  // The lock is the directory's own: no file is made for it. Where the
  // file system has no such locks the set is still whole for this run.
  if (ok && readable)
    while (flock(directory, LOCK_EX) != 0 && errno == EINTR) continue;
  if (ok && companions && !stillInPlace(directory, *companions)) {
    for (ResultFile& file : *companions) placing.push_back(&file);
    ok = writeTemporaries(directory, readable, placing, files.size(), false, placed, transpose, sep, failure);
  }
  if (!ok) {
    removeAllTemporaries();
    close(directory);
    return failure;
  }

  // Nothing below allocates until the set is in place or undone: a stop for
  // lack of memory between two renames would leave a part. f and s end at
  // the file that failed (f at placing.size() when a removal failed), or
  // past the last; error is the errno of that failure.
  std::size_t f = 0, s = 0;
  int error = 0;
  {
    const EndingSignalsHeld held;
    while (f < placing.size() && placeFile(directory, placing[f]->name.c_str(), placed[f])) ++f;
    if (f < placing.size()) {
      error = errno;
    } else {
      while (s < stale.size() && removeStaleFile(directory, stale[s].c_str(), removed[s])) ++s;
      if (s < stale.size()) error = errno;
    }
    ok = f == placing.size() && s == stale.size();
    if (!ok) {
      for (std::size_t u = s; u-- > 0;) unplace(directory, stale[u].c_str(), removed[u]);
      for (std::size_t u = f; u-- > 0;) unplace(directory, placing[u]->name.c_str(), placed[u]);
    } else if (readable) {
      // The renames themselves last only once the directory is synced;
      // the files are in place either way.
      fsync(directory);
    }
    // What is left under temporary names is the old files kept until now,
    // or, after a failure, the new ones.
    removeAllTemporaries();
  }
  // Closing releases the lock.
  close(directory);

  if (ok) {
    // The files that were not kept open (companions placed again) hold
    // none: what they held is no longer under their names.
    for (std::size_t u = 0; u < placing.size(); ++u) placing[u]->placed = std::move(placed[u].file);
    return failure;
  }
  const bool removing = f == placing.size();
  failure = {true, removing, removing ? stale[s] : placing[f]->name, reason(error), ""};
  auto describe = [&](const std::string& name, const Placed& p) {
    if (!p.notUndone) return;
    if (p.keptAs[0] != '\0')
      failure.notUndone += "; the old " + name + " is kept as " + p.keptAs;
    else
      failure.notUndone += "; the new " + name + " could not be removed";
  };
  for (std::size_t u = 0; u < placing.size(); ++u) describe(placing[u]->name, placed[u]);
  for (std::size_t u = 0; u < stale.size(); ++u) describe(stale[u], removed[u]);
  return failure;
}

// The result files of a set of the current pass; a failure ends the run.
void writeResults(std::vector<ResultFile>& files, const std::vector<std::string>& stale,
                  std::vector<ResultFile>* companions, bool keep) {
  const SetFailure failure = writeSet(".", files, stale, companions, keep, true, " ");
  if (!failure.failed) return;
  stopWithMessage((failure.removing ? "Error removing old file " : "Error writing output file ") + failure.name +
                  ": " + std::strerror(failure.error) + failure.notUndone);
}

// Name of a result file of a pass: prefix.K, the kind (".Q", ".P", ...)
// and the suffix of the pass's penalty weight.
std::string resultName(const std::string& kind, double lambda) {
  return nameOf(Options::inputFilePrefix) + "." + to_string(K) + kind + resultSuffix(lambda);
}

}  // namespace

HeldDescriptor::~HeldDescriptor() { reset(); }

HeldDescriptor::HeldDescriptor(HeldDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

HeldDescriptor& HeldDescriptor::operator=(HeldDescriptor&& other) noexcept {
  if (this != &other) {
    reset(other.fd_);
    other.fd_ = -1;
  }
  return *this;
}

void HeldDescriptor::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

void checkResultNames() {
  long longest = pathconf(".", _PC_NAME_MAX);
  if (longest <= 0) longest = NAME_MAX;
  // Only a point estimation stores its pass's weight: without one, the
  // names carry the weight that the configuration holds.
  const std::vector<double> weights =
      Options::skipPointEstimation ? std::vector<double>{Options::penaltyfunction.lambda} : Options::lambdas;
  for (double lambda : weights)
    for (const std::string kind : {".Q", ".P", ".Q_se", ".Q_bias"}) {
      const std::string name = resultName(kind, lambda);
      // Without a bootstrap the standard errors and biases are only removed
      // when they are there (a directory of that name stays).
      const bool written = Options::B > 0 || kind == ".Q" || kind == ".P";
      if (name.size() > static_cast<std::size_t>(longest)) {
        if (!written) continue;
        stopWithMessage("Cannot write result file " + name + ": its name is longer than " + std::to_string(longest) +
                        " bytes");
      }
      struct stat st;
      if (fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!written) continue;
        stopWithMessage("Cannot write result file " + name + ": a directory has that name");
      }
      if (const char* why = whyNotReplaceable(name))
        stopWithMessage((written ? "Cannot replace result file " : "Cannot remove old result file ") + name + ": " +
                        std::strerror(EPERM) + " (" + why + ")");
    }
}

void probeResultDirectory() {
  // A directory that takes no new file (a read-only mount, no permission,
  // no free inode), too few descriptors for the writes, or a directory in
  // which files cannot be removed (chattr +a) are found now, not after the
  // estimation. The probe is a temporary like the writers' own, so that a
  // stop meanwhile removes it.
  int error = 0;
  const auto failed = [&error] {
    if (error == 0) error = reason(errno);
  };
  bool readable = false;
  HeldDescriptor directory;
  directory.reset(openDirectory(".", readable));
  if (directory.get() < 0) failed();
  int fd = -1;
  const int probe = error == 0 ? createTemporary(directory.get(), fd) : -1;
  if (error == 0 && probe < 0) failed();
  if (probe >= 0) {
    {
      // The descriptors that the writes will hold at once, held now: the
      // directory's, the temporary's and copies of it for the rest.
      std::vector<HeldDescriptor> held(static_cast<std::size_t>(descriptorsWhileWriting() - 1));
      held[0].reset(fd);
      for (std::size_t d = 1; d < held.size() && error == 0; ++d) {
        held[d].reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (held[d].get() < 0) failed();
      }
    }
    const std::string name = temporaryName(probe);
    const int removal = removeTemporaryNow(probe);
    if (removal != 0)
      stopWithMessage("Cannot write result files in the current directory: the file " + name +
                      " was made but cannot be removed: " + std::strerror(removal));
  }
  if (error == EMFILE || error == ENFILE)
    stopWithMessage(std::string("Cannot write result files in the current directory: ") + std::strerror(error) +
                    " (writing them holds " + std::to_string(descriptorsWhileWriting()) +
                    " more files open at once; see ulimit -n)");
  if (error != 0)
    stopWithMessage(std::string("Cannot write result files in the current directory: ") + std::strerror(error));
}

int outputMatrix(const std::string& filename, const DMatrix* M, bool transpose, std::string sep) {
  std::string directory, name;
  splitPath(filename, directory, name);
  if (name.empty()) return 1;
  std::vector<ResultFile> files;
  files.push_back(ResultFile{name, M, {}});
  return writeSet(directory, files, {}, nullptr, false, transpose, sep).failed ? 1 : 0;
}

std::vector<ResultFile> writeEstimateFiles() {
  // A bootstrap's standard errors and biases describe the estimate they
  // were made for: once the new one is in place the old ones go, so that a
  // run without a bootstrap, or one whose bootstrap fails or is interrupted,
  // leaves none beside it.
  const double lambda = Options::penaltyfunction.lambda;
  std::vector<ResultFile> estimate;
  estimate.push_back(ResultFile{resultName(".Q", lambda), Qt, {}});
  estimate.push_back(ResultFile{resultName(".P", lambda), P, {}});
  // Held open only for the standard errors and biases to come.
  writeResults(estimate, {resultName(".Q_se", lambda), resultName(".Q_bias", lambda)}, nullptr, Options::B > 0);
  return estimate;
}

void writeBootstrapFiles(std::vector<ResultFile>& estimate) {
  if (Options::B > 0) {
    const double lambda = Options::penaltyfunction.lambda;
    std::vector<ResultFile> results;
    if (Qt_se) results.push_back(ResultFile{resultName(".Q_se", lambda), Qt_se, {}});
    if (Qt_bias) results.push_back(ResultFile{resultName(".Q_bias", lambda), Qt_bias, {}});
    if (!results.empty()) writeResults(results, {}, &estimate, false);
  }
  for (ResultFile& file : estimate) file.placed.reset();
}

int writeOutputFiles() {
  std::vector<ResultFile> estimate = writeEstimateFiles();
  writeBootstrapFiles(estimate);
  return 0;
}
