/*
 * Fuzzing harness: the utilisation-distribution raster of Gaussian
 * components and the encounter raster, both over a grid of cell centres.
 *
 * Grids of up to 9 x 9 centres (any count from -1 up, the vectors of exactly
 * that length) and up to 10 components. Invariants on every input:
 * - nothing is written past the nx * ny cells; with nx or ny not positive
 *   nothing is written at all; otherwise every cell is written (for the UD
 *   raster, which needs two x centres for its cell size, from nx = 2 up);
 * - with no components every cell is exactly 0.
 * For ordinary inputs (zero or magnitudes within [1e-50, 1e50]) with
 * positive variances (standard deviations) and non-negative weights:
 * - utilizationDistribution: every cell is finite, non-negative and at most
 *   4 times the weights' total (each cell holds four times a probability
 *   mass); the cell sizes must be positive, x centres increasing;
 * - encounterUD: every cell is finite and non-negative, and at most the
 *   weighted sum of the components' peak densities.
 */
#include "check.h"
#include "input.h"
#include "lormet.h"

namespace {

struct Components {
    int k;
    double *meanX, *meanY, *variance, *weight;
};

Components takeComponents(FuzzInput &in, int k)
{
    Components c = {k, takeDoubles(in, k), takeDoubles(in, k), takeDoubles(in, k), takeDoubles(in, k)};
    return c;
}

bool ordinaryPositive(const double *v, int n)
{
    for (int i = 0; i < n; i++)
        if (!(v[i] > 0) || !isOrdinary(v[i]))
            return false;
    return true;
}

bool ordinaryNonNegative(const double *v, int n)
{
    for (int i = 0; i < n; i++)
        if (!(v[i] >= 0) || !isOrdinary(v[i]))
            return false;
    return true;
}

double total(const double *v, int n)
{
    double s = 0;
    for (int i = 0; i < n; i++)
        s += v[i];
    return s;
}

void checkWritten(const char *entry, const double *raster, int nx, int ny, int nCells, int minNx)
{
    CHECK(sameBits(raster[nCells], untouched()), "%s wrote past the raster", entry);
    if (nx < minNx)
        return;
    if (nx <= 0 || ny <= 0) {
        for (int i = 0; i <= nCells; i++)
            CHECK(sameBits(raster[i], untouched()), "%s wrote cell %d of an empty grid", entry, i);
        return;
    }
    for (int i = 0; i < nx * ny; i++)
        CHECK(!sameBits(raster[i], untouched()), "%s left cell %d unwritten", entry, i);
}

void checkRaster(FuzzInput &in, const double *xs, int nx, const double *ys, int ny, int nCells)
{
    const int k = takeCount(in, -1, 10);
    Components c = takeComponents(in, k);
    const double *ignored = takeDoubles(in, 0);
    double *raster = filledDoubles(in, nCells + 1, untouched());
    utilizationDistribution(raster, ignored, &k, c.meanX, c.meanY, c.variance, c.weight, xs, ys, &ny, &nx);
    /* A single x centre gives no cell size: what is written then is the
     * entry's choice, as long as it stays within the raster. */
    checkWritten("utilizationDistribution", raster, nx, ny, nCells, 2);
    if (nx < 2 || ny <= 0)
        return;
    const int kk = k > 0 ? k : 0;
    for (int i = 0; i < nx * ny && kk == 0; i++)
        CHECK(sameBits(raster[i], 0.0), "utilizationDistribution cell %d is %a with no components", i, raster[i]);
    const bool ordinary = allOrdinary(xs, nx) && allOrdinary(ys, ny) && allOrdinary(c.meanX, kk) &&
                          allOrdinary(c.meanY, kk) && ordinaryPositive(c.variance, kk) &&
                          ordinaryNonNegative(c.weight, kk) && nx >= 2 && xs[1] > xs[0];
    if (!ordinary)
        return;
    const double bound = 4 * total(c.weight, kk) * (1 + 1e-12);
    for (int i = 0; i < nx * ny; i++)
        CHECK(std::isfinite(raster[i]) && raster[i] >= 0 && raster[i] <= bound,
              "utilizationDistribution cell %d = %a outside [0, %a]", i, raster[i], bound);
}

void checkEncounterRaster(FuzzInput &in, const double *xs, int nx, const double *ys, int ny, int nCells)
{
    const int k = takeCount(in, -1, 10);
    Components c = takeComponents(in, k);
    const double *otherX = takeDoubles(in, k), *otherY = takeDoubles(in, k), *otherSd = takeDoubles(in, k);
    const double distance = takeDouble(in);
    const double *ignored = takeDoubles(in, 0);
    double *raster = filledDoubles(in, nCells + 1, untouched());
    encounterUD(raster, ignored, &distance, &k, c.meanX, c.meanY, c.variance, c.weight,
                otherX, otherY, otherSd, xs, ys, &ny, &nx);
    checkWritten("encounterUD", raster, nx, ny, nCells, 0);
    if (nx <= 0 || ny <= 0)
        return;
    const int kk = k > 0 ? k : 0;
    for (int i = 0; i < nx * ny && kk == 0; i++)
        CHECK(sameBits(raster[i], 0.0), "encounterUD cell %d is %a with no components", i, raster[i]);
    const bool ordinary = allOrdinary(xs, nx) && allOrdinary(ys, ny) && allOrdinary(c.meanX, kk) &&
                          allOrdinary(c.meanY, kk) && ordinaryPositive(c.variance, kk) &&
                          ordinaryNonNegative(c.weight, kk) && allOrdinary(otherX, kk) &&
                          allOrdinary(otherY, kk) && ordinaryPositive(otherSd, kk) &&
                          distance >= 0 && isOrdinary(distance);
    if (!ordinary)
        return;
    double bound = 0;
    for (int i = 0; i < kk; i++)
        bound += c.weight[i] / (c.variance[i] * 6.283185307179586);
    bound *= 1 + 1e-12;
    for (int i = 0; i < nx * ny; i++)
        CHECK(std::isfinite(raster[i]) && raster[i] >= 0 && raster[i] <= bound,
              "encounterUD cell %d = %a outside [0, %a]", i, raster[i], bound);
}

} /* namespace */

void exercise(FuzzInput &in)
{
    const int nx = takeCount(in, -1, 9), ny = takeCount(in, -1, 9);
    const double *xs = takeDoubles(in, nx), *ys = takeDoubles(in, ny);
    const int nCells = nx > 0 && ny > 0 ? nx * ny : 0;
    if (takeByte(in) & 1)
        checkRaster(in, xs, nx, ys, ny, nCells);
    else
        checkEncounterRaster(in, xs, nx, ys, ny, nCells);
}
