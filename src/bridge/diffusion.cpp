/* Placeholder until the best diffusion lands. */
#include "lormet.h"
extern "C" void diffusion_static(double *, const double *, const int *,
    const double *, const int *) {}
