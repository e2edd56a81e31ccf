/*
 * Fuzzing harness: the best constant diffusion among candidates.
 *
 * Up to 12 records of (squared distance, diffusion factor, fixed variance)
 * and up to 12 candidates, counts from -1 up, vectors of exactly that
 * length. Invariants on every input:
 * - the output keeps the caller's value or is one of the candidates, bit for
 *   bit; with no candidates it keeps the caller's value;
 * - it is the candidate whose summed log-likelihood, formed as the entry
 *   forms it (exp first, then the division by 2 pi v, then the log), is
 *   strictly greatest, the first among equals, and the caller's value when
 *   no sum exceeds minus infinity.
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
        sum += std::log(std::exp(d / (-2 * v)) / (6.283185307179586 * v));
    }
    return sum;
}

double expectedBest(const double *records, int n, const double *candidates, int m, double incoming)
{
    double best = incoming, bestSum = -INFINITY;
    for (int i = 0; i < m; i++) {
        const double sum = logLikelihood(records, n, candidates[i]);
        if (sum > bestSum) {
            bestSum = sum;
            best = candidates[i];
        }
    }
    return best;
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
    if (n >= 0) {
        const double expected = expectedBest(records, n, candidates, m, incoming);
        CHECK(sameBits(best, expected), "diffusion_static chose %a, the likelihoods choose %a", best, expected);
    }
}
