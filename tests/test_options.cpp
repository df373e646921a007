// The command line as a user types it: the fixed texts, the summary, the refusals.
#include "dir_util.h"
#include "e2e_util.h"
#include "fileset_util.h"
#include "options.h"
#include "random.h"
#include "run_state.h"
#include "run_state_guard.h"
#include "version.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The version as a string from the build's version macro, so the banner and --version checks
// follow it without edits.
const std::string kVersion = KELVANORE_VERSION;

// The usage text expected on stderr when the input or K is missing. After a getopt diagnostic it
// must be the tail of stderr.
const std::string kUsage =
    "Usage: kelvanore <input file> <K>\nSee --help or manual for more advanced usage.\n";

// Every command line without -s reports seed 43.
const std::string kSeed43 = "Random seed: 43\n";
const std::string kBlock = "Point estimation method: Block relaxation algorithm\n";
const std::string kEM = "Point estimation method: EM algorithm\n";
const std::string kQN3 = "Convergence acceleration algorithm: QuasiNewton, 3 secant conditions\n";
const std::string kMajor = "Point estimation will terminate when objective function delta < 0.0001\n";
const std::string kNoBoot =
    "Estimation of standard errors disabled; will compute point estimates only.\n";
// The five lines printed for a command line of only the input and K, in their printed order: seed,
// block relaxation, quasi-Newton with 3 secant conditions, termination at delta < 0.0001, and
// bootstrap off. Cases that change one setting rebuild the text through summary().
const std::string kSummary = kSeed43 + kBlock + kQN3 + kMajor + kNoBoot;
// Printed after the method line, P's before Q's, when a matrix is fixed, as the -f and -P cases
// expect.
const std::string kFixedP = "P parameters will be fixed at initial values.\n";
const std::string kFixedQ = "Q parameters will be fixed at initial values.\n";
// Printed once for each accepted -x occurrence, so two occurrences give it twice before the
// summary.
const std::string kHaploidOk = "Will treat specified (gender * chr) markers as haploid\n";
// Printed after the whole summary, so the input name is checked only after the options have been
// reported.
const std::string kNoExtension =
    "Input data file argument must have extension .geno, .ped, or .bed\n";

// Summary with one line replaced: seed, method, acceleration, termination, bootstrap.
std::string summary(const std::string& seed, const std::string& method, const std::string& accel,
                    const std::string& major, const std::string& boot) {
  // Arguments are in printed order; pass the k-constants for the lines a case leaves at their
  // defaults.
  return seed + method + accel + major + boot;
}

std::string accelLine(const std::string& what) {
  // Only the method text after the fixed prefix varies, e.g. accelLine("None") for -a none.
  return "Convergence acceleration algorithm: " + what + "\n";
}

std::string majorLine(const std::string& what) {
  // The argument is the checker's description, e.g. majorLine("at 5 iterations") for -C 5.
  return "Point estimation will terminate " + what + "\n";
}

std::string bootLines(int b, const std::string& minor) {
  // Two lines appear once bootstrapping is on: the replicate count, then the minor criterion. With
  // -B and no -c the cases expect "at 3 iterations", and 200 replicates when -B has no count.
  return "Will perform " + std::to_string(b) +
         " bootstrap resamplings to estimate standard errors.\n"
         "Reestimation for each bootstrap replicate will terminate " +
         minor + "\n";
}

