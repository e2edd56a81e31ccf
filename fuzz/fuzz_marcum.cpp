/*
 * Fuzzing harness: the first-order Marcum Q function and the two entries
 * built on it alone, the Rice distribution function and the encounter
 * probability of bridge pairs.
 *
 * Invariants on every input:
 * - Q_1(a, b) is NaN or lies in [0, 1]; Q_1(a, 0) is exactly 1;
 * - for finite a, b >= 0, Q_1 is a number in [0, 1], and equals the upper of
 *   the two directly computed tails, which add up to 1 within rounding;
 * - Q_1(0, b) = exp(-b^2 / 2); Q_1 grows with a and falls with b; and
 *   Q_1(a, b) + Q_1(b, a) = 1 + exp(-(a - b)^2 / 2) e^-ab I_0(ab), with
 *   e^-ab I_0(ab) from its polynomial form (relative error below 5e-7:
 *   A&S bound the polynomial's absolute error by 1.9e-7 against 0.3989);
 *   all to the function's absolute accuracy of 1e-15;
 * - riceTest writes its n values, each NaN or within [0, 1], and nothing
 *   past them;
 * - encounterBBMM adds to the incoming sum; with non-negative weights the
 *   sum grows by at most the weights' total, and it stays a number when
 *   every record is ordinary with a positive variance.
 */
#include "check.h"
#include "input.h"
#include "lormet.h"
#include "../src/special/marcum.h"

namespace {

bool isProbabilityOrNaN(double p)
{
    return std::isnan(p) || (p >= 0 && p <= 1);
}

/* The function's absolute accuracy, with a margin for the comparisons. */
const double absoluteSlack = 4e-15;

void checkMarcum(double a, double b)
{
    const double q = marcumQ(a, b);
    if (b == 0)
        CHECK(sameBits(q, 1.0), "marcumQ(%a, %a) = %a, not 1", a, b, q);
    if (a >= 0 && b >= 0)
        CHECK(isProbabilityOrNaN(q), "marcumQ(%a, %a) = %a outside [0, 1]", a, b, q);
    if (!(a >= 0 && b >= 0 && std::isfinite(a) && std::isfinite(b)))
        return;
    CHECK(!std::isnan(q), "marcumQ(%a, %a) is NaN", a, b);
    const MarcumTails tails = marcumTails(a, b);
    CHECK(sameBits(tails.upper, q), "marcumTails(%a, %a) upper %a is not marcumQ %a", a, b, tails.upper, q);
    CHECK(tails.lower >= 0 && tails.lower <= 1 && std::fabs(tails.upper + tails.lower - 1) <= 2.3e-16,
          "marcumTails(%a, %a) = (%a, %a) do not add up to 1", a, b, tails.upper, tails.lower);
    if (a == 0)
        CHECK(std::fabs(q - std::exp(-0.5 * b * b)) <= absoluteSlack, "marcumQ(0, %a) = %a", b, q);
}

/* Monotonicity between (a, b) and a second point, and the swap identity. */
void checkRelations(double a, double b, double a2, double b2)
{
    if (!(a >= 0 && b >= 0 && a2 >= 0 && b2 >= 0 && std::isfinite(a) && std::isfinite(b) &&
          std::isfinite(a2) && std::isfinite(b2)))
        return;
    const double lowA = std::fmin(a, a2), highA = std::fmax(a, a2);
    CHECK(marcumQ(lowA, b) <= marcumQ(highA, b) + absoluteSlack,
          "marcumQ falls with a: (%a, %a) %a, (%a, %a) %a", lowA, b, marcumQ(lowA, b), highA, b, marcumQ(highA, b));
    const double lowB = std::fmin(b, b2), highB = std::fmax(b, b2);
    CHECK(marcumQ(a, lowB) + absoluteSlack >= marcumQ(a, highB),
          "marcumQ grows with b: (%a, %a) %a, (%a, %a) %a", a, lowB, marcumQ(a, lowB), a, highB, marcumQ(a, highB));
    const double z = a * b;
    if (!std::isfinite(z))
        return;
    const double term = std::exp(-0.5 * (a - b) * (a - b)) * bessel_I0_scaled(z);
    const double swapped = marcumQ(a, b) + marcumQ(b, a);
    CHECK(std::fabs(swapped - (1 + term)) <= 1e-6 * term + absoluteSlack,
          "marcumQ(%a, %a) + marcumQ(%a, %a) = %a, the identity gives %a", a, b, b, a, swapped, 1 + term);
}

void checkRice(FuzzInput &in)
{
    const int n = takeCount(in, -2, 8);
    const double nu = takeDouble(in), sigma = takeDouble(in);
    const double *x = takeDoubles(in, n);
    const int len = n > 0 ? n : 0;
    double *out = filledDoubles(in, len + 1, untouched());
    riceTest(out, &n, &nu, &sigma, x);
    for (int i = 0; i < len; i++)
        if (nu >= 0 && sigma > 0 && x[i] >= 0)
            CHECK(isProbabilityOrNaN(out[i]), "riceTest value %d = %a outside [0, 1]", i, out[i]);
    for (int i = 0; i < len; i++)
        CHECK(!sameBits(out[i], untouched()), "riceTest left value %d of %d unwritten", i, n);
    CHECK(sameBits(out[len], untouched()), "riceTest wrote past its %d values", n);
}

void checkEncounterProbability(FuzzInput &in)
{
    const int n = takeCount(in, -2, 8);
    const double distance = takeDouble(in);
    const double *records = takeDoubles(in, 4 * n);
    const double start = takeDouble(in);
    double sum = start;
    encounterBBMM(&sum, &distance, &n, records);
    if (n <= 0 || std::isnan(start))
        return;
    bool nonNegative = distance >= 0, ordinary = isOrdinary(distance) && isOrdinary(start);
    double weights = 0;
    for (int i = 0; i < n; i++) {
        const double *r = records + 4 * i;
        nonNegative = nonNegative && r[3] >= 0 && r[2] >= 0;
        ordinary = ordinary && allOrdinary(r, 4) && r[2] > 0;
        weights += r[3];
    }
    if (nonNegative && std::isfinite(weights) && std::isfinite(start) && !std::isnan(sum)) {
        const double slack = 1e-12 * (std::fabs(start) + weights);
        CHECK(sum >= start - slack && sum <= start + weights + slack,
              "encounterBBMM sum %a outside [%a, %a + %a]", sum, start, start, weights);
    }
    if (ordinary && nonNegative)
        CHECK(!std::isnan(sum), "encounterBBMM gave NaN on ordinary records");
}

} /* namespace */

void exercise(FuzzInput &in)
{
    const double a = takeDouble(in), b = takeDouble(in);
    checkMarcum(a, b);
    checkMarcum(std::fabs(a), std::fabs(b));
    const double a2 = takeDouble(in), b2 = takeDouble(in);
    checkRelations(std::fabs(a), std::fabs(b), std::fabs(a2), std::fabs(b2));
    checkRice(in);
    checkEncounterProbability(in);
}
