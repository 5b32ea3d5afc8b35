// Text from bytes that may not be UTF-8: lossy_utf8 and is_valid_utf8 are declared in the public
// surface.
#pragma once

#include "quillmark/text.h"