bool startsWith(const std::string& s, const std::string& prefix) {
  // An s shorter than prefix never matches, since the compared part of s is then shorter than
  // prefix.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Strips the eight banner lines.
std::string afterBanner(const std::string& out) {
  // Each find starts just past the previous newline, so after the eighth find pos is the start of
  // whatever follows the banner.
  size_t pos = 0;
  for (int n = 0; n < 8 && pos != std::string::npos; ++n) {
    pos = out.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  // Fewer than eight newlines leave pos at npos and give an empty string; "a\nb\n", for one, fails
  // on the third find. Exactly eight lines give pos equal to the size, which also yields an empty
  // string.
  return pos == std::string::npos ? std::string() : out.substr(pos);
}

// Real exit statuses lie in 0..255, so -1 cannot be mistaken for one.
constexpr int kParses = -1;  // the parser accepts the line; the run goes on to the input

// One command line and what its run should print.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int status;       // kParses, or the status the parser ends with
  std::string out;  // after the banner; only a prefix for kParses
  std::string err;  // exact; for getopt's diagnostics a part of it, the usage text following
};

// Runs each case as its own process in one temporary directory and checks it by kind. For kParses
// it checks only that stdout after the banner begins with the expected lines and that stderr holds
// no usage text, since such a run goes on to the absent input and fails there in ways not
// asserted. For a refusal it checks the status and stdout exactly, and stderr as the err field
// describes.
void runCliCases(const std::vector<CliCase>& cases) {
  // Runs that pass the parser go on to their (absent) input; keep whatever
  // they might write out of the source tree.
  TempDir dir;
  for (const CliCase& c : cases) {
    // Every failure inside the loop carries the case's name.
    SCOPED_TRACE(c.name);
    RunResult r = runKelvanore(c.args, dir.path());
    const std::string out = afterBanner(r.out);
    if (c.status == kParses) {
      EXPECT_TRUE(startsWith(out, c.out)) << "stdout after the banner:\n" << out;
      EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(out, c.out);
    // An empty or usage-only stderr is compared whole. Anything else is a getopt diagnostic, which
    // must contain c.err and end with the usage text.
    if (c.err.empty() || c.err == kUsage) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      // The size check comes first because, on a shorter r.err, the start position wraps past its
      // end and compare would throw std::out_of_range.
      EXPECT_TRUE(r.err.size() >= kUsage.size() &&
                  r.err.compare(r.err.size() - kUsage.size(), kUsage.size(), kUsage) == 0)
          << r.err;
    }
  }
}

// ---- Fixed texts ------------------------------------------------------------

TEST(OptionsTexts, BannerIsEightLinesFramedAtSixtyEightColumns) {
  // Runs the banner printer through runInChild and checks its captured stdout line by line.
  RunResult r = runInChild([] { print_banner(); });
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 8u);
  // The version left-justified in 23 columns.
  ASSERT_LE(kVersion.size(), 23u);
  EXPECT_EQ(lines[0], "****                   KELVANORE Version " + kVersion +
                          std::string(23 - kVersion.size(), ' ') + "****");
  // Only the first seven lines are framed; the eighth is empty, so the banner ends with a blank
  // line.
  for (size_t n = 0; n < 7; ++n) {
    EXPECT_EQ(lines[n].size(), 68u) << n + 1;
    EXPECT_EQ(lines[n].substr(0, 4), "****") << n + 1;
    EXPECT_EQ(lines[n].substr(64), "****") << n + 1;
  }
  EXPECT_EQ(lines[4], "****                                                            ****");
  EXPECT_EQ(lines[5], "****                 Please cite our paper!                     ****");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(OptionsTexts, HelpTextLayout) {
  RunResult r = runInChild([] { print_help(); });
  EXPECT_EQ(r.out.size(), 2605u);
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 33u);
  // Keys are 1-based line numbers; only these lines are compared verbatim, after their trailing
  // blanks are trimmed.
  const std::map<int, std::string> content = {
      {2, "  KELVANORE basic usage:  (see manual for complete reference)"},
      {3, "    % kelvanore [options] inputFile K"},
      {9, "      - a PLINK \"12\" coded .ped file"},
      {11, "  Output will be in files inputBasename.K.Q, inputBasename.K.P"},
      {18, "     -m="},
      {19, "    --method=[em|block]     : set method.  block is default"},
      {23, "                   sqs<X> |"},
      {24, "                   qn<X>      : set acceleration"},
      {28, "    -c=x : set minor convergence criterion (for bootstrap and CV reestimates)"},
      {31, "    -B[X]      : do bootstrapping [with X replicates]"},
  };
  // Exactly these lines are blank once trimmed; every other line must hold text.
  const int blank[] = {1, 4, 10, 12, 16, 20, 25, 29, 32, 33};
  for (int n = 1; n <= 33; ++n) {
    const std::string& line = lines[n - 1];
    EXPECT_EQ(line.size(), n == 9 ? 76u : 78u) << "line " << n;
    // An all-blank line has no non-blank character, so find gives npos and the line trims to the
    // empty string.
    const size_t end = line.find_last_not_of(' ');
    const std::string trimmed = end == std::string::npos ? "" : line.substr(0, end + 1);
    if (content.count(n)) {
      EXPECT_EQ(trimmed, content.at(n)) << "line " << n;
    }
    const bool isBlank = std::find(std::begin(blank), std::end(blank), n) != std::end(blank);
    EXPECT_EQ(trimmed.empty(), isBlank) << "line " << n;
  }
}

TEST(OptionsTexts, HelpVersionAndUsageFromTheCommandLine) {
  // The help printed by the function itself is the expected stdout of --help on the command line,
  // so both paths must print the same text.
  RunResult help = runInChild([] { print_help(); });
  // --help and --version end the parse with status 0. Options before them still print their lines
  // (-z), and options after them are never reached (--bogus gives no diagnostic). A unique prefix
  // such as --vers is taken for the long option. Fewer or more than two positionals get the usage
  // text on stderr with status 255.
  runCliCases({
      {"help", {"--help"}, 0, help.out, ""},
      {"help after other options", {"-z", "-B", "--help", "--bogus"}, 0,
       "Will skip point estimation.\n" + help.out, ""},
      {"version", {"--version"}, 0, kVersion + "\n", ""},
      {"version by prefix", {"--vers", "x.bed"}, 0, kVersion + "\n", ""},
      {"no arguments", {}, 255, "", kUsage},
      {"one positional", {"x.bed"}, 255, "", kUsage},
      {"three positionals", {"x.bed", "3", "4"}, 255, "", kUsage},
  });
  // Run with no directory given; the nine lines are the eight-line banner plus the version line.
  RunResult r = runKelvanore({"--version"});
  EXPECT_EQ(splitLines(r.out).size(), 9u);
}

// ---- The command line as a user types it --------------------------------------

