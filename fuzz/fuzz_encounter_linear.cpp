/*
 * Fuzzing harness: encounter time of two linearly interpolated tracks.
 *
 * Tracks of 0 to 12 fixes (records of five doubles), with times either
 * arbitrary or made strictly increasing from arbitrary positive steps.
 * Invariants on every input:
 * - encounterLinear gives bit for bit the total of encounterLinearIntervals;
 * - all 2 (nA + nB) slot elements are written and nothing past them; the
 *   last three slots always hold the absent value 0x7FF8000000000000.
 * When both tracks have finite, strictly increasing times and ordinary
 * coordinates:
 * - the total lies between 0 and the overlap of the two time spans;
 * - a slot is either absent in both elements or two numbers;
 * - every slot that holds numbers has its end not before its start, lies
 *   within the overlap, and the slot lengths add up to the total.
 */
#include "check.h"
#include "input.h"
#include "lormet.h"

namespace {

/* Track of n fixes; when increasing, fix times are a start plus positive
 * steps, so that they are finite and strictly increasing unless huge. */
double *takeTrack(FuzzInput &in, int n, bool increasing)
{
    double *track = takeDoubles(in, 5 * n);
    if (!increasing || n <= 0)
        return track;
    double t = std::fmod(track[4], 1e6);
    if (!std::isfinite(t))
        t = 0;
    for (int k = 0; k < n; k++) {
        track[5 * k + 4] = t;
        const double step = std::fabs(std::fmod(takeDouble(in), 1e4));
        t += std::isfinite(step) && step > 0 ? step : 1.0;
    }
    return track;
}

bool isIncreasingFinite(const double *track, int n)
{
    for (int k = 0; k < n; k++) {
        const double t = track[5 * k + 4];
        if (!std::isfinite(t) || (k > 0 && !(t > track[5 * (k - 1) + 4])))
            return false;
        if (!isOrdinary(track[5 * k]) || !isOrdinary(track[5 * k + 1]))
            return false;
    }
    return true;
}

void checkSlotsWritten(const double *slots, int nSlots)
{
    for (int m = 0; m < nSlots; m++) {
        const double start = slots[2 * m], end = slots[2 * m + 1];
        CHECK(!sameBits(start, untouched()) && !sameBits(end, untouched()), "slot %d unwritten", m);
        if (m >= nSlots - 3)
            CHECK(isAbsent(start), "slot %d of %d is not absent", m, nSlots);
    }
    CHECK(sameBits(slots[2 * nSlots], untouched()), "slots written past their end");
}

void checkAgainstOverlap(const double *a, int nA, const double *b, int nB,
                         double total, const double *slots, int nSlots)
{
    const double from = std::fmax(a[4], b[4]);
    const double to = std::fmin(a[5 * (nA - 1) + 4], b[5 * (nB - 1) + 4]);
    const double overlap = to > from ? to - from : 0;
    const double slack = 1e-9 * (std::fabs(from) + std::fabs(to) + 1);
    CHECK(total >= 0 && total <= overlap + slack, "total %a outside [0, overlap %a]", total, overlap);
    double covered = 0;
    for (int m = 0; m < nSlots; m++) {
        const double start = slots[2 * m], end = slots[2 * m + 1];
        CHECK(isAbsent(start) == isAbsent(end), "slot %d half absent: %a %a", m, start, end);
        if (isAbsent(start))
            continue;
        CHECK(!std::isnan(start) && !std::isnan(end), "slot %d holds a NaN that is not the absent value", m);
        CHECK(end >= start, "slot %d ends %a before it starts %a", m, end, start);
        CHECK(start >= from - slack && end <= to + slack, "slot %d [%a, %a] outside [%a, %a]", m, start, end, from, to);
        covered += end - start;
    }
    CHECK(std::fabs(covered - total) <= slack * (nSlots + 1), "slots cover %a, total is %a", covered, total);
}

} /* namespace */

void exercise(FuzzInput &in)
{
    const uint8_t shape = takeByte(in);
    const bool increasing = (shape & 3) != 0;
    const int nA = takeCount(in, 0, 12), nB = takeCount(in, 0, 12);
    const double distance = takeDouble(in);
    const double *trackA = takeTrack(in, nA, increasing);
    const double *trackB = takeTrack(in, nB, increasing);
    const int nSlots = nA + nB;
    double *slots = filledDoubles(in, 2 * nSlots + 1, untouched());

    double total = untouched(), plainTotal = untouched();
    encounterLinearIntervals(&total, &distance, &nA, trackA, &nB, trackB, slots);
    encounterLinear(&plainTotal, &distance, &nA, trackA, &nB, trackB);
    CHECK(sameBits(total, plainTotal), "encounterLinear %a differs from encounterLinearIntervals %a", plainTotal, total);
    checkSlotsWritten(slots, nSlots);

    if (nA >= 1 && nB >= 1 && std::isfinite(distance) && isOrdinary(distance) &&
        isIncreasingFinite(trackA, nA) && isIncreasingFinite(trackB, nB))
        checkAgainstOverlap(trackA, nA, trackB, nB, total, slots, nSlots);
}
