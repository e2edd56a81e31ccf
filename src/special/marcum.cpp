/* Placeholder until the Marcum Q function lands. */
#include "lormet.h"
#include <cmath>
double marcumQ(double, double) { return NAN; }
