/* Constants and the interrupt poll shared by the library's source files.
   Private to the library: it is not installed with the public header. */
#ifndef LORMET_COMMON_H
#define LORMET_COMMON_H

#include "lormet.h"

#include <R_ext/Utils.h>

/* Pointers the compiler may take as unaliased. */
#if defined(__GNUC__) || defined(__clang__)
#define LORMET_RESTRICT __restrict__
#else
#define LORMET_RESTRICT
#endif

/* A loop built twice, for AVX2 and for the baseline, the version chosen when
 * the library is loaded from what the machine has (never assumed). A build
 * with LORMET_PLAIN_LOOPS keeps one plain version, for tests that compare. */
#define LORMET_VECTOR_CLONES
#if defined(__has_attribute) && !defined(LORMET_PLAIN_LOOPS)
#if __has_attribute(target_clones) && defined(__x86_64__) && defined(__ELF__) && \
    defined(__GLIBC__)
#undef LORMET_VECTOR_CLONES
#define LORMET_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif

namespace lormet {

constexpr double twoPi = 6.283185307179586476925286766559;

/* 2^-52, the spacing of doubles in [1, 2). */
constexpr double doubleEpsilon = 0x1p-52;

/* Work between two polls for a user interrupt, in units of about one cell
   update (a nanosecond or so): a poll costs a few microseconds, so this keeps
   its share below a thousandth while answering within about a tenth of a
   second. */
constexpr double interruptWork = 1 << 26;

/* Adds `done` units to the running `work` and polls for an interrupt once
   `interruptWork` units have built up. Every long loop polls through this
   one helper, counting its iterations by their cost in cell updates. */
inline void pollInterrupt(double &work, double done)
{
    work += done;
    if (work >= interruptWork) {
        R_CheckUserInterrupt();
        work = 0;
    }
}

/* The work of one integral through a prepared call (host/integrate.cpp), in
   the same units: tens of thousands when it goes to R's integrate(), about
   a hundred for the closed forms of a marked constant or step function. */
double integralWork(SEXP call);

} // namespace lormet

#endif
