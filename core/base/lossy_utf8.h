// Text from bytes that may not be UTF-8: lossy_utf8 is declared in the public surface.
#pragma once

#include "quillmark/text.h"
