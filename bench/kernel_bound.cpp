// The utilisation-distribution raster against its bound, all in one
// process: the kernel's own source is included, so that its fill (the
// entry without R's copies of the raster) and its cell loop are timed as
// built, beside the maths library's erf.
//
// The bound of a raster is the erf calls it cannot avoid (each distinct
// edge of a state whose argument erf does not round to +-1), times the
// time of one call of erf on those arguments, plus its cell terms (the
// cells of each state's box of non-zero differences), times the time of
// one term of the kernel's cell loop on those boxes. Both rates are timed
// on an even sample of the states (every state when they are few), the
// fastest of `reps` runs. Compiled by bench/kernel.R with R CMD SHLIB.
#include "KERNEL_SOURCE"

#include <chrono>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* The least positive double z with erf(sign z) == sign (taking erf as
 * non-decreasing), found as the kernel does, so that an earlier kernel
 * source is measured against the same bound. */
double saturatedFrom(double sign)
{
    double lo = 0, hi = 64;
    while (std::nextafter(lo, hi) < hi) {
        const double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi)
            break;
        (std::erf(sign * mid) == sign ? hi : lo) = mid;
    }
    return hi;
}

struct Bounds {
    double plus, minus;
};

/* The distinct edges of an axis whose arguments erf does not saturate,
 * appended to `args` when `keep`; the box of non-zero differences in
 * [*first, *last]. */
int axisWork(const Axis &axis, double mean, double s, const Bounds &sat, bool keep,
             std::vector<double> &args, int *first, int *last)
{
    int calls = 0;
    *first = axis.n;
    *last = -1;
    for (int i = 0; i < axis.n; i++) {
        const double zh = (axis.highEdge[i] - mean) / s;
        const double zl = (axis.lowEdge[i] - mean) / s;
        const bool liveHigh = zh < sat.plus && zh > -sat.minus;
        const bool liveLow = !axis.sharesEdge[i] && zl < sat.plus && zl > -sat.minus;
        calls += liveHigh + liveLow;
        if (keep && liveHigh)
            args.push_back(zh);
        if (keep && liveLow)
            args.push_back(zl);
        if (std::erf(zh) - std::erf(zl) != 0) {
            if (*first > i)
                *first = i;
            *last = i;
        }
    }
    return calls;
}

LORMET_TARGET_AVX2 void cellTermsAvx2(double *raster, int ny, const double *dx, const double *dy,
                                      double w, int nColumns, int nRows)
{
    addCells(raster, ny, dx, dy, w, nColumns, nRows);
}

} // namespace

// out: kernel seconds per call, erf calls, seconds per erf call, cell
// terms, seconds per cell term, bound seconds.
extern "C" void kernel_bound(double *out, const int *nComponents, const double *meanX,
                             const double *meanY, const double *variance, const double *weight,
                             const double *xCentres, const double *yCentres, const int *ny,
                             const int *nx, const int *reps, const int *sampleStride)
{
    const int K = *nComponents, NX = *nx, NY = *ny;
    const std::size_t cells = (std::size_t)NX * NY;
    double *raster = reinterpret_cast<double *>(R_alloc(cells, sizeof(double)));
    double best = INFINITY;
    for (int r = 0; r < *reps; r++) {
        const auto start = std::chrono::steady_clock::now();
        fillRaster(raster, K, meanX, meanY, variance, weight, xCentres, yCentres, NY, NX,
                   lormet::hasAvx2());
        const double t = seconds(start);
        best = t < best ? t : best;
    }
    const double h = (xCentres[1] - xCentres[0]) * 0.5;
    const Axis xs = makeAxis(xCentres, NX, h), ys = makeAxis(yCentres, NY, h);
    const Bounds sat = {saturatedFrom(1), saturatedFrom(-1)};
    std::vector<double> args, dx, dy;
    struct Term { int i0, i1, j0, j1; std::size_t dx, dy; double w; };
    std::vector<Term> sampled;
    double calls = 0, terms = 0, sampledTerms = 0;
    const int stride = *sampleStride;
    for (int k = 0; k < K; k++) {
        const double s = std::sqrt(variance[k] + variance[k]);
        const bool keep = k % stride == 0;
        int i0, i1, j0, j1;
        calls += axisWork(xs, meanX[k], s, sat, keep, args, &i0, &i1);
        calls += axisWork(ys, meanY[k], s, sat, keep, args, &j0, &j1);
        if (i1 < i0 || j1 < j0 || weight[k] == 0)
            continue;
        const double area = (double)(i1 - i0 + 1) * (j1 - j0 + 1);
        terms += area;
        if (!keep)
            continue;
        sampledTerms += area;
        Term t = {i0, i1, j0, j1, dx.size(), dy.size(), weight[k]};
        for (int i = i0; i <= i1; i++)
            dx.push_back(std::erf((xs.highEdge[i] - meanX[k]) / s) -
                         std::erf((xs.lowEdge[i] - meanX[k]) / s));
        for (int j = j0; j <= j1; j++)
            dy.push_back(std::erf((ys.highEdge[j] - meanY[k]) / s) -
                         std::erf((ys.lowEdge[j] - meanY[k]) / s));
        sampled.push_back(t);
    }
    double erfBest = INFINITY, termBest = INFINITY, sink = 0;
    for (int r = 0; r < *reps; r++) {
        auto start = std::chrono::steady_clock::now();
        double acc = 0;
        for (double z : args)
            acc += std::erf(z);
        erfBest = std::fmin(erfBest, seconds(start));
        sink += acc;
        for (std::size_t c = 0; c < cells; c++)
            raster[c] = 0;
        start = std::chrono::steady_clock::now();
        for (const Term &t : sampled)
            cellTermsAvx2(raster + (std::size_t)t.i0 * NY + t.j0, NY, dx.data() + t.dx,
                          dy.data() + t.dy, t.w, t.i1 - t.i0 + 1, t.j1 - t.j0 + 1);
        termBest = std::fmin(termBest, seconds(start));
    }
    const double perErf = args.empty() ? 0 : erfBest / args.size();
    const double perTerm = sampledTerms > 0 ? termBest / sampledTerms : 0;
    out[0] = best;
    out[1] = calls;
    out[2] = perErf;
    out[3] = terms;
    out[4] = perTerm;
    out[5] = calls * perErf + terms * perTerm + 0 * sink;
}
