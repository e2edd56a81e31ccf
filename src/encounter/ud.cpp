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
 * beyond about 38.6 standard deviations of the first distribution. The skip
 * is taken only when the term could not have been NaN (finite weight and
 * finite Marcum arguments, for which the tail is finite), so every other
 * term and every sum keeps its doubles and NaN in gives NaN out.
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

/* Marcum evaluations between two checks for a user interrupt. */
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

double cellValue(const Components &c, double r, double gx, double gy)
{
    double cell = 0.0;
    for (int k = 0; k < c.n; k++) {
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

void fillRaster(const Components &c, double r, const double *xCentres,
                const double *yCentres, int nx, int ny, double *raster)
{
    const double workPerColumn = static_cast<double>(ny) * c.n;
    double workSinceCheck = 0.0;
    for (int i = 0; i < nx; i++) {
        for (int j = 0; j < ny; j++)
            raster[i * ny + j] = cellValue(c, r, xCentres[i], yCentres[j]);
        workSinceCheck += workPerColumn;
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
