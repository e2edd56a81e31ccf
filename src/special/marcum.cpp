/*
 * First-order Marcum Q function
 *   Q_1(a, b) = int_b^inf t exp(-(t^2 + a^2)/2) I_0(a t) dt,
 * the probability that a bivariate normal vector with unit variances and a
 * mean of length a is longer than b, and its complement P = 1 - Q.
 *
 * Whichever tail is the smaller is computed without subtraction; the other is
 * one minus it. With z = a b and S = (b - a)^2 / 2:
 *
 *   z < 30: the Neumann series
 *       Q = e^-S sum_(k>=0) (a/b)^k e^-z I_k(z),
 *       P = e^-S sum_(k>=1) (b/a)^k e^-z I_k(z),
 *     Q when b^2 > a^2 + 2 ln 2 (near the median, Q = 1/2 at a = 0), else P.
 *     The ratios I_k / I_(k-1) come from their backward recurrence, which is
 *     stable for this minimal solution, and the sums are nested from the top
 *     down in the same pass (Horner's rule, all terms positive). e^-z I_0(z)
 *     comes from the identity I_0 + 2 sum_(k>=1) I_k = e^z, so no Bessel
 *     function is evaluated. The recurrence runs in s_k = I_k / (z I_(k-1)),
 *     s_k = 1 / (2k + z^2 s_(k+1)), which stays finite as z -> 0. About
 *     16 + 1.2 z terms reach 1e-17; the depth used below has a margin over
 *     that, measured over the whole region.
 *
 *   z >= 30: the large-z expansion, uniform in b/a (Temme 1986),
 *       Q = (1/2) sqrt(rho) erfc(|b - a| / sqrt 2) + R,       b > a,
 *       P = (1/2) sqrt(rho) erfc(|b - a| / sqrt 2) - R,       b <= a,
 *       R = e^-S / (2 sqrt(2 pi)) sum_(n>=1) c_n (rho + (2n+1)/(2n-1))
 *                                       z^(1/2-n) e^S E_(n+1/2)(S),
 *     with rho = b / a and c_n = ((2n-1)!!)^2 / (n! 8^n), the coefficients of
 *     the asymptotic series of e^-z I_0(z). The series is asymptotic; its
 *     smallest term, near n = 2z, is below e^-60 of the leading one for
 *     z >= 30, and about 20 terms reach 1e-17 at z = 30, 3 at z = 1e8. The
 *     scaled exponential integrals e^S E_p(S) follow p E_(p+1) = e^-S - S E_p,
 *     which loses digits upwards when p < S and downwards when p > S: for
 *     S <= 1 they recur upwards from e^S E_(3/2) (from erfc); otherwise one
 *     value at p close to S comes from its continued fraction and the others
 *     recur away from it in both directions.
 *
 * Batches (marcumLowerTails): pairs are grouped by the series they take,
 * eight Neumann evaluations or four of the expansion at a time, each lane
 * doing the operations of the single evaluation in the same order, so that
 * every result is the double marcumTails() gives; only independent chains
 * of divisions run side by side.
 *
 * Accuracy: absolute error below 1e-15 everywhere; the smaller tail to within
 * a few times the conditioning of the function (the error that rounding the
 * arguments alone causes) down to about 1e-300, below which the results
 * become subnormal and lose precision gradually.
 *
 * References: N. M. Temme, Asymptotic and numerical aspects of the
 * noncentral chi-square distribution, Computers Math. Applic. 25 (1993);
 * N. M. Temme, Math. Comp. 47 (1986); A. Gil, J. Segura, N. M. Temme,
 * Algorithm 939: Computation of the Marcum Q-function, ACM TOMS 40(3), 2014.
 */
#include "lormet.h"
#include "marcum.h"
#include "../host/common.h"

#include <cmath>

/* The lanes of the batched Neumann series are built for AVX2 as well: each
 * lane's products are rounded before they are added, as in the single
 * evaluation. */
#include "../host/no-contraction.h"

