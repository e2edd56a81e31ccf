/* Placeholder until the encounter probability lands. */
#include "lormet.h"
extern "C" void encounterBBMM(double *, const double *, const int *, const double *) {}
extern "C" void riceTest(double *, const int *, const double *, const double *, const double *) {}
