/*
 * Utilisation-distribution raster: a weighted sum of isotropic bivariate
 * normal components on a grid of square cells.
 *
 * Cell (i, j), centred on (x_i, y_j) with half-width h = (x_1 - x_0) / 2 taken
 * from the x centres for both axes, accumulates over the components k, in
 * order,
 *     cell = ((c - d) * (a - b)) * w_k + cell,
 * with s_k = sqrt(v_k + v_k), a, b = erf(((h + x_i) - mx_k) / s_k),
 * erf(((x_i - h) - mx_k) / s_k) and c, d the same on the y edges. No factor
 * 1/4 is applied: a cell holds four times the weighted probability mass the
 * components place in it.
 *
 * Method. The bivariate term is separable: a - b depends only on (k, i) and
 * c - d only on (k, j), so each component costs at most 2 (nx + ny) erf calls
 * instead of 4 nx ny. On ordered centres, a binary search on the edge
 * arguments finds the window of cells where |z| < 8; beyond it erf is exactly
 * +-1 on both edges and the difference exactly +0, so only the window is
 * evaluated, and an edge shared bit for bit by two neighbouring cells is
 * evaluated once. Components are taken one after another over the whole raster;
 * every cell still sees them in increasing k, with the same operands in the
 * same order, so the raster is bit-identical to the cell-by-cell loop.
 *
 * erf saturates to exactly +-1 a few standard deviations out, so a component
 * leaves a - b (or c - d) exactly 0 outside a box of columns (rows). A term
 * (0 * q) * w with q and w finite is +-0, and adding +-0 never changes a
 * cell: cells start at +0 and a sum is -0 only when both addends are, so no
 * cell is ever -0, and x + (+-0) is x for every other x, NaN and +-Inf
 * included. Such cells are skipped. Exactness decides the fallbacks: a
 * non-finite weight (0 * Inf is NaN) or a NaN difference (0 * NaN is NaN,
 * e.g. zero variance with the mean exactly on an edge, or a NaN mean) makes
 * the component visit every cell, as the plain loop does.
 *
 * Degenerate grids: with nx < 2 there is no cell size and nothing is written
 * (the R side refuses such grids); nx <= 0 or ny <= 0 writes nothing. A
 * negative component count is taken as 0, so every cell is set to 0.
 *
 * Cell updates: the loop over the cells of a component's box is written
 * with restrict pointers so that it vectorises, and on x86-64 it is built
 * twice, for AVX2 and for the baseline instruction set; each call of the
 * entry asks the processor which one it may run (host/common.h). Lanes do
 * the same multiplications and addition in the same order as the scalar
 * loop, and contraction into fused multiply-adds, which would round once
 * instead of twice, is switched off for this file, so every path gives the
 * same doubles. LORMET_PLAIN_LOOPS builds the scalar loop alone and
 * LORMET_BASELINE_LOOPS the baseline build alone (the tests compare them).
 *
 * Working storage: 3 (nx + ny) doubles and nx + ny bytes for one call.
 */
#include "lormet.h"
#include "../host/common.h"

#include <cmath>
#include <cstddef>

/* Every product rounded before it is added. */
#include "../host/no-contraction.h"

