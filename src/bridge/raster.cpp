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
 * instead of 4 nx ny. erf is exactly +-1 beyond some argument, which each
 * call finds for the maths library it runs on (saturation()): on ordered
 * centres only the window of cells where an edge's argument lies inside it
 * is evaluated (beyond it the difference is exactly +0), an edge whose
 * argument lies beyond it takes +-1 without a call, and an edge shared bit
 * for bit by two neighbouring cells is evaluated once. The window's ends
 * come from a floor on the spacing of the edges, a cell wider on each side,
 * checked against the exact argument of the edge just beyond (a search on
 * the arguments where the spacing misleads); its extra edges are saturated
 * and cost no call. The arguments and the differences of a window are
 * loops that vectorise, built twice as the cell loops are. Every cell sees
 * the components in increasing k, with the same operands in the same order,
 * so the raster is bit-identical to the cell-by-cell loop.
 *
 * Order of work. Where bridges are wide, the cell updates, not the erf
 * calls, are the work. Components are prepared in order into a batch (box,
 * weight, differences on the box's columns and rows), and the batch is then
 * added a tile of cells at a time: for each tile the components that reach
 * it, in component order. Each cell lies in one tile, so it still sees its
 * terms in increasing k. In a tile, four consecutive components whose
 * clipped boxes overlap well are added together over the union of their
 * boxes: each cell is loaded once, takes the four terms in order, and is
 * stored once, which halves the memory traffic of a term; a component's
 * differences outside its own box are 0 there, so its extra terms are +-0
 * and change nothing (below). Components whose terms may be NaN go one at a
 * time.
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
 * Cell updates: the loops over the cells of a tile are written with
 * restrict pointers so that they vectorise, and on x86-64 they are built
 * twice, for AVX2 and for the baseline instruction set; each call of the
 * entry asks the processor which one it may run (host/common.h). Lanes do
 * the same multiplications and addition in the same order as the scalar
 * loop, and contraction into fused multiply-adds, which would round once
 * instead of twice, is switched off for this file, so every path gives the
 * same doubles. LORMET_PLAIN_LOOPS builds the plain loop (scalar, one
 * component after another over the whole raster), LORMET_UD_UNTILED the
 * vectorised loop in that order, LORMET_BASELINE_LOOPS the baseline build
 * alone (the tests and benchmarks compare them).
 *
 * Working storage for one call: 6 (nx + ny) doubles, 2 (nx + ny) + 2 ints
 * and nx + ny bytes for the axes; a batch of up to 4096 components with a pool of at most
 * max(2^18, nx + ny) doubles for their differences (2 MB), an index
 * of its boxes by tile column, and four tiles' edges of padding.
 */
#include "lormet.h"
#include "../host/common.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

/* The error function the raster evaluates: the maths library's, or, in a
 * build for the tests, LORMET_UD_ERF, a function of the same type defined
 * beside this file (one that saturates elsewhere, as another library may). */
#ifdef LORMET_UD_ERF
double LORMET_UD_ERF(double);
#define LORMET_ERF LORMET_UD_ERF
#else
#define LORMET_ERF std::erf
#endif

/* Every product rounded before it is added. */
#include "../host/no-contraction.h"

namespace {

/* erf(z) is exactly 1 for z >= plus and exactly -1 for z <= -minus. The
 * true value lies within erfc(z) of +-1, below half an ulp of 1 (2^-54)
 * from z ~ 5.9 on, and a library rounds there to +-1; where each library
 * does so is its own, so each call of the entry finds it by bisection on
 * the doubles (some 2 x 64 erf calls), taking erf as non-decreasing, as
 * every library's is. NaN bounds (erf never +-1 short of infinity) make
 * every comparison false: every edge is then evaluated. */
struct Saturation {
    double plus, minus;
};

/* The least positive double z with erf(sign z) == sign, or NaN. */
double saturationBound(double sign)
{
    double hi = 1;
    while (LORMET_ERF(sign * hi) != sign) {
        if (hi == INFINITY)
            return NAN;
        hi = hi < 0x1p1000 ? hi * 2 : INFINITY;
    }
    /* positive doubles are ordered as their bit patterns */
    std::uint64_t lo = 0, top;
    std::memcpy(&top, &hi, sizeof top);
    while (top - lo > 1) {
        const std::uint64_t mid = lo + (top - lo) / 2;
        double z;
        std::memcpy(&z, &mid, sizeof z);
        if (LORMET_ERF(sign * z) == sign)
            top = mid;
        else
            lo = mid;
    }
    double z;
    std::memcpy(&z, &top, sizeof z);
    return z;
}

Saturation saturation()
{
    return {saturationBound(1), saturationBound(-1)};
}

/* erf(z) without the call where its value is known to be +-1. */
inline double saturatedErf(double z, const Saturation &sat)
{
    if (z >= sat.plus)
        return 1;
    if (z <= -sat.minus)
        return -1;
    return LORMET_ERF(z);
}

struct Axis {
    const double *lowEdge;  /* centre - h */
    const double *highEdge; /* h + centre */
    double *difference;     /* erf difference across each cell of the axis */
    double *argument;       /* room for the arguments of the high edges */
    double *lowArgument;    /* and of the low edges, then their erfs */
    double *highErf;
    /* lowEdge[i] has the bits of highEdge[i - 1], so its erf is known */
    const unsigned char *sharesEdge;
    /* the cells whose low edge is their own, in order, and how many of
     * them come before each cell (n + 1 counts) */
    const int *ownLow;
    const int *ownLowBefore;
    int n;
    bool ordered; /* both edge vectors non-decreasing, low <= high */
    /* the mean spacing of the edges, for the window's first guess */
    double spacing;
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
    double *low = reinterpret_cast<double *>(R_alloc(6 * (std::size_t)n, sizeof(double)));
    double *high = low + n;
    unsigned char *shares = reinterpret_cast<unsigned char *>(R_alloc(n, 1));
    int *own = reinterpret_cast<int *>(R_alloc(2 * (std::size_t)n + 1, sizeof(int)));
    int *ownBefore = own + n;
    Axis axis = {low, high, high + n, high + 2 * n, high + 3 * n, high + 4 * n, shares, own,
                 ownBefore, n, true, 0};
    int nOwn = 0;
    for (int i = 0; i < n; i++) {
        low[i] = centres[i] - h;
        high[i] = h + centres[i];
        shares[i] = i > 0 && low[i] == high[i - 1] &&
                    std::signbit(low[i]) == std::signbit(high[i - 1]);
        ownBefore[i] = nOwn;
        if (!shares[i])
            own[nOwn++] = i;
        /* written as negations so that NaN edges count as disorder */
        if (!(low[i] <= high[i]) || (i > 0 && !(low[i - 1] <= low[i] && high[i - 1] <= high[i])))
            axis.ordered = false;
    }
    ownBefore[n] = nOwn;
    if (n > 1)
        axis.spacing = (high[n - 1] - high[0]) / (n - 1);
    return axis;
}

/* First index whose argument (edge[i] - mean) / s is above (or, with
 * inclusive, at least) the bound; n if none. The edges are ordered and s is
 * positive and finite, so the computed arguments are non-decreasing: IEEE
 * subtraction and division by a positive number are monotone, and the
 * index is the one place where the test turns from false to true. It is
 * looked for first around `guess`, the index the spacing gives, then by
 * bisection when a few steps from there do not find it. */
int firstArgumentBeyond(const double *edge, int n, double mean, double s, double bound,
                        bool inclusive, double guess)
{
    auto beyond = [&](int i) {
        const double z = (edge[i] - mean) / s;
        return inclusive ? z >= bound : z > bound;
    };
    int i = guess > 0 ? (guess < n ? (int)guess : n) : 0;
    for (int step = 0; step < 4; step++) {
        if (i < n && !beyond(i))
            i++;
        else if (i > 0 && beyond(i - 1))
            i--;
        else
            return i;
    }
    int lo = 0, hi = n;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (beyond(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

/* The index the spacing of `edge` puts at the argument `bound` (a guess). */
inline double guessIndex(const double *edge, double spacing, double mean, double s, double bound)
{
    return std::floor(((mean + bound * s) - edge[0]) / spacing);
}

inline int clampIndex(double i, int n)
{
    return i > 0 ? (i < n ? (int)i : n) : 0;
}

/* The window may be wider than the cells where an argument lies inside
 * the saturation bounds: its extra edges take +-1 without a call and its
 * extra differences are +0, which the cells skip. So each end is taken a
 * cell beyond the spacing's guess, where a single argument, computed
 * exactly, shows every edge past it saturated (a branch that almost always
 * goes the same way); where it does not, the end is searched for. */
int windowBegin(const Axis &axis, double mean, double s, double bound)
{
    const double guess = guessIndex(axis.highEdge, axis.spacing, mean, s, bound) + 1;
    const int i = clampIndex(guess - 1, axis.n);
    if (i == 0 || (axis.highEdge[i - 1] - mean) / s <= bound)
        return i;
    return firstArgumentBeyond(axis.highEdge, axis.n, mean, s, bound, false, guess);
}

int windowEnd(const Axis &axis, double mean, double s, double bound)
{
    const double guess = guessIndex(axis.lowEdge, axis.spacing, mean, s, bound) + 1;
    const int i = clampIndex(guess + 1, axis.n);
    if (i == axis.n || (axis.lowEdge[i] - mean) / s >= bound)
        return i;
    return firstArgumentBeyond(axis.lowEdge, axis.n, mean, s, bound, true, guess);
}

/* The loops of an axis's window that vectorise, built for AVX2 and for the
 * baseline instruction set as the cell loops are: the edges' arguments
 * (edge - mean) / s (a division is correctly rounded in every lane width),
 * and the differences across the cells, a cell whose low edge shares the
 * bits of the high edge before it taking that edge's erf. Each keeps its
 * operands in order and computes what the cell-by-cell loop does. */
struct EdgeLoops {
    void (*arguments)(const double *, const double *, int, int, double, double, double *,
                      double *);
    bool (*differences)(const double *, const double *, const unsigned char *, int, int,
                        double *);
};

LORMET_LOOP_BODY void argumentsBody(const double *LORMET_RESTRICT high,
                                    const double *LORMET_RESTRICT low, int begin, int end,
                                    double mean, double s, double *LORMET_RESTRICT zHigh,
                                    double *LORMET_RESTRICT zLow)
{
    for (int i = begin; i < end; i++) {
        zHigh[i] = (high[i] - mean) / s;
        zLow[i] = (low[i] - mean) / s;
    }
}

/* Cells begin + 1 .. end - 1; true if a difference is NaN. */
LORMET_LOOP_BODY bool differencesBody(const double *LORMET_RESTRICT erfHigh,
                                      const double *LORMET_RESTRICT erfLow,
                                      const unsigned char *LORMET_RESTRICT shares, int begin,
                                      int end, double *LORMET_RESTRICT difference)
{
    int nan = 0;
    for (int i = begin + 1; i < end; i++) {
        const double b = shares[i] ? erfHigh[i - 1] : erfLow[i];
        const double diff = erfHigh[i] - b;
        difference[i] = diff;
        nan |= diff != diff;
    }
    return nan != 0;
}

void argumentsBaseline(const double *high, const double *low, int begin, int end, double mean,
                       double s, double *zHigh, double *zLow)
{
    argumentsBody(high, low, begin, end, mean, s, zHigh, zLow);
}

bool differencesBaseline(const double *erfHigh, const double *erfLow, const unsigned char *shares,
                         int begin, int end, double *difference)
{
    return differencesBody(erfHigh, erfLow, shares, begin, end, difference);
}

#ifdef LORMET_AVX2_LOOPS
LORMET_TARGET_AVX2
void argumentsAvx2(const double *high, const double *low, int begin, int end, double mean,
                   double s, double *zHigh, double *zLow)
{
    argumentsBody(high, low, begin, end, mean, s, zHigh, zLow);
}

LORMET_TARGET_AVX2
bool differencesAvx2(const double *erfHigh, const double *erfLow, const unsigned char *shares,
                     int begin, int end, double *difference)
{
    return differencesBody(erfHigh, erfLow, shares, begin, end, difference);
}
#endif

EdgeLoops edgeLoops(bool avx2)
{
#ifdef LORMET_AVX2_LOOPS
    if (avx2)
        return {argumentsAvx2, differencesAvx2};
#endif
    (void)avx2;
    return {argumentsBaseline, differencesBaseline};
}

/* Differences across the cells of the axis, evaluated in the window outside
 * which both edge arguments are saturated on the same side. */
Span edgeDifferences(const Axis &axis, double mean, double s, const Saturation &sat,
                     const EdgeLoops &loops)
{
    Span span = {0, axis.n, axis.n, -1, false};
    if (axis.ordered && axis.spacing > 0 && s > 0 && s < INFINITY && std::isfinite(mean) &&
        !std::isnan(sat.plus + sat.minus)) {
        /* at or before the first cell whose high edge is above -minus, and
         * at or after the first whose low edge is at plus or beyond: low <=
         * high edge, so end >= begin */
        span.begin = windowBegin(axis, mean, s, -sat.minus);
        span.end = windowEnd(axis, mean, s, sat.plus);
    }
    double *difference = axis.difference, *zHigh = axis.argument, *zLow = axis.lowArgument;
    double *erfHigh = axis.highErf;
    const unsigned char *shares = axis.sharesEdge;
    const int begin = span.begin, end = span.end;
    /* The arguments, the erfs of the high edges, those of the low edges
     * that are their own and of the window's first, in place of their
     * arguments, then the differences. */
    loops.arguments(axis.highEdge, axis.lowEdge, begin, end, mean, s, zHigh, zLow);
    for (int i = begin; i < end; i++)
        erfHigh[i] = saturatedErf(zHigh[i], sat);
    for (int m = axis.ownLowBefore[begin]; m < axis.ownLowBefore[end]; m++) {
        const int i = axis.ownLow[m];
        zLow[i] = saturatedErf(zLow[i], sat);
    }
    bool nan = false;
    if (begin < end) {
        if (shares[begin])
            zLow[begin] = saturatedErf(zLow[begin], sat);
        difference[begin] = erfHigh[begin] - zLow[begin];
        nan = difference[begin] != difference[begin];
        nan |= loops.differences(erfHigh, zLow, shares, begin, end, difference);
    }
    span.hasNaN = nan;
    int first = span.begin, last = span.end - 1;
    while (first <= last && difference[first] == 0)
        first++;
    while (last >= first && difference[last] == 0)
        last--;
    if (first <= last) {
        span.first = first;
        span.last = last;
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

/* Adds one component's terms to a block of nColumns x nRows cells whose
 * first cell is `cells` (columns ny apart); dx and dy hold the component's
 * differences on the block's columns and rows. */
LORMET_LOOP_BODY void addCells(double *LORMET_RESTRICT cells, int ny,
                               const double *LORMET_RESTRICT dx,
                               const double *LORMET_RESTRICT dy, double weight, int nColumns,
                               int nRows)
{
    for (int i = 0; i < nColumns; i++) {
        double *LORMET_RESTRICT column = cells + (std::size_t)i * ny;
        const double dxi = dx[i];
        for (int j = 0; j < nRows; j++)
            column[j] = (dy[j] * dxi) * weight + column[j];
    }
}

/* The same for four components, one after another on each cell: the cell
 * is read and written once for the four terms, which are added in order
 * with the operations of four single calls. */
LORMET_LOOP_BODY void addCells4(double *LORMET_RESTRICT cells, int ny,
                                const double *LORMET_RESTRICT dx0,
                                const double *LORMET_RESTRICT dx1,
                                const double *LORMET_RESTRICT dx2,
                                const double *LORMET_RESTRICT dx3,
                                const double *LORMET_RESTRICT dy0,
                                const double *LORMET_RESTRICT dy1,
                                const double *LORMET_RESTRICT dy2,
                                const double *LORMET_RESTRICT dy3, const double *weight,
                                int nColumns, int nRows)
{
    const double w0 = weight[0], w1 = weight[1], w2 = weight[2], w3 = weight[3];
    for (int i = 0; i < nColumns; i++) {
        double *LORMET_RESTRICT column = cells + (std::size_t)i * ny;
        const double x0 = dx0[i], x1 = dx1[i], x2 = dx2[i], x3 = dx3[i];
        for (int j = 0; j < nRows; j++) {
            double cell = column[j];
            cell = (dy0[j] * x0) * w0 + cell;
            cell = (dy1[j] * x1) * w1 + cell;
            cell = (dy2[j] * x2) * w2 + cell;
            cell = (dy3[j] * x3) * w3 + cell;
            column[j] = cell;
        }
    }
}

/* A component whose terms may be NaN or infinite (a non-finite weight or a
 * NaN difference), over the cells of one tile. Where the cell and the term
 * are both NaN the sum keeps one of the two, and which one follows the
 * order in which the compiler gives the addition its operands: this loop
 * is compiled on its own, as the plain one is, not merged into the tile
 * loop around it. */
LORMET_NOINLINE void addNonFiniteCells(double *cells, int ny, const double *dx, const double *dy,
                                       double weight, int nColumns, int nRows)
{
    addCells(cells, ny, dx, dy, weight, nColumns, nRows);
}

/* A prepared component: its box of columns [i0, i1] and rows [j0, j1], its
 * weight, where its differences on the box's columns and rows start in the
 * batch's pool, and whether all its terms are finite. */
struct Box {
    int i0, i1, j0, j1;
    double weight;
    std::size_t dx, dy;
    bool finite;
};

/* A box clipped to a tile. */
struct Visit {
    const Box *box;
    int i0, i1, j0, j1;
};

/* Components prepared in order and not yet added: their boxes, the pool of
 * their differences, for each block of tileColumns columns the boxes that
 * reach it, in component order (filled by addBatchTiles()), and room for the
 * visits of one tile and for four components' differences on one tile. */
struct Batch {
    Box *boxes;
    int nBoxes, maxBoxes;
    double *pool;
    std::size_t used, poolSize;
    int *blockStart; /* nBlocks + 1 */
    int *members;
    int nBlocks;
    Visit *visits;
    double *padding;
};

/* Cells are added a tile at a time: tileColumns x tileRows cells (128 KB)
 * take every component of the batch that reaches them, in order, while
 * they stay in the processor's cache, four components at a time where
 * they can (addTile()). LORMET_UD_UNTILED (and LORMET_PLAIN_LOOPS) keeps
 * the plain order of work instead, one component after another over the
 * whole raster, for the tests and benchmarks that compare; the tile's
 * size may be set for them too. */
#if defined(LORMET_PLAIN_LOOPS) && !defined(LORMET_UD_UNTILED)
#define LORMET_UD_UNTILED
#endif
#ifdef LORMET_UD_UNTILED
constexpr int tileColumns = 1 << 30;
constexpr int tileRows = 1 << 30;
constexpr bool groupComponents = false;
#else
#ifndef LORMET_UD_TILE_COLUMNS
#define LORMET_UD_TILE_COLUMNS 64
#endif
#ifndef LORMET_UD_TILE_ROWS
#define LORMET_UD_TILE_ROWS 256
#endif
constexpr int tileColumns = LORMET_UD_TILE_COLUMNS;
constexpr int tileRows = LORMET_UD_TILE_ROWS;
constexpr bool groupComponents = true;
#endif
/* Room for one grouped component's differences on a tile. */
constexpr std::size_t paddingStride = groupComponents ? (std::size_t)tileColumns + tileRows : 0;

/* A batch holds up to this many components and differences. */
constexpr int batchBoxes = 4096;
constexpr std::size_t batchPool = 1 << 18;

Batch makeBatch(int nx, int ny, int nComponents)
{
    Batch batch;
    batch.maxBoxes = nComponents < batchBoxes ? nComponents : batchBoxes;
    /* room for one component over the whole grid, and no more than all of
     * them need */
    const std::size_t axes = (std::size_t)nx + ny;
    const std::size_t all = axes * nComponents;
    batch.poolSize = all < batchPool ? all : batchPool > axes ? batchPool : axes;
    batch.nBlocks = (nx - 1) / tileColumns + 1;
    batch.boxes = reinterpret_cast<Box *>(R_alloc(batch.maxBoxes, sizeof(Box)));
    batch.visits = reinterpret_cast<Visit *>(R_alloc(batch.maxBoxes, sizeof(Visit)));
    batch.pool = reinterpret_cast<double *>(R_alloc(batch.poolSize, sizeof(double)));
    batch.padding = groupComponents
                        ? reinterpret_cast<double *>(R_alloc(4 * paddingStride, sizeof(double)))
                        : nullptr;
    batch.blockStart = reinterpret_cast<int *>(R_alloc(batch.nBlocks + 1, sizeof(int)));
    /* A box of width W stored in the pool reaches at most W / tileColumns + 2
     * blocks, so the members fit in poolSize / tileColumns + 2 maxBoxes. */
    batch.members = reinterpret_cast<int *>(
        R_alloc(batch.poolSize / tileColumns + 2 * (std::size_t)batch.maxBoxes, sizeof(int)));
    batch.nBoxes = 0;
    batch.used = 0;
    return batch;
}

inline double area(int i0, int i1, int j0, int j1)
{
    return (double)(i1 - i0 + 1) * (j1 - j0 + 1);
}

/* The differences on [lo, hi] of a box whose own stretch is [own0, own1]
 * within it, starting at `values` for own0: 0 before and after it. */
inline void padded(double *room, int lo, int hi, int own0, int own1, const double *values)
{
    for (int i = lo; i < own0; i++)
        room[i - lo] = 0.0;
    for (int i = own0; i <= own1; i++)
        room[i - lo] = values[i - own0];
    for (int i = own1 + 1; i <= hi; i++)
        room[i - lo] = 0.0;
}

/* Component v's differences on the columns [i0, i1] and rows [j0, j1] that
 * hold its clipped box: taken from the pool where the two coincide, else
 * copied into `room` with 0 outside the box. A term of a finite component
 * there is then +-0, which leaves its cell as it is (see the header). */
inline void groupDifferences(const Batch &batch, const Visit &v, int i0, int i1, int j0, int j1,
                             double *room, const double **dx, const double **dy)
{
    const Box &box = *v.box;
    const double *x = batch.pool + box.dx + (v.i0 - box.i0);
    const double *y = batch.pool + box.dy + (v.j0 - box.j0);
    if (v.i0 == i0 && v.i1 == i1) {
        *dx = x;
    } else {
        padded(room, i0, i1, v.i0, v.i1, x);
        *dx = room;
    }
    room += tileColumns;
    if (v.j0 == j0 && v.j1 == j1) {
        *dy = y;
    } else {
        padded(room, j0, j1, v.j0, v.j1, y);
        *dy = room;
    }
}

/* Adds the visits of one tile in order: four finite components at a time
 * over the union of their clipped boxes where that adds at most a third
 * to their terms (narrow boxes that drift apart gain nothing from being
 * grouped, and pay for the padding), else one at a time. Returns the cell updates made. */
LORMET_LOOP_BODY double addTile(double *raster, int ny, Batch &batch, int nVisits)
{
    const Visit *visits = batch.visits;
    double done = 0;
    int v = 0;
    while (v < nVisits) {
        if (groupComponents && v + 4 <= nVisits && visits[v].box->finite &&
            visits[v + 1].box->finite && visits[v + 2].box->finite && visits[v + 3].box->finite) {
            int i0 = visits[v].i0, i1 = visits[v].i1, j0 = visits[v].j0, j1 = visits[v].j1;
            double own = 0;
            for (int g = 0; g < 4; g++) {
                const Visit &u = visits[v + g];
                i0 = u.i0 < i0 ? u.i0 : i0;
                i1 = u.i1 > i1 ? u.i1 : i1;
                j0 = u.j0 < j0 ? u.j0 : j0;
                j1 = u.j1 > j1 ? u.j1 : j1;
                own += area(u.i0, u.i1, u.j0, u.j1);
            }
            const double united = area(i0, i1, j0, j1);
            if (3 * united <= own) {
                const double *dx[4], *dy[4];
                double w[4];
                for (int g = 0; g < 4; g++) {
                    groupDifferences(batch, visits[v + g], i0, i1, j0, j1,
                                     batch.padding + g * paddingStride, &dx[g], &dy[g]);
                    w[g] = visits[v + g].box->weight;
                }
                addCells4(raster + (std::size_t)i0 * ny + j0, ny, dx[0], dx[1], dx[2], dx[3],
                          dy[0], dy[1], dy[2], dy[3], w, i1 - i0 + 1, j1 - j0 + 1);
                done += 4 * united;
                v += 4;
                continue;
            }
        }
        const Visit &u = visits[v];
        const Box &box = *u.box;
        double *cells = raster + (std::size_t)u.i0 * ny + u.j0;
        const double *dx = batch.pool + box.dx + (u.i0 - box.i0);
        const double *dy = batch.pool + box.dy + (u.j0 - box.j0);
        if (box.finite)
            addCells(cells, ny, dx, dy, box.weight, u.i1 - u.i0 + 1, u.j1 - u.j0 + 1);
        else
            addNonFiniteCells(cells, ny, dx, dy, box.weight, u.i1 - u.i0 + 1, u.j1 - u.j0 + 1);
        done += area(u.i0, u.i1, u.j0, u.j1);
        v++;
    }
    return done;
}

typedef void AddBatch(double *, int, int, Batch &, double &);

/* Adds the batch's components to the raster tile by tile, each tile taking
 * them in component order, and empties the batch. Every cell lies in one
 * tile, so it sees its terms in the order of the plain loop. */
LORMET_LOOP_BODY void addBatchTiles(double *raster, int nx, int ny, Batch &batch, double &work)
{
    int *start = batch.blockStart;
    for (int b = 0; b <= batch.nBlocks; b++)
        start[b] = 0;
    for (int m = 0; m < batch.nBoxes; m++)
        for (int b = batch.boxes[m].i0 / tileColumns; b <= batch.boxes[m].i1 / tileColumns; b++)
            start[b + 1]++;
    for (int b = 0; b < batch.nBlocks; b++)
        start[b + 1] += start[b];
    for (int m = 0; m < batch.nBoxes; m++)
        for (int b = batch.boxes[m].i0 / tileColumns; b <= batch.boxes[m].i1 / tileColumns; b++)
            batch.members[start[b]++] = m;
    /* start[b] is now the end of block b's members, the start of block b + 1's */
    for (int b = 0; b < batch.nBlocks; b++) {
        const int first = b > 0 ? start[b - 1] : 0, end = start[b];
        if (first == end)
            continue;
        const int c0 = b * tileColumns;
        const int c1 = (nx - c0 > tileColumns ? c0 + tileColumns : nx) - 1;
        double done = 0;
        for (int r0 = 0; r0 < ny; r0 += tileRows) {
            const int r1 = (ny - r0 > tileRows ? r0 + tileRows : ny) - 1;
            int nVisits = 0;
            for (int m = first; m < end; m++) {
                const Box &box = batch.boxes[batch.members[m]];
                if (box.j1 < r0 || box.j0 > r1)
                    continue;
                Visit &v = batch.visits[nVisits++];
                v.box = &box;
                v.i0 = box.i0 > c0 ? box.i0 : c0;
                v.i1 = box.i1 < c1 ? box.i1 : c1;
                v.j0 = box.j0 > r0 ? box.j0 : r0;
                v.j1 = box.j1 < r1 ? box.j1 : r1;
            }
            done += addTile(raster, ny, batch, nVisits) + 10.0 * nVisits;
        }
        lormet::pollInterrupt(work, done);
    }
    batch.nBoxes = 0;
    batch.used = 0;
}

void addBatchBaseline(double *raster, int nx, int ny, Batch &batch, double &work)
{
    addBatchTiles(raster, nx, ny, batch, work);
}

#ifdef LORMET_AVX2_LOOPS
LORMET_TARGET_AVX2
void addBatchAvx2(double *raster, int nx, int ny, Batch &batch, double &work)
{
    addBatchTiles(raster, nx, ny, batch, work);
}
#endif

/* The build of the cell loops this processor runs. */
AddBatch *cellLoop(bool avx2)
{
#ifdef LORMET_AVX2_LOOPS
    if (avx2)
        return addBatchAvx2;
#endif
    (void)avx2;
    return addBatchBaseline;
}

/* Puts the component with box [i0, i1] x [j0, j1] and the axes' current
 * differences into the batch, adding the batch first when it is full. */
void queueComponent(double *raster, int nx, int ny, Batch &batch, AddBatch *addBatch,
                    double &work, const Axis &xs, const Axis &ys, double w, bool finite,
                    int i0, int i1, int j0, int j1)
{
    const std::size_t width = i1 - i0 + 1, height = j1 - j0 + 1;
    if (batch.nBoxes == batch.maxBoxes || batch.used + width + height > batch.poolSize)
        addBatch(raster, nx, ny, batch, work);
    Box &box = batch.boxes[batch.nBoxes++];
    box.i0 = i0;
    box.i1 = i1;
    box.j0 = j0;
    box.j1 = j1;
    box.weight = w;
    box.finite = finite;
    box.dx = batch.used;
    box.dy = batch.used + width;
    for (std::size_t i = 0; i < width; i++)
        batch.pool[box.dx + i] = xs.difference[i0 + i];
    for (std::size_t j = 0; j < height; j++)
        batch.pool[box.dy + j] = ys.difference[j0 + j];
    batch.used += width + height;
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
    const Saturation sat = saturation();
    /* An erf call costs about as much as this many cell updates. */
    const double erfWork = 40;
    AddBatch *const addBatch = cellLoop(avx2);
    const EdgeLoops loops = edgeLoops(avx2);
    Batch batch = makeBatch(nx, ny, nComponents);
    double work = 0;
    for (int k = 0; k < nComponents; k++) {
        const double s = std::sqrt(variance[k] + variance[k]);
        const Span spanX = edgeDifferences(xs, meanX[k], s, sat, loops);
        const Span spanY = edgeDifferences(ys, meanY[k], s, sat, loops);
        const double w = weight[k];
        if (!std::isfinite(w) || spanX.hasNaN || spanY.hasNaN) {
            completeDifferences(xs, spanX);
            completeDifferences(ys, spanY);
            queueComponent(raster, nx, ny, batch, addBatch, work, xs, ys, w, false, 0, nx - 1, 0,
                           ny - 1);
        } else if (w != 0 && spanX.last >= 0 && spanY.last >= 0)
            queueComponent(raster, nx, ny, batch, addBatch, work, xs, ys, w, true, spanX.first,
                           spanX.last, spanY.first, spanY.last);
        lormet::pollInterrupt(work, erfWork * ((spanX.end - spanX.begin) +
                                               (spanY.end - spanY.begin) + 1));
    }
    addBatch(raster, nx, ny, batch, work);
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
