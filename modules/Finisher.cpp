/*
 * Precomputes full-intensity gains and keeps the decibels, which processFinisherSample scales at
 * lower intensity.
 */
#include "Finisher.h"

void updateFinisher(FinisherState& s, const FinisherParams& p)
{
    s.driveDb = p.driveDb;
    s.drive = gainFromDecibels(p.driveDb);
    s.trimDb = p.trimDb;
    s.trim = gainFromDecibels(p.trimDb);
    s.knee = p.kneeHardness;
}
