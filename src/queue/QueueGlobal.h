#pragma once
// The process-wide data queue the collectors write into. The controller creates the queue and sets
// this pointer before the first collector starts, and clears it only after the last one has ended;
// tests point it at a queue of their own.

#include "queue/uQueue.h"

namespace qx {

inline TQueue* Queue = nullptr;

}  // namespace qx
