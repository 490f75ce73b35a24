/*
 * Maps both read and write brackets onto one recursive mutex, so any holder excludes every other
 * thread.
 */
#include "sites/TMRWSync.h"

namespace qx {

void TmpReadWriteSync::BeginRead() { Section.lock(); }
void TmpReadWriteSync::EndRead() { Section.unlock(); }
void TmpReadWriteSync::BeginWrite() { Section.lock(); }
void TmpReadWriteSync::EndWrite() { Section.unlock(); }

}  // namespace qx
