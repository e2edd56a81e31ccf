/*
 * The few R API functions the pure kernels reach, for harnesses that run
 * without an R session.
 * - R_CheckUserInterrupt: there is no user to listen to.
 * - Rf_error: unwinds to the harness as R's error would, through
 *   harnessRecovery, which the driver sets before calling a kernel.
 * - R_alloc: working storage that lives until the kernel's call ends, as in
 *   R; the driver releases it after every input, so that LeakSanitizer
 *   reports only what a kernel itself leaks.
 * - R's IEEE special values, which R sets when it starts.
 */
#include <R_ext/Arith.h>

#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>

double R_PosInf = INFINITY;
double R_NegInf = -INFINITY;
double R_NaN = NAN;

std::jmp_buf harnessRecovery;

namespace {

struct HostBlock {
    HostBlock *next;
    max_align_t payload[1];
};

HostBlock *hostBlocks = nullptr;

} /* namespace */

void releaseHostAllocations()
{
    while (hostBlocks) {
        HostBlock *next = hostBlocks->next;
        std::free(hostBlocks);
        hostBlocks = next;
    }
}

extern "C" void R_CheckUserInterrupt(void) {}

extern "C" [[noreturn]] void Rf_error(const char *, ...)
{
    std::longjmp(harnessRecovery, 1);
}

extern "C" char *R_alloc(size_t n, int size)
{
    const size_t bytes = n * static_cast<size_t>(size);
    HostBlock *block = static_cast<HostBlock *>(std::malloc(offsetof(HostBlock, payload) + bytes));
    if (!block)
        std::abort();
    block->next = hostBlocks;
    hostBlocks = block;
    return reinterpret_cast<char *>(block->payload);
}

extern "C" void *vmaxget(void) { return nullptr; }
extern "C" void vmaxset(const void *) {}
