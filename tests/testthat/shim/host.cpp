// Test shim: the integral bridge, called through its exported symbols.
#include "lormet.h"

extern "C" SEXP shim_integrate(SEXP f, SEXP lower, SEXP upper)
{
    SEXP call = Rf_protect(initIntegrate(f));
    const int n = Rf_length(lower);
    SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
    for (int i = 0; i < n; i++)
        REAL(out)[i] = integrate(call, REAL(lower)[i], REAL(upper)[i]);
    Rf_unprotect(2);
    return out;
}

extern "C" SEXP shim_init_integrate(SEXP f)
{
    return initIntegrate(f);
}
