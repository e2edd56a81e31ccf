/*
 * Expected speed along a track, given the position at one time.
 *
 * Internal to the speed subsystem: the step record that the speed raster
 * fills once per time step and the conditional speed it asks for each
 * visited cell. Nothing here is exported from the library.
 */
#ifndef LORMET_SPEED_H
#define LORMET_SPEED_H

#include "lormet.h"

/* The fixes of one entry call, read only. Locations are interleaved per fix
 * (x_k at 2k, y_k at 2k + 1); variances are per coordinate; segment[k] is the
 * diffusion integral from time[k] to time[k + 1]. */
struct SpeedTrack {
    int n;
    const double *location;
    const double *time;
    const double *variance;
    const double *segment;
    SEXP integralCall;
};

/* A per-step quantity: computed by the first cell that needs it, then read. */
struct StepConstant {
    double value;
    bool known;
};

/* Which side of the window falls where, relative to the step's segment j. */
enum StartCase { START_AT_CELL, START_CURRENT, START_PREVIOUS, START_EARLIER };
enum EndCase { END_AT_CELL, END_CURRENT, END_NEXT, END_LATER };

/* Everything about one time step that does not depend on the cell. */
struct SpeedStep {
    const SpeedTrack *track;
    double t;  /* step time */
    double a;  /* window start offset, a <= 0 */
    double b;  /* window end offset, b >= 0 */
    int j;     /* segment holding t */
    double u;  /* bridge fraction of t in segment j */

    StartCase startCase;
    EndCase endCase;
    int startSegment; /* q, when the window starts in an earlier segment */
    int endSegment;   /* s, when it ends in a later one */

    StepConstant startWeight;          /* w_s: [T_q, t_a] in segment q */
    StepConstant splitWeight;          /* w_c: [t, T_(j+1)] in segment j */
    StepConstant previousWeight;       /* w_p: [t_a, T_j] in segment j - 1 */
    StepConstant startIntegral;        /* K_a = J(T_j, t) */
    StepConstant currentStartWeight;   /* w_a: [t_a, t] of [T_j, t] */
    StepConstant endWeight;            /* w_e: [T_s, t_b] in segment s */
    StepConstant nextWeight;           /* w_n: [T_(j+1), t_b] in segment j + 1 */
    StepConstant endIntegral;          /* K_b = J(t, T_(j+1)) */
    StepConstant currentEndWeight;     /* w_b: [t, t_b] of [t, T_(j+1)] */
};

/* A record for step time t in segment j with bridge fraction u: its cases
 * resolved, every step constant unset. elapsedIntegral is J(T_j, t) when the caller has already
 * evaluated it for u (pass known = false otherwise); it is K_a. */
SpeedStep newSpeedStep(const SpeedTrack *track, double t, double a, double b,
                       int j, double u, double elapsedIntegral, bool known);

/* Expected speed over [t + a, t + b] given the position (cx, cy) at t. */
double conditionalSpeed(SpeedStep &step, double cx, double cy);

#endif /* LORMET_SPEED_H */
