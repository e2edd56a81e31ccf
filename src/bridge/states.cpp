/*
 * Brownian bridge states at requested times.
 *
 * For each requested time: the mean position, isotropic variance and time
 * weight of the bridge between the two fixes that enclose it. Progress along
 * a segment is its share of the segment's diffusion integral, so that a
 * time-varying diffusion coefficient moves the mean as well as the variance.
 * Requested times in increasing order make this one pass over the fixes.
 */
#include "../host/common.h"

namespace {

struct TrackView {
    const double *fixes; /* 4 x n, column-major: x, y, variance, time */
    int n;
};

inline double fixX(const TrackView &tr, int k) { return tr.fixes[4 * k]; }
inline double fixY(const TrackView &tr, int k) { return tr.fixes[4 * k + 1]; }
inline double fixVar(const TrackView &tr, int k) { return tr.fixes[4 * k + 2]; }
inline double fixTime(const TrackView &tr, int k) { return tr.fixes[4 * k + 3]; }

/* Half the spacing of the neighbouring requested times. A time with no
 * neighbour on the side it needs covers no part of the track (weight 0),
 * except a single requested time inside the track, which stands for all of
 * it. */
double beforeTrackWeight(const double *t, int m, int i, double firstFix)
{
    if (i + 1 >= m)
        return 0.0;
    double span = t[i + 1] - firstFix;
    return span > 0 ? span / 2 : 0.0;
}

double afterTrackWeight(const double *t, int i, double lastFix)
{
    if (i == 0)
        return 0.0;
    double span = lastFix - t[i - 1];
    return span > 0 ? span / 2 : 0.0;
}

double inTrackWeight(const double *t, int m, int i, double trackSpan)
{
    if (m == 1)
        return trackSpan;
    if (i == 0)
        return (t[1] - t[0]) / 2;
    if (i == m - 1)
        return (t[m - 1] - t[m - 2]) / 2;
    return (t[i + 1] - t[i - 1]) / 2;
}

void bridgeStates(const TrackView &tr, SEXP integralCall, const double *t,
                  int m, double *out)
{
    const int n = tr.n;
    const double firstFix = fixTime(tr, 0), lastFix = fixTime(tr, n - 1);
    /* A requested time costs at most one integral and a few cell updates. */
    const double perIntegral = lormet::integralWork(integralCall);
    double work = 0;
    int j = 1;
    double segment = integrate(integralCall, fixTime(tr, 0), fixTime(tr, 1));

    for (int i = 0; i < m; i++) {
        while (t[i] > fixTime(tr, j) && j < n - 1) {
            j++;
            segment = integrate(integralCall, fixTime(tr, j - 1), fixTime(tr, j));
            lormet::pollInterrupt(work, perIntegral);
        }
        lormet::pollInterrupt(work, perIntegral + 4);
        double *col = out + 4 * i;
        if (t[i] < firstFix) {
            col[0] = fixX(tr, 0);
            col[1] = fixY(tr, 0);
            col[2] = fixVar(tr, 0);
            col[3] = beforeTrackWeight(t, m, i, firstFix);
        } else if (t[i] > lastFix) {
            col[0] = fixX(tr, j);
            col[1] = fixY(tr, j);
            col[2] = fixVar(tr, j);
            col[3] = afterTrackWeight(t, i, lastFix);
        } else {
            const double start = fixTime(tr, j - 1);
            double w;
            if (segment > 0)
                w = integrate(integralCall, start, t[i]) / segment;
            else
                w = (t[i] - start) / (fixTime(tr, j) - start);
            col[0] = w * fixX(tr, j) + (1 - w) * fixX(tr, j - 1);
            col[1] = w * fixY(tr, j) + (1 - w) * fixY(tr, j - 1);
            col[2] = w * w * fixVar(tr, j) +
                     ((1 - w) * (1 - w) * fixVar(tr, j - 1) + w * (1 - w) * segment);
            col[3] = inTrackWeight(t, m, i, lastFix - firstFix);
        }
    }
}

} /* namespace */

extern "C" SEXP UDTimesteps(SEXP track, SEXP diffusion, SEXP times)
{
    SEXP integralCall = Rf_protect(initIntegrate(VECTOR_ELT(diffusion, 0)));
    SEXP dim = Rf_protect(Rf_getAttrib(track, R_DimSymbol));
    const int n = INTEGER(dim)[1];
    Rf_unprotect(1);
    if (n < 2)
        Rf_error("The track must have at least two fixes");
    const int m = Rf_length(times);
    SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, 4, m));
    TrackView tr = {REAL(track), n};
    bridgeStates(tr, integralCall, REAL(times), m, REAL(result));
    Rf_unprotect(2);
    return result;
}
