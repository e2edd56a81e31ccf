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
#include "../special/marcum.h"

#include <R_ext/Utils.h>
#include <cmath>

namespace {

/* Records or points between checks for a user interrupt. */
const int kInterruptMask = (1 << 16) - 1;

double within_distance(double meanLength, double sd, double distance)
{
    return marcum_tails(meanLength / sd, distance / sd).lower;
}

/* Adds w (1 - Q_1(|mu| / sigma, d / sigma)) of every record (mu_x, mu_y, v, w)
   to *sum, in storage order. */
void add_encounter_probabilities(double *sum, double distance, int nRecords,
                                 const double *records)
{
    for (int i = 0; i < nRecords; i++) {
        if ((i & kInterruptMask) == kInterruptMask)
            R_CheckUserInterrupt();
        const double *record = records + 4 * static_cast<R_xlen_t>(i);
        const double sd = std::sqrt(record[2]);
        const double meanLength = std::sqrt(record[0] * record[0] + record[1] * record[1]);
        *sum = within_distance(meanLength, sd, distance) * record[3] + *sum;
    }
}

void rice_distribution(double *out, int n, double nu, double sigma, const double *x)
{
    for (int i = 0; i < n; i++) {
        if ((i & kInterruptMask) == kInterruptMask)
            R_CheckUserInterrupt();
        out[i] = within_distance(nu, sigma, x[i]);
    }
}

} // namespace

extern "C" void encounterBBMM(double *sum, const double *distance, const int *nRecords,
                              const double *records)
{
    add_encounter_probabilities(sum, *distance, *nRecords, records);
}

extern "C" void riceTest(double *out, const int *n, const double *nu, const double *sigma,
                         const double *x)
{
    rice_distribution(out, *n, *nu, *sigma, x);
}
