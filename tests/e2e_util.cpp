/*
 * Runs the kelvanore executable, or a test's own function, in a forked child whose standard output
 * and error go to unlinked temporary files, then reads back what it wrote along with a shell-style
 * status. StartedRun builds the argument and environment arrays before the fork; the child
 * redirects, closes other descriptors, sets limits and an alarm, then execs. The parent later
 * polls with ended() or waits with finish(), and the Capture in Output is read once. The rest
 * supplies fixture files, scratch directories, tables compared over column orders, and comparisons
 * of a run's console text and result files with pinned outputs.
 */
#include "e2e_util.h"

#include "dir_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numeric>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {

// A status as a shell gives it: the exit status, or 128 + the signal.
int statusFrom(int wstatus) {
  // A run killed by the alarm set before exec (SIGALRM, 14) reports 142; a wstatus that is neither
  // an exit nor a signal gives -1.
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
}

// Reads from the descriptor's current offset to end of file, retrying on EINTR and stopping on any
// other error with what was read so far.
std::string slurpFd(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Output goes to unlinked temporary files rather than pipes, so that a
// chatty child can never block on a full pipe while we wait for it.
struct Capture {
  int outFd;
  int errFd;
  Capture() {
    // mkostemp fills in the XXXXXX in place, so the templates must be writable arrays.
    char outName[] = "/tmp/kelvanore-out-XXXXXX";
    char errName[] = "/tmp/kelvanore-err-XXXXXX";
    // Close-on-exec: a run sees them as its descriptors 1 and 2 only.
    outFd = mkostemp(outName, O_CLOEXEC);
    errFd = mkostemp(errName, O_CLOEXEC);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");
    // Unlinked at once, the files live only as long as their descriptors, and the child still
    // reaches them through the fork.
    unlink(outName);
    unlink(errName);
  }
  // In the child: standard output and error go to the capture files.
  void redirect() const {
    // The copies on 1 and 2 do not carry close-on-exec, so the executed program keeps them while
    // the originals close.
    dup2(outFd, 1);
    dup2(errFd, 2);
  }
  // In the parent: waits for the child and collects what it wrote.
  RunResult collect(pid_t pid) { return collectEnded(statusOf(pid)); }
  // The same for a child already waited for, which ended with status.
  RunResult collectEnded(int status) {
    RunResult r;
    r.status = status;
    // The child's writes moved the offset it shares with these descriptors, so reading starts only
    // after rewinding.
    lseek(outFd, 0, SEEK_SET);
    lseek(errFd, 0, SEEK_SET);
    r.out = slurpFd(outFd);
    r.err = slurpFd(errFd);
    // Closing both means a Capture can be collected only once.
    close(outFd);
    close(errFd);
    return r;
  }
};

}  // namespace

RunResult runKelvanore(const std::vector<std::string>& args, const std::string& cwd,
                       int timeoutSeconds) {
  // An empty change list leaves the inherited environment as it is.
  return runKelvanoreWithEnvironment(args, {}, cwd, timeoutSeconds);
}

RunResult runKelvanoreWithEnvironment(const std::vector<std::string>& args,
                                      const std::vector<std::string>& environment, const std::string& cwd,
                                      int timeoutSeconds) {
  // Starting and finishing at once makes this a blocking run.
  StartedRun run(args, environment, cwd, timeoutSeconds);
  return run.finish();
}

std::vector<std::string> withFileSystemShim(std::vector<std::string> environment) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("LD_PRELOAD=") + KELVANORE_FS_SHIM);
  // An existing ASAN_OPTIONS is kept. For example, "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0");
  return environment;
}

struct StartedRun::Output {
  // ended and status hold a child that ended() has already reaped, so finish() does not call
  // waitpid a second time.
  Capture capture;
  bool ended = false;  // waited for by ended()
  int status = -1;     // then its status
};

