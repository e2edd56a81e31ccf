/*
 * The diffusion integral through the host.
 *
 * A time-varying diffusion coefficient is an R function of time. The library
 * does no quadrature of its own: it prepares one call of R's integrate() on
 * that function per entry call and evaluates it for every interval it needs,
 * overwriting the two bound vectors held by the call.
 */
#include "lormet.h"

#include <cmath>

/* integrate(f, lower, upper), with the two bounds as fresh length-one double
 * vectors owned by the call. Returned unprotected. */
SEXP initIntegrate(SEXP f)
{
    if (!Rf_isFunction(f))
        Rf_error("The diffusion coefficient must be a function");
    SEXP call = Rf_protect(Rf_allocList(4));
    SET_TYPEOF(call, LANGSXP);
    SETCAR(call, Rf_install("integrate"));
    SETCADR(call, f);
    SETCADDR(call, Rf_allocVector(REALSXP, 1));
    SETCADDDR(call, Rf_allocVector(REALSXP, 1));
    Rf_unprotect(1);
    return call;
}

/* Integral of the diffusion function from lower to upper; 0 without asking
 * the host when the interval is empty, reversed, or shorter than a relative
 * 1e-10 of its bounds (R's integrate() would only return noise there). */
double integrate(SEXP call, double lower, double upper)
{
    REAL(CADDR(call))[0] = lower;
    REAL(CADDDR(call))[0] = upper;
    if (upper - lower <= 1e-10 * std::fmax(std::fabs(lower), std::fabs(upper)))
        return 0.0;
    SEXP value = Rf_eval(call, R_GlobalEnv);
    return REAL(VECTOR_ELT(value, 0))[0];
}
