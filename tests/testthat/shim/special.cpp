// Test shim: the special functions, called through their exported symbols.
// Each wrapper is vectorised over its double argument(s), recycling the
// shorter to the longer.
#include "lormet.h"

namespace {

// Calls f once per element in index order. x must be a double vector, as REAL reads it without
// coercion; an empty x gives an empty result.
SEXP map1(SEXP x, double (*f)(double))
{
    const R_xlen_t n = Rf_xlength(x);
    SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
    for (R_xlen_t i = 0; i < n; i++)
        REAL(out)[i] = f(REAL(x)[i]);
    Rf_unprotect(1);
    return out;
}

// Lengths 3 and 1 give 3, but 3 and 0 give 0, which keeps the callers' loops from taking an index
// modulo zero.
R_xlen_t longer(SEXP a, SEXP b)
{
    const R_xlen_t na = Rf_xlength(a), nb = Rf_xlength(b);
    return (na == 0 || nb == 0) ? 0 : (na > nb ? na : nb);
}

} // namespace

extern "C" SEXP shim_bessel_I0(SEXP x) { return map1(x, bessel_I0_scaled); }
extern "C" SEXP shim_bessel_I1(SEXP x) { return map1(x, bessel_I1_scaled); }

// n must be an integer vector (2L in R, not 2) and x a double one, as neither is coerced.
extern "C" SEXP shim_bessel_In(SEXP n, SEXP x)
{
    const R_xlen_t len = longer(n, x);
    const R_xlen_t nn = Rf_xlength(n), nx = Rf_xlength(x);
    SEXP out = Rf_protect(Rf_allocVector(REALSXP, len));
    // With two orders and three arguments, i = 2 pairs n[0] with x[2].
    for (R_xlen_t i = 0; i < len; i++)
        REAL(out)[i] = bessel_In_scaled(INTEGER(n)[i % nn], REAL(x)[i % nx]);
    Rf_unprotect(1);
    return out;
}

extern "C" SEXP shim_bessel_IJ_taylor(SEXP nu, SEXP x, SEXP s, SEXP maxTerms, SEXP tolerance)
{
    return Rf_ScalarReal(bessel_IJ_taylor(Rf_asInteger(nu), Rf_asReal(x), Rf_asInteger(s),
                                          Rf_asInteger(maxTerms), Rf_asReal(tolerance)));
}

// Takes single values: Rf_asInteger and Rf_asReal coerce and use the first element, so nu may
// arrive as a double.
extern "C" SEXP shim_bessel_I_CF1(SEXP nu, SEXP x)
{
    return Rf_ScalarReal(bessel_I_CF1_ser(Rf_asInteger(nu), Rf_asReal(x)));
}

extern "C" SEXP shim_marcum_q(SEXP a, SEXP b)
{
    const R_xlen_t len = longer(a, b);
    const R_xlen_t na = Rf_xlength(a), nb = Rf_xlength(b);
    SEXP out = Rf_protect(Rf_allocVector(REALSXP, len));
    for (R_xlen_t i = 0; i < len; i++)
        REAL(out)[i] = marcumQ(REAL(a)[i % na], REAL(b)[i % nb]);
    Rf_unprotect(1);
    return out;
}