namespace {

const double relativeTarget = 1e-17; /* below half an ulp of any sum */
const double twoLn2 = 1.3862943611198906;
const double invSqrt2 = 0.70710678118654752;
const double invTwoSqrtTwoPi = 0.19947114020071634; /* 1 / (2 sqrt(2 pi)) */
const double sqrtPi = 1.7724538509055160;
/* From here on the expansion is used: its smallest term, near n = 2z, is
   below e^-2z of the leading one (1e-26 at z = 30), while the Neumann series
   would need ever more terms (about 16 + 1.2 z). */
const double asymptoticFrom = 30.0;
/* The expansion needs far fewer terms than this for z >= 30. */
const int maxAsymptoticTerms = 40;

MarcumTails fromUpper(double q) { return MarcumTails{q, 1.0 - q}; }
MarcumTails fromLower(double p) { return MarcumTails{1.0 - p, p}; }

/* Neumann series, z = a b < 30. */
MarcumTails neumannTails(double a, double b)
{
    const double z = a * b;
    const double zz = z * z;
    const bool upperIsSmaller = b * b > a * a + twoLn2;
    const double weight = upperIsSmaller ? a * a : b * b;
    const int depth = static_cast<int>(18.0 + 1.1 * z + 2.5 * std::sqrt(z));

    /* s_k = I_k / (z I_(k-1)), started from the large-k form
       I_k / I_(k-1) ~ z / (k + sqrt(k^2 + z^2)); the error of the start dies
       out within a few steps of the downward recurrence. */
    const double top = depth + 1.0;
    double s = 1.0 / (top + std::sqrt(top * top + zz));
    /* Nested from the top: sum_(k>=1) prod_(j=1..k) z s_j = sum I_k / I_0,
       and with weight s_j in place of z s_j (weight a^2 or b^2) the tail
       series sum (a/b)^k I_k / I_0 or sum (b/a)^k I_k / I_0. */
    double nestedI = 1.0;
    double nestedTail = 1.0;
    for (int k = depth; k >= 2; k--) {
        s = 1.0 / (2.0 * k + zz * s);
        nestedI = 1.0 + z * s * nestedI;
        nestedTail = 1.0 + weight * s * nestedTail;
    }
    s = 1.0 / (2.0 + zz * s);
    /* 1 / (e^-z I_0(z)) = 1 + 2 sum_(k>=1) I_k / I_0 */
    const double inverseI0 = 1.0 + 2.0 * z * s * nestedI;
    const double halfGap = 0.5 * (a - b) * (a - b);
    const double scale = std::exp(-halfGap) / inverseI0;
    if (upperIsSmaller)
        return fromUpper(scale * (1.0 + weight * s * nestedTail));
    return fromLower(scale * (weight * s * nestedTail));
}

/* The lower tails of the Neumann series for `neumannLanes` pairs (a[l],
 * b[l]) at once, with the operations of neumannTails() on each: the lanes'
 * downward recurrences are independent chains of divisions, which the
 * processor overlaps (and, in the AVX2 build, four lanes share one vector
 * division, correctly rounded like the scalar one). Every lane runs down
 * from the deepest start, but its values only change from its own depth
 * on: above it the select keeps its starting values, so that the lane sees
 * the recurrence of the single evaluation and nothing else. */
constexpr int neumannLanes = 8;

LORMET_LOOP_BODY void neumannLanesBody(const double *LORMET_RESTRICT a,
                                       const double *LORMET_RESTRICT b,
                                       double *LORMET_RESTRICT lower)
{
    double z[neumannLanes], zz[neumannLanes], weight[neumannLanes], depth[neumannLanes];
    double s[neumannLanes], nestedI[neumannLanes], nestedTail[neumannLanes];
    bool upperIsSmaller[neumannLanes];
    int deepest = 0;
    for (int l = 0; l < neumannLanes; l++) {
        z[l] = a[l] * b[l];
        zz[l] = z[l] * z[l];
        upperIsSmaller[l] = b[l] * b[l] > a[l] * a[l] + twoLn2;
        weight[l] = upperIsSmaller[l] ? a[l] * a[l] : b[l] * b[l];
        const int laneDepth = static_cast<int>(18.0 + 1.1 * z[l] + 2.5 * std::sqrt(z[l]));
        depth[l] = laneDepth;
        const double top = laneDepth + 1.0;
        s[l] = 1.0 / (top + std::sqrt(top * top + zz[l]));
        nestedI[l] = 1.0;
        nestedTail[l] = 1.0;
        if (laneDepth > deepest)
            deepest = laneDepth;
    }
    for (int k = deepest; k >= 2; k--) {
        const double twoK = 2.0 * k, kk = k;
        for (int l = 0; l < neumannLanes; l++) {
            const double next = 1.0 / (twoK + zz[l] * s[l]);
            const double nextI = 1.0 + z[l] * next * nestedI[l];
            const double nextTail = 1.0 + weight[l] * next * nestedTail[l];
            const bool active = kk <= depth[l];
            s[l] = active ? next : s[l];
            nestedI[l] = active ? nextI : nestedI[l];
            nestedTail[l] = active ? nextTail : nestedTail[l];
        }
    }
    for (int l = 0; l < neumannLanes; l++) {
        const double last = 1.0 / (2.0 + zz[l] * s[l]);
        const double inverseI0 = 1.0 + 2.0 * z[l] * last * nestedI[l];
        const double halfGap = 0.5 * (a[l] - b[l]) * (a[l] - b[l]);
        const double scale = std::exp(-halfGap) / inverseI0;
        lower[l] = upperIsSmaller[l] ? fromUpper(scale * (1.0 + weight[l] * last * nestedTail[l])).lower
                                     : fromLower(scale * (weight[l] * last * nestedTail[l])).lower;
    }
}

/* The two builds of the lanes, baseline and AVX2. */
void neumannLowerLanes(const double *a, const double *b, double *lower)
{
    neumannLanesBody(a, b, lower);
}

#ifdef LORMET_AVX2_LOOPS
LORMET_TARGET_AVX2
void neumannLowerLanesAvx2(const double *a, const double *b, double *lower)
{
    neumannLanesBody(a, b, lower);
}
#endif

/* e^x E_p(x) by the continued fraction
   1 / (x + p - 1 p / (x + p + 2 - 2 (p + 1) / (x + p + 4 - ...))),
   modified Lentz. Used for x > 1 only, where it converges in fewer than
   about 90 steps (about 10 from x = 50 on). */
double scaledExpintFraction(double p, double x)
{
    const double tiny = 1e-300;
    double den = x + p;
    double c = 1.0 / tiny;
    double d = 1.0 / den;
    double h = d;
    for (int i = 1; i < 1000; i++) {
        const double an = -i * (p - 1.0 + i);
        den += 2.0;
        d = 1.0 / (an * d + den);
        c = den + an / c;
        const double delta = c * d;
        h *= delta;
        /* The values only enter corrections of relative size 1/z or less. */
        if (std::fabs(delta - 1.0) < 1e-15)
            break;
    }
    return h;
}

/* Large z = a b, via the expansion in exponential integrals. */
MarcumTails asymptoticTails(double a, double b)
{
    const double z = a * b;
    const double rho = b / a;
    const double gap = std::fabs(b - a);
    const double S = 0.5 * gap * gap;
    /* Past this the tail, below sqrt(rho) e^-S with sqrt(rho) < sqrt(2 S / 30),
       underflows; the exponential integrals would meet infinities. */
    if (!(S < 800.0))
        return b > a ? fromUpper(0.0) : fromLower(0.0);
    const double leading = 0.5 * std::sqrt(rho) * std::erfc(gap * invSqrt2);

    /* Correction terms: term n relative to the leading one is at most about
       c_n z^-n sqrt(z) (the leading term's factor |rho - 1| E_(1/2)(S) is
       bounded below by sqrt(2 pi / z) as a -> b), so stop once that is
       below the target. */
    const double rootZ = std::sqrt(z);
    int terms = 0;
    for (double bound = rootZ; terms < maxAsymptoticTerms; ) {
        const int n = terms + 1;
        bound *= (2.0 * n - 1.0) * (2.0 * n - 1.0) / (8.0 * n * z);
        terms = n;
        if (bound < relativeTarget)
            break;
    }

    /* u_n = c_n z^(1/2 - n) */
    double u[maxAsymptoticTerms + 1];
    double e[maxAsymptoticTerms + 1]; /* e[n] = e^S E_(n+1/2)(S) */
    u[1] = 0.125 / rootZ;
    for (int n = 2; n <= terms; n++)
        u[n] = u[n - 1] * (2.0 * n - 1.0) * (2.0 * n - 1.0) / (8.0 * n * z);

    int start;
    if (S <= 1.0) {
        /* e^S E_(3/2)(S) = 2 (1 - sqrt(pi S) e^S erfc(sqrt S)), then upwards. */
        start = 1;
        const double rootS = std::sqrt(S);
        e[1] = 2.0 * (1.0 - sqrtPi * rootS * std::exp(S) * std::erfc(rootS));
    } else {
        start = S < terms ? static_cast<int>(S) : terms;
        e[start] = scaledExpintFraction(start + 0.5, S);
        for (int n = start - 1; n >= 1; n--)
            e[n] = (1.0 - (n + 0.5) * e[n + 1]) / S;
    }
    for (int n = start + 1; n <= terms; n++)
        e[n] = (1.0 - S * e[n - 1]) / (n - 0.5);

    double sum = 0.0;
    for (int n = terms; n >= 1; n--)
        sum += u[n] * (rho + (2.0 * n + 1.0) / (2.0 * n - 1.0)) * e[n];
    const double correction = std::exp(-S) * invTwoSqrtTwoPi * sum;
    if (b > a)
        return fromUpper(leading + correction);
    return fromLower(leading - correction);
}

/* The lower tails of the large-z expansion for `asymptoticLanes` pairs
 * (a[l], b[l]) at once (a b >= 30, finite), with the operations of
 * asymptoticTails() on each, lane by lane: its recurrences and its
 * continued fraction are chains of divisions, and the lanes' chains run
 * side by side. Every loop runs as far as its longest lane; a lane takes
 * part in a pass only where the single evaluation makes it. */
constexpr int asymptoticLanes = 4;

void asymptoticLowerLanes(const double *a, const double *b, double *lower)
{
    constexpr int L = asymptoticLanes;
    double z[L], rho[L], S[L], leading[L], rootZ[L], bound[L], sum[L];
    int terms[L], start[L];
    bool active[L], done[L];
    double u[maxAsymptoticTerms + 1][L];
    double e[maxAsymptoticTerms + 1][L]; /* e[n][l] = e^S E_(n+1/2)(S) */
    int mostTerms = 0;
    for (int l = 0; l < L; l++) {
        z[l] = a[l] * b[l];
        rho[l] = b[l] / a[l];
        const double gap = std::fabs(b[l] - a[l]);
        S[l] = 0.5 * gap * gap;
        active[l] = S[l] < 800.0;
        terms[l] = 0;
        if (!active[l])
            continue;
        leading[l] = 0.5 * std::sqrt(rho[l]) * std::erfc(gap * invSqrt2);
        rootZ[l] = std::sqrt(z[l]);
        bound[l] = rootZ[l];
        done[l] = false;
    }
    /* the number of correction terms, as in asymptoticTails() */
    for (int n = 1; n <= maxAsymptoticTerms; n++) {
        bool more = false;
        for (int l = 0; l < L; l++) {
            if (!active[l] || done[l])
                continue;
            bound[l] *= (2.0 * n - 1.0) * (2.0 * n - 1.0) / (8.0 * n * z[l]);
            terms[l] = n;
            done[l] = bound[l] < relativeTarget;
            more = more || !done[l];
        }
        if (!more)
            break;
    }
    for (int l = 0; l < L; l++) {
        if (terms[l] > mostTerms)
            mostTerms = terms[l];
        if (active[l])
            u[1][l] = 0.125 / rootZ[l];
    }
    for (int n = 2; n <= mostTerms; n++)
        for (int l = 0; l < L; l++)
            if (n <= terms[l])
                u[n][l] = u[n - 1][l] * (2.0 * n - 1.0) * (2.0 * n - 1.0) / (8.0 * n * z[l]);

    /* starting values: from erfc for S <= 1, else the continued fraction at
       the start, its Lentz iterations side by side */
    double den[L], c[L], d[L], h[L], p[L];
    bool lentz[L];
    int highestStart = 0;
    for (int l = 0; l < L; l++) {
        lentz[l] = false;
        start[l] = 1;
        if (!active[l])
            continue;
        if (S[l] <= 1.0) {
            const double rootS = std::sqrt(S[l]);
            e[1][l] = 2.0 * (1.0 - sqrtPi * rootS * std::exp(S[l]) * std::erfc(rootS));
            continue;
        }
        start[l] = S[l] < terms[l] ? static_cast<int>(S[l]) : terms[l];
        if (start[l] > highestStart)
            highestStart = start[l];
        const double tiny = 1e-300;
        p[l] = start[l] + 0.5;
        den[l] = S[l] + p[l];
        c[l] = 1.0 / tiny;
        d[l] = 1.0 / den[l];
        h[l] = d[l];
        lentz[l] = true;
    }
    for (int i = 1; i < 1000; i++) {
        bool more = false;
        for (int l = 0; l < L; l++) {
            if (!lentz[l])
                continue;
            const double an = -i * (p[l] - 1.0 + i);
            den[l] += 2.0;
            d[l] = 1.0 / (an * d[l] + den[l]);
            c[l] = den[l] + an / c[l];
            const double delta = c[l] * d[l];
            h[l] *= delta;
            lentz[l] = !(std::fabs(delta - 1.0) < 1e-15);
            more = more || lentz[l];
        }
        if (!more)
            break;
    }
    for (int l = 0; l < L; l++)
        if (active[l] && S[l] > 1.0)
            e[start[l]][l] = h[l];
    for (int n = highestStart - 1; n >= 1; n--)
        for (int l = 0; l < L; l++)
            if (active[l] && S[l] > 1.0 && n <= start[l] - 1)
                e[n][l] = (1.0 - (n + 0.5) * e[n + 1][l]) / S[l];
    for (int n = 2; n <= mostTerms; n++)
        for (int l = 0; l < L; l++)
            if (n >= start[l] + 1 && n <= terms[l])
                e[n][l] = (1.0 - S[l] * e[n - 1][l]) / (n - 0.5);

    for (int l = 0; l < L; l++)
        sum[l] = 0.0;
    for (int n = mostTerms; n >= 1; n--)
        for (int l = 0; l < L; l++)
            if (n <= terms[l])
                sum[l] += u[n][l] * (rho[l] + (2.0 * n + 1.0) / (2.0 * n - 1.0)) * e[n][l];
    for (int l = 0; l < L; l++) {
        if (!active[l]) {
            lower[l] = b[l] > a[l] ? fromUpper(0.0).lower : fromLower(0.0).lower;
            continue;
        }
        const double correction = std::exp(-S[l]) * invTwoSqrtTwoPi * sum[l];
        lower[l] = b[l] > a[l] ? fromUpper(leading[l] + correction).lower
                               : fromLower(leading[l] - correction).lower;
    }
}

} // namespace