TEST(OptionsCommandLine, SummaryAndOptionValues) {
  // An optional value must be attached (-j4, --cv=2, -B7); a separate word becomes a positional,
  // and three positionals get the usage text, so -j alone uses 2 threads. One = after a short
  // option only separates the value; a second stays in it. An unknown method value keeps block
  // relaxation, while -m MM means EM. A huge -B count saturates at 2147483647. -s -1 prints
  // 4294967295 and a seed without digits prints 0. --cv=0 prints its error yet parses with
  // Folds=0. Finally, -- ends the options.
  runCliCases({
      {"defaults", {"x.bed", "3"}, kParses, kSummary, ""},
      {"options after the positionals", {"x.bed", "3", "-B10"}, kParses,
       summary(kSeed43, kBlock, kQN3, kMajor, bootLines(10, "at 3 iterations")), ""},
      {"bootstrap without a count", {"-B", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, kQN3, kMajor, bootLines(200, "at 3 iterations")), ""},
      {"bootstrap by prefix", {"--boot=7", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, kQN3, kMajor, bootLines(7, "at 3 iterations")), ""},
      {"bootstrap off at 0", {"-B0", "x.bed", "3"}, kParses, kSummary, ""},
      {"two replicates", {"-B2", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, kQN3, kMajor, bootLines(2, "at 3 iterations")), ""},
      {"huge bootstrap count saturates", {"-B99999999999999999999", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, kQN3, kMajor, bootLines(2147483647, "at 3 iterations")), ""},
      {"minor criterion", {"-B", "-c=7", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, kQN3, kMajor, bootLines(200, "at 7 iterations")), ""},
      {"separate optional value is positional", {"-j", "4", "x.bed", "3"}, 255,
       "Parallel execution requested.  Will use 2 threads.\n", kUsage},
      {"attached thread count", {"-j4", "x.bed", "3"}, kParses,
       "Parallel execution requested.  Will use 4 threads.\n" + kSummary, ""},
      {"long thread count", {"--parallel=4", "x.bed", "3"}, kParses,
       "Parallel execution requested.  Will use 4 threads.\n" + kSummary, ""},
      {"zero threads", {"-j0", "x.bed", "3"}, 255,
       "Parallel execution requested.  \nError specifying number of threads.\n", ""},
      {"thread count without digits", {"-jabc", "x.bed", "3"}, 255,
       "Parallel execution requested.  \nError specifying number of threads.\n", ""},
      {"folds default", {"--cv", "x.bed", "3"}, kParses,
       "Cross-validation will be performed.  Folds=5.\n" + kSummary, ""},
      {"folds given", {"-R10", "x.bed", "3"}, kParses,
       "Cross-validation will be performed.  Folds=10.\n" + kSummary, ""},
      {"two folds", {"--cv=2", "x.bed", "3"}, kParses,
       "Cross-validation will be performed.  Folds=2.\n" + kSummary, ""},
      {"separate fold count is positional", {"--cv", "10", "x.bed", "3"}, 255,
       "Cross-validation will be performed.  Folds=5.\n", kUsage},
      // A count of 0 switches the cross-validation off, with the message.
      {"zero folds", {"--cv=0", "x.bed", "3"}, kParses,
       "Cross-validation will be performed.\nError specifying number of folds.\n  Folds=0.\n" + kSummary, ""},
      {"folds without digits", {"--cv=ten", "x.bed", "3"}, kParses,
       "Cross-validation will be performed.\nError specifying number of folds.\n  Folds=0.\n" + kSummary, ""},
      // One "=" after a short option separates its value, as the help text
      // shows them (-m=em ran block relaxation, -a=none was refused).
      {"-m=em", {"-m=em", "x.bed", "3"}, kParses, summary(kSeed43, kEM, kQN3, kMajor, kNoBoot), ""},
      {"-m==em keeps the second =", {"-m==em", "x.bed", "3"}, kParses, kSummary, ""},
      {"-m =em keeps a separate word whole", {"-m", "=em", "x.bed", "3"}, kParses, kSummary, ""},
      {"--method==em keeps the value's =", {"--method==em", "x.bed", "3"}, kParses, kSummary, ""},
      {"--method=em", {"--method=em", "x.bed", "3"}, kParses,
       summary(kSeed43, kEM, kQN3, kMajor, kNoBoot), ""},
      {"-m em", {"-m", "em", "x.bed", "3"}, kParses, summary(kSeed43, kEM, kQN3, kMajor, kNoBoot), ""},
      {"-m MM", {"-m", "MM", "x.bed", "3"}, kParses, summary(kSeed43, kEM, kQN3, kMajor, kNoBoot), ""},
      {"-a=qn3", {"-a=qn3", "x.bed", "3"}, kParses, kSummary, ""},
      {"-a=none", {"-a=none", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, accelLine("None"), kMajor, kNoBoot), ""},
      {"-a =qn3 refused", {"-a", "=qn3", "x.bed", "3"}, 255, "Unknown acceleration method\n", ""},
      {"-j=4", {"-j=4", "x.bed", "3"}, kParses,
       "Parallel execution requested.  Will use 4 threads.\n" + kSummary, ""},
      {"-R=10", {"-R=10", "x.bed", "3"}, kParses,
       "Cross-validation will be performed.  Folds=10.\n" + kSummary, ""},
      {"-B=7", {"-B=7", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, kQN3, kMajor, bootLines(7, "at 3 iterations")), ""},
      {"-h=100", {"-h=100", "x.bed", "3"}, kParses, "Block size set manually to 100 SNPs\n" + kSummary, ""},
      {"-s=5 in a cluster", {"-is=5", "x.bed", "3"}, kParses,
       "Will read initial Q, P from files\nRandom seed: 5\n" + kBlock, ""},
      {"--acceleration=qn3", {"--acceleration=qn3", "x.bed", "3"}, kParses, kSummary, ""},
      {"-a QN3", {"-a", "QN3", "x.bed", "3"}, kParses, kSummary, ""},
      {"-a qn10", {"-aqn10", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, accelLine("QuasiNewton, 10 secant conditions"), kMajor, kNoBoot), ""},
      {"-a qn99", {"-a", "qn99", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, accelLine("QuasiNewton, 99 secant conditions"), kMajor, kNoBoot), ""},
      {"-a qn", {"-a", "qn", "x.bed", "3"}, 255, "Invalid number of secant conditions: qn\n", ""},
      {"-a qn0", {"-a", "qn0", "x.bed", "3"}, 255, "Invalid number of secant conditions: qn0\n", ""},
      {"-a qn-2", {"-a", "Qn-2", "x.bed", "3"}, 255, "Invalid number of secant conditions: Qn-2\n", ""},
      {"-a sqs2 without an estimation", {"-z", "-i", "-a", "sqs2", "x.bed", "3"}, kParses,
       "Will skip point estimation.\nWill read initial Q, P from files\n" +
           summary(kSeed43, kBlock, accelLine("SqS2"), kMajor, kNoBoot),
       ""},
      {"-a sqs", {"-a", "sqs", "x.bed", "3"}, 255, "Invalid Squarem style: sqs\n", ""},
      {"-a sqs4", {"-a", "SQS4", "x.bed", "3"}, 255, "Invalid Squarem style: SQS4\n", ""},
      {"-a none", {"-a", "NONE", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, accelLine("None"), kMajor, kNoBoot), ""},
      {"-a unknown", {"-a", "fast", "x.bed", "3"}, 255, "Unknown acceleration method\n", ""},
      {"-C=5", {"-C=5", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, kQN3, majorLine("at 5 iterations"), kNoBoot), ""},
      {"-C 5", {"-C", "5", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, kQN3, majorLine("at 5 iterations"), kNoBoot), ""},
      {"--majorConvergenceCriterion=5", {"--majorConvergenceCriterion=5", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, kQN3, majorLine("at 5 iterations"), kNoBoot), ""},
      {"-C 1e-6", {"-C", "1e-6", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, kQN3, majorLine("when objective function delta < 1e-06"), kNoBoot),
       ""},
      {"bad criterion", {"-C", "5 ", "x.bed", "3"}, 255,
       "Invalid convergence criterion string, aborting\n", ""},
      {"-C==5 drops one =", {"-C==5", "x.bed", "3"}, 255, "Invalid convergence criterion string, aborting\n", ""},
      {"-C =5", {"-C", "=5", "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, kQN3, majorLine("at 5 iterations"), kNoBoot), ""},
      {"seed -1", {"-s", "-1", "x.bed", "3"}, kParses, "Random seed: 4294967295\n" + kBlock, ""},
      {"seed without digits", {"--seed=abc", "x.bed", "3"}, kParses, "Random seed: 0\n" + kBlock, ""},
      {"seed separate", {"--seed", "5", "x.bed", "3"}, kParses, "Random seed: 5\n" + kBlock, ""},
      {"block size", {"-h0", "x.bed", "3"}, kParses, "Block size set manually to 0 SNPs\n" + kSummary,
       ""},
      {"verbosity by prefix", {"--verb", "x.bed", "3"}, kParses, kSummary, ""},
      {"supervised", {"--supervised", "x.bed", "3"}, kParses, kSummary, ""},
      {"-- ends the options", {"x.bed", "--", "-3"}, 255, kSummary + "Invalid K value: -3\n", ""},
      {"-- before a dashed name", {"--", "-x.bed", "3"}, kParses, kSummary, ""},
  });
}

TEST(OptionsCommandLine, ReadFromFilesAndFixedMatrices) {
  // Lines that announce files to read come before the seed line, in the order -i, -P, -Q, whatever
  // their order on the command line.
  const std::string initial = "Will read initial Q, P from files\n";
  const std::string fixedP = "Will read fixed P from files\n";
  const std::string initialQ = "Will read initial Q from files\n";
  // What follows the method and fixed-matrix lines when nothing else is set.
  const std::string rest = kQN3 + kMajor + kNoBoot;
  // -f pq needs -i, while -f q passes with -Q, and a value naming neither matrix is ignored with
  // no fixed line. -P alone both reads and fixes P. -z passes with -i or --initializeQ; alone it
  // is refused after printing its own line.
  runCliCases({
      {"fix without files", {"-f", "pq", "x.bed", "3"}, 255,
       "Can only skip Q/P updates if values provided with -i option\n", ""},
      {"fix with -i", {"-f", "pq", "-i", "x.bed", "3"}, kParses,
       initial + kSeed43 + kBlock + kFixedP + kFixedQ + rest, ""},
      {"fix Q only", {"-fq", "-Q", "x.bed", "3"}, kParses,
       initialQ + kSeed43 + kBlock + kFixedQ + rest, ""},
      {"fix value without Q or P", {"-f", "xyz", "x.bed", "3"}, kParses, kSummary, ""},
      {"-P alone", {"-P", "x.bed", "3"}, kParses, fixedP + kSeed43 + kBlock + kFixedP + rest, ""},
      {"-P -Q", {"-Q", "-P", "x.bed", "3"}, kParses,
       fixedP + initialQ + kSeed43 + kBlock + kFixedP + rest, ""},
      {"-i -Q -P", {"-i", "-Q", "-P", "x.bed", "3"}, kParses,
       initial + fixedP + initialQ + kSeed43 + kBlock + kFixedP + rest, ""},
      {"skip without files", {"-z", "x.bed", "3"}, 255,
       "Will skip point estimation.\n"
       "Can only skip point estimation if Q/P input provided with -i option\n",
       ""},
      {"skip with -i", {"-z", "-i", "x.bed", "3"}, kParses,
       "Will skip point estimation.\n" + initial + kSummary, ""},
      {"skip with -Q", {"-z", "--initializeQ", "x.bed", "3"}, kParses,
       "Will skip point estimation.\n" + initialQ + kSummary, ""},
  });
}

TEST(OptionsCommandLine, HaploidOptionValues) {
  // Each accepted -x prints its line, and a failing occurrence ends the parse while keeping the
  // lines of those before it. The sex part is case sensitive and may not be empty, the chromosome
  // part may not be empty, and "*" alone makes all data haploid. Chromosome codes are checked only
  // after all options, so a later format error is reported in place of an earlier bad code.
  runCliCases({
      {"two occurrences", {"-x", "male:23,24", "-x", "female:24", "x.bed", "3"}, kParses,
       kHaploidOk + kHaploidOk + kSummary, ""},
      {"everything haploid", {"-x", "*", "x.bed", "3"}, kParses,
       "Treating all data as haploid\n" + kSummary, ""},
      {"empty chromosome part", {"-x", "male:", "x.bed", "3"}, 255,
       "Incorrect chromosome specification for haploid option\n", ""},
      {"no colon", {"-x", "23", "x.bed", "3"}, 255, "Incorrect format for haploid chromosomes\n", ""},
      {"sex is case sensitive", {"-x", "Male:23", "x.bed", "3"}, 255,
       "Incorrect sex specification for haploid option\n", ""},
      {"empty sex part", {"--haploid=:23", "x.bed", "3"}, 255,
       "Incorrect sex specification for haploid option\n", ""},
      {"lines before the failure stay", {"-x", "female:23", "-x", "", "x.bed", "3"}, 255,
       kHaploidOk + "Incorrect format for haploid chromosomes\n", ""},
      // A code refused after the options leaves the option's own errors as
      // they were.
      {"format error after a refused code", {"-x", "female:X", "-x", "", "x.bed", "3"}, 255,
       "Incorrect format for haploid chromosomes\n", ""},
  });
}

TEST(OptionsCommandLine, PenaltyListAndEpsilon) {
  // Weights may be bracketed and separated by commas and blanks. Epsilon is checked only when some
  // weight is not 0, wherever -e stands relative to -l, and it must then be a positive number: 0,
  // -1, nan and abc are refused and echoed.
  runCliCases({
      {"list", {"-l", "[0, 10, 100]", "x.bed", "3"}, kParses, kSummary, ""},
      {"bad weight", {"-l", "[0, ten]", "x.bed", "3"}, 255, "Invalid penalty weight: ten\n", ""},
      {"zero epsilon with a weight", {"-e", "0", "-l", "10", "x.bed", "3"}, 255,
       "Invalid epsilon: 0\n", ""},
      {"negative epsilon, weight later in list", {"-l", "0,1", "--epsilon=-1", "x.bed", "3"}, 255,
       "Invalid epsilon: -1\n", ""},
      {"NaN epsilon", {"-e", "nan", "-l", "5", "x.bed", "3"}, 255, "Invalid epsilon: nan\n", ""},
      {"epsilon without digits", {"-e", "abc", "-l", "5", "x.bed", "3"}, 255,
       "Invalid epsilon: abc\n", ""},
      {"zero epsilon without weights", {"-e", "0", "x.bed", "3"}, kParses, kSummary, ""},
      {"zero epsilon, the weight list [0]", {"-e", "0", "-l", "[0]", "x.bed", "3"}, kParses, kSummary,
       ""},
      {"weights of distinct names", {"-l", "0,1,1.5e1,-1,100.9", "x.bed", "3"}, kParses, kSummary, ""},
      // 0 writes data.3.Q, 0.5 data.3.Q.lambda.0.
      {"0 and a weight below 1", {"-l", "0,0.5", "x.bed", "3"}, kParses, kSummary, ""},
      {"skipping the estimation with one weight", {"-z", "-i", "-l", "10", "x.bed", "3"}, kParses,
       "Will skip point estimation.\nWill read initial Q, P from files\n" + kSummary, ""},
  });
}

// Values under which a run could not finish or would produce nothing: each
// ends the parse with its line, before any input is read.
TEST(OptionsCommandLine, ValuesThatCannotFinishAreRefused) {
  // Shared expected texts: the fold refusal keeps its first line, and every criterion refusal
  // prints the same line whatever the text.
  const std::string folds = "Cross-validation will be performed.\nError specifying number of folds.\n";
  const std::string criterion = "Invalid convergence criterion string, aborting\n";
  // Bounds these cases pin down: secant conditions in 1..99 (qn99 passes, qn100 fails), bootstrap
  // counts of 0 or at least 2, and folds of 0 or at least 2. Result names take the weight's
  // integer part truncated toward zero. So 10.2 and 10.9 share .lambda.10, 0.5 and -0.3 share
  // .lambda.0, and -1.5 and -1.2 share .lambda.-1. The weight 0 has no suffix, so only another
  // zero clashes with it, and that message names no suffix.
  runCliCases({
      {"100 secant conditions", {"-a", "qn100", "x.bed", "3"}, 255,
       "Invalid number of secant conditions: qn100\n", ""},
      {"secant conditions beyond 32 bits", {"--acceleration=QN99999999999", "x.bed", "3"}, 255,
       "Invalid number of secant conditions: QN99999999999\n", ""},
      {"one replicate", {"-B1", "x.bed", "3"}, 255, "Invalid number of bootstrap replicates: 1\n", ""},
      {"one replicate, long form", {"--bootstrapReplicates=1", "x.bed", "3"}, 255,
       "Invalid number of bootstrap replicates: 1\n", ""},
      {"negative replicates", {"-B-5", "x.bed", "3"}, 255,
       "Invalid number of bootstrap replicates: -5\n", ""},
      {"one fold", {"--cv=1", "x.bed", "3"}, 255, folds, ""},
      {"negative folds", {"-R-2", "x.bed", "3"}, 255, folds, ""},
      {"lines before the folds stay", {"-z", "--cv=1", "x.bed", "3"}, 255,
       "Will skip point estimation.\n" + folds, ""},
      {"empty weight list", {"-l", "", "x.bed", "3"}, 255, "Empty penalty weight list: \n", ""},
      {"weight list of a comma", {"-l", ",", "x.bed", "3"}, 255, "Empty penalty weight list: ,\n", ""},
      {"weight list of brackets", {"--lambda=[ ]", "x.bed", "3"}, 255,
       "Empty penalty weight list: [ ]\n", ""},
      {"major criterion nan", {"-C", "nan", "x.bed", "3"}, 255, criterion, ""},
      {"minor criterion nan", {"-c", "NAN", "x.bed", "3"}, 255, criterion, ""},
      {"zero tolerance", {"-C", "0.0", "x.bed", "3"}, 255, criterion, ""},
      {"negative tolerance", {"-c=-1e-4", "x.bed", "3"}, 255, criterion, ""},
      {"tolerance that underflows to 0", {"-C", "1e-400", "x.bed", "3"}, 255, criterion, ""},
      // Counts that are no counts: each would act as a cap of 0 and write
      // the primed starting point as the estimate.
      {"negative iteration count", {"-C", "-5", "x.bed", "3"}, 255, criterion, ""},
      {"empty iteration count", {"-C", "", "x.bed", "3"}, 255, criterion, ""},
      {"nothing after -C=", {"-C=", "x.bed", "3"}, 255, criterion, ""},
      {"negative minor count", {"-c", "-5", "x.bed", "3"}, 255, criterion, ""},
      {"empty minor count", {"--minorConvergenceCriterion=", "x.bed", "3"}, 255, criterion, ""},
      {"count below the 32-bit range", {"-C", "-99999999999", "x.bed", "3"}, 255, criterion, ""},
      // Weights whose result files share a name: two estimations, one kept.
      {"weights of one integer part", {"-l", "10.2,10.9", "x.bed", "3"}, 255,
       "Penalty weights 10.2 and 10.9 give the same result file name (.lambda.10)\n", ""},
      {"weights on both sides of 0", {"-l", "[1, 0.5, -0.3]", "x.bed", "3"}, 255,
       "Penalty weights 0.5 and -0.3 give the same result file name (.lambda.0)\n", ""},
      {"a repeated weight", {"-l", "10,20,10", "x.bed", "3"}, 255,
       "Penalty weights 10 and 10 give the same result file name (.lambda.10)\n", ""},
      {"0 twice", {"-l", "0,0", "x.bed", "3"}, 255, "Penalty weights 0 and 0 give the same result file name\n", ""},
      {"0 and -0", {"-l", "0,-0", "x.bed", "3"}, 255, "Penalty weights 0 and -0 give the same result file name\n", ""},
      {"skipping the estimation with two weights", {"-z", "-i", "-l", "0,10", "x.bed", "3"}, 255,
       "Will skip point estimation.\nWill read initial Q, P from files\n"
       "Can only skip point estimation with one penalty weight (2 given)\n",
       ""},
      {"negative weights of one integer part", {"-l", "-1.5,-1.2", "x.bed", "3"}, 255,
       "Penalty weights -1.5 and -1.2 give the same result file name (.lambda.-1)\n", ""},
  });
}

// What the estimation has no method for, and haploid chromosome parts that
// the readers would match to no marker (the run treated nothing as haploid),
// are refused with one line before the input is read: nothing is written.
// These ran to the estimation before, and some fitted and wrote the weight
// 0 first. The cases beside them still run to the end. The fileset holds
// homozygous genotypes only, so that every haploid choice is valid on it.
// Of several haploid parts refused, the first on the command line is named.
TEST(OptionsCommandLine, WhatCannotBeEstimatedIsRefusedBeforeTheInput) {
  // Holds the options only. Each case appends the input name and K, and runs in its own directory
  // holding the fileset and the starting matrices.
  struct RefusalCase {
    const char* name;
    std::vector<std::string> options;
    int status;       // 255 refused, 0 runs to the end
    std::string out;  // refused: everything after the banner
  };
  // Message pieces that go around the refused value, so each case names only that value.
  const std::string em = "Penalized EM algorithm not implemented: the penalty weight ";
  const std::string emEnd = " needs block relaxation, not -m em\n";
  const std::string skip = "Will skip point estimation.\nWill read initial Q, P from files\n";
  const std::string code =
      "' in the haploid option: chromosomes are integer codes without sign or leading zero (23 for X)\n";
  const std::string noCode = "' in the haploid option: it names no chromosome\n";
  const std::string star = "': every chromosome ('*') must be the first -x chromosome part\n";
  const std::string weight = "Invalid penalty weight: ";
  // Refused cases come first, then cases that run to the end. Chromosome codes must be decimal
  // integers without sign, leading zero or blank, within 32 bits, so 0 and 23 pass while 04, +23,
  // -0 and X fail. A list must name a code, though a trailing comma is accepted. '*' must be the
  // first chromosome part of all -x occurrences. A weighted EM is refused only when a point
  // estimation runs, while SqS is also refused for bootstrap and cross-validation re-fits.
  const RefusalCase cases[] = {
      {"EM with a weight", {"-m", "em", "-l", "5"}, 255, em + "5" + emEnd},
      {"EM with 0 first, bootstrapped", {"-m", "em", "-l", "0,5", "-B2", "-h1"}, 255,
       "Block size set manually to 1 SNPs\n" + em + "5" + emEnd},
      {"EM with a weight below 1", {"--method=mm", "-l", "[0, 0.5]"}, 255, em + "0.5" + emEnd},
      // A weight that is no weight at all is named as such, whatever the method.
      {"EM with a NaN weight", {"-m", "EM", "-l", "nan"}, 255, weight + "nan\n"},
      {"EM with a weight beyond 1e15", {"-m", "em", "-l", "1e308"}, 255, weight + "1e+308\n"},
      {"SqS with a NaN weight", {"-a", "sqs2", "-l", "0,nan"}, 255, weight + "nan\n"},
      {"SqS", {"-a", "sqs2"}, 255, "SqS acceleration (sqs2) not implemented: use qnN (quasi-Newton) or none\n"},
      {"SqS for the cross-validation", {"-z", "-i", "--cv=2", "-a", "SQS1"}, 255,
       "Will skip point estimation.\nCross-validation will be performed.  Folds=2.\n"
       "Will read initial Q, P from files\n"
       "SqS acceleration (SQS1) not implemented: use qnN (quasi-Newton) or none\n"},
      {"SqS for the bootstrap", {"-z", "-i", "-B2", "-a=sqs3"}, 255,
       skip + "SqS acceleration (sqs3) not implemented: use qnN (quasi-Newton) or none\n"},
      {"chromosome X", {"-x", "male:X"}, 255, "Invalid chromosome code 'X" + code},
      {"chromosome chrX after 22", {"-x", "female:22,chrX"}, 255, "Invalid chromosome code 'chrX" + code},
      {"chromosome 1.0", {"-x", "*:1.0"}, 255, "Invalid chromosome code '1.0" + code},
      {"the first bad code is named", {"-x", "male:23", "-x", "female:Y", "-x", "male:X"}, 255,
       kHaploidOk + "Invalid chromosome code 'Y" + code},
      // The readers compare the codes as text with the markers' tokens,
      // which carry no sign or leading zero.
      {"chromosome 04", {"-x", "male:04"}, 255, "Invalid chromosome code '04" + code},
      {"chromosome +23", {"-x", "male:+23"}, 255, "Invalid chromosome code '+23" + code},
      {"chromosome 023 after 1", {"-x", "female:1,023"}, 255, "Invalid chromosome code '023" + code},
      {"chromosome -1", {"-x", "male:-1"}, 255, "Invalid chromosome code '-1" + code},
      {"chromosome -0", {"-x", "*:-0"}, 255, "Invalid chromosome code '-0" + code},
      {"chromosome with a leading blank", {"-x", "male: 1"}, 255, "Invalid chromosome code ' 1" + code},
      {"chromosome beyond 32 bits", {"-x", "male:2147483648"}, 255,
       "Invalid chromosome code '2147483648" + code},
      {"a list of a comma", {"-x", "male:,"}, 255, "Invalid chromosome list '," + noCode},
      {"a list of two commas", {"--haploid=female:,,"}, 255, "Invalid chromosome list ',," + noCode},
      {"* after a code", {"-x", "male:1", "-x", "female:*"}, 255,
       kHaploidOk + "Misplaced '*' in the haploid option 'female:*" + star},
      {"everything after a code", {"-x", "male:23", "-x", "*"}, 255,
       kHaploidOk + "Misplaced '*' in the haploid option '*" + star},
      {"an empty list before a bad code", {"-x", "male:,", "-x", "female:04"}, 255,
       "Invalid chromosome list '," + noCode},
      {"a bad code before a misplaced *", {"-x", "male:04", "-x", "*:*"}, 255,
       "Invalid chromosome code '04" + code},
      {"a misplaced * before an empty list", {"-x", "male:1", "-x", "*:*", "-x", "female:,"}, 255,
       kHaploidOk + "Misplaced '*' in the haploid option '*:*" + star},
      {"a bad code before a bad weight", {"-l", "nan", "-x", "male:023"}, 255,
       "Invalid chromosome code '023" + code},
      {"EM without a weight", {"-m", "em", "-l", "0"}, 0, ""},
      {"EM with a weight not applied", {"-z", "-i", "-m", "em", "-l", "5", "-B2", "-h1"}, 0, ""},
      {"SqS without an estimation", {"-z", "-i", "-a", "sqs2"}, 0, ""},
      {"chromosome 23", {"-x", "male:23"}, 0, ""},
      {"every chromosome", {"-x", "*"}, 0, ""},
      {"every sex and chromosome", {"-x", "*:*"}, 0, ""},
      {"a trailing comma", {"-x", "male:23,"}, 0, ""},
      {"one chromosome for each sex", {"-x", "male:23", "-x", "female:23"}, 0, ""},
      {"every chromosome first, a code after", {"-x", "female:*", "-x", "male:1"}, 0, ""},
      {"every chromosome for each sex", {"-x", "male:*", "-x", "female:*"}, 0, ""},
      {"chromosome 0", {"-x", "male:0"}, 0, ""},
  };
  // Three SNPs on chromosomes 1 and 2 and four individuals, each given a row of three calls, as
  // the size line "4x3" confirms when a run goes through.
  const std::string bim = "1 rs1 0 100 A G\n1 rs2 0 200 A G\n2 rs3 0 150 A G\n";
  const std::string bed = snpMajorBed({{0, 2, 2}, {2, 2, 0}, {2, 0, 0}, {9, 0, 2}});
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so files written by a run that goes to the end cannot alter the
    // next case's listing.
    TempDir dir;
    writeBedFileset(dir.file("tiny"), bim, kTinyFam, bed);
    // Starting matrices for the -i and -z cases: Q has one row per individual and P one per SNP,
    // each with two columns for K = 2.
    writeFile(dir.file("tiny.2.Q.in"), "0.5 0.5\n0.5 0.5\n0.5 0.5\n0.5 0.5\n");
    writeFile(dir.file("tiny.2.P.in"), "0.5 0.5\n0.5 0.5\n0.5 0.5\n");
    // The listing is taken before the run; a refusal must leave it unchanged, which shows that
    // nothing was written.
    const std::vector<std::string> inputs = namesIn(dir.path());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"tiny.bed", "2"});
    const RunResult r = runKelvanore(args, dir.path(), 60);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Refusals go to stdout, so stderr stays empty in every case.
    EXPECT_EQ(r.err, "");
    if (c.status != 0) {
      EXPECT_EQ(afterBanner(r.out), c.out);
      EXPECT_EQ(namesIn(dir.path()), inputs);
    } else {
      // A run to the end reads the data, shown by its size line, and writes the Q result.
      EXPECT_NE(r.out.find("\nSize of G: 4x3\n"), std::string::npos) << r.out;
      EXPECT_TRUE(fileExists(dir.file("tiny.2.Q"))) << r.out;
    }
  }
}

