/*
 * Fuzzing harness: the best constant diffusion among candidates.
 *
 * Up to 12 records of (squared distance, diffusion factor, fixed variance)
 * and up to 12 candidates, counts from -1 up (negative counts act as none),
 * vectors of exactly that length. Invariants on every input:
 * - the output keeps the caller's value or is one of the candidates, bit for
 *   bit; with no candidates it keeps the caller's value, with candidates but
 *   no records it is the first candidate;
 * - for ordinary records and candidates (zero or magnitudes within
 *   [1e-50, 1e50]) whose variances are all positive, it is a candidate of
 *   greatest summed log-likelihood, -d / (2 v) - log(2 pi v) per record, up
 *   to rounding.
 */
#include "check.h"
#include "input.h"
#include "lormet.h"

namespace {

double logLikelihood(const double *records, int n, double candidate)
{
    double sum = 0;
    for (int r = 0; r < n; r++) {
        const double d = records[3 * r], a = records[3 * r + 1], b = records[3 * r + 2];
        const double v = a * candidate + b;
        sum += -d / (2 * v) - std::log(6.283185307179586 * v);
    }
    return sum;
}

bool positiveVariances(const double *records, int n, const double *candidates, int m)
{
    for (int i = 0; i < m; i++)
        for (int r = 0; r < n; r++)
            if (!(records[3 * r + 1] * candidates[i] + records[3 * r + 2] > 0))
                return false;
    return true;
}

void checkGreatest(const double *records, int n, const double *candidates, int m, double best)
{
    const double chosen = logLikelihood(records, n, best);
    for (int i = 0; i < m; i++) {
        const double other = logLikelihood(records, n, candidates[i]);
        const double slack = 1e-9 * (std::fabs(chosen) + std::fabs(other) + 1);
        CHECK(!(other > chosen + slack), "diffusion_static chose %a (log-likelihood %a) over %a (%a)",
              best, chosen, candidates[i], other);
    }
}

} /* namespace */

void exercise(FuzzInput &in)
{
    const int n = takeCount(in, -1, 12), m = takeCount(in, -1, 12);
    const double *records = takeDoubles(in, 3 * n);
    const double *candidates = takeDoubles(in, m);
    const double incoming = takeDouble(in);
    double best = incoming;
    diffusion_static(&best, records, &n, candidates, &m);

    bool known = sameBits(best, incoming);
    for (int i = 0; i < m; i++)
        known = known || sameBits(best, candidates[i]);
    CHECK(known, "diffusion_static wrote %a, neither the caller's value nor a candidate", best);
    if (m <= 0)
        CHECK(sameBits(best, incoming), "diffusion_static wrote %a with no candidates", best);
    else if (n <= 0)
        CHECK(sameBits(best, candidates[0]), "diffusion_static wrote %a, not the first candidate, with no records", best);
    else if (allOrdinary(records, 3 * n) && allOrdinary(candidates, m) && positiveVariances(records, n, candidates, m))
        checkGreatest(records, n, candidates, m, best);
}
