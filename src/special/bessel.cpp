/*
 * Scaled modified Bessel functions of the first kind, exp(-|x|) I_n(x).
 *
 * Orders 0 and 1: the polynomial approximations of Abramowitz and Stegun,
 * 9.8.1 to 9.8.4, about seven significant digits (relative error up to about
 * 2e-7). Polynomials by Horner's rule from the highest coefficient.
 *
 * Reference: M. Abramowitz, I. A. Stegun, Handbook of Mathematical Functions,
 * 1964, section 9.8.
 */
#include "lormet.h"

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

/* Placeholders until the higher orders land. */
double bessel_In_scaled(int, double) { return NAN; }
double bessel_IJ_taylor(int, double, int, int, double) { return NAN; }
double bessel_I_CF1_ser(int, double) { return NAN; }