// Without the input and K the command line gets the usage text, whatever
// else is wrong with it; only the two lines on -z and -f, which name what
// the user asked for, come first.
TEST(OptionsCommandLine, MissingInputAndKGetTheUsageBeforeOtherRefusals) {
  // The usage text comes before every refusal that depends on the input and K. -z and -f without
  // file input are checked earlier and print their own lines, with stderr empty.
  runCliCases({
      {"EM with a weight", {"-m", "em", "-l", "5"}, 255, "", kUsage},
      {"SqS, input without K", {"-a", "sqs2", "x.bed"}, 255, "", kUsage},
      {"a bad chromosome code", {"-x", "male:X"}, 255, "", kUsage},
      {"a NaN weight, three positionals", {"-l", "nan", "x.bed", "3", "4"}, 255, "", kUsage},
      {"weights of one result name", {"-l", "10,10"}, 255, "", kUsage},
      {"an epsilon of 0", {"-e", "0", "-l", "5", "x.bed"}, 255, "", kUsage},
      {"skip without files comes first", {"-z"}, 255,
       "Will skip point estimation.\n"
       "Can only skip point estimation if Q/P input provided with -i option\n",
       ""},
      {"-f without files comes first", {"-f", "p", "-m", "em", "-l", "5"}, 255,
       "Can only skip Q/P updates if values provided with -i option\n", ""},
  });
}

