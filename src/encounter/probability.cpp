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

/* Adds w (1 - Q_1(|mu| / sigma, d / sigma)) of every record (mu_x, mu_y, v, w)
   to *sum, in storage order. */
void addEncounterProbabilities(double *sum, double distance, int nRecords,
                               const double *records)
{
    double work = 0;
    for (int i = 0; i < nRecords; i++) {
        lormet::pollInterrupt(work, marcumWork);
        const double *record = records + 4 * static_cast<R_xlen_t>(i);
        const double sd = std::sqrt(record[2]);
        const double meanLength = std::sqrt(record[0] * record[0] + record[1] * record[1]);
        *sum = withinDistance(meanLength, sd, distance) * record[3] + *sum;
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
    addEncounterProbabilities(sum, *distance, *nRecords, records);
}

extern "C" void riceTest(double *out, const int *n, const double *nu, const double *sigma,
                         const double *x)
{
    riceDistribution(out, *n, *nu, *sigma, x);
}
