#pragma once
// The process-wide site list every thread reaches sites through. The controller creates the list
// and sets this pointer before the first thread that uses it starts, and clears it only after the
// last one has ended; tests point it at a list of their own.

#include "sites/uSiteLists.h"

namespace qx {

inline TSiteList* SiteList = nullptr;

}  // namespace qx