TEST(OptionsCommandLine, InputNameAndK) {
  // The input name needs one of three extensions in its last path part, so a dot in a directory
  // does not count and an empty name fails. K must be a positive int: 0, negatives, non-numbers,
  // empty text and values past 2147483647 are refused with the text echoed, while text trailing
  // the digits (3x) is ignored. A negative K needs -- to reach the parser as a positional, and
  // both checks come after the summary.
  runCliCases({
      {"no extension", {"data", "3"}, 255, kSummary + kNoExtension, ""},
      {"dot only in a directory", {"run.old/set1", "3"}, 255, kSummary + kNoExtension, ""},
      {"empty input name", {"", "3"}, 255, kSummary + kNoExtension, ""},
      {"K 0", {"x.bed", "0"}, 255, kSummary + "Invalid K value: 0\n", ""},
      {"K negative", {"--", "x.bed", "-3"}, 255, kSummary + "Invalid K value: -3\n", ""},
      {"K not a number", {"x.bed", "abc"}, 255, kSummary + "Invalid K value: abc\n", ""},
      {"K empty", {"x.bed", ""}, 255, kSummary + "Invalid K value: \n", ""},
      {"K beyond 32 bits", {"x.bed", "2147483648"}, 255, kSummary + "Invalid K value: 2147483648\n",
       ""},
      {"K far beyond", {"x.bed", "99999999999999999999999"}, 255,
       kSummary + "Invalid K value: 99999999999999999999999\n", ""},
      {"K with trailing text", {"x.bed", "3x"}, kParses, kSummary, ""},
  });
}

