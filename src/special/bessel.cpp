/*
 * Scaled modified Bessel functions of the first kind, exp(-|x|) I_n(x), and
 * the two building blocks of the higher orders.
 *
 * Orders 0 and 1: the polynomial approximations of Abramowitz and Stegun,
 * 9.8.1 to 9.8.4, about seven significant digits (relative error up to about
 * 2e-7). Polynomials by Horner's rule from the highest coefficient.
 * Orders 2 and up: the power series for small x (a few ulp), else the ratio
 * I_(m+1)/I_m from its continued fraction and a downward recurrence
 * normalised by the order-0 form (its seven digits).
 * The Marcum Q function does not use these: it needs full precision and
 * computes its own Bessel ratios.
 *
 * References: M. Abramowitz, I. A. Stegun, Handbook of Mathematical Functions,
 * 1964, section 9.8; W. H. Press et al., Numerical Recipes, 3rd ed., 2007,
 * section 6.6 (continued fraction and Miller's recurrence).
 */
#include "../host/common.h"

#include <cmath>

double bessel_I0_scaled(double x)
{
    const double ax = std::fabs(x);
    if (ax < 3.75) {
        const double t = (x / 3.75) * (x / 3.75);
        return std::exp(-ax) *
               (1.0 + t * (3.5156229 + t * (3.0899424 + t * (1.2067492 +
                t * (0.2659732 + t * (0.0360768 + t * 0.0045813))))));
    }
    /* ax >= 3.75, and NaN */
    const double y = 3.75 / ax;
    return (0.39894228 + y * (0.01328592 + y * (0.00225319 +
            y * (-0.00157565 + y * (0.00916281 + y * (-0.02057706 +
            y * (0.02635537 + y * (-0.01647633 + y * 0.00392377)))))))) /
           std::sqrt(ax);
}

double bessel_I1_scaled(double x)
{
    const double ax = std::fabs(x);
    double r;
    if (ax < 3.75) {
        const double t = (x / 3.75) * (x / 3.75);
        r = std::exp(-ax) *
            ((0.5 + t * (0.87890594 + t * (0.51498869 + t * (0.15084934 +
              t * (0.02658733 + t * (0.00301532 + t * 0.00032411)))))) * ax);
    } else {
        const double y = 3.75 / ax;
        r = (0.39894228 + y * (-0.03988024 + y * (-0.00362018 +
             y * (0.00163801 + y * (-0.01031555 + y * (0.02282967 +
             y * (-0.02895312 + y * (0.01787654 + y * -0.00420059)))))))) /
            std::sqrt(ax);
    }
    return x < 0 ? -r : r;
}

/*
 * Power series (x/2)^nu sum_k (s x^2/4)^k / (k! (nu+k)!): the modified Bessel
 * function I_nu for s = 1, the Bessel function J_nu for s = -1. Terms are
 * added until the newest one, relative to the sum that includes it, drops
 * below `tolerance`, or `maxTerms` terms after the leading 1 are in. A NaN
 * ratio never passes the test, so NaN runs to the term limit.
 */
double bessel_IJ_taylor(int nu, double x, int s, int maxTerms, double tolerance)
{
    if (x == 0.0)
        return nu == 0 ? 1.0 : 0.0;
    double leading = std::pow(0.5 * x, nu);
    for (int k = 1; k <= nu; k++)
        leading /= k;
    const double q = static_cast<double>(s) * 0.25 * x * x;
    if (maxTerms <= 0)
        return leading;
    double term = q / (nu + 1);
    double sum = 1.0 + term;
    for (int j = 2; !(std::fabs(term / sum) < tolerance) && j <= maxTerms; j++) {
        term *= q / static_cast<double>((nu + j) * j);
        sum += term;
    }
    return leading * sum;
}

/*
 * The ratio I_(nu+1)(x) / I_nu(x), x >= 0, from its continued fraction
 *   (x / (2(nu+1))) / (1 + a_(nu+1) / (1 + a_(nu+2) / (1 + ...))),
 *   a_k = x^2 / (4 k (k+1)),
 * evaluated top-down as the equivalent series 1 + d_1 + d_2 + ... (each
 * d_k = d_(k-1) u_k with u_k = -a_k (1 + u_(k-1)) / ((1 + u_(k-1)) a_k + 1)),
 * which needs no depth chosen in advance. Stops when the newest term is below
 * 2^-52 of the sum, or after 19999 terms.
 */
double bessel_I_CF1_ser(int nu, double x)
{
    const int lastK = nu + 19999;
    double u = 0.0, d = 1.0, sum = 1.0;
    for (int k = nu + 1;; k++) {
        const double a = ((x / static_cast<double>(k)) * 0.25 * x) /
                         static_cast<double>(k + 1);
        u = -a * (1.0 + u) / ((1.0 + u) * a + 1.0);
        d *= u;
        sum += d;
        if (std::fabs(d / sum) < lormet::doubleEpsilon || k == lastK)
            break;
    }
    return sum * (x / static_cast<double>(2 * (nu + 1)));
}

/*
 * exp(-|x|) I_n(x) for an integer order n (I_-n = I_n).
 *
 * Orders 0 and 1 come from the polynomial forms above. For higher orders:
 *   x^2 < (m + 1) 10 / e: the power series, 50 terms at most, to a few ulp;
 *     below this bound the terms fall off fast enough;
 *   otherwise: the ratio I_(m+1)/I_m from its continued fraction, Miller's
 *     downward recurrence I_(k-1) = (2k/x) I_k + I_(k+1) to order 0 from an
 *     unnormalised start of 2^-511 (far from both ends of the double range,
 *     so m steps cannot overflow), normalised by exp(-|x|) I_0(x); the result
 *     carries the accuracy of that polynomial form.
 * NaN takes the recurrence branch and gives NaN.
 */
double bessel_In_scaled(int n, double x)
{
    const int m = n < 0 ? -n : n;
    if (m == 0)
        return bessel_I0_scaled(x);
    if (m == 1)
        return bessel_I1_scaled(x);
    if (x == 0.0)
        return 0.0;
    const double ax = std::fabs(x);
    double r;
    if ((m + 1.0) * 10.0 / 2.718281828459045 > x * x) {
        r = std::exp(-ax) * bessel_IJ_taylor(m, ax, 1, 50, lormet::doubleEpsilon);
    } else {
        const double start = 1.4916681462400413e-154; /* 2^-511 */
        double above = bessel_I_CF1_ser(m, ax) * start;
        double current = start;
        for (int k = m; k >= 1; k--) {
            const double below = ((static_cast<double>(k) + static_cast<double>(k)) / ax) *
                                 current + above;
            above = current;
            current = below;
        }
        r = (start / current) * bessel_I0_scaled(ax);
    }
    return (x < 0 && (m % 2) == 1) ? -r : r;
}
