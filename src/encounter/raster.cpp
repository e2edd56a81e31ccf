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
 * Terms that are exactly 0 are skipped, saving the Marcum evaluation, which
 * is almost all of the cost: where the density underflows (beyond about
 * 38.6 standard deviations of the first distribution) and where the
 * probability within r does (the second mean more than 40 standard
 * deviations beyond r). A component is passed over in whole columns, and in
 * the cells of a column, where its x or y offset alone puts its density out
 * of reach; other terms are tested cell by cell. A term is skipped only
 * when it could not have been NaN (finite weighted density and Marcum
 * arguments, for which the tail is finite), so every other term and every
 * sum keeps its doubles, and NaN in gives NaN out.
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

/* A squared offset beyond kFarExponent * v along one axis alone makes the
 * exponent q / (-2 v) fall below -750 (less a few ulps), so the density
 * underflows whatever the other offset: q only grows with it, and rounding
 * keeps the sum and the quotient monotone. */
constexpr double kFarExponent = 1500.0;

/* With a - b above this the probability within b is exactly 0 in double
 * precision: it is below Phi(b - a) (the second point must at least get
 * within b along the direction of its mean), and Phi(-40) is about
 * 1e-349, far below half the smallest subnormal, 2.5e-324. */
constexpr double kTailUnderflow = 40.0;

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

/* Term of component k at the cell centre (gx, gy), and whether it may be
 * left out: it cannot be NaN, and its density or its probability within r
 * is exactly 0. */
inline bool componentTerm(const Components &c, int k, double r, double gx,
                          double gy, double *term)
{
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
    const double weighted = c.weight[k] * density;
    if (std::isfinite(weighted) && std::isfinite(a) && std::isfinite(b) &&
        (density == 0 || a - b > kTailUnderflow))
        return false;
    *term = probabilityWithin(a, b) * weighted;
    return true;
}

/* Adds the terms of component k to the column of cells at x centre gx.
 * Cells whose y offset alone puts the density out of reach (farSquared
 * finite) are passed over. */
void addComponent(const Components &c, int k, double farSquared, double r,
                  double gx, const double *yCentres, int ny, double *column)
{
    const double my = c.meanY[k];
    for (int j = 0; j < ny; j++) {
        const double dy = yCentres[j] - my;
        if (dy * dy > farSquared)
            continue;
        double term;
        if (componentTerm(c, k, r, gx, yCentres[j], &term))
            column[j] = column[j] + term;
    }
}

/* The components are taken one at a time over a whole column of cells and
 * each cell adds them in component order, so every cell's sum is formed
 * exactly as a loop over its components would form it. */
void fillRaster(const Components &c, double r, const double *xCentres,
                const double *yCentres, int nx, int ny, double *raster)
{
    double *farSquared = reinterpret_cast<double *>(R_alloc(c.n > 0 ? c.n : 1, sizeof(double)));
    const double reach = largestMagnitude(xCentres, nx) + largestMagnitude(yCentres, ny);
    for (int k = 0; k < c.n; k++)
        farSquared[k] = skippableComponent(c, k, r, reach)
                            ? kFarExponent * c.variance[k]
                            : R_PosInf;

    double workSinceCheck = 0.0;
    for (int i = 0; i < nx; i++) {
        double *column = raster + i * ny;
        for (int j = 0; j < ny; j++)
            column[j] = 0.0;
        const double gx = xCentres[i];
        for (int k = 0; k < c.n; k++) {
            const double dx = gx - c.meanX[k];
            if (dx * dx > farSquared[k])
                continue;
            addComponent(c, k, farSquared[k], r, gx, yCentres, ny, column);
        }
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
