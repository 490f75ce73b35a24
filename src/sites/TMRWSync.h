#pragma once
// The site list lock. Reads and writes take the same recursive lock: readers exclude each other too,
// and a thread that holds it may take it again.

#include <mutex>

namespace qx {

class TmpReadWriteSync {
public:
    void BeginRead();
    void EndRead();
    void BeginWrite();
    void EndWrite();

private:
    std::recursive_mutex Section;
};

// Scoped holders, so that an exception never leaves the lock taken.
class TReadLock {
public:
    explicit TReadLock(TmpReadWriteSync& sync) : Sync(sync) { Sync.BeginRead(); }
    ~TReadLock() { Sync.EndRead(); }
    TReadLock(const TReadLock&) = delete;
    TReadLock& operator=(const TReadLock&) = delete;

private:
    TmpReadWriteSync& Sync;
};

class TWriteLock {
public:
    explicit TWriteLock(TmpReadWriteSync& sync) : Sync(sync) { Sync.BeginWrite(); }
    ~TWriteLock() { Sync.EndWrite(); }
    TWriteLock(const TWriteLock&) = delete;
    TWriteLock& operator=(const TWriteLock&) = delete;

private:
    TmpReadWriteSync& Sync;
};

}  // namespace qx
