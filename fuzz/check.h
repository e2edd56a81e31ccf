/*
 * Invariant checks of the fuzzing harnesses: a broken invariant prints what
 * was found and aborts, which libFuzzer records as a crash with its input.
 */
#ifndef LORMET_FUZZ_CHECK_H
#define LORMET_FUZZ_CHECK_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <cmath>

[[noreturn]] inline void invariantBroken(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::fputs("invariant broken: ", stderr);
    std::vfprintf(stderr, fmt, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

#define CHECK(cond, ...)                                                      \
    do {                                                                      \
        if (!(cond))                                                          \
            invariantBroken(__VA_ARGS__);                                     \
    } while (0)

inline bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/* Equal as numbers (so +0 and -0 agree), or both NaN. */
inline bool sameValue(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

/* The library's absent value: the quiet NaN 0x7FF8000000000000. */
inline bool isAbsent(double x)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits == 0x7FF8000000000000ull;
}

/* A value no kernel computes, to see which elements were written. */
inline double untouched()
{
    const uint64_t bits = 0x7FF4C0FFEE0DDBA1ull; /* a signalling NaN payload */
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

#endif
