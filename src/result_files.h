// result_files: the result files of a run (data.K.Q and data.K.P; with a
// bootstrap, data.K.Q_se and data.K.Q_bias), written as sets that are
// replaced whole. The protocol, for every set:
//   1. each file is written to a temporary in the directory, created
//      exclusively (O_EXCL|O_NOFOLLOW: no existing file or link is opened),
//      given the permission bits of the file it replaces, and fsynced; then
//      the directory is fsynced;
//   2. the renames follow under flock on the directory itself, with the
//      ending signals held back;
//   3. each new file is exchanged with the old one (renameat2 with
//      RENAME_EXCHANGE), or, where the file system cannot exchange, the old
//      one is kept under a hard link before the rename; a file the set
//      removes (the old standard errors) is moved to a temporary name;
//   4. a failure puts every old file back (rollback); once the whole set is
//      in place, the temporaries, which now hold the old files, are removed;
//      an old file that the rollback cannot put back stays under its
//      temporary name, which the error line gives;
//   5. every stop (an ending signal, taken by the main thread only, between
//      the steps; the exit; a stop from any thread, out of memory included)
//      removes every temporary that holds a new file, and none that holds
//      an old one (the temporaries and their removal: temporaries.h).
#ifndef KELVANORE_RESULT_FILES_H
#define KELVANORE_RESULT_FILES_H

#include <string>
#include <vector>

#include "types.h"

// Text matrix writer, file form: a set of one file (the protocol above).
// 1 on any failure (every temporary is then removed), else 0. Not called by
// the run (the result sets are written whole); kept for the tests and the
// benchmarks.
int outputMatrix(const std::string& filename, const DMatrix* M, bool transpose, std::string sep);

// An open file descriptor that its owner closes; it moves, it is not copied.
class HeldDescriptor {
 public:
  HeldDescriptor() = default;
  ~HeldDescriptor();
  HeldDescriptor(HeldDescriptor&& other) noexcept;
  HeldDescriptor& operator=(HeldDescriptor&& other) noexcept;
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor held, if any, and holds fd (-1: none).
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A file of a result set: its name within the set's directory, the matrix
// it holds, and, once the set is in place and when the writer was asked to
// keep it, the placed file itself, held open. A file that is open keeps its
// inode number, which no other file can then be given: the name still
// holds the file that this run placed exactly when it shows the held
// file's device and inode, however many files other runs have made and
// removed since.
struct ResultFile {
  std::string name;
  const DMatrix* matrix;
  HeldDescriptor placed;
};

// The result files of the current pass, in two sets: Q and P as soon as
// the point estimate is there, so that a failure in the analyses after it
// cannot take the estimate with it, and the bootstrap's standard errors and
// biases (when Options::B > 0) once they are there. writeEstimateFiles
// gives the Q and P that it put in place, held open when a bootstrap is to
// follow; writeBootstrapFiles places the standard errors and biases beside
// them and then closes them, so that nothing stays open into the next pass
// (the caller drops what it was given at the end of the pass). Where
// another run has replaced them since, they are written again and placed
// with the standard errors and biases, as one set. The old standard errors
// and biases of the pass's names are removed when the new Q and P are put
// in place, with or without a bootstrap. writeOutputFiles writes both sets
// (its result is always 0). A failure ends the run with one line, which
// names the file and gives the system's reason for the call that failed;
// no stop leaves a new file under a temporary name.
std::vector<ResultFile> writeEstimateFiles();
void writeBootstrapFiles(std::vector<ResultFile>& estimate);
// Not called by the run (main writes the two sets apart, the estimate before
// the analyses); kept for the tests of a whole pass's files.
int writeOutputFiles();

// Every result file name of the run (each penalty weight's Q and P, and
// with a bootstrap its standard errors and biases) must be one the current
// directory can hold: not longer than a directory entry allows and not the
// name of a directory; and where a file of that name is there (the
// standard errors and biases too, which a run without a bootstrap removes),
// it must be one that this process may replace: not another user's in a
// directory with the sticky bit, not immutable or append-only. Ends the
// run with one line otherwise; main calls it right after the options are
// read, before any input is read.
void checkResultNames();
// Tries the current directory as the writers will use it: creates a
// temporary file in it, holds open at once as many descriptors as writing
// the run's sets will (the limit on open files, ulimit -n, may be too low),
// and removes the temporary again. Ends the run with one line when any of
// it fails; the line names the temporary when it could not be removed,
// which is then all that is left. main calls it after checkResultNames,
// with the temporaries' cleanup installed.
void probeResultDirectory();

#endif
