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

/* Loops built twice, for AVX2 and for the baseline instruction set, on
 * x86-64 with GCC or clang: the AVX2 build is a function of its own marked
 * LORMET_TARGET_AVX2, and each entry call asks the processor with
 * lormet::hasAvx2() which one it may run. Nothing is chosen at load time and
 * nothing is stored (no ifunc resolver, no CPU model in the library's data).
 * A build with LORMET_PLAIN_LOOPS keeps one plain version, and one with
 * LORMET_BASELINE_LOOPS only the baseline one, for tests that compare. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(LORMET_PLAIN_LOOPS) && \
    !defined(LORMET_BASELINE_LOOPS)
#define LORMET_AVX2_LOOPS
#define LORMET_TARGET_AVX2 __attribute__((target("avx2")))
/* glibc 2.33 on reads the features the dynamic loader found at start-up;
 * elsewhere (or with LORMET_ASK_CPUID) the processor is asked directly,
 * which costs a few microseconds on a virtual machine. */
#if defined(__has_include) && !defined(LORMET_ASK_CPUID)
#if __has_include(<sys/platform/x86.h>)
/* The header's inline functions return C's _Bool, which clang's C++ lacks. */
#if defined(__clang__) && !defined(_Bool)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define LORMET_LOADER_CPU_FEATURES
#endif
#endif
#ifndef LORMET_LOADER_CPU_FEATURES
#include <cpuid.h>
#endif
#endif

/* The body of a loop that is built for each instruction set: inlined into
 * every build, which the compiler then vectorises for its own target. */
#if defined(__GNUC__)
#define LORMET_LOOP_BODY inline __attribute__((always_inline))
#define LORMET_NOINLINE __attribute__((noinline))
#else
#define LORMET_LOOP_BODY inline
#define LORMET_NOINLINE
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

/* Whether this processor runs AVX2 code and the system keeps its YMM
   registers across context switches: from glibc's record of the usable
   features, or from cpuid leaf 1 (OSXSAVE, AVX), XCR0 (XMM and YMM state)
   and leaf 7 (AVX2). Asked once per entry call; false where no AVX2 build
   exists. */
inline bool hasAvx2()
{
#if defined(LORMET_LOADER_CPU_FEATURES)
    return CPU_FEATURE_ACTIVE(AVX2);
#elif defined(LORMET_AVX2_LOOPS)
    unsigned int eax, ebx, ecx, edx;
    if (__get_cpuid_max(0, nullptr) < 7)
        return false;
    __cpuid(1, eax, ebx, ecx, edx);
    const unsigned int osxsave = 1u << 27, avx = 1u << 28;
    if ((ecx & (osxsave | avx)) != (osxsave | avx))
        return false;
    unsigned int xcr0, xcr0High;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    (void)xcr0High;
    if ((xcr0 & 6u) != 6u)
        return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & (1u << 5)) != 0;
#else
    return false;
#endif
}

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
