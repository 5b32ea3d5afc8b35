// The core's error value and result type live in its public surface.
#pragma once

#include "quillmark/error.h"
