// The picture value every producer answers lives in the public surface, with the producers.
#pragma once

#include "quillmark/pictures.h"
