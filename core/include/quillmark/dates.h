// Calendar arithmetic of the core's own (proleptic Gregorian, UTC), for the core's users.
#pragma once

#include "base/civil_date.h"
