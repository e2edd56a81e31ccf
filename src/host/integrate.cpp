/*
 * The diffusion integral through the host.
 *
 * A time-varying diffusion coefficient is an R function of time. The library
 * prepares one call of R's integrate() on that function per entry call and
 * evaluates it for every interval it needs, overwriting the two bound
 * vectors held by the call. Two kinds of function, marked by the R layer
 * with an attribute, are integrated in closed form without calling R:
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
 * "lormet_path": a list of two double vectors, `breaks` (length p + 1,
 *   p >= 1, strictly increasing and finite) and `values` (length p, finite,
 *   non-negative), of a piecewise-constant function: values[k] on
 *   breaks[k] <= t < breaks[k + 1] (0-based here), values[0] before
 *   breaks[0] and values[p - 1] from breaks[p] on. Its integral is the sum,
 *   over the pieces the interval overlaps and from left to right, of the
 *   piece's value times the length of the overlap; the first piece is found
 *   by binary search. This is exact up to the rounding of those products and
 *   sums (R's integrate() of the same function split at its steps agrees to
 *   about 1e-15 relative), and costs O(log p) plus the pieces overlapped.
 *   Only the attribute's shape is checked here (a list holding the two names
 *   with double vectors of lengths p + 1 and p); anything else is not a path,
 *   and the function goes to R like any other. The contents are the R
 *   layer's to check: whatever they hold, nothing outside the two vectors is
 *   read.
 *
 * Either way the marked function is not called, nor is the `integrate`
 * that R finds from the global environment. This is on purpose: the closed
 * forms give what R's own integrate() gives (the same doubles for a
 * constant, the same to rounding for a step function) at two to three
 * orders of magnitude less cost, which would otherwise dominate a bridge
 * computation with such a coefficient; the price is that a workspace
 * function masking R's integrate(), or side effects of the marked function,
 * see none of these integrals.
 *
 * The marks are read once, when the call is prepared, and kept with the
 * call as its attribute "lormet_marks" (a raw vector holding the kind, the
 * constant, or pointers to the path's two vectors, which the function in the
 * call keeps alive). Reading them at every integral, two symbol look-ups and
 * a search of the path's names, cost more than the closed form itself and
 * made a path twice as slow as a constant. A call without the attribute is
 * evaluated through R.
 */
#include "common.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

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

struct StepPath {
    const double *breaks; /* p + 1 */
    const double *values; /* p */
    R_xlen_t p;
};

/* The element of list `list` named `name`, or R_NilValue. */
SEXP namedElement(SEXP list, const char *name)
{
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP)
        return R_NilValue;
    const R_xlen_t n = XLENGTH(list);
    for (R_xlen_t i = 0; i < n && i < XLENGTH(names); i++)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
            return VECTOR_ELT(list, i);
    return R_NilValue;
}

/* The step function a function is marked with; false when it carries no
 * attribute of the right shape. */
bool markedPath(SEXP f, StepPath *path)
{
    SEXP marked = Rf_getAttrib(f, Rf_install("lormet_path"));
    if (TYPEOF(marked) != VECSXP)
        return false;
    SEXP breaks = namedElement(marked, "breaks");
    SEXP values = namedElement(marked, "values");
    if (TYPEOF(breaks) != REALSXP || TYPEOF(values) != REALSXP)
        return false;
    const R_xlen_t p = XLENGTH(values);
    if (p < 1 || XLENGTH(breaks) != p + 1)
        return false;
    *path = {REAL(breaks), REAL(values), p};
    return true;
}

/* The integral of the step function from lower to upper, lower < upper, both
 * finite. The first piece is the one holding lower: the number of inner
 * breaks (1 .. p - 1) at or below it, found by binary search. */
double pathIntegral(const StepPath &path, double lower, double upper)
{
    const double *breaks = path.breaks;
    const R_xlen_t p = path.p;
    R_xlen_t lo = 1, hi = p;
    while (lo < hi) {
        const R_xlen_t mid = lo + (hi - lo) / 2;
        if (breaks[mid] <= lower)
            lo = mid + 1;
        else
            hi = mid;
    }
    double sum = 0.0;
    double start = lower;
    for (R_xlen_t k = lo - 1; k < p; k++) {
        const bool last = k == p - 1 || !(breaks[k + 1] < upper);
        const double end = last ? upper : breaks[k + 1];
        sum += path.values[k] * (end - start);
        if (last)
            break;
        start = end;
    }
    return sum;
}

