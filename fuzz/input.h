/*
 * Decoding of fuzzer bytes into the arguments of a native kernel.
 *
 * A double is drawn either from its raw 8 bytes (every bit pattern: NaN
 * payloads, infinities, subnormals, huge and negative values) or, to reach
 * them far more often than chance would, from a table of values that sit on
 * the edges of IEEE arithmetic and of the kernels' branches. Counts are small
 * and may be negative, so that vectors of matching length stay cheap and the
 * "nothing to do" paths are taken too. Bytes past the end read as zero, so
 * every input decodes.
 */
#ifndef LORMET_FUZZ_INPUT_H
#define LORMET_FUZZ_INPUT_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

/* The bytes of one input and the vectors decoded from them, which the
 * harness releases once the kernel has returned or raised an error. */
struct FuzzInput {
    const uint8_t *data;
    size_t size;
    size_t pos;
    void *owned[32];
    int nOwned;
};

inline void releaseAll(FuzzInput &in)
{
    for (int i = 0; i < in.nOwned; i++)
        std::free(in.owned[i]);
    in.nOwned = 0;
}

inline uint8_t takeByte(FuzzInput &in)
{
    return in.pos < in.size ? in.data[in.pos++] : 0;
}

/* An integer in [lo, hi]. */
inline int takeCount(FuzzInput &in, int lo, int hi)
{
    const unsigned span = static_cast<unsigned>(hi - lo) + 1u;
    return lo + static_cast<int>(takeByte(in) % span);
}

inline double rawDouble(FuzzInput &in)
{
    uint8_t bytes[8];
    for (int i = 0; i < 8; i++)
        bytes[i] = takeByte(in);
    double x;
    std::memcpy(&x, bytes, sizeof x);
    return x;
}

inline double edgeValue(unsigned k)
{
    const double values[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 3.75, -3.75, 10.0, 0.25,
        NAN, -NAN, INFINITY, -INFINITY,
        DBL_MIN, -DBL_MIN, 4.9406564584124654e-324, -4.9406564584124654e-324,
        DBL_MAX, -DBL_MAX, DBL_EPSILON, 1e-300, 1e300, 1e-10, 1e10,
        1.4916681462400413e-154, 11.036, 224.406, 1e4, 3600.0, 1e9
    };
    return values[k % (sizeof values / sizeof values[0])];
}

/* Raw bits for a quarter of the draws, an edge value for a quarter, and a
 * moderate number (a small integer plus a fraction, either sign) for the
 * rest, the range in which real tracks live. */
inline double takeDouble(FuzzInput &in)
{
    const uint8_t mode = takeByte(in);
    if (mode < 64)
        return rawDouble(in);
    if (mode < 128)
        return edgeValue(takeByte(in));
    const double whole = static_cast<int8_t>(takeByte(in));
    const double fraction = takeByte(in) / 256.0;
    return (mode & 1) ? -(whole + fraction) : whole + fraction;
}

/* Heap memory of exactly the size asked for (a zero-length block for none),
 * so that AddressSanitizer sees any access past its end. */
inline void *ownedBlock(FuzzInput &in, size_t bytes)
{
    if (in.nOwned == static_cast<int>(sizeof in.owned / sizeof in.owned[0]))
        std::abort();
    void *p = std::malloc(bytes);
    in.owned[in.nOwned++] = p;
    return p;
}

/* A vector of n doubles (none when n <= 0) decoded from the input. */
inline double *takeDoubles(FuzzInput &in, int n)
{
    const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    double *v = static_cast<double *>(ownedBlock(in, len * sizeof(double)));
    for (size_t i = 0; i < len; i++)
        v[i] = takeDouble(in);
    return v;
}

/* A vector of n doubles, every element set to value. */
inline double *filledDoubles(FuzzInput &in, int n, double value)
{
    const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    double *v = static_cast<double *>(ownedBlock(in, len * sizeof(double)));
    for (size_t i = 0; i < len; i++)
        v[i] = value;
    return v;
}

/* Values of the range where results must be ordinary numbers: zero or a
 * magnitude within [1e-50, 1e50]. Products and quotients of a few of them
 * stay far from overflow and underflow. */
inline bool isOrdinary(double x)
{
    const double ax = std::fabs(x);
    return ax == 0 || (ax >= 1e-50 && ax <= 1e50);
}

inline bool allOrdinary(const double *v, int n)
{
    for (int i = 0; i < n; i++)
        if (!isOrdinary(v[i]))
            return false;
    return true;
}

#endif
