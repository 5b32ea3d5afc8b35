// The error value and result type of every core operation, for the core's users.
#pragma once

#include "base/error.h"
