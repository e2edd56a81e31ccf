/*
 * Encounter time of two tracks that move in straight lines between fixes.
 *
 * Each animal moves at constant velocity from one fix to the next, so within
 * a sweep step (the span between two consecutive fix times of the merged
 * tracks) their relative position d0 + s e, s in [0, 1], is linear and
 * |d0 + s e|^2 = r^2 is a quadratic in s. The sweep covers the time both
 * tracks span, from the later first fix to the earlier last fix, in one pass.
 *
 * Being "within r" means a separation of at most r, as for the encounter
 * probability. Where the relative position moves, the quadratic's roots
 * bound the encounter of the step, and passing at exactly r (a double root)
 * touches r for an instant, which adds no time. Where it does not move
 * (|e|^2 <= 2^-52: the pair rests or walks together, with a movement of at
 * most 2^-26 length units) the quadratic is degenerate and the separation at
 * the step's midpoint decides: at most r the whole step counts, else none of
 * it. Steps of length 0, at fix times the tracks share, never count.
 *
 * Accuracy: the roots come from the textbook formula (-beta -+ sqrt(D)) / 2
 * alpha. A root inside the step is exact to a few ulps of the step unless
 * the other root lies far outside it (|beta| / alpha large: slow relative
 * movement); its absolute error in s is then about eps |beta| / alpha.
 *
 * Fix records: 5 doubles per fix (x, y, two unused, time); times increase
 * strictly within each track.
 */
#include "../host/common.h"

#include <cmath>

namespace {

/* Below this |e|^2 (and below this discriminant) the quadratic is treated as
 * degenerate: 2^-52, so that rounding of coordinates of moderate size
 * cannot pose as movement. */
constexpr double degenerate = lormet::doubleEpsilon;

struct Track {
    const double *fixes;
    int n;
};

inline double fixX(const Track &tr, int k) { return tr.fixes[5 * k]; }
inline double fixY(const Track &tr, int k) { return tr.fixes[5 * k + 1]; }
inline double fixTime(const Track &tr, int k) { return tr.fixes[5 * k + 4]; }

struct Point {
    double x, y;
};

/* Position at time t on segment k (fix k - 1 to fix k); the fraction is not
 * clamped, so a time outside the segment extrapolates along it. */
Point positionOnSegment(const Track &tr, int k, double t)
{
    const double t0 = fixTime(tr, k - 1);
    const double f = (t - t0) / (fixTime(tr, k) - t0);
    return {(1 - f) * fixX(tr, k - 1) + f * fixX(tr, k),
            (1 - f) * fixY(tr, k - 1) + f * fixY(tr, k)};
}

Point separation(const Track &a, int segA, const Track &b, int segB, double t)
{
    const Point pa = positionOnSegment(a, segA, t);
    const Point pb = positionOnSegment(b, segB, t);
    return {pb.x - pa.x, pb.y - pa.y};
}

/* The first segment of `tr` that ends at or after `start`: the smallest k in
 * 1 .. n - 1 with !(start > T_k), else n. A NaN time also stops the search. */
int startingSegment(const Track &tr, double start)
{
    int k = 1;
    while (k < tr.n && start > fixTime(tr, k))
        k++;
    return k;
}

inline double clampRoot(double s)
{
    if (s > 0 && s < 1)
        return s;
    return s >= 1 ? 1.0 : 0.0;
}

/* Share [lo, hi] of a step of length dt > 0, with relative position
 * d0 + s e, in which the separation is at most r. Returns false when there
 * is no encounter of positive length. */
bool encounterWithinStep(Point d0, Point e, double r, double *lo, double *hi)
{
    const double alpha = e.x * e.x + e.y * e.y;
    const double beta = 2 * (e.x * d0.x + e.y * d0.y);
    const double gamma = (d0.x * d0.x + d0.y * d0.y) - r * r;
    if (std::fabs(alpha) <= degenerate) {
        const double mx = d0.x + 0.5 * e.x, my = d0.y + 0.5 * e.y;
        if (!(mx * mx + my * my <= r * r))
            return false;
        *lo = 0.0;
        *hi = 1.0;
        return true;
    }
    const double disc = beta * beta - gamma * (4 * alpha);
    if (disc <= degenerate)
        return false; /* no root (disc < 0) or the pair only touches r */
    const double root = std::sqrt(disc);
    const double l = clampRoot((-beta - root) / (2 * alpha));
    const double h = clampRoot((root - beta) / (2 * alpha));
    if (!(l < h))
        return false;
    *lo = l;
    *hi = h;
    return true;
}

double sweep(const Track &a, const Track &b, double r, double *slots)
{
    if (slots) {
        const int nSlotValues = 2 * (a.n + b.n);
        for (int i = 0; i < nSlotValues; i++)
            slots[i] = NAN;
    }
    double total = 0.0;
    if (a.n < 2 || b.n < 2)
        return total;
    int segA = startingSegment(a, fixTime(b, 0));
    int segB = startingSegment(b, fixTime(a, 0));
    if (segA >= a.n || segB >= b.n)
        return total;

    const double t0 = fixTime(b, 0) > fixTime(a, 0) ? fixTime(b, 0) : fixTime(a, 0);
    double tprev = t0;
    Point d0 = separation(a, segA, b, segB, t0);
    double work = 0;
    for (int m = 0; segA < a.n && segB < b.n; m++) {
        /* a step costs about forty cell updates */
        lormet::pollInterrupt(work, 40);
        const double ta = fixTime(a, segA), tb = fixTime(b, segB);
        const double tnext = tb < ta ? tb : ta;
        const double dt = tnext - tprev;
        const Point d1 = separation(a, segA, b, segB, tnext);
        const Point e = {d1.x - d0.x, d1.y - d0.y};
        double lo, hi;
        if (dt > 0 && encounterWithinStep(d0, e, r, &lo, &hi)) {
            total = total + (hi - lo) * dt;
            if (slots) {
                /* An encounter that reaches the end of its step ends at
                   tnext itself rather than at tprev + 1 * dt, which can lie
                   an ulp away: so an encounter lasting across a fix time is
                   written as slots of which one ends exactly where the next
                   begins. (A start at lo = 0 is tprev exactly already.) */
                slots[2 * m] = tprev + lo * dt;
                slots[2 * m + 1] = hi == 1.0 ? tnext : tprev + hi * dt;
            }
        }
        if (tb > ta)
            segA++;
        else
            segB++;
        tprev = tnext;
        d0 = d1;
    }
    return total;
}

} /* namespace */

extern "C" void encounterLinearIntervals(double *total, const double *distance,
                                         const int *nA, const double *trackA,
                                         const int *nB, const double *trackB,
                                         double *slots)
{
    const Track a = {trackA, *nA}, b = {trackB, *nB};
    *total = sweep(a, b, *distance, slots);
}

extern "C" void encounterLinear(double *total, const double *distance,
                                const int *nA, const double *trackA,
                                const int *nB, const double *trackB)
{
    encounterLinearIntervals(total, distance, nA, trackA, nB, trackB, nullptr);
}
