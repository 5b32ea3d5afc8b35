// Core events and the sink they are handed to, for the core's users.
#pragma once

#include "model/events.h"
