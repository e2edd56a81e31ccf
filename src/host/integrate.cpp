/*
 * The diffusion integral through the host.
 *
 * A time-varying diffusion coefficient is an R function of time. The library
 * prepares one call of R's integrate() on that function per entry call and
 * evaluates it for every interval it needs, overwriting the two bound
 * vectors held by the call. A constant function, marked by the R layer with
 * an attribute, is integrated in closed form without calling R:
 *
 * "lormet_constant": a double of length 1, the value c of a constant
 *   function. R's integrate() accepts the first estimate of its 21-point
 *   Gauss-Kronrod rule for a constant integrand (the rule is exact and its
 *   error estimate is at the rounding level, far below the default
 *   tolerances of about 1.2e-4), so its value is the Kronrod sum of the
 *   constant, formed in the order R's quadrature forms it, times the
 *   half-length of the interval. That gives the same doubles as the call
 *   through R. Integrals below about 2e-294 are left to R: there its error
 *   estimate is no longer floored at 50 eps of the integral, and it may
 *   subdivide.
 *
 * The marked function is not called, nor is the `integrate` that R finds
 * from the global environment. This is on purpose: the closed form gives
 * what R's own integrate() gives (the same doubles) at two to three orders
 * of magnitude less cost, which would otherwise dominate a bridge
 * computation with such a coefficient; the price is that a workspace
 * function masking R's integrate(), or side effects of the marked function,
 * see none of these integrals.
 */
#include "common.h"

#include <cfloat>
#include <cmath>

namespace {

/* The integral of a constant as R's integrate() returns it, or NaN where R
 * would not accept its first estimate. QUADPACK's 21-point Kronrod weights,
 * as in R's quadrature: index 10 is the centre, the odd indices belong to the
 * Gauss points. */
double constantIntegral(double value, double lower, double upper)
{
    const double wgk[11] = {
        .011694638867371874278064396062192, .03255816230796472747881897245939,
        .05475589657435199603138130024458,  .07503967481091995276704314091619,
        .093125454583697605535065465083366, .109387158802297641899210590325805,
        .123491976262065851077600525478,    .134709217311473325928054001771707,
        .142775938577060080797094273138717, .147739104901338491374841515972068,
        .149445554002916905664936468389821};
    const double halfLength = (upper - lower) * .5;
    const double pair = value + value;
    double kronrod = wgk[10] * value;
    for (int j = 1; j <= 9; j += 2)   /* the Gauss abscissae first */
        kronrod += wgk[j] * pair;
    for (int j = 0; j <= 8; j += 2)   /* then the Kronrod-only ones */
        kronrod += wgk[j] * pair;
    const double integral = kronrod * halfLength;
    /* For a non-negative constant the sum of absolute values is the
       integral itself; QUADPACK floors its error estimate above this. */
    const double floored = DBL_MIN / (lormet::doubleEpsilon * 50.);
    if (value == 0.0 || integral > floored)
        return integral;
    return NAN;
}

/* The constant a function is marked with, or NULL. */
const double *markedConstant(SEXP f)
{
    SEXP constant = Rf_getAttrib(f, Rf_install("lormet_constant"));
    if (TYPEOF(constant) != REALSXP || XLENGTH(constant) != 1)
        return nullptr;
    return REAL(constant);
}

/* The cost of an integral in cell updates (lormet::integralWork): a call of
 * R's integrate() takes about 25 us, the closed form about a tenth of a
 * microsecond. */
constexpr double hostCallWork = 25000;
constexpr double closedFormWork = 100;

} // namespace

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
    SEXP f = CADR(call);
    if (const double *constant = markedConstant(f)) {
        const double integral = constantIntegral(*constant, lower, upper);
        if (!std::isnan(integral))
            return integral;
    }
    SEXP value = Rf_eval(call, R_GlobalEnv);
    return REAL(VECTOR_ELT(value, 0))[0];
}

double lormet::integralWork(SEXP call)
{
    return markedConstant(CADR(call)) ? closedFormWork : hostCallWork;
}
