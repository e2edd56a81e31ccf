/*
 * Fuzzing harness: the scaled modified Bessel functions of the first kind.
 *
 * Invariants on every input:
 * - NaN in, NaN out; a finite argument gives a finite value (for orders
 *   above 1, an argument within the range where the continued fraction
 *   converges, |x| <= 1e6);
 * - exp(-|x|) I_0 lies in (0, 1] and bounds |exp(-|x|) I_1| and, for
 *   0 <= x <= 1e6, exp(-|x|) I_n of every order (I_n <= I_0), the
 *   polynomial forms' error allowed for;
 * - symmetries, exactly (a zero's sign aside): I_0 even, I_1 odd, I_n at -x is (-1)^n times
 *   its value at x, orders n and -n agree, and orders 0 and 1 of
 *   bessel_In_scaled are the polynomial forms;
 * - the power series at x = 0 is 1 for order 0 and 0 otherwise;
 * - the continued-fraction ratio I_(nu+1)/I_nu lies in [0, 1] for x >= 0.
 * Orders stay within the range where the series cannot overflow (|n| <= 200;
 * the library uses 0, 1, 60 and 61).
 */
#include "check.h"
#include "input.h"
#include "lormet.h"

namespace {

/* Relative error of the polynomial forms is about 2e-7. */
const double polynomialSlack = 1e-6;

/* The continued fraction of the ratio I_(n+1)/I_n stops after 19 999
 * steps; from |x| of about 1e7 up that leaves it unconverged (at 1e9 the
 * ratio of order 61 comes out near 0.2 instead of 1, and the order-61 value
 * five times too large), and from about 1e154 up its terms overflow to NaN.
 * No caller passes such arguments. */
const double largestConvergedArgument = 1e6;

void checkOrdersZeroAndOne(double x)
{
    const double i0 = bessel_I0_scaled(x), i1 = bessel_I1_scaled(x);
    if (std::isnan(x)) {
        CHECK(std::isnan(i0) && std::isnan(i1), "I0s, I1s of NaN: %g %g", i0, i1);
        return;
    }
    CHECK(sameBits(i0, bessel_I0_scaled(-x)), "I0s not even at %a", x);
    CHECK(sameValue(-i1, bessel_I1_scaled(-x)), "I1s not odd at %a", x);
    if (std::isinf(x))
        return;
    CHECK(i0 > 0 && i0 <= 1, "I0s(%a) = %a outside (0, 1]", x, i0);
    CHECK(std::fabs(i1) <= i0 * (1 + polynomialSlack), "|I1s(%a)| = %a above I0s = %a", x, i1, i0);
    CHECK(sameBits(bessel_In_scaled(0, x), i0), "In_scaled(0, %a) differs from I0s", x);
    CHECK(sameBits(bessel_In_scaled(1, x), i1), "In_scaled(1, %a) differs from I1s", x);
}

void checkOrderN(int n, double x)
{
    const double v = bessel_In_scaled(n, x);
    CHECK(sameValue(v, bessel_In_scaled(-n, x)), "orders %d and %d differ at %a", n, -n, x);
    if (std::isnan(x)) {
        CHECK(std::isnan(v), "In_scaled(%d, NaN) = %a", n, v);
        return;
    }
    if (std::fabs(x) > largestConvergedArgument)
        return;
    const double reflected = bessel_In_scaled(n, -x);
    CHECK(sameValue(reflected, (n % 2) ? -v : v), "In_scaled(%d, -x) is not (-1)^n In_scaled(%d, x) at %a", n, n, x);
    const double ax = std::fabs(x), atAbs = (x < 0 && n % 2) ? -v : v;
    CHECK(std::isfinite(v), "In_scaled(%d, %a) = %a not finite", n, x, v);
    CHECK(atAbs >= 0 && atAbs <= bessel_I0_scaled(ax) * (1 + polynomialSlack),
          "In_scaled(%d, %a) = %a outside [0, I0s]", n, ax, atAbs);
}

void checkSeries(FuzzInput &in)
{
    const int nu = takeCount(in, -3, 200);
    const double x = takeDouble(in);
    const int s = takeCount(in, -2, 2);
    const int maxTerms = takeCount(in, -2, 120);
    const double tolerance = takeDouble(in);
    const double v = bessel_IJ_taylor(nu, x, s, maxTerms, tolerance);
    if (x == 0 && nu >= 0)
        CHECK(sameBits(v, nu == 0 ? 1.0 : 0.0), "IJ_taylor(%d, 0) = %a", nu, v);
    if (s == 1 && nu >= 0 && x >= 0)
        CHECK(!(v < 0), "IJ_taylor(%d, %a, 1) = %a negative", nu, x, v);

    const double ratio = bessel_I_CF1_ser(nu, x);
    if (nu >= 0 && x >= 0 && x <= largestConvergedArgument)
        CHECK(ratio >= 0 && ratio <= 1, "I_CF1_ser(%d, %a) = %a outside [0, 1]", nu, x, ratio);
}

} /* namespace */

void exercise(FuzzInput &in)
{
    const double x = takeDouble(in);
    const int n = takeCount(in, -200, 200);
    checkOrdersZeroAndOne(x);
    checkOrderN(n, x);
    checkSeries(in);
}
