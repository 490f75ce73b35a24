/*
 * Builds the out-of-range message with the index and throws EListError.
 */
#include "sites/ListofLists.h"

#include <cstdio>

namespace qx {

void RaiseListIndexError(int index) {
    char text[64];
    std::snprintf(text, sizeof text, "List index out of bounds (%d)", index);
    throw EListError(text);
}

}  // namespace qx