MarcumTails marcumTails(double a, double b)
{
    if (b <= 0.0)
        return MarcumTails{1.0, 0.0};
    if (std::isnan(a) || std::isnan(b))
        return MarcumTails{NAN, NAN};
    a = std::fabs(a);
    if (std::isinf(b))
        return std::isinf(a) ? MarcumTails{NAN, NAN} : MarcumTails{0.0, 1.0};
    if (std::isinf(a))
        return MarcumTails{1.0, 0.0};
    if (a == 0.0) {
        const double halfB2 = 0.5 * b * b;
        return MarcumTails{std::exp(-halfB2), -std::expm1(-halfB2)};
    }
    if (a * b < asymptoticFrom)
        return neumannTails(a, b);
    return asymptoticTails(a, b);
}

namespace {

/* Pairs gathered for one of the interleaved evaluations, `lanes` wide. */
template <int lanes>
struct LaneGroup {
    double a[lanes], b[lanes], lower[lanes];
    int at[lanes];
    int filled = 0;
};

/* Adds pair i to the group and evaluates the group once it is full. */
template <int lanes, class Evaluate>
void addToGroup(LaneGroup<lanes> &group, double a, double b, int i, double *lower,
                Evaluate evaluate)
{
    group.a[group.filled] = a;
    group.b[group.filled] = b;
    group.at[group.filled] = i;
    if (++group.filled < lanes)
        return;
    evaluate(group.a, group.b, group.lower);
    for (int l = 0; l < lanes; l++)
        lower[group.at[l]] = group.lower[l];
    group.filled = 0;
}

/* Evaluates a group that is not full, padded with copies of its first
 * pair, whose results are dropped. */
template <int lanes, class Evaluate>
void finishGroup(LaneGroup<lanes> &group, double *lower, Evaluate evaluate)
{
    if (group.filled == 0)
        return;
    for (int l = group.filled; l < lanes; l++) {
        group.a[l] = group.a[0];
        group.b[l] = group.b[0];
    }
    evaluate(group.a, group.b, group.lower);
    for (int l = 0; l < group.filled; l++)
        lower[group.at[l]] = group.lower[l];
    group.filled = 0;
}

} // namespace