/* What initIntegrate found on the function, kept with the call. */
struct Marks {
    bool isConstant;
    double constant;
    bool isPath;
    StepPath path;
};

/* The marks kept with a prepared call; false for a function R integrates. */
bool preparedMarks(SEXP call, Marks *marks)
{
    SEXP kept = ATTRIB(call);
    if (kept == R_NilValue)
        return false;
    std::memcpy(marks, RAW(CAR(kept)), sizeof(Marks));
    return true;
}

/* What a value is, for a message: "NULL", "a list of length 0", "a character
 * vector of length 1", "an object of type closure". Written into `text`
 * (a buffer of `size` chars); allocates nothing. */
const char *describeValue(SEXP value, char *text, size_t size)
{
    const int type = TYPEOF(value);
    if (type == NILSXP)
        std::snprintf(text, size, "NULL");
    else if (type == VECSXP)
        std::snprintf(text, size, "a list of length %lld", (long long)XLENGTH(value));
    else if (Rf_isVectorAtomic(value))
        std::snprintf(text, size, "%s %s vector of length %lld", type == INTSXP ? "an" : "a",
                      Rf_type2char(type), (long long)XLENGTH(value));
    else
        std::snprintf(text, size, "an object of type %s", Rf_type2char(type));
    return text;
}

/* The integral in the value of the prepared call: R's integrate() returns a
 * list whose first element is a double holding it. A function masking
 * integrate() may return anything, so the shape is checked before it is
 * read, and anything else ends the call with an error naming what came
 * back (the R layer restates it with a class). */
double integralOf(SEXP value)
{
    char text[96];
    if (TYPEOF(value) == VECSXP && XLENGTH(value) >= 1) {
        SEXP first = VECTOR_ELT(value, 0);
        if (TYPEOF(first) == REALSXP && XLENGTH(first) >= 1) {
            /* The integral of a non-negative function over a forward interval
               is finite and non-negative; anything else would give negative
               variances and NaN times downstream. */
            const double integral = REAL(first)[0];
            if (std::isfinite(integral) && integral >= 0)
                return integral;
            Rf_error("`integrate` returned a list whose first element is %g, not the integral "
                     "(a finite non-negative number, as stats::integrate() returns for a "
                     "non-negative function)", integral);
        }
        Rf_error("`integrate` returned a list whose first element is %s, not the integral "
                 "(a number, as stats::integrate() returns)",
                 describeValue(first, text, sizeof text));
    }
    Rf_error("`integrate` returned %s, not a list whose first element is the integral "
             "(as stats::integrate() returns)",
             describeValue(value, text, sizeof text));
}

/* The cost of an integral in cell updates (lormet::integralWork): a call of
 * R's integrate() takes about 25 us, a closed form about a tenth of a
 * microsecond (a path's grows with the pieces an interval overlaps, one or
 * two when the pieces are the intervals between fixes). */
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
    Marks marks{};
    if (const double *constant = markedConstant(f)) {
        marks.isConstant = true;
        marks.constant = *constant;
    }
    marks.isPath = markedPath(f, &marks.path);
    if (marks.isConstant || marks.isPath) {
        /* Rf_cons protects the raw vector while it allocates the cell, which
           goes at once into the protected call. */
        SEXP raw = Rf_allocVector(RAWSXP, sizeof(Marks));
        std::memcpy(RAW(raw), &marks, sizeof(Marks));
        SET_ATTRIB(call, Rf_cons(raw, R_NilValue));
        SET_TAG(ATTRIB(call), Rf_install("lormet_marks"));
    }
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
    Marks marks;
    if (preparedMarks(call, &marks)) {
        if (marks.isConstant) {
            const double integral = constantIntegral(marks.constant, lower, upper);
            if (!std::isnan(integral))
                return integral;
        }
        /* A bound that is not finite goes to R, which answers as for any
           function (a NaN one it refuses). */
        if (marks.isPath && std::isfinite(lower) && std::isfinite(upper))
            return pathIntegral(marks.path, lower, upper);
    }
    /* Read at once: nothing allocates before the value is read. */
    return integralOf(Rf_eval(call, R_GlobalEnv));
}

double lormet::integralWork(SEXP call)
{
    Marks marks;
    return preparedMarks(call, &marks) ? closedFormWork : hostCallWork;
}
