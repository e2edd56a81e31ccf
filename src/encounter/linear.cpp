/* Placeholder until the linear encounter sweep lands. */
#include "lormet.h"
extern "C" void encounterLinearIntervals(double *, const double *, const int *,
    const double *, const int *, const double *, double *) {}
extern "C" void encounterLinear(double *total, const double *r, const int *nA,
    const double *a, const int *nB, const double *b)
{ encounterLinearIntervals(total, r, nA, a, nB, b, nullptr); }
