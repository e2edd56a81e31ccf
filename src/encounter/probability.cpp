/*
 * Encounter probability of bridge pairs and the Rice distribution function.
 *
 * Both rest on one identity: a bivariate normal vector with independent
 * coordinates of variance sigma^2 and a mean of length nu has length at most
 * x with probability 1 - Q_1(nu / sigma, x / sigma). That probability is taken
 * from the Marcum tails directly, not as one minus Q, so that small encounter
 * probabilities keep their digits.
 */
#include "lormet.h"
#include "../host/common.h"
#include "../special/marcum.h"

#include <cmath>

namespace {

/* A Marcum evaluation (some 300 ns on the arguments of real tracks) costs
   about as much as this many cell updates, the unit of the interrupt poll. */
constexpr double marcumWork = 700;

double withinDistance(double meanLength, double sd, double distance)
{
    return marcumTails(meanLength / sd, distance / sd).lower;
}

/* Records whose tails are evaluated together (special/marcum.cpp
   interleaves them, with the operations of the single evaluation). */
constexpr int recordBatch = 256;

/* Adds w (1 - Q_1(|mu| / sigma, d / sigma)) of every record (mu_x, mu_y, v, w)
   to *sum, in storage order: the tails of a batch of records are evaluated
   first, then added one by one. */
void addEncounterProbabilities(double *sum, double distance, int nRecords,
                               const double *records, bool avx2)
{
    double a[recordBatch], b[recordBatch], lower[recordBatch];
    double work = 0;
    for (int first = 0; first < nRecords; first += recordBatch) {
        const int n = nRecords - first < recordBatch ? nRecords - first : recordBatch;
        lormet::pollInterrupt(work, n * marcumWork);
        const double *batch = records + 4 * static_cast<R_xlen_t>(first);
        for (int i = 0; i < n; i++) {
            const double *record = batch + 4 * i;
            const double sd = std::sqrt(record[2]);
            const double meanLength = std::sqrt(record[0] * record[0] + record[1] * record[1]);
            a[i] = meanLength / sd;
            b[i] = distance / sd;
        }
        marcumLowerTails(a, b, lower, n, avx2);
        for (int i = 0; i < n; i++)
            *sum = lower[i] * batch[4 * i + 3] + *sum;
    }
}

void riceDistribution(double *out, int n, double nu, double sigma, const double *x)
{
    double work = 0;
    for (int i = 0; i < n; i++) {
        lormet::pollInterrupt(work, marcumWork);
        out[i] = withinDistance(nu, sigma, x[i]);
    }
}

} // namespace

extern "C" void encounterBBMM(double *sum, const double *distance, const int *nRecords,
                              const double *records)
{
    addEncounterProbabilities(sum, *distance, *nRecords, records, lormet::hasAvx2());
}

extern "C" void riceTest(double *out, const int *n, const double *nu, const double *sigma,
                         const double *x)
{
    riceDistribution(out, *n, *nu, *sigma, x);
}
