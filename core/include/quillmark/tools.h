// The external programs (ffmpeg, ffprobe, gifsicle, pngquant): where they are found, and the
// report of what each of them is, for the core's users.
#pragma once

#include "tools/engine_locator.h"
#include "tools/tool_report.h"
