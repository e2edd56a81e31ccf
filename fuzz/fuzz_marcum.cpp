/*
 * Fuzzing harness: the first-order Marcum Q function and the two entries
 * built on it alone, the Rice distribution function and the encounter
 * probability of bridge pairs.
 *
 * Invariants on every input:
 * - Q_1(a, b) is NaN or lies in [0, 1]; Q_1(a, 0) is exactly 1;
 * - for ordinary non-negative arguments (zero or within [1e-50, 1e50]) with
 *   a * b finite, Q_1 is a number, not NaN;
 * - riceTest writes its n values, each NaN or within [0, 1], and nothing
 *   past them;
 * - encounterBBMM adds to the incoming sum; with non-negative weights the
 *   sum grows by at most the weights' total, and it stays a number when
 *   every record is ordinary with a positive variance.
 */
#include "check.h"
#include "input.h"
#include "lormet.h"

namespace {

bool isProbabilityOrNaN(double p)
{
    return std::isnan(p) || (p >= 0 && p <= 1);
}

void checkMarcum(double a, double b)
{
    const double q = marcumQ(a, b);
    if (b == 0)
        CHECK(sameBits(q, 1.0), "marcumQ(%a, %a) = %a, not 1", a, b, q);
    if (a >= 0 && b >= 0)
        CHECK(isProbabilityOrNaN(q), "marcumQ(%a, %a) = %a outside [0, 1]", a, b, q);
    if (a >= 0 && b >= 0 && isOrdinary(a) && isOrdinary(b) && std::isfinite(a * b))
        CHECK(!std::isnan(q), "marcumQ(%a, %a) is NaN", a, b);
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
    checkRice(in);
    checkEncounterProbability(in);
}
