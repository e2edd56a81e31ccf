/* Placeholder until the speed raster lands. */
#include "lormet.h"
extern "C" SEXP speedDistribution(SEXP, SEXP, SEXP, SEXP) { return R_NilValue; }
