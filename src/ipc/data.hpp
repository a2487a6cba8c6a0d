// The message model now lives in ipc/data/; this path stays for includes written before the move.
#pragma once

#include "ipc/data/data.hpp"
