// Text and JSON that arrive from outside: bytes that may not be UTF-8, and JSON read strictly
// with its nesting bounded, for the core's users.
#pragma once

#include "base/json_depth.h"
#include "base/json_record.h"
#include "base/lossy_utf8.h"
