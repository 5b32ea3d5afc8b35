// The core's events and their sink live in its public surface.
#pragma once

#include "quillmark/events.h"
