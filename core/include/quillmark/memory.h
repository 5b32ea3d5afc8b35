// The process's allocator policy, set by the core's users before their threads start.
#pragma once

#include "platform/free_memory.h"
