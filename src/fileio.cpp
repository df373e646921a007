#include "fileio.h"

#include <strings.h>

#include <cstddef>
#include <string>

#include "bedfile.h"
#include "genotypes.h"
#include "matrix_files.h"
#include "options.h"
#include "pedfile.h"
#include "popfile.h"
#include "run_state.h"
#include "stops.h"
#include "utils.h"

namespace {

// One of the two starting matrices: K rows by `columns`.
struct StartingMatrix {
  const char* letter;  // "Q" or "P", as the messages name it
  int columns;         // I for Q, L for P
  bool estimated;      // false: held fixed, so its values must lie in [0, 1]
  bool showSizes;      // a wrong size also prints the sizes found (Q only)
};

// Reads the starting file name into two equal matrices, the starting point
// (old) and the current one; false, with both untouched, when there is no
// such file. A file of the wrong size, or fixed values outside [0, 1], end
// the run.
bool readStartingFile(const std::string& name, const StartingMatrix& m, DMatrix*& old, DMatrix*& current) {
  DMatrix* in = readStartingMatrix(name);
  if (!in) return false;
  const std::string letter = m.letter;
  printLine("  Read " + letter + " input from " + name);
  if (in->size1() != static_cast<std::size_t>(K) || in->size2() != static_cast<std::size_t>(m.columns)) {
    const std::string sizes = "  " + std::to_string(in->size1()) + " " + std::to_string(in->size2());
    // Only this frame holds the matrix: freed, it is not reported as leaked at exit.
    delete in;
    if (!m.showSizes) stopWithMessage("  Incorrect " + letter + " input file size");
    printLine("  Incorrect " + letter + " input file size");
    stopWithMessage(sizes);
  }
  if (!m.estimated) checkFixedValues(*in, name);
  const std::string what = "the starting " + letter + " (" + to_string(K) + " x " + to_string(m.columns) + ")";
  old = copyMatrix(*in, what);
  current = copyMatrix(*old, what);
  delete in;
  return true;
}

}  // namespace

int readInputFiles(int initializeFromFilesFlag, DatasetMetadata& meta) {
  const std::string suffix = nameOf(Options::inputFileSuffix);
  const std::string base = nameOf(Options::inputFileBase);
  const std::string prefix = nameOf(Options::inputFilePrefix);
  const std::string k = to_string(K);

  if (strcasecmp(suffix.c_str(), "geno") == 0)
    stopWithMessage("EIGENSTRAT file input no longer supported.  Please use PLINK .bed format.");
  else if (strcasecmp(suffix.c_str(), "ped") == 0)
    readPlinkFiles(base, meta);
  else if (strcasecmp(suffix.c_str(), "bed") == 0)
    readPlinkBedFiles(base, meta);
  else
    stopWithMessage("Input file extension not recognized.");

  validateInput(*N, meta);

  if (initializeFromFilesFlag != 0) {
    printLine("Initializing parameter matrices from input files:");

    const std::string qName = prefix + "." + k + ".Q.in";
    const bool qRead = readStartingFile(qName, {"Q", I, Options::estimateQ, true}, Qt_old, Qt);
    const std::string pName = prefix + "." + k + ".P.in";
    const bool pRead = readStartingFile(pName, {"P", L, Options::estimateP, false}, P_old, P);

    if (!qRead && !pRead) {
      printLine("  Could read neither Q nor P input file.  Make sure they have the '.in' suffix.");
      return -1;
    }
    // The other one would be drawn at random: held fixed, or with the point
    // estimation skipped, the random values would be written (and
    // bootstrapped) as the estimate.
    if (!qRead && !Options::estimateQ) stopWithMessage("  Could not read fixed Q from " + qName);
    if (!pRead && !Options::estimateP) stopWithMessage("  Could not read fixed P from " + pName);
    if (!qRead && Options::skipPointEstimation)
      stopWithMessage("  Could not read Q from " + qName + ", needed to skip point estimation");
    if (!pRead && Options::skipPointEstimation)
      stopWithMessage("  Could not read P from " + pName + ", needed to skip point estimation");
  }

  P_truth = nullptr;
  Qt_truth = nullptr;
  const std::size_t kRows = static_cast<std::size_t>(K);
  P_truth = readTruthMatrix(base + "." + k + ".P.truth", kRows, static_cast<std::size_t>(L));
  Qt_truth = readTruthMatrix(base + "." + k + ".Q.truth", kRows, static_cast<std::size_t>(I));
  if (P_truth || Qt_truth) printLine("Read \"true\" Q/P values from file.");

  if (Options::supervised) {
    printLine("Supervised analysis mode.  Examining .pop file...");
    if (readPopFile(base) != 0) stopWithMessage("Error reading .pop file!");
  }
  return 0;
}
