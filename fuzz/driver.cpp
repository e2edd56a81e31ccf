/*
 * libFuzzer entry shared by the harnesses: decodes nothing itself, runs the
 * harness's exercise() on the input with a recovery point for errors raised
 * through the host, and releases the vectors the harness decoded and the
 * working storage the kernels took from R_alloc.
 */
#include "input.h"

#include <csetjmp>

extern std::jmp_buf harnessRecovery;
void exercise(FuzzInput &in);
void releaseHostAllocations();

namespace {

void runGuarded(FuzzInput &in)
{
    if (setjmp(harnessRecovery) == 0)
        exercise(in);
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = {data, size, 0, {}, 0};
    runGuarded(in);
    releaseAll(in);
    releaseHostAllocations();
    return 0;
}
