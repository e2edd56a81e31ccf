/*
 * Encounter utilisation distribution on a grid of cell centres.
 *
 * Each component pairs two isotropic bivariate normal distributions, one per
 * animal. A cell accumulates, over the components in order,
 *
 *     w_k * g_k(cell) * P_k(cell),
 *
 * with g_k the density of the first distribution at the cell centre and P_k
 * = 1 - Q_1(d / s_k, r / s_k) the probability that a point of the second
 * distribution (mean at distance d from the centre, standard deviation s_k)
 * lies within r of the centre, Q_1 the first-order Marcum Q function.
 * P_k is the lower Marcum tail computed directly, not 1 - Q_1, so that the
 * small probabilities of a distant second animal keep their digits.
 *
 * Accuracy: each term to a few ulps beyond that of the lower tail (full
 * relative precision, see special/marcum.cpp); terms are summed in
 * component order.
 *
 * A term whose density underflows to 0 is exactly 0 and is skipped, saving
 * the Marcum Q evaluation, which is almost all of the cost; this happens
 * beyond about 38.6 standard deviations of the first distribution. Whole
 * columns of a component are left out where its x offset alone puts it
 * that far away; single terms are left out cell by cell. The skip is taken
 * only when the term could not have been NaN (finite weight and finite
 * Marcum arguments, for which the tail is finite), so every other term and
 * every sum keeps its doubles and NaN in gives NaN out.
 *
 * Raster: the cell of x centre i and y centre j is element i * ny + j; the
 * caller guarantees nx * ny <= 2^31 - 1.
 */
#include "lormet.h"
#include <R_ext/Utils.h>
#include <cmath>

#include "../special/marcum.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

/* exp(x) is 0 in double precision for every x below about -745.13 (half the
 * smallest subnormal); below this bound the call, slow in that range, is
 * not made. */
constexpr double kExpUnderflow = -746.0;

/* (cell x component) pairs between two checks for a user interrupt. */
constexpr double kInterruptWork = 1048576.0;

struct Components {
    int n;
    const double *meanX, *meanY, *variance, *weight;
    const double *otherX, *otherY, *otherSd;
};

/* Probability that a point of a bivariate normal with mean at distance
 * a standard deviations lies within b standard deviations: 1 - Q_1(a, b),
 * computed directly so that small probabilities keep their digits. */
inline double probabilityWithin(double a, double b)
{
    return marcum_tails(a, b).lower;
}

/* Largest magnitude among the centres; infinite or NaN when one is not
 * finite. */
double largestMagnitude(const double *centres, int n)
{
    double largest = 0.0;
    for (int i = 0; i < n; i++) {
        const double m = std::fabs(centres[i]);
        if (!(m <= largest))
            largest = m;
    }
    return largest;
}

/* Whether, in a column where its density underflows at every cell, every
 * term of component k is exactly 0 rather than NaN: the variance is finite
 * and positive (the density is 0, not 0/0), the weight finite, and the
 * distance to the second mean, its square and both Marcum arguments stay
 * finite at every cell of the grid (`reach`: the largest centre magnitudes,
 * summed over x and y). */
bool skippableComponent(const Components &c, int k, double r, double reach)
{
    const double v = c.variance[k], s = c.otherSd[k];
    if (!(v > 0 && std::isfinite(v) && std::isfinite(c.weight[k]) && s > 0 &&
          std::isfinite(s)))
        return false;
    /* twice a bound on |second mean - centre|, covering rounding */
    const double farthest = 2 * ((std::fabs(c.otherX[k]) + std::fabs(c.otherY[k])) + reach);
    return std::isfinite(farthest * farthest) && std::isfinite(farthest / s) &&
           std::isfinite(r / s);
}

/* Cell value over the components listed in `live`, in their order. A term
 * whose density underflows is skipped when it cannot be NaN. */
double cellValue(const Components &c, const int *live, int nLive, double r,
                 double gx, double gy)
{
    double cell = 0.0;
    for (int t = 0; t < nLive; t++) {
        const int k = live[t];
        const double v = c.variance[k];
        const double dx = gx - c.meanX[k], dy = gy - c.meanY[k];
        const double q = dx * dx + dy * dy;
        const double exponent = q / (v * -2);
        const double density =
            (exponent < kExpUnderflow ? 0.0 : std::exp(exponent)) / (v * kTwoPi);
        const double ox = c.otherX[k] - gx, oy = c.otherY[k] - gy;
        const double d = std::sqrt(ox * ox + oy * oy);
        const double s = c.otherSd[k];
        const double a = d / s, b = r / s;
        if (density == 0 && std::isfinite(c.weight[k]) && std::isfinite(a) &&
            std::isfinite(b))
            continue;
        cell = cell + probabilityWithin(a, b) * (c.weight[k] * density);
    }
    return cell;
}

/* Components that may have a nonzero term in the column at x centre gx.
 * A skippable component leaves out when its exponent from the x offset
 * alone is below the underflow bound: the y offset only adds to q, and the
 * rounded sum and quotient are monotone, so every cell's exponent is below
 * the bound too and every term is 0. */
int liveComponents(const Components &c, const int *skippable, double gx, int *live)
{
    int nLive = 0;
    for (int k = 0; k < c.n; k++) {
        const double dx = gx - c.meanX[k];
        if (skippable[k] && (dx * dx) / (c.variance[k] * -2) < kExpUnderflow)
            continue;
        live[nLive++] = k;
    }
    return nLive;
}

void fillRaster(const Components &c, double r, const double *xCentres,
                const double *yCentres, int nx, int ny, double *raster)
{
    int *skippable = reinterpret_cast<int *>(R_alloc(c.n > 0 ? c.n : 1, sizeof(int)));
    int *live = reinterpret_cast<int *>(R_alloc(c.n > 0 ? c.n : 1, sizeof(int)));
    const double reach = largestMagnitude(xCentres, nx) + largestMagnitude(yCentres, ny);
    for (int k = 0; k < c.n; k++)
        skippable[k] = skippableComponent(c, k, r, reach);

    double workSinceCheck = 0.0;
    for (int i = 0; i < nx; i++) {
        const int nLive = liveComponents(c, skippable, xCentres[i], live);
        for (int j = 0; j < ny; j++)
            raster[i * ny + j] = cellValue(c, live, nLive, r, xCentres[i], yCentres[j]);
        workSinceCheck += static_cast<double>(ny) * c.n;
        if (workSinceCheck >= kInterruptWork) {
            R_CheckUserInterrupt();
            workSinceCheck = 0.0;
        }
    }
}

} /* namespace */

extern "C" void encounterUD(double *raster, const void *, const double *distance,
                            const int *nComponents, const double *meanX,
                            const double *meanY, const double *variance,
                            const double *weight, const double *otherX,
                            const double *otherY, const double *otherSd,
                            const double *xCentres, const double *yCentres,
                            const int *ny, const int *nx)
{
    if (*nx <= 0)
        return;
    const int nComp = *nComponents > 0 ? *nComponents : 0;
    const Components c = {nComp, meanX, meanY, variance, weight,
                          otherX, otherY, otherSd};
    fillRaster(c, *distance, xCentres, yCentres, *nx, *ny, raster);
}
