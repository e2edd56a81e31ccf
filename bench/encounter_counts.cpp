// The encounter raster of src/encounter/raster.cpp with the counts of the
// terms it left out and evaluated: compiled by bench/encounter.R with
// R CMD SHLIB (the source directory on the include path), never part of the
// package.
#include "encounter/raster.cpp"

// As encounterUD, with counts = (underflow, rounding, evaluated).
extern "C" void encounter_raster_counts(double *raster, double *counts,
                                        const double *distance, const int *nComponents,
                                        const double *meanX, const double *meanY,
                                        const double *variance, const double *weight,
                                        const double *otherX, const double *otherY,
                                        const double *otherSd, const double *xCentres,
                                        const double *yCentres, const int *ny, const int *nx)
{
    if (*nx <= 0 || *ny <= 0)
        return;
    const Components c = {*nComponents > 0 ? *nComponents : 0, meanX, meanY, variance,
                          weight, otherX, otherY, otherSd};
    const TermCounts done =
        fillRaster(c, *distance, xCentres, yCentres, *nx, *ny, raster, lormet::hasAvx2());
    counts[0] = done.underflow;
    counts[1] = done.rounding;
    counts[2] = done.evaluated;
}
