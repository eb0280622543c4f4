#pragma once

// The per-layer key-value cache lives with the cache classes; this header forwards there.

#include "PellucorCommon/KVCache/KVCache.h"
