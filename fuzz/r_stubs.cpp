/*
 * The few R API functions the pure kernels may reach, for harnesses that run
 * without an R session. R_CheckUserInterrupt has no user to listen to; an
 * error through the host unwinds to the harness as R's would, through
 * harnessRecovery, which each harness sets before calling a kernel.
 */
#include <csetjmp>

std::jmp_buf harnessRecovery;

extern "C" void R_CheckUserInterrupt(void) {}

extern "C" [[noreturn]] void Rf_error(const char *, ...)
{
    std::longjmp(harnessRecovery, 1);
}
