/*
 * lormet: the native core of the lormet R package.
 *
 * The seventeen functions the shared library exports. Host entries are
 * reached from R by name (.C or .Call, no registration routine) and keep C
 * linkage; numerical kernels and the integral bridge keep C++ linkage and are
 * exported under their decorated names so that tests and other native code
 * can link to them.
 *
 * Entries trust their arguments: the R functions of the package validate.
 */
#ifndef LORMET_H
#define LORMET_H

#define R_NO_REMAP
#include <Rinternals.h>

#define LORMET_EXPORT __attribute__((visibility("default")))

/* Host bridge: the diffusion integral evaluated by R's integrate(). */
LORMET_EXPORT SEXP initIntegrate(SEXP f);
LORMET_EXPORT double integrate(SEXP call, double lower, double upper);

/* Scaled modified Bessel functions of the first kind, exp(-|x|) I_n(x). */
LORMET_EXPORT double bessel_I0_scaled(double x);
LORMET_EXPORT double bessel_I1_scaled(double x);
LORMET_EXPORT double bessel_In_scaled(int n, double x);
LORMET_EXPORT double bessel_IJ_taylor(int nu, double x, int s, int maxTerms,
                                      double tolerance);
LORMET_EXPORT double bessel_I_CF1_ser(int nu, double x);

/* First-order Marcum Q function Q_1(a, b). */
LORMET_EXPORT double marcumQ(double a, double b);

extern "C" {

/* .Call entries */
LORMET_EXPORT SEXP UDTimesteps(SEXP track, SEXP diffusion, SEXP times);
LORMET_EXPORT SEXP speedDistribution(SEXP track, SEXP grid, SEXP timeStep,
                                     SEXP offsets);

/* .C entries: every argument points at the first element of a host vector. */
LORMET_EXPORT void utilizationDistribution(double *raster, const void *unused,
                                           const int *nComponents,
                                           const double *meanX,
                                           const double *meanY,
                                           const double *variance,
                                           const double *weight,
                                           const double *xCentres,
                                           const double *yCentres,
                                           const int *ny, const int *nx);
LORMET_EXPORT void diffusion_static(double *best, const double *records,
                                    const int *nRecords,
                                    const double *candidates,
                                    const int *nCandidates);
LORMET_EXPORT void encounterBBMM(double *sum, const double *distance,
                                 const int *nRecords, const double *records);
LORMET_EXPORT void riceTest(double *out, const int *n, const double *nu,
                            const double *sigma, const double *x);
LORMET_EXPORT void encounterUD(double *raster, const void *unused,
                               const double *distance, const int *nComponents,
                               const double *meanX, const double *meanY,
                               const double *variance, const double *weight,
                               const double *otherX, const double *otherY,
                               const double *otherSd, const double *xCentres,
                               const double *yCentres, const int *ny,
                               const int *nx);
LORMET_EXPORT void encounterLinear(double *total, const double *distance,
                                   const int *nA, const double *trackA,
                                   const int *nB, const double *trackB);
LORMET_EXPORT void encounterLinearIntervals(double *total,
                                            const double *distance,
                                            const int *nA,
                                            const double *trackA,
                                            const int *nB,
                                            const double *trackB,
                                            double *slots);

} /* extern "C" */

#endif /* LORMET_H */
