/*
 * Speed and density rasters along a track.
 *
 * The track is walked in regular time steps t = T_0 - a, (T_0 - a) + h, ...
 * (running sums, not T_0 - a + k h) for as long as the window [t + a, t + b]
 * lies within the track. At each step the position is the Brownian bridge
 * position of the segment holding t; every cell centre within the cut
 * receives its density p and p times the expected speed over the window
 * given the position at that centre (conditional.cpp). The ratio of the two
 * sums is a density-weighted mean speed.
 *
 * The cut keeps the disc where the density is at least about 1e-4 of its
 * peak: d^2 <= -2 ln(1e-4) v = 18.42068 v. Two cursors over the sorted
 * centres follow the bridge mean from step to step, so a step costs the
 * cells of its bounding box and a few cursor moves.
 *
 * The host's integrate() dominates the cost: n - 1 segment integrals per
 * call, at most one per step for the bridge fraction, and the step
 * constants of the conditional speed, only in steps that reach a cell.
 */
#include "speed.h"

#include "../host/common.h"

#include <cmath>

namespace {

struct GridView {
    const double *x;
    int nx;
    const double *y;
    int ny;
};

void segmentIntegrals(SEXP integralCall, const double *time, int n, double *segment)
{
    const double perIntegral = lormet::integralWork(integralCall);
    double work = 0;
    for (int k = 0; k < n - 1; k++) {
        segment[k] = integrate(integralCall, time[k], time[k + 1]);
        lormet::pollInterrupt(work, perIntegral);
    }
}

/* From the previous position k: the first index whose centre is at least
 * lo, or n - 1 when there is none. */
int firstCentreFrom(const double *centre, int n, int k, double lo)
{
    while (k < n - 1 && lo > centre[k])
        k++;
    while (k > 0 && centre[k - 1] >= lo)
        k--;
    return k;
}

/* Adds the step's density and density times speed to every cell of the box
 * from (kx, ky) that lies within the cut, and returns how many those are.
 * Rows of equal y are contiguous in the rasters; the visiting order changes
 * no sum, each cell receiving one term per step. */
R_xlen_t visitWindow(SpeedStep &step, const GridView &grid, int kx, int ky,
                     double mx, double my, double v, double cut, double radius,
                     double *speedSum, double *densitySum)
{
    const double xLast = mx + radius, yLast = my + radius;
    const double minusTwoV = -2 * v, normalisation = lormet::twoPi * v;
    R_xlen_t visited = 0;
    for (int m = ky; m < grid.ny && grid.y[m] <= yLast; m++) {
        const double dy = grid.y[m] - my;
        const double dy2 = dy * dy;
        double *speedRow = speedSum + (R_xlen_t)m * grid.nx;
        double *densityRow = densitySum + (R_xlen_t)m * grid.nx;
        for (int l = kx; l < grid.nx && grid.x[l] <= xLast; l++) {
            const double dx = grid.x[l] - mx;
            const double d2 = dx * dx + dy2;
            if (d2 > cut)
                continue;
            const double p = std::exp(d2 / minusTwoV) / normalisation;
            const double speed = conditionalSpeed(step, grid.x[l], grid.y[m]);
            speedRow[l] += speed * p;
            densityRow[l] += p;
            visited++;
        }
    }
    return visited;
}

void speedRasters(const SpeedTrack &tr, const GridView &grid, double h,
                  double a, double b, double *speedSum, double *densitySum)
{
    const int n = tr.n;
    const double *T = tr.time, *loc = tr.location, *var = tr.variance;
    const double *segment = tr.segment;
    /* A visited cell, with its conditional speed, costs about a hundred cell
       updates; a step evaluates at most four integrals, one for its bridge
       fraction and at most three step constants once a cell is visited. */
    const double perCell = 100, perIntegral = lormet::integralWork(tr.integralCall);
    double work = 0;
    double t = T[0] - a;
    int j = 0, kx = 0, ky = 0;
    while (t <= T[n - 1] - b) {
        while (j < n - 2 && t > T[j + 1])
            j++;

        const bool integrated = segment[j] > 0;
        const double elapsed = integrated ? integrate(tr.integralCall, T[j], t) : 0.0;
        const double u = integrated ? elapsed / segment[j] : (t - T[j]) / (T[j + 1] - T[j]);
        const double mx = (1 - u) * loc[2 * j] + u * loc[2 * j + 2];
        const double my = (1 - u) * loc[2 * j + 1] + u * loc[2 * j + 3];
        const double v = (1 - u) * (1 - u) * var[j] + u * u * var[j + 1] + (1 - u) * u * segment[j];
        const double cut = 18.42068 * v;
        const double radius = std::sqrt(cut);
        kx = firstCentreFrom(grid.x, grid.nx, kx, mx - radius);
        ky = firstCentreFrom(grid.y, grid.ny, ky, my - radius);

        SpeedStep step = newSpeedStep(&tr, t, a, b, j, u, elapsed, integrated);
        const R_xlen_t visited =
            visitWindow(step, grid, kx, ky, mx, my, v, cut, radius, speedSum, densitySum);
        lormet::pollInterrupt(work, visited * perCell + (visited > 0 ? 4 : 1) * perIntegral);

        const double next = t + h;
        if (!(next > t))
            Rf_error("The time step %g is too small to advance the step time %.17g", h, t);
        t = next;
    }
}

/* Null when the arguments have the layout the computation reads, else why
 * not: nothing outside the given vectors is ever read. */
const char *layoutProblem(SEXP track, SEXP grid, SEXP timeStep, SEXP offsets)
{
    if (TYPEOF(track) != VECSXP || Rf_length(track) < 4 || TYPEOF(VECTOR_ELT(track, 3)) != VECSXP ||
        Rf_length(VECTOR_ELT(track, 3)) < 1)
        return "The track must be a list of locations, times, variances and a diffusion list";
    for (int e = 0; e < 3; e++)
        if (TYPEOF(VECTOR_ELT(track, e)) != REALSXP)
            return "The track's locations, times and variances must be double vectors";
    const R_xlen_t n = Rf_xlength(VECTOR_ELT(track, 1));
    if (n < 2)
        return "The track must have at least two fixes";
    if (Rf_xlength(VECTOR_ELT(track, 0)) < 2 * n || Rf_xlength(VECTOR_ELT(track, 2)) < n)
        return "The track must have two coordinates and one variance per fix";
    if (TYPEOF(grid) != VECSXP || Rf_length(grid) < 2 || TYPEOF(VECTOR_ELT(grid, 0)) != REALSXP ||
        TYPEOF(VECTOR_ELT(grid, 1)) != REALSXP)
        return "The grid must be a list of x and y centres";
    if (TYPEOF(timeStep) != REALSXP || Rf_length(timeStep) < 1 || !(REAL(timeStep)[0] > 0))
        return "The time step must be positive";
    if (TYPEOF(offsets) != REALSXP || Rf_length(offsets) < 2)
        return "The offsets must hold the start and the end of the window";
    return nullptr;
}

} /* namespace */