namespace {

/* erf(z) is exactly +-1 for |z| >= saturatedArgument: the true value lies
 * within erfc(8) ~ 1e-29 of +-1, far inside half an ulp of 1 (2^-54), and
 * libm's tail branch returns +-1 from |z| ~ 6 on. fillRaster() checks the
 * two end points once per call and otherwise evaluates every edge. */
inline double saturatedArgument() { return 8.0; }

struct Axis {
    const double *lowEdge;  /* centre - h */
    const double *highEdge; /* h + centre */
    double *difference;     /* erf difference across each cell of the axis */
    /* lowEdge[i] has the bits of highEdge[i - 1], so its erf is known */
    const unsigned char *sharesEdge;
    int n;
    bool ordered; /* both edge vectors non-decreasing, low <= high */
};

/* The evaluated window [begin, end) of one axis, and in it the first and last
 * non-zero difference (NaN counts as non-zero); last < first when every
 * difference is 0. */
struct Span {
    int begin;
    int end;
    int first;
    int last;
    bool hasNaN;
};

Axis makeAxis(const double *centres, int n, double h)
{
    double *low = reinterpret_cast<double *>(R_alloc(3 * (std::size_t)n, sizeof(double)));
    double *high = low + n;
    unsigned char *shares = reinterpret_cast<unsigned char *>(R_alloc(n, 1));
    Axis axis = {low, high, high + n, shares, n, true};
    for (int i = 0; i < n; i++) {
        low[i] = centres[i] - h;
        high[i] = h + centres[i];
        shares[i] = i > 0 && low[i] == high[i - 1] &&
                    std::signbit(low[i]) == std::signbit(high[i - 1]);
        /* written as negations so that NaN edges count as disorder */
        if (!(low[i] <= high[i]) || (i > 0 && !(low[i - 1] <= low[i] && high[i - 1] <= high[i])))
            axis.ordered = false;
    }
    return axis;
}

/* First index whose argument (edge[i] - mean) / s is above (or, with
 * inclusive, at least) the bound; n if none. The edges are ordered and s is
 * positive and finite, so the computed arguments are non-decreasing: IEEE
 * subtraction and division by a positive number are monotone. */
int firstArgumentBeyond(const double *edge, int n, double mean, double s,
                        double bound, bool inclusive)
{
    int lo = 0, hi = n;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        const double z = (edge[mid] - mean) / s;
        if (inclusive ? z >= bound : z > bound)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

/* Differences across the cells of the axis, evaluated in the window outside
 * which both edge arguments are saturated on the same side. */
Span edgeDifferences(const Axis &axis, double mean, double s, bool windowed)
{
    Span span = {0, axis.n, axis.n, -1, false};
    if (windowed && axis.ordered && s > 0 && s < INFINITY && std::isfinite(mean)) {
        span.begin = firstArgumentBeyond(axis.highEdge, axis.n, mean, s, -saturatedArgument(), false);
        /* low <= high edge, so end >= begin */
        span.end = firstArgumentBeyond(axis.lowEdge, axis.n, mean, s, saturatedArgument(), true);
    }
    double previousA = 0;
    for (int i = span.begin; i < span.end; i++) {
        const double a = std::erf((axis.highEdge[i] - mean) / s);
        const double b = i > span.begin && axis.sharesEdge[i]
                             ? previousA
                             : std::erf((axis.lowEdge[i] - mean) / s);
        previousA = a;
        const double diff = a - b;
        axis.difference[i] = diff;
        if (diff != 0) {
            if (span.first > i)
                span.first = i;
            span.last = i;
            if (std::isnan(diff))
                span.hasNaN = true;
        }
    }
    return span;
}

/* Outside the window the difference is 1 - 1 or -1 - (-1), that is +0. */
void completeDifferences(const Axis &axis, const Span &span)
{
    for (int i = 0; i < span.begin; i++)
        axis.difference[i] = 0;
    for (int i = span.end; i < axis.n; i++)
        axis.difference[i] = 0;
}

/* Adds one component's terms to the cells of columns [i0, i1] and rows
 * [j0, j1]; returns the number of cells visited. */
LORMET_LOOP_BODY double addComponentCells(double *LORMET_RESTRICT raster, int ny,
                                          const double *LORMET_RESTRICT dx,
                                          const double *LORMET_RESTRICT dy, double weight,
                                          int i0, int i1, int j0, int j1)
{
    for (int i = i0; i <= i1; i++) {
        double *LORMET_RESTRICT column = raster + (std::size_t)i * ny;
        const double dxi = dx[i];
        for (int j = j0; j <= j1; j++)
            column[j] = (dy[j] * dxi) * weight + column[j];
    }
    return (double)(i1 - i0 + 1) * (j1 - j0 + 1);
}

typedef double AddComponent(double *, int, const double *, const double *, double, int, int,
                            int, int);

double addComponentBaseline(double *raster, int ny, const double *dx, const double *dy,
                            double weight, int i0, int i1, int j0, int j1)
{
    return addComponentCells(raster, ny, dx, dy, weight, i0, i1, j0, j1);
}

#ifdef LORMET_AVX2_LOOPS
LORMET_TARGET_AVX2
double addComponentAvx2(double *raster, int ny, const double *dx, const double *dy,
                        double weight, int i0, int i1, int j0, int j1)
{
    return addComponentCells(raster, ny, dx, dy, weight, i0, i1, j0, j1);
}
#endif

/* The build of the cell loop this processor runs. */
AddComponent *cellLoop(bool avx2)
{
#ifdef LORMET_AVX2_LOOPS
    if (avx2)
        return addComponentAvx2;
#endif
    (void)avx2;
    return addComponentBaseline;
}

void fillRaster(double *raster, int nComponents, const double *meanX,
                const double *meanY, const double *variance,
                const double *weight, const double *xCentres,
                const double *yCentres, int ny, int nx, bool avx2)
{
    if (nx < 2 || ny <= 0)
        return;
    const double h = (xCentres[1] - xCentres[0]) * 0.5;
    const std::size_t nCells = (std::size_t)nx * ny;
    for (std::size_t c = 0; c < nCells; c++)
        raster[c] = 0;
    if (nComponents <= 0)
        return;

    const Axis xs = makeAxis(xCentres, nx, h);
    const Axis ys = makeAxis(yCentres, ny, h);
    const bool windowed = std::erf(saturatedArgument()) == 1 &&
                          std::erf(-saturatedArgument()) == -1;
    /* An erf call costs about as much as this many cell updates. */
    const double erfWork = 40;
    AddComponent *const addComponent = cellLoop(avx2);
    double work = 0;
    for (int k = 0; k < nComponents; k++) {
        const double s = std::sqrt(variance[k] + variance[k]);
        const Span spanX = edgeDifferences(xs, meanX[k], s, windowed);
        const Span spanY = edgeDifferences(ys, meanY[k], s, windowed);
        const double w = weight[k];
        double done = erfWork * ((spanX.end - spanX.begin) + (spanY.end - spanY.begin) + 1);
        if (!std::isfinite(w) || spanX.hasNaN || spanY.hasNaN) {
            completeDifferences(xs, spanX);
            completeDifferences(ys, spanY);
            done += addComponent(raster, ny, xs.difference, ys.difference, w,
                                 0, nx - 1, 0, ny - 1);
        } else if (w != 0 && spanX.last >= 0 && spanY.last >= 0)
            done += addComponent(raster, ny, xs.difference, ys.difference, w,
                                 spanX.first, spanX.last, spanY.first, spanY.last);
        lormet::pollInterrupt(work, done);
    }
}

} /* namespace */

extern "C" void utilizationDistribution(double *raster, const void *,
                                        const int *nComponents,
                                        const double *meanX,
                                        const double *meanY,
                                        const double *variance,
                                        const double *weight,
                                        const double *xCentres,
                                        const double *yCentres,
                                        const int *ny, const int *nx)
{
    fillRaster(raster, *nComponents, meanX, meanY, variance, weight, xCentres,
               yCentres, *ny, *nx, lormet::hasAvx2());
}