TEST(OptionsCommandLine, RefusedOptionsGoToUsage) {
  // -g, -p, -b, -d and --delta give only the usage text, with no getopt diagnostic. -S, -H and -V
  // exist only in long form. These, unknown or ambiguous long options, a missing required value
  // and a value given to a flag all give getopt's diagnostic followed by the usage text. Every
  // case ends with status 255 and nothing on stdout after the banner.
  runCliCases({
      {"delta", {"--delta=1", "x.bed", "3"}, 255, "", kUsage},
      {"gamma", {"-g", "1", "x.bed", "3"}, 255, "", kUsage},
      {"p", {"-p", "1", "x.bed", "3"}, 255, "", kUsage},
      {"b", {"-b1", "x.bed", "3"}, 255, "", kUsage},
      {"d", {"-d", "1", "x.bed", "3"}, 255, "", kUsage},
      {"-S is long only", {"-S", "x.bed", "3"}, 255, "", "invalid option -- 'S'\n"},
      {"-H is long only", {"-H", "x.bed", "3"}, 255, "", "invalid option -- 'H'\n"},
      {"-V is long only", {"-V", "x.bed", "3"}, 255, "", "invalid option -- 'V'\n"},
      {"unknown long option", {"--bogus", "x.bed", "3"}, 255, "", "unrecognized option '--bogus'"},
      {"ambiguous prefix", {"--h", "x.bed", "3"}, 255, "", "option '--h' is ambiguous"},
      {"missing required value", {"x.bed", "3", "-h"}, 255, "",
       "option requires an argument -- 'h'\n"},
      {"missing long value", {"x.bed", "3", "--seed"}, 255, "", "option '--seed' requires an argument"},
      {"value given to a flag", {"--initialize=1", "x.bed", "3"}, 255, "",
       "option '--initialize' doesn't allow an argument"},
  });
}

