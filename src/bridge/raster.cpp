/* Placeholder until the raster lands. */
#include "lormet.h"
extern "C" void utilizationDistribution(double *, const void *, const int *,
    const double *, const double *, const double *, const double *,
    const double *, const double *, const int *, const int *) {}