StartedRun::StartedRun(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                       const std::string& cwd, int timeoutSeconds, const std::vector<ResourceLimit>& limits,
                       const std::function<void()>& inChild)
    : output_(new Output) {
  // argv points into argvStore's strings, which stay alive until execve because both are locals of
  // this constructor.
  std::vector<std::string> argvStore;
  argvStore.push_back(KELVANORE_BIN);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child's environment is made here, before the fork: the child of a
  // process with threads may only call async-signal-safe functions.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> envStore;
  // For example, the changes {"OMP_NUM_THREADS=2", "GOMP_STACKSIZE"} drop both inherited variables
  // and add back only OMP_NUM_THREADS=2.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const std::string& change : environment) replaced = replaced || nameOf(change) == nameOf(entry);
    if (!replaced) envStore.push_back(entry);
  }
  for (const std::string& change : environment)
    if (change.find('=') != std::string::npos) envStore.push_back(change);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // If /dev/null cannot be opened, standard input stays as inherited. dup2 clears close-on-exec
    // on descriptor 0.
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) dup2(devnull, 0);
    output_->capture.redirect();
    // Whatever else this process holds open (another run's capture, say)
    // would count against a run's limit on open files.
    if (close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    // A failed chdir, a failed setrlimit and a failed exec all give status 127 with no output, so
    // a test cannot tell them apart.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const ResourceLimit& limit : limits) {
      rlimit value;
      value.rlim_cur = value.rlim_max = static_cast<rlim_t>(limit.value);
      if (setrlimit(limit.resource, &value) != 0) _exit(127);
    }
    // inChild runs after the limits and before the alarm, in the forked copy of the parent's
    // memory.
    if (inChild) inChild();
    // A pending alarm survives execve, so the run gets SIGALRM after timeoutSeconds (status 142).
    // A timeout of 0 sets no alarm at all.
    alarm(static_cast<unsigned>(timeoutSeconds));
    // argv[0] is KELVANORE_BIN used as a path; execve does no PATH search.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

StartedRun::~StartedRun() {
  // Waits so that the child is not left unreaped; its output is then discarded.
  if (!finished_) finish();
}

bool StartedRun::ended() {
  if (finished_ || output_->ended) return true;
  int wstatus = 0;
  // A waitpid that returns anything other than the pid (still running, or an error) reports the
  // run as not ended.
  if (waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
  output_->ended = true;
  output_->status = statusFrom(wstatus);
  return true;
}

RunResult StartedRun::finish() {
  finished_ = true;
  // The child was reaped by ended(), so only its captured output is read.
  if (output_->ended) return output_->capture.collectEnded(output_->status);
  return output_->capture.collect(pid_);
}

RunResult runKelvanoreWithLimits(const std::vector<std::string>& args, const std::vector<ResourceLimit>& limits,
                                 const std::string& cwd, const std::vector<std::string>& environment,
                                 int timeoutSeconds) {
  StartedRun run(args, environment, cwd, timeoutSeconds, limits);
  return run.finish();
}

RunResult runInChild(const std::function<void()>& body, int timeoutSeconds) {
  Capture capture;
  // Flushing before the fork keeps this process's buffered output from being copied into the child
  // and written into its capture.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    capture.redirect();
    alarm(static_cast<unsigned>(timeoutSeconds));
    body();
    // _exit skips stdio and stream flushing, so everything body wrote is flushed here first. A
    // body that exits on its own reports its own status instead of 0.
    fflush(stdout);
    fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    _exit(0);
  }
  return capture.collect(pid);
}

// arguments is taken by value, so the pointers into its strings stay valid up to execv. execv
// keeps the current environment and does no PATH search.
void execArguments(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

void limitThisProcess(int resource, uint64_t value) {
  rlimit limit;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(value);
  if (setrlimit(resource, &limit) != 0) _exit(3);
}

// The first field of /proc/self/statm is the total size in pages. For example, 50000 pages of 4096
// bytes give 204800000. An unreadable file gives 0.
uint64_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

bool waitFor(const std::function<bool()>& condition, int seconds) {
  // Makes 1000 × seconds tries with a 1 ms sleep after each, so the time spent in condition adds
  // to the wait. A seconds value of 0 or less returns false without calling condition.
  for (int waited = 0; waited < 1000 * seconds; ++waited) {
    if (condition()) return true;
    usleep(1000);
  }
  return false;
}

int statusOf(pid_t pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) continue;
  return statusFrom(wstatus);
}

TempDir::TempDir() {
  char name[] = "/tmp/kelvanore-test-XXXXXX";
  // mkdtemp creates the directory with mode 0700 and fills in the template in place.
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  // Restore write permission first: some tests make the directory read-only.
  chmod(path_.c_str(), 0700);
  // The directory is removed through the shell, and its result is ignored.
  std::string cmd = "rm -rf '" + path_ + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

void writeFile(const std::string& path, const std::string& content) {
  // Opening truncates an existing file; only a failure to open throws.
  std::ofstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << content;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a dangling link reports false.
  return stat(path.c_str(), &st) == 0;
}

void copyFile(const std::string& from, const std::string& to) { writeFile(to, readFile(from)); }

// For example, "a\n\nb" gives {"a", "", "b"}, "a\n" gives {"a"}, "\n" gives {""}, and "" gives {}.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::string lastLine(const std::string& text) {
  const std::vector<std::string> lines = splitLines(text);
  return lines.empty() ? std::string() : lines.back();
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : splitLines(text))
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  return found;
}

