/*
 * Conditional displacement and expected speed over a time window.
 *
 * The track is a chain of Brownian bridges between fixes, progress along a
 * segment being its share of the segment's diffusion integral. Given the
 * position c at time t (inside segment j), the positions at the window ends
 * t_a = t + a and t_b = t + b are each isotropic normal:
 *
 *   start  S0  a = 0: the cell itself, variance 0
 *          S1  t_a in segment j: bridge from fix j given c to c
 *          S2  t_a in segment j - 1: bridge from fix j - 1 to fix j given c
 *          S3  t_a earlier: bridge over its own segment, fixes as observed
 *   end    E0  t + b = t: the cell itself
 *          E1  t_b in segment j: bridge from c to fix j + 1 given c
 *          E2  t_b in segment j + 1: bridge from fix j + 1 given c to fix j + 2
 *          E3  t_b later: bridge over its own segment, fixes as observed
 *
 * A fix "given c" is the precision-weighted combination of the fix with the
 * estimate of it that c implies. The displacement end - start is bivariate
 * normal with mean distance r and variance V per coordinate; its length over
 * the window length Delta is Rice distributed with nu = r / Delta and
 * sigma = sqrt(V) / Delta, and the expected speed is the Rice mean
 *
 *   sigma sqrt(pi/2) L_{1/2}(-nu^2 / (2 sigma^2)),
 *   L_{1/2}(z) = exp(z/2) ((1 - z) I0(-z/2) - z I1(-z/2)),
 *
 * the factor exp(z/2) being carried by the scaled Bessel functions. Their
 * polynomial approximations (Abramowitz and Stegun 9.8.1-9.8.4) limit the
 * relative accuracy to about 2e-7; the sum has no cancellation (z <= 0).
 * With zero variance and a non-empty window the Rice mean is returned as its
 * limit nu (the formula would give 0 * Inf).
 *
 * Every host integral is a step constant: evaluated by the first cell of a
 * step that needs it and reused by the others. J(T_j, t) is already known
 * from the bridge fraction of the step, and J(t, T_(j+1)) serves both the
 * split weight and the end partial integral, so an S1/E1 step costs four
 * host evaluations including the bridge fraction.
 *
 * Reference: S. O. Rice, Mathematical analysis of random noise, Bell System
 * Technical Journal 24 (1945), for the mean of the Rice distribution.
 */
#include "speed.h"

#include <cmath>

