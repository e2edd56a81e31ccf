/*
 * Best constant diffusion coefficient among candidates, by maximum
 * likelihood.
 *
 * Each record r holds a squared distance d_r between an observed and a
 * predicted location and the two parts of the prediction's variance: under
 * candidate c the variance per coordinate is v = a_r * c + b_r. The record's
 * log-likelihood is that of an isotropic bivariate normal density,
 *     term = d_r / (-2 v) - log(2 pi v),
 * summed over the records in order; the candidate with the largest sum wins.
 *
 * The log-density is evaluated in log space rather than as the logarithm of
 * exp(d / (-2 v)) / (2 pi v): that exponential underflows to 0 once
 * d / (2 v) exceeds about 745, and a single far record would make the whole
 * sum -Inf. In log space such a record adds its true, finite log-likelihood,
 * and the best candidate is found even when every record is far.
 *
 * Selection: a sum must be strictly greater than the running best, which
 * starts at -Inf. Among equal sums the first candidate wins, a NaN sum never
 * wins (v <= 0 gives NaN or infinite terms), and when no sum exceeds -Inf the
 * output keeps the caller's value. Negative counts are taken as 0.
 */
#include "../host/common.h"

#include <cmath>
#include <cstddef>

namespace {

double logLikelihood(const double *records, int nRecords, double candidate)
{
    double sum = 0;
    for (int r = 0; r < nRecords; r++) {
        const double *record = records + 3 * (std::size_t)r;
        const double v = record[1] * candidate + record[2];
        sum += record[0] / (-2 * v) - std::log(lormet::twoPi * v);
    }
    return sum;
}

void chooseDiffusion(double *best, const double *records, int nRecords,
                     const double *candidates, int nCandidates)
{
    if (nRecords < 0)
        nRecords = 0;
    double work = 0;
    double bestSum = -INFINITY;
    for (int i = 0; i < nCandidates; i++) {
        const double sum = logLikelihood(records, nRecords, candidates[i]);
        if (sum > bestSum) {
            *best = candidates[i];
            bestSum = sum;
        }
        /* a term, with its logarithm, costs about seven cell updates */
        lormet::pollInterrupt(work, 7.0 * nRecords + 1);
    }
}

} /* namespace */

extern "C" void diffusion_static(double *best, const double *records,
                                 const int *nRecords, const double *candidates,
                                 const int *nCandidates)
{
    chooseDiffusion(best, records, *nRecords, candidates, *nCandidates);
}
