/*
 * Encounter utilisation distribution on a grid of cell centres.
 *
 * Each component pairs two isotropic bivariate normal distributions, one per
 * animal. A cell accumulates, over the components in order,
 *
 *     cell = cell + P_k * (w_k * g_k),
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
 * Method: a term is left out, before its Marcum tail is evaluated (almost
 * all of the cost), when adding it provably cannot change its cell. Every
 * other term is added in component order with the same operands, so the
 * raster has the doubles of the plain loop over cells and components, NaN
 * in giving NaN out. Two reasons leave a term out:
 *
 *  - Underflow: the term is exactly +-0 and cannot be NaN (finite weighted
 *    density and Marcum arguments). This is so where exp() of the density's
 *    exponent is 0 (beyond about 38.6 standard deviations) and where the
 *    probability within r is (the second mean more than 40 standard
 *    deviations beyond r). Adding +-0 leaves every cell as it is: cells
 *    start at +0 and never become -0 under round-to-nearest.
 *
 *  - Rounding: the cell is finite and not 0, and the term is finite with
 *    |term| < 2^(e - 54), e the binary exponent of the cell (2^e <= |cell|
 *    < 2^(e+1)). The doubles next to the cell lie 2^(e-52) above it and
 *    2^(e-52), or 2^(e-53) when |cell| = 2^e, below it; the exact sum lies
 *    within less than half of either gap, so cell + term rounds to the cell
 *    itself, ties excluded (round-to-nearest, IEEE 754 4.3.1). A cell that
 *    is 0 keeps every term that is not exactly 0.
 *
 * The rounding test applies to components whose terms are all finite
 * (finite positive variance and standard deviation, finite weight and
 * means, a weight over 2 pi v that stays finite, finite centres). It bounds
 * |term| <= |P| |w g| (1 + 2^-53) in log2 units, before exp() or the tail
 * is called, with two bits of margin: one for the roundings of the bound's
 * own arithmetic (each below 2^-50 relative) and one for the computed tail,
 * taken to be within a factor 2 of the true one (below).
 *
 *  - From the density alone (P <= 1): |w g| <= |w| / (2 pi v)
 *    exp(-q / (2 v)), that is log2 |w| / (2 pi v) - q / (2 v ln 2).
 *
 *  - Then with a and b = r / s in hand, from a bound on the probability.
 *    P is the mass of a unit bivariate normal with mean at distance a in the
 *    disc of radius b about the origin. The density there is at most
 *    exp(-(a - b)_+^2 / 2) / (2 pi) and the disc's area is pi b^2, so
 *        P <= (b^2 / 2) exp(-(a - b)_+^2 / 2).
 *    For a > b the disc also lies in the half-plane beyond distance
 *    g = a - b from the mean along its direction, so P <= Phi(-g), with
 *    Chernoff's bound Phi(-g) <= exp(-g^2 / 2) / 2 and Mills' ratio
 *    Phi(-g) <= phi(g) / g:
 *        P <= min(1/2, 1 / (g sqrt(2 pi))) exp(-g^2 / 2).
 *    Before the square root and the divisions that give a, the same bound
 *    is tried with (a - b)_+^2 >= 0.8 a^2 - 4 b^2 (from (x + y)^2 <=
 *    x^2 / 0.8 + y^2 / 0.2), a^2 = d^2 / s^2, which leaves out most of
 *    these terms at the cost of a few multiplications.
 *    (The Rice distribution: S. O. Rice, Bell Syst. Tech. J. 23, 1944;
 *    Mills' ratio: Abramowitz and Stegun 26.2.12, whose series' remainder
 *    alternates; Chernoff's bound: Boucheron, Lugosi and Massart,
 *    Concentration Inequalities, 2013, section 2.2.)
 *
 * The computed tail is within a factor 2 of the true one by a wide margin:
 * special/marcum.cpp gives the smaller tail to about 1e-13 relative, within
 * a few times its conditioning, which is below 2^-20 relative for a < 2^26.
 * For a >= 2^26 only P <= 1 is used, and no tail bound below 2^-1000 (where
 * the computed tail may become subnormal and lose relative precision).
 *
 * Two cheaper proofs of underflow come first, from multiplications only:
 * where q / (2 v ln 2), with the margins of the density bound, exceeds 1100,
 * the computed exponent q / (v * -2) lies below -760 and exp() is not
 * called; where a^2 (the squared distance times 1 / s^2, both below their
 * true values by the margin 2^-40) exceeds (b + 40)^2 (1 + 2^-40), the
 * computed a exceeds b + 40 by at least 40 * 2^-43, far more than the
 * roundings of a = d / s and of a - b (below 2^-47 at 40), so a - b > 40.
 *
 * Components are taken one at a time over a whole column of cells and each
 * cell adds them in component order; a component is passed over in whole
 * columns, and in the cells of a column, where its x or y offset alone puts
 * its density out of reach, or the offset from the second mean alone puts
 * the tail out of reach (the two animals far apart: most components leave
 * all but a few cells thus). Within a column the cheap bounds (density
 * alone, the tail bound without a square root, the two underflow proofs)
 * run over the component's cells in one vectorised pass; the cells they
 * keep go through the other bounds, and the tails still needed join a
 * queue. The queue's tails are evaluated together (special/marcum.cpp
 * interleaves the Neumann series of eight at a time, with the operations
 * of the single evaluation) and then added to their cells in queue order.
 * Components enter the queue in their order, so each cell still adds its
 * terms in component order; a cell gets one term per component, so the
 * order in which a column's cells are served changes no sum.
 *
 * The queue is emptied after each component, except where no weight is
 * negative (nor NaN): then it collects the tails of several components.
 * Their terms are then >= 0 or NaN, so a cell only grows (or becomes
 * infinite or NaN, which no finite term changes), and a rounding bound
 * taken from the cell before queued terms are added, which is what the
 * tests of later components see, is at most that of the cell they would
 * meet in the plain loop: a term it leaves out is left out rightly. Terms
 * not left out are added with the same operands in the same order, so
 * the doubles are those of the plain loop either way.
 *
 * Raster: the cell of x centre i and y centre j is element i * ny + j; the
 * caller guarantees nx * ny <= 2^31 - 1.
 */
