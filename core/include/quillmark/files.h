// Files as the core writes them and paths as it resolves them, for the shell's own files.
#pragma once

#include "fs/allowed_roots.h"
#include "fs/atomic_write.h"