namespace {

struct PointDistribution {
    double x, y, variance;
};

inline double fixX(const SpeedTrack &tr, int k) { return tr.location[2 * k]; }
inline double fixY(const SpeedTrack &tr, int k) { return tr.location[2 * k + 1]; }

inline double windowStart(const SpeedStep &s) { return s.t + s.a; }
inline double windowEnd(const SpeedStep &s) { return s.t + s.b; }

inline double remember(StepConstant &c, double value)
{
    c.value = value;
    c.known = true;
    return value;
}

/* Share of the span [from, to], whose diffusion integral is `whole`, that
 * [p, q] inside it takes: by diffusion integral when `whole` is positive,
 * else by clock time. */
double shareOfSpan(const SpeedTrack &tr, double whole, double from, double to,
                   double p, double q)
{
    if (whole > 0)
        return integrate(tr.integralCall, p, q) / whole;
    return (q - p) / (to - from);
}

/* Share of segment k that [p, q] takes. */
double fractionInSegment(const SpeedTrack &tr, int k, double p, double q)
{
    return shareOfSpan(tr, tr.segment[k], tr.time[k], tr.time[k + 1], p, q);
}

/* Position at fraction w of segment k, both fixes as observed. */
PointDistribution bridgePoint(const SpeedTrack &tr, int k, double w)
{
    const double vk = tr.variance[k], vk1 = tr.variance[k + 1];
    return {(1 - w) * fixX(tr, k) + w * fixX(tr, k + 1),
            (1 - w) * fixY(tr, k) + w * fixY(tr, k + 1),
            (1 - w) * (1 - w) * vk + w * w * vk1 + (1 - w) * w * tr.segment[k]};
}

/* Fix `self` re-estimated from the cell c seen at weight w of the bridge
 * from `other` to `self` (w is the share of the segment between `other`'s
 * time and t). Without a positive weight c says nothing about the fix. */
PointDistribution fixGivenCell(const SpeedTrack &tr, int self, int other,
                               double w, double segment, double cx, double cy)
{
    const double vs = tr.variance[self];
    if (!(w > 0))
        return {fixX(tr, self), fixY(tr, self), vs};
    const double r = (1 - w) / w;
    const double implied = r * r * tr.variance[other] + r * segment;
    const double ex = cx / w + fixX(tr, other) * (w - 1) / w;
    const double ey = cy / w + fixY(tr, other) * (w - 1) / w;
    return {(fixX(tr, self) * implied + vs * ex) / (vs + implied),
            (fixY(tr, self) * implied + vs * ey) / (vs + implied),
            vs * implied / (vs + implied)};
}

/* The step constants, each evaluated on first use. */

double endIntegral(SpeedStep &s)
{
    if (!s.endIntegral.known) {
        const SpeedTrack &tr = *s.track;
        remember(s.endIntegral, integrate(tr.integralCall, s.t, tr.time[s.j + 1]));
    }
    return s.endIntegral.value;
}

double startIntegral(SpeedStep &s)
{
    if (!s.startIntegral.known) {
        const SpeedTrack &tr = *s.track;
        remember(s.startIntegral, integrate(tr.integralCall, tr.time[s.j], s.t));
    }
    return s.startIntegral.value;
}

/* Share of segment j after t; its integral J(t, T_(j+1)) is K_b. */
double splitWeight(SpeedStep &s)
{
    if (!s.splitWeight.known) {
        const SpeedTrack &tr = *s.track;
        const int j = s.j;
        const double segment = tr.segment[j];
        remember(s.splitWeight, segment > 0
                 ? endIntegral(s) / segment
                 : (tr.time[j + 1] - s.t) / (tr.time[j + 1] - tr.time[j]));
    }
    return s.splitWeight.value;
}

double previousWeight(SpeedStep &s)
{
    if (!s.previousWeight.known)
        remember(s.previousWeight, fractionInSegment(*s.track, s.j - 1, windowStart(s),
                                                     s.track->time[s.j]));
    return s.previousWeight.value;
}

double startWeight(SpeedStep &s)
{
    if (!s.startWeight.known) {
        const int q = s.startSegment;
        remember(s.startWeight, fractionInSegment(*s.track, q, s.track->time[q], windowStart(s)));
    }
    return s.startWeight.value;
}

double currentStartWeight(SpeedStep &s)
{
    if (!s.currentStartWeight.known)
        remember(s.currentStartWeight, shareOfSpan(*s.track, startIntegral(s),
                                                   s.track->time[s.j], s.t, windowStart(s), s.t));
    return s.currentStartWeight.value;
}

double nextWeight(SpeedStep &s)
{
    if (!s.nextWeight.known)
        remember(s.nextWeight, fractionInSegment(*s.track, s.j + 1, s.track->time[s.j + 1],
                                                 windowEnd(s)));
    return s.nextWeight.value;
}

double endWeight(SpeedStep &s)
{
    if (!s.endWeight.known) {
        const int k = s.endSegment;
        remember(s.endWeight, fractionInSegment(*s.track, k, s.track->time[k], windowEnd(s)));
    }
    return s.endWeight.value;
}

double currentEndWeight(SpeedStep &s)
{
    if (!s.currentEndWeight.known)
        remember(s.currentEndWeight, shareOfSpan(*s.track, endIntegral(s), s.t,
                                                 s.track->time[s.j + 1], s.t, windowEnd(s)));
    return s.currentEndWeight.value;
}

PointDistribution startPoint(SpeedStep &s, double cx, double cy)
{
    const SpeedTrack &tr = *s.track;
    const int j = s.j;
    switch (s.startCase) {
    case START_AT_CELL:
        return {cx, cy, 0.0};
    case START_EARLIER:
        return bridgePoint(tr, s.startSegment, startWeight(s));
    case START_PREVIOUS: {
        const double w = previousWeight(s);
        const PointDistribution f = fixGivenCell(tr, j, j + 1, splitWeight(s), tr.segment[j], cx, cy);
        return {w * fixX(tr, j - 1) + (1 - w) * f.x,
                w * fixY(tr, j - 1) + (1 - w) * f.y,
                w * w * tr.variance[j - 1] + (1 - w) * (1 - w) * f.variance +
                    (1 - w) * w * tr.segment[j - 1]};
    }
    case START_CURRENT:
    default: {
        const double ka = startIntegral(s), w = currentStartWeight(s);
        const PointDistribution f = fixGivenCell(tr, j, j + 1, splitWeight(s), tr.segment[j], cx, cy);
        return {w * f.x + (1 - w) * cx, w * f.y + (1 - w) * cy,
                w * w * f.variance + (1 - w) * w * ka};
    }
    }
}

PointDistribution endPoint(SpeedStep &s, double cx, double cy)
{
    const SpeedTrack &tr = *s.track;
    const int j = s.j;
    switch (s.endCase) {
    case END_AT_CELL:
        return {cx, cy, 0.0};
    case END_LATER:
        return bridgePoint(tr, s.endSegment, endWeight(s));
    case END_NEXT: {
        const double w = nextWeight(s);
        const PointDistribution f = fixGivenCell(tr, j + 1, j, s.u, tr.segment[j], cx, cy);
        return {(1 - w) * f.x + w * fixX(tr, j + 2),
                (1 - w) * f.y + w * fixY(tr, j + 2),
                (1 - w) * (1 - w) * f.variance + w * w * tr.variance[j + 2] +
                    (1 - w) * w * tr.segment[j + 1]};
    }
    case END_CURRENT:
    default: {
        const double kb = endIntegral(s), w = currentEndWeight(s);
        const PointDistribution f = fixGivenCell(tr, j + 1, j, s.u, tr.segment[j], cx, cy);
        return {(1 - w) * cx + w * f.x, (1 - w) * cy + w * f.y,
                w * w * f.variance + (1 - w) * w * kb};
    }
    }
}

/* Mean of the Rice distribution with parameters nu and sigma. */
double riceMean(double nu, double sigma)
{
    if (sigma == 0)
        return nu;
    const double z = (-nu * nu) / ((sigma + sigma) * sigma);
    /* nu / sigma beyond the double range: the same limit as sigma = 0. */
    if (z == -HUGE_VAL)
        return nu;
    const double x = -z * 0.5;
    return sigma * 1.2533141373155001 *
           ((1 - z) * bessel_I0_scaled(x) - z * bessel_I1_scaled(x));
}

} /* namespace */