void marcumLowerTails(const double *a, const double *b, double *lower, int n, bool avx2)
{
    /* Pairs go to the lanes of the series marcumTails() would use for them
     * (0 < b < inf, 0 < |a| < inf: the Neumann series for a b < 30, the
     * expansion above), with the |a| it uses; the others, to it. */
    void (*neumannLanesBuild)(const double *, const double *, double *) = neumannLowerLanes;
#ifdef LORMET_AVX2_LOOPS
    if (avx2)
        neumannLanesBuild = neumannLowerLanesAvx2;
#endif
    (void)avx2;
    LaneGroup<neumannLanes> neumann;
    LaneGroup<asymptoticLanes> asymptotic;
    for (int i = 0; i < n; i++) {
        const double ai = std::fabs(a[i]), bi = b[i];
        if (!(bi > 0.0 && bi < R_PosInf && ai > 0.0 && ai < R_PosInf))
            lower[i] = marcumTails(a[i], bi).lower;
        else if (ai * bi < asymptoticFrom)
            addToGroup(neumann, ai, bi, i, lower, neumannLanesBuild);
        else
            addToGroup(asymptotic, ai, bi, i, lower, asymptoticLowerLanes);
    }
    finishGroup(neumann, lower, neumannLanesBuild);
    finishGroup(asymptotic, lower, asymptoticLowerLanes);
}

double marcumQ(double a, double b)
{
    return marcumTails(a, b).upper;
}
