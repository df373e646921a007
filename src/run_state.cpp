/*
 * Defines every run-state variable with its listed initial value, and makes the matrix copies
 * those variables hold.
 */
#include "run_state.h"

#include "stops.h"

#define KELVANORE_DEFINE_RUN_STATE(kind, type, name, initial) type name = initial;
KELVANORE_RUN_STATE(KELVANORE_DEFINE_RUN_STATE)
#undef KELVANORE_DEFINE_RUN_STATE

const std::string ALLCHRS_PROXY = "ALL_CHROMOSOMES";

DMatrix* copyMatrix(const DMatrix& M, const std::string& what) {
  // Names this copy in the out-of-memory stop's line while it allocates.
  const AllocationName name(what);
  return new DMatrix(M);
}