TEST(OptionsCommandLine, OversizedArgumentsNeverCrash) {
  // Each argument is far longer than usual; none may crash the parser, and refusals echo the whole
  // text.
  const std::string longName = std::string(100000, 'a') + ".bed";
  std::string longList = "[";
  // The list 0..20000 holds 20001 distinct whole weights, so no two share a result name.
  for (int n = 0; n < 20000; ++n) longList += std::to_string(n) + ",";
  longList += "20000]";
  const std::string longK(5000, '9');
  const std::string longOption = "--" + std::string(50000, 'z');
  // A 3000-digit criterion is an integer text and saturates to the INT_MAX cap. A code followed by
  // 20000 commas passes, while 20000 commas alone name no chromosome.
  runCliCases({
      {"long input name", {longName, "3"}, kParses, kSummary, ""},
      {"long penalty list", {"-l", longList, "x.bed", "3"}, kParses, kSummary, ""},
      {"long K", {"x.bed", longK}, 255, kSummary + "Invalid K value: " + longK + "\n", ""},
      {"long unknown option", {longOption, "x.bed", "3"}, 255, "", "unrecognized option"},
      {"long criterion", {"-C", std::string(3000, '1'), "x.bed", "3"}, kParses,
       summary(kSeed43, kBlock, kQN3, majorLine("at 2147483647 iterations"), kNoBoot), ""},
      {"long haploid list", {"-x", "male:23" + std::string(20000, ','), "x.bed", "3"}, kParses,
       kHaploidOk + kSummary, ""},
      {"long haploid list of commas", {"-x", "male:" + std::string(20000, ','), "x.bed", "3"}, 255,
       "Invalid chromosome list '" + std::string(20000, ',') +
           "' in the haploid option: it names no chromosome\n",
       ""},
  });
}

TEST(OptionsCommandLine, SeedFromTheClock) {
  // "time" is matched without regard to case.
  for (const char* value : {"time", "TiMe"}) {
    // Clock readings taken before and after the run bracket the seed it prints.
    const long before = static_cast<long>(std::time(nullptr));
    RunResult r = runKelvanore({"-s", value, "x.bed", "3"});
    const long after = static_cast<long>(std::time(nullptr));
    const std::string out = afterBanner(r.out);
    ASSERT_TRUE(startsWith(out, "Random seed: ")) << out;
    // 13 is the length of "Random seed: ", so strtol starts at the seed's digits.
    const long seed = std::strtol(out.c_str() + 13, nullptr, 10);
    EXPECT_GE(seed, before);
    EXPECT_LE(seed, after);
  }
}

}  // namespace