extern "C" SEXP speedDistribution(SEXP track, SEXP grid, SEXP timeStep, SEXP offsets)
{
    const char *problem = layoutProblem(track, grid, timeStep, offsets);
    if (problem)
        Rf_error("%s", problem);
    const double h = REAL(timeStep)[0];
    const double a = REAL(offsets)[0], b = REAL(offsets)[1];
    SEXP gx = VECTOR_ELT(grid, 0), gy = VECTOR_ELT(grid, 1);
    const GridView view = {REAL(gx), Rf_length(gx), REAL(gy), Rf_length(gy)};
    const R_xlen_t cells = (R_xlen_t)view.nx * view.ny;

    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
    SEXP speedSum = Rf_protect(Rf_allocMatrix(REALSXP, view.nx, view.ny));
    SET_VECTOR_ELT(result, 0, speedSum);
    SEXP densitySum = Rf_protect(Rf_allocMatrix(REALSXP, view.nx, view.ny));
    SET_VECTOR_ELT(result, 1, densitySum);
    Rf_unprotect(2);
    double *speed = REAL(speedSum), *density = REAL(densitySum);
    for (R_xlen_t i = 0; i < cells; i++)
        speed[i] = density[i] = 0.0;

    const int n = Rf_length(VECTOR_ELT(track, 1));
    SEXP integralCall = Rf_protect(initIntegrate(VECTOR_ELT(VECTOR_ELT(track, 3), 0)));
    double *segment = (double *)R_alloc((size_t)(n - 1), sizeof(double));
    segmentIntegrals(integralCall, REAL(VECTOR_ELT(track, 1)), n, segment);
    const SpeedTrack tr = {n, REAL(VECTOR_ELT(track, 0)), REAL(VECTOR_ELT(track, 1)),
                           REAL(VECTOR_ELT(track, 2)), segment, integralCall};
    speedRasters(tr, view, h, a, b, speed, density);
    Rf_unprotect(2);
    return result;
}