SpeedStep newSpeedStep(const SpeedTrack *track, double t, double a, double b,
                       int j, double u, double elapsedIntegral, bool known)
{
    const StepConstant unset = {0.0, false};
    SpeedStep s = {track, t, a, b, j, u, START_CURRENT, END_CURRENT, 0, 0,
                   unset, unset, unset, unset, unset, unset, unset, unset, unset};
    if (known)
        remember(s.startIntegral, elapsedIntegral);

    const double *T = track->time;
    const int n = track->n;
    const double ta = windowStart(s), tb = windowEnd(s);

    /* A start on a fix time belongs to the segment that begins there. */
    if (a == 0) {
        s.startCase = START_AT_CELL;
    } else if (j >= 2 && T[j - 1] > ta) {
        s.startCase = START_EARLIER;
        int q = j - 2;
        while (q > 0 && T[q] > ta)
            q--;
        s.startSegment = q;
    } else if (j >= 1 && T[j] > ta) {
        s.startCase = START_PREVIOUS;
    }

    /* An end on a fix time belongs to the segment that ends there. */
    if (tb == t) {
        s.endCase = END_AT_CELL;
    } else if (j <= n - 4 && tb > T[j + 2]) {
        s.endCase = END_LATER;
        int k = j + 2;
        while (k < n - 2 && tb > T[k + 1])
            k++;
        s.endSegment = k;
    } else if (j <= n - 3 && tb > T[j + 1]) {
        s.endCase = END_NEXT;
    }
    return s;
}

double conditionalSpeed(SpeedStep &step, double cx, double cy)
{
    const PointDistribution start = startPoint(step, cx, cy);
    const PointDistribution end = endPoint(step, cx, cy);
    const double dx = end.x - start.x, dy = end.y - start.y;
    const double distance = std::sqrt(dy * dy + dx * dx);
    const double variance = start.variance + end.variance;
    const double window = step.b - step.a;
    return riceMean(distance / window, std::sqrt(variance) / window);
}
