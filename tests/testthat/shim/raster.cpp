// Test shim: the C library's erf, the one the raster uses, so that tests can
// rebuild rasters term by term in R.
#include "lormet.h"

#include <cmath>

extern "C" SEXP shim_erf(SEXP x)
{
    const R_xlen_t n = XLENGTH(x);
    SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
    for (R_xlen_t i = 0; i < n; i++)
        REAL(out)[i] = std::erf(REAL(x)[i]);
    Rf_unprotect(1);
    return out;
}