int lineIndex(const std::vector<std::string>& lines, const std::string& text, bool prefix) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (prefix ? lines[i].compare(0, text.size(), text) == 0 : lines[i] == text) return static_cast<int>(i);
  return -1;
}

std::string testData(const std::string& name) { return std::string(KELVANORE_TEST_DATA) + "/" + name; }

Table readTable(const std::string& path) {
  Table t;
  std::istringstream in(readFile(path));
  std::string line;
  // A blank line becomes an empty row, and a row ends at the first field that does not parse as a
  // number.
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    double v;
    while (ls >> v) row.push_back(v);
    t.push_back(row);
  }
  return t;
}

namespace {

// The smallest value of measure(a, b, perm) over the permutations of the
// columns of b.
template <typename Measure>
double bestOverPermutations(const Table& a, const Table& b, Measure measure) {
  // The column count comes from b's first row, and at() throws for an empty b. There are k! orders
  // to try, for example 6 for 3 columns.
  const size_t k = b.at(0).size();
  std::vector<size_t> perm(k);
  // Starting from the sorted order lets next_permutation visit every order before it returns
  // false.
  std::iota(perm.begin(), perm.end(), 0);
  double best = INFINITY;
  do {
    best = std::min(best, measure(a, b, perm));
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

}  // namespace

double matchedRmse(const Table& est, const Table& truth) {
  return bestOverPermutations(est, truth, [](const Table& a, const Table& b, const std::vector<size_t>& perm) {
    double s = 0;
    for (size_t i = 0; i < b.size(); ++i)
      for (size_t c = 0; c < perm.size(); ++c) s += std::pow(a[i][perm[c]] - b[i][c], 2);
    return std::sqrt(s / static_cast<double>(b.size() * perm.size()));
  });
}

double matchedMaxDiff(const Table& a, const Table& b) {
  return bestOverPermutations(a, b, [](const Table& x, const Table& y, const std::vector<size_t>& perm) {
    double worst = 0;
    for (size_t i = 0; i < y.size(); ++i)
      for (size_t c = 0; c < perm.size(); ++c) worst = std::max(worst, std::fabs(x[i][perm[c]] - y[i][c]));
    return worst;
  });
}

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The cast to unsigned char keeps a negative char out of isspace.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The lines from the first one that starts with "Random seed:" on (all of
// them when there is none): what comes before depends on the build and
// the thread count, not on the analysis.
std::vector<std::string> fromSeedLine(const std::string& text) {
  std::vector<std::string> lines = splitLines(text);
  for (size_t i = 0; i < lines.size(); ++i)
    if (startsWith(lines[i], "Random seed:")) return std::vector<std::string>(lines.begin() + i, lines.end());
  return lines;
}

// Maximal runs of blanks and of other characters, in order, so that the
// blanks between fields are compared too.
std::vector<std::string> tokens(const std::string& line) {
  // For example, "a  1.5" gives {"a", "  ", "1.5"}, and an empty line gives no tokens.
  std::vector<std::string> t;
  for (char c : line) {
    if (t.empty() || isBlank(t.back()[0]) != isBlank(c)) t.emplace_back();
    t.back() += c;
  }
  return t;
}

// Two texts of a status line's delta agree: the same text, or two numbers
// no further apart than allowed.
bool deltasAgree(const std::string& a, const std::string& b, double allowed) {
  if (a == b) return true;
  char* endA = nullptr;
  char* endB = nullptr;
  const double x = std::strtod(a.c_str(), &endA), y = std::strtod(b.c_str(), &endB);
  // The empty check is needed because strtod of "" leaves its end at the terminator, which would
  // pass. A trailing character, as in "1.0x", rejects the text.
  if (a.empty() || b.empty() || *endA != '\0' || *endB != '\0') return false;
  return std::fabs(x - y) <= allowed;  // false for a NaN
}

bool linesAgree(const std::string& expected, const std::string& actual, const NumberTolerance& tol) {
  if (expected == actual) return true;
  if (tol.deltaAbsolute == 0) return false;
  // Only the number after "(delta):" may differ, and only by the allowance.
  const std::vector<std::string> e = tokens(expected), a = tokens(actual);
  // Equal token counts also force the blanks to line up, field for field.
  if (e.size() != a.size()) return false;
  std::string previous;  // the expected line's last field before this token
  for (size_t i = 0; i < e.size(); ++i) {
    const bool delta = previous == "(delta):";
    // Blank tokens leave previous unchanged, so in "(delta): 0.001" the number after the blank
    // still counts as the delta.
    if (!isBlank(e[i][0])) previous = e[i];
    if (e[i] == a[i]) continue;
    if (!delta || !deltasAgree(e[i], a[i], tol.deltaAbsolute)) return false;
  }
  return true;
}

std::string lineDifference(size_t number, const std::string& expected, const std::string& actual) {
  return "line " + std::to_string(number) + ": expected '" + expected + "', got '" + actual + "'";
}

}  // namespace

std::string maskTimes(const std::string& text) {
  // As scripts/compare-builds.sh masks them: the first of each per line.
  static const std::regex elapsed("Elapsed: [0-9.]+");
  static const std::regex seconds("\\(([0-9.e+-]+) sec\\)");
  std::string out;
  for (const std::string& line : splitLines(text)) {
    // Only the first match on each line is replaced; for example, "Elapsed: 3.2" becomes "Elapsed:
    // T".
    std::string masked = std::regex_replace(line, elapsed, "Elapsed: T", std::regex_constants::format_first_only);
    masked = std::regex_replace(masked, seconds, "(T sec)", std::regex_constants::format_first_only);
    out += masked + "\n";
  }
  // A text without its last line feed keeps it missing.
  if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

std::vector<std::string> consoleDifferences(const std::string& expected, const std::string& actual,
                                            const NumberTolerance& tol) {
  // Times are masked before the text is cut at its seed line.
  const std::vector<std::string> e = fromSeedLine(maskTimes(expected)), a = fromSeedLine(maskTimes(actual));
  const std::string none = "(no line)";
  std::vector<std::string> differences;
  for (size_t i = 0; i < std::max(e.size(), a.size()); ++i) {
    const bool both = i < e.size() && i < a.size();
    if (!both || !linesAgree(e[i], a[i], tol))
      differences.push_back(lineDifference(i + 1, i < e.size() ? e[i] : none, i < a.size() ? a[i] : none));
  }
  // A run cut short in the middle of a line leaves it without its line feed.
  const bool endE = !expected.empty() && expected.back() == '\n';
  const bool endA = !actual.empty() && actual.back() == '\n';
  if (endE != endA)
    differences.push_back(endE ? "the output does not end with a line feed" : "the output ends with a line feed");
  return differences;
}

std::vector<std::string> resultFileDifferences(const std::string& expectedDir, const std::string& runDir) {
  std::vector<std::string> expectedNames;
  for (const std::string& name : namesIn(expectedDir))
    if (name != "status.txt" && name != "stdout.txt") expectedNames.push_back(name);
  const std::vector<std::string> runNames = namesIn(runDir);

  std::vector<std::string> differences;
  // binary_search requires namesIn to give names in ascending order; filtering keeps expectedNames
  // in that order.
  for (const std::string& name : expectedNames)
    if (!std::binary_search(runNames.begin(), runNames.end(), name)) differences.push_back("missing file " + name);
  // A run directory holding its own status.txt or stdout.txt reports it as unexpected.
  for (const std::string& name : runNames)
    if (!std::binary_search(expectedNames.begin(), expectedNames.end(), name))
      differences.push_back("unexpected file " + name);

  for (const std::string& name : expectedNames) {
    if (!std::binary_search(runNames.begin(), runNames.end(), name)) continue;
    const std::string e = readFile(expectedDir + "/" + name), a = readFile(runDir + "/" + name);
    if (e == a) continue;
    const std::vector<std::string> el = splitLines(e), al = splitLines(a);
    // When the counts differ, only the lines both files have are compared as well.
    if (el.size() != al.size())
      differences.push_back(name + ": " + std::to_string(al.size()) + " lines, expected " + std::to_string(el.size()));
    size_t bad = 0;
    std::string first;
    for (size_t i = 0; i < std::min(el.size(), al.size()); ++i)
      if (el[i] != al[i] && bad++ == 0) first = lineDifference(i + 1, el[i], al[i]);
    if (bad > 0)
      differences.push_back(name + ": " + std::to_string(bad) + " lines differ, first " + first);
    else if (el.size() == al.size())
      differences.push_back(name + ": the files differ outside their lines (line ends)");
  }
  return differences;
}

std::string describeDifferences(const std::vector<std::string>& differences, size_t shown) {
  std::string text;
  // For example, 10 differences with shown 8 give eight lines and then "10 differences".
  for (size_t i = 0; i < differences.size() && i < shown; ++i) text += differences[i] + "\n";
  return text + std::to_string(differences.size()) + " differences";
}

void expectChildCases(const std::vector<ChildCase>& cases, const std::function<void()>& before) {
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::function<void()> body = c.body;
    // before is captured by reference, which is safe because runInChild waits for the child before
    // returning. body is copied.
    const RunResult r = runInChild([&before, body] {
      if (before) before();
      body();
    });
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}