#include "lormet.h"
#include "../host/common.h"
#include "../special/marcum.h"

#include <cmath>
#include <cstdint>
#include <cstring>

/* Every product rounded before it is added, as in the plain sum. */
#include "../host/no-contraction.h"

namespace {

/* exp(x) is 0 in double precision for every x below about -745.13 (half the
 * smallest subnormal); below this bound the call, slow in that range, is
 * not made. */
constexpr double expUnderflow = -746.0;

/* A squared offset beyond farExponent * v along one axis alone makes the
 * exponent q / (-2 v) fall below -750 (less a few ulps), so the density
 * underflows whatever the other offset: q only grows with it, and rounding
 * keeps the sum and the quotient monotone. */
constexpr double farExponent = 1500.0;

/* With a - b above this the probability within b is exactly 0 in double
 * precision: it is below Phi(b - a), and Phi(-40) is about 1e-349, far
 * below half the smallest subnormal, 2.5e-324. */
constexpr double tailUnderflow = 40.0;

/* Where q / (2 v ln 2), as bounded below with its margins, exceeds this,
 * q / (2 v) exceeds 760 and the exponent of the density, q / (v * -2) as
 * computed, lies below expUnderflow: the term is exactly 0. */
constexpr double densityUnderflowLog2 = 1100.0;

/* A term below 2^(e - roundingBits), e the binary exponent of its cell,
 * leaves the cell unchanged (see the header). */
constexpr int roundingBits = 54;

/* Relative error covered on a computed squared distance in log2 units: the
 * few roundings that form it are below 2^-50. */
constexpr double squareShrink = 1 - 0x1p-40;

/* 1 / (2 ln 2): exp(-x / 2) = 2^(-x * halfOverLn2). */
constexpr double halfOverLn2 = 0.72134752044448170368;

/* Where the Marcum tail is trusted to a factor 2 (see the header). */
constexpr double trustedTailArgument = 0x1p26;
constexpr double trustedTailSquared = 0x1p51;
constexpr double smallestTrustedLog2 = -1000;

/* A Marcum evaluation costs about as much as this many cell updates, the
 * unit of the interrupt poll; a term passed over, about one. */
constexpr double marcumWork = 700;

struct Components {
    int n;
    const double *meanX, *meanY, *variance, *weight;
    const double *otherX, *otherY, *otherSd;
};

/* What fillRaster() did with the terms it met: left out because they are
 * exactly 0 (or their whole column or cell is out of the density's reach),
 * left out because they cannot change their cell, and evaluated. */
struct TermCounts {
    double underflow;
    double rounding;
    double evaluated;
};

/* Per component: the squared offset along one axis beyond which the density
 * underflows (infinite when terms may be NaN), whether every term is finite,
 * an upper bound on log2 |w| / (2 pi v) plus the margins of the density
 * bound, 1 / (2 v ln 2), 1 / s^2 with its margin and the a^2 beyond which
 * the tail is 0 (see addComponent(); infinite when terms may be NaN), and
 * the run [yBegin, yEnd) of rows within both reaches (every row where the
 * centres are not ascending or a term may be NaN): it is the same in every
 * column. */
struct Reach {
    double *farSquared;
    unsigned char *finite;
    double *scaleLog2;
    double *perSquare;
    double *inverseSdSquared;
    double *tailFarSquared;
    int *yBegin;
    int *yEnd;
};

/* Binary exponent e of a normal double x (2^e <= |x| < 2^(e+1)); false for
 * 0, subnormals, infinities and NaN. */
inline bool binaryExponent(double x, int *e)
{
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int field = static_cast<int>((bits >> 52) & 0x7ff);
    *e = field - 1023;
    return field != 0 && field != 0x7ff;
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

/* Whether every term of component k is finite at every cell of the grid
 * (`reach`: the largest centre magnitudes, summed over x and y): the
 * variance is finite and positive and the weighted density, at most
 * |w| / (2 pi v), finite; the distance to the second mean, its square and
 * both Marcum arguments stay finite. The tail is then finite too. */
bool finiteComponent(const Components &c, int k, double r, double reach)
{
    const double v = c.variance[k], s = c.otherSd[k], w = c.weight[k];
    if (!(v > 0 && std::isfinite(v) && std::isfinite(w) && s > 0 &&
          std::isfinite(s) && std::isfinite(c.meanX[k]) && std::isfinite(c.meanY[k])))
        return false;
    if (!std::isfinite(2 * (std::fabs(w) * (1 / (v * lormet::twoPi)))))
        return false;
    /* twice a bound on |second mean - centre|, covering rounding */
    const double farthest = 2 * ((std::fabs(c.otherX[k]) + std::fabs(c.otherY[k])) + reach);
    return std::isfinite(farthest * farthest) && std::isfinite(farthest / s) &&
           std::isfinite(r / s);
}

/* Upper bound on log2 P for the tail at (a, b), less the one bit by which
 * the computed tail may exceed the true one (see the header): the smallest
 * of the factors (1 or 1/2, b^2 / 2 with its log2 in `cap` for a <= b and
 * a > b, and Mills' 1 / (g sqrt(2 pi))) times exp(-(a - b)_+^2 / 2), the
 * squared gap shrunk to cover its roundings. */
inline double tailLog2Bound(double a, double b, const double cap[2])
{
    if (!(a < trustedTailArgument))
        return 0;
    if (!(a > b))
        return cap[0];
    const double gap = a - b;
    /* Mills' ratio: Phi(-g) <= phi(g) / g, and g >= 2^e; log2 sqrt(2 pi) is
     * 1.32574... */
    double factor = cap[1];
    int gapExponent;
    if (binaryExponent(gap, &gapExponent) && -gapExponent - 1.3257 < factor)
        factor = -gapExponent - 1.3257;
    const double bound = factor - gap * gap * halfOverLn2 * squareShrink;
    return bound < smallestTrustedLog2 ? smallestTrustedLog2 : bound;
}

/* Whether the centres are finite and non-decreasing: then the y offsets of
 * a finite mean are non-decreasing too (rounding is monotone), and the
 * cells within reach of a component along y form one run. */
bool ascending(const double *centres, int n)
{
    for (int j = 0; j < n; j++)
        if (!std::isfinite(centres[j]) || (j > 0 && !(centres[j - 1] <= centres[j])))
            return false;
    return true;
}

/* First index in [0, n) at which the monotone predicate holds; n if none. */
template <class Predicate>
int firstWhere(int n, Predicate holds)
{
    int lo = 0, hi = n;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (holds(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

Reach componentReach(const Components &c, double r, const double *xCentres,
                     int nx, const double *yCentres, int ny)
{
    const int n = c.n > 0 ? c.n : 1;
    Reach reach;
    reach.farSquared = reinterpret_cast<double *>(R_alloc(5 * (std::size_t)n, sizeof(double)));
    reach.scaleLog2 = reach.farSquared + n;
    reach.perSquare = reach.scaleLog2 + n;
    reach.inverseSdSquared = reach.perSquare + n;
    reach.tailFarSquared = reach.inverseSdSquared + n;
    reach.finite = reinterpret_cast<unsigned char *>(R_alloc(n, 1));
    reach.yBegin = reinterpret_cast<int *>(R_alloc(2 * (std::size_t)n, sizeof(int)));
    reach.yEnd = reach.yBegin + n;
    const double centres = largestMagnitude(xCentres, nx) + largestMagnitude(yCentres, ny);
    const bool yAscending = ascending(yCentres, ny);
    for (int k = 0; k < c.n; k++) {
        const bool finite = finiteComponent(c, k, r, centres);
        const double v = c.variance[k], s = c.otherSd[k];
        reach.finite[k] = finite;
        const double farSquared = finite ? farExponent * v : R_PosInf;
        reach.farSquared[k] = farSquared;
        /* |term| <= 2 |w g| (1 + 2^-53) with a computed tail of at most 2,
         * and |w g| <= 2^(log2 |w| / (2 pi v) - q / (2 v ln 2)) to within
         * relative errors below 2^-50 in the exponent and the factor: two
         * bits of margin cover them. */
        reach.scaleLog2[k] = finite ? std::log2(std::fabs(c.weight[k])) -
                                          std::log2(v * lormet::twoPi) + 2
                                    : R_PosInf;
        reach.perSquare[k] = finite ? halfOverLn2 / v : 0;
        /* 1 / s^2 with its rounding covered, and the a^2 = d^2 / s^2 beyond
         * which the tail is 0 (see addComponent()) */
        const double b = r / s;
        const double inverseSdSquared = 1 / (s * s) * squareShrink;
        const double tailFarSquared =
            finite ? (b + tailUnderflow) * (b + tailUnderflow) / squareShrink : R_PosInf;
        reach.inverseSdSquared[k] = inverseSdSquared;
        reach.tailFarSquared[k] = tailFarSquared;
        /* With ascending centres the rows whose offset from the first mean
         * is within the density's reach form one run, and so do those
         * whose offset from the second mean alone keeps a^2 within the
         * tail's: a^2 only grows with the x offset. */
        const double my = c.meanY[k], oy = c.otherY[k];
        if (yAscending && finite) {
            const int densityBegin = firstWhere(ny, [&](int j) {
                const double dy = yCentres[j] - my;
                return dy >= 0 || dy * dy <= farSquared;
            });
            const int densityEnd = firstWhere(ny, [&](int j) {
                const double dy = yCentres[j] - my;
                return dy > 0 && dy * dy > farSquared;
            });
            const int tailBegin = firstWhere(ny, [&](int j) {
                const double d = oy - yCentres[j];
                return d <= 0 || (d * d) * inverseSdSquared <= tailFarSquared;
            });
            const int tailEnd = firstWhere(ny, [&](int j) {
                const double d = oy - yCentres[j];
                return d < 0 && (d * d) * inverseSdSquared > tailFarSquared;
            });
            reach.yBegin[k] = densityBegin > tailBegin ? densityBegin : tailBegin;
            reach.yEnd[k] = densityEnd < tailEnd ? densityEnd : tailEnd;
        } else {
            reach.yBegin[k] = 0;
            reach.yEnd[k] = ny;
        }
    }
    return reach;
}

/* The rounding bound of a cell: e - roundingBits for a normal cell of binary
 * exponent e, else -inf. */
inline double roundingLog2(double cell)
{
    int e;
    return binaryExponent(cell, &e) ? static_cast<double>(e - roundingBits) : R_NegInf;
}

/* Tails queued across components are evaluated once this many have
 * gathered (a few groups of the interleaved Neumann series); each queued
 * component's rounding bounds are those of the cells before the queue. */
constexpr int queueLength = 64;

/* Per column of cells: the log2 bound below which a term leaves each cell
 * unchanged (-inf where the cell is 0 or not a normal double, so that no
 * term is left out on rounding), room for one component's cells that pass
 * the cheap tests, and the queue of tails to evaluate: cell, Marcum
 * arguments a and b, weighted density and tail: fewer than queueLength
 * tails of earlier components plus at most one column of the next; and
 * whether the processor runs the AVX2 builds of the loops. */
struct ColumnWork {
    double *smallest;
    unsigned char *mark;
    int *candidate;
    int *cell;
    double *tailArgument;
    double *tailDistance;
    double *weighted;
    double *tail;
    int queued;
    bool avx2;
};

ColumnWork columnWork(int ny, bool avx2)
{
    ColumnWork work;
    work.avx2 = avx2;
    const std::size_t n = ny;
    const std::size_t queue = n + queueLength;
    work.smallest = reinterpret_cast<double *>(R_alloc(n + 4 * queue, sizeof(double)));
    work.tailArgument = work.smallest + n;
    work.tailDistance = work.tailArgument + queue;
    work.weighted = work.tailDistance + queue;
    work.tail = work.weighted + queue;
    work.candidate = reinterpret_cast<int *>(R_alloc(n + queue, sizeof(int)));
    work.mark = reinterpret_cast<unsigned char *>(R_alloc(n, 1));
    work.cell = work.candidate + n;
    work.queued = 0;
    return work;
}

/* Evaluates the queued tails and adds each term to its cell in queue order,
 * then brings the cells' rounding bounds up to date. */
void addQueuedTails(double *column, ColumnWork &work, TermCounts &counts)
{
    const int n = work.queued;
    marcumLowerTails(work.tailArgument, work.tailDistance, work.tail, n, work.avx2);
    for (int m = 0; m < n; m++) {
        const int j = work.cell[m];
        column[j] = column[j] + work.tail[m] * work.weighted[m];
        work.smallest[j] = roundingLog2(column[j]);
    }
    counts.evaluated += n;
    work.queued = 0;
}

/* What the cheap bounds make of a cell: a term left out on rounding, a
 * term to test further, a cell out of the density's reach along y. */
constexpr unsigned char leftOut = 0, tested = 1, outOfReach = 2; /* one bit each */

/* One finite component's constants for the cheap bounds on a column: its
 * mean y, dx^2, the density bound's scale and factor per squared offset,
 * the squared y offset of underflow, the second mean's y, its squared x
 * offset, 1 / s^2 and 4 b^2 (both with their margins), the a^2 beyond
 * which the tail is 0 and log2 min(1, b^2 / 2). */
struct CheapBounds {
    double meanY, dxSquared, scaleLog2, perSquare, farSquared;
    double otherY, oxSquared, inverseSdSquared, fourBSquared, tailFarSquared, cap;
};

/* Marks the cells of rows [begin, end): out of reach (along y, or where the
 * density or the tail is exactly 0, see densityUnderflowLog2 and
 * tailFarSquared in addComponent()), or left out
 * from the density alone, or by the tail bound without a square root or a
 * division: (a - b)^2 >= 0.8 a^2 - 4 b^2 for all a, b, and a^2 = d^2 / s^2
 * (see the header). A cell whose bound is -inf fails both rounding tests.
 * No branches, so that the loop vectorises, for each instruction set. */
LORMET_LOOP_BODY void markCells(unsigned char *LORMET_RESTRICT mark,
                                const double *LORMET_RESTRICT yCentres,
                                const double *LORMET_RESTRICT smallest, int begin, int end,
                                const CheapBounds &bounds)
{
    const double my = bounds.meanY, dxSquared = bounds.dxSquared;
    const double scaleLog2 = bounds.scaleLog2, perSquare = bounds.perSquare;
    const double farSquared = bounds.farSquared, otherY = bounds.otherY;
    const double oxSquared = bounds.oxSquared, inverseSdSquared = bounds.inverseSdSquared;
    const double fourBSquared = bounds.fourBSquared, cap = bounds.cap;
    const double tailFarSquared = bounds.tailFarSquared;
    for (int j = begin; j < end; j++) {
        const double dy = yCentres[j] - my;
        const double dySquared = dy * dy;
        const double densityLog2 = scaleLog2 - (dxSquared + dySquared) * perSquare;
        const double oy = otherY - yCentres[j];
        const double aSquared = (oxSquared + oy * oy) * inverseSdSquared;
        const double gapSquared = 0.8 * aSquared * squareShrink - fourBSquared;
        const bool byDensity = densityLog2 <= smallest[j];
        const bool byTail = (gapSquared > 0) & (aSquared < trustedTailSquared) &
                            (densityLog2 + cap - gapSquared * halfOverLn2 * squareShrink <=
                             smallest[j]);
        const bool out = (dySquared > farSquared) |
                         ((dxSquared + dySquared) * perSquare > densityUnderflowLog2) |
                         (aSquared > tailFarSquared);
        mark[j] = static_cast<unsigned char>(out * outOfReach + (!out & !(byDensity | byTail)) * tested);
    }
}

void markCandidatesBaseline(unsigned char *mark, const double *yCentres, const double *smallest,
                            int begin, int end, const CheapBounds &bounds)
{
    markCells(mark, yCentres, smallest, begin, end, bounds);
}

#ifdef LORMET_AVX2_LOOPS
LORMET_TARGET_AVX2
void markCandidatesAvx2(unsigned char *mark, const double *yCentres, const double *smallest,
                        int begin, int end, const CheapBounds &bounds)
{
    markCells(mark, yCentres, smallest, begin, end, bounds);
}
#endif

void markCandidates(bool avx2, unsigned char *mark, const double *yCentres,
                    const double *smallest, int begin, int end, const CheapBounds &bounds)
{
#ifdef LORMET_AVX2_LOOPS
    if (avx2)
        return markCandidatesAvx2(mark, yCentres, smallest, begin, end, bounds);
#endif
    (void)avx2;
    markCandidatesBaseline(mark, yCentres, smallest, begin, end, bounds);
}

/* Adds the terms of component k to the column of cells at x centre gx,
 * where dx = gx - mx_k. With ascending y centres only the run of cells
 * whose y offset is within reach (found once per component, see Reach) is
 * visited; the cells outside it are
 * exactly those the per-cell test would pass over. Terms of a finite
 * component are bounded in two steps before exp() or the tail is called:
 * from the density alone, then with the tail bound. The first, cheap
 * bounds run over the whole run without branches; the cells they leave go
 * through the others, and the tails that remain join the column's queue
 * (see the header). */
void addComponent(const Components &c, const Reach &reach, int k, double r,
                  double gx, double dx, const double *yCentres, int ny,
                  ColumnWork &work, TermCounts &counts)
{
    const double v = c.variance[k], w = c.weight[k], s = c.otherSd[k];
    const double my = c.meanY[k], ox = c.otherX[k] - gx, otherY = c.otherY[k];
    const double farSquared = reach.farSquared[k];
    const bool finite = reach.finite[k];
    const double scaleLog2 = reach.scaleLog2[k], perSquare = reach.perSquare[k];
    const int begin = reach.yBegin[k], end = reach.yEnd[k];
    if (begin == end) {
        counts.underflow += ny;
        return;
    }
    const double b = r / s;
    /* log2 of min(1, b^2 / 2) and of min(1/2, b^2 / 2): b^2 / 2 < 2^(2 e + 1) */
    double cap[2] = {0, -1};
    int bExponent;
    if (binaryExponent(b, &bExponent)) {
        cap[0] = std::fmin(cap[0], 2.0 * bExponent + 1);
        cap[1] = std::fmin(cap[1], 2.0 * bExponent + 1);
    }
    /* 1 / s^2 and 4 b^2 (1 + 2^-40), their roundings covered */
    const double inverseSdSquared = reach.inverseSdSquared[k];
    const double fourBSquared = 4 * (b * b) / squareShrink;
    const double *smallest = work.smallest;
    int *candidate = work.candidate;
    int nCandidates = 0;
    std::int64_t underflow = ny - (end - begin), rounding = 0;
    if (finite) {
        /* a^2 as computed here is below the true one; above (b + 40)^2
         * (1 + 2^-40) the computed a exceeds b + 40 by far more than the
         * roundings of a and of a - b, so the tail is left out as 0. */
        const double tailFarSquared = reach.tailFarSquared[k];
        const CheapBounds bounds = {my, dx * dx, scaleLog2, perSquare * squareShrink, farSquared,
                                    otherY, ox * ox, inverseSdSquared, fourBSquared,
                                    tailFarSquared, cap[0]};
        markCandidates(work.avx2, work.mark, yCentres, smallest, begin, end, bounds);
        /* Few cells are tested further: eight marks at a time are read as
         * one word, and a word without one is passed over whole, its cells
         * out of reach counted from its bytes' second bits. */
        const unsigned char *marks = work.mark;
        constexpr std::uint64_t lowBits = 0x0101010101010101u;
        std::int64_t far = 0;
        int j = begin;
        for (; j + 8 <= end; j += 8) {
            std::uint64_t word;
            std::memcpy(&word, marks + j, sizeof word);
            far += static_cast<std::int64_t>((((word >> 1) & lowBits) * lowBits) >> 56);
            if ((word & lowBits) == 0)
                continue;
            for (int i = j; i < j + 8; i++) {
                candidate[nCandidates] = i;
                nCandidates += marks[i] == tested;
            }
        }
        for (; j < end; j++) {
            far += marks[j] == outOfReach;
            candidate[nCandidates] = j;
            nCandidates += marks[j] == tested;
        }
        underflow += far;
        rounding += (end - begin) - far - nCandidates;
    } else {
        for (int j = begin; j < end; j++) {
            const double dy = yCentres[j] - my;
            if (dy * dy > farSquared) {
                underflow++;
                continue;
            }
            candidate[nCandidates++] = j;
        }
    }
    int nTails = work.queued;
    for (int m = 0; m < nCandidates; m++) {
        const int j = candidate[m];
        const double dy = yCentres[j] - my;
        const double q = dx * dx + dy * dy;
        const double oy = otherY - yCentres[j];
        const double distanceSquared = ox * ox + oy * oy;
        const double exponent = q / (v * -2);
        const double a = std::sqrt(distanceSquared) / s;
        if (finite && (exponent < expUnderflow || a - b > tailUnderflow)) {
            underflow++;
            continue;
        }
        if (finite) {
            const double densityLog2 = scaleLog2 - q * perSquare * squareShrink;
            if (densityLog2 + tailLog2Bound(a, b, cap) <= smallest[j]) {
                rounding++;
                continue;
            }
        }
        const double density =
            (exponent < expUnderflow ? 0.0 : std::exp(exponent)) / (v * lormet::twoPi);
        const double weighted = w * density;
        if ((finite || (std::isfinite(weighted) && std::isfinite(a) && std::isfinite(b))) &&
            (density == 0 || a - b > tailUnderflow)) {
            underflow++;
            continue;
        }
        work.cell[nTails] = j;
        work.tailArgument[nTails] = a;
        work.tailDistance[nTails] = b;
        work.weighted[nTails] = weighted;
        nTails++;
    }
    work.queued = nTails;
    counts.underflow += underflow;
    counts.rounding += rounding;
}

/* Whether no weight is negative or NaN, so that every term is >= 0 or NaN
 * and tails may be queued across components (see the header). */
bool noNegativeWeight(const Components &c)
{
    for (int k = 0; k < c.n; k++)
        if (!(c.weight[k] >= 0))
            return false;
    return true;
}

TermCounts fillRaster(const Components &c, double r, const double *xCentres,
                      const double *yCentres, int nx, int ny, double *raster, bool avx2)
{
    const Reach reach = componentReach(c, r, xCentres, nx, yCentres, ny);
    ColumnWork columnScratch = columnWork(ny, avx2);
    const bool queueAcrossComponents = noNegativeWeight(c);
    TermCounts counts = {0, 0, 0};
    double work = 0;
    for (int i = 0; i < nx; i++) {
        double *column = raster + (std::size_t)i * ny;
        for (int j = 0; j < ny; j++) {
            column[j] = 0.0;
            columnScratch.smallest[j] = R_NegInf;
        }
        const double gx = xCentres[i];
        const double evaluatedBefore = counts.evaluated;
        double visited = c.n;
        for (int k = 0; k < c.n; k++) {
            const double dx = gx - c.meanX[k];
            const double ox = c.otherX[k] - gx;
            /* out of the density's reach, or of the tail's (a^2 only grows
             * with the y offset): every cell of the column */
            if (dx * dx > reach.farSquared[k] ||
                (ox * ox) * reach.inverseSdSquared[k] > reach.tailFarSquared[k]) {
                counts.underflow += ny;
                continue;
            }
            addComponent(c, reach, k, r, gx, dx, yCentres, ny, columnScratch, counts);
            if (!queueAcrossComponents || columnScratch.queued >= queueLength)
                addQueuedTails(column, columnScratch, counts);
            visited += ny;
        }
        addQueuedTails(column, columnScratch, counts);
        lormet::pollInterrupt(work, visited + (counts.evaluated - evaluatedBefore) * marcumWork);
    }
    return counts;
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
    /* Without x or y centres there is no cell to write. */
    if (*nx <= 0 || *ny <= 0)
        return;
    const int nComp = *nComponents > 0 ? *nComponents : 0;
    const Components c = {nComp, meanX, meanY, variance, weight,
                          otherX, otherY, otherSd};
    fillRaster(c, *distance, xCentres, yCentres, *nx, *ny, raster, lormet::hasAvx2());
}
