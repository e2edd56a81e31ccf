/*
 * The two tails of the first-order Marcum Q function, each to full relative
 * precision: the smaller one is computed directly and the larger one as one
 * minus it, so that neither loses digits to cancellation. Used by marcumQ and
 * by the encounter probabilities, which need 1 - Q even where Q is near 1.
 */
#ifndef LORMET_SPECIAL_MARCUM_H
#define LORMET_SPECIAL_MARCUM_H

struct MarcumTails {
    double upper; /* Q_1(a, b): probability that the length exceeds b */
    double lower; /* 1 - Q_1(a, b): probability that it is at most b */
};

/* a, b >= 0 (a is used as |a|, b <= 0 gives upper = 1); NaN gives NaN. */
MarcumTails marcumTails(double a, double b);

/* lower[i] = marcumTails(a[i], b[i]).lower for i < n, the same doubles,
 * with the evaluations by the Neumann series interleaved eight at a time
 * and those by the large-argument expansion four at a time; avx2, from
 * lormet::hasAvx2() in the entry, picks the build of the Neumann lanes. */
void marcumLowerTails(const double *a, const double *b, double *lower, int n, bool avx2);

#endif /* LORMET_SPECIAL_MARCUM_H */
