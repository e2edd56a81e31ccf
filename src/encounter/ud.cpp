/* Placeholder until the encounter raster lands. */
#include "lormet.h"
extern "C" void encounterUD(double *, const void *, const double *, const int *,
    const double *, const double *, const double *, const double *,
    const double *, const double *, const double *, const double *,
    const double *, const int *, const int *) {}
