#pragma once
// Runs a test body as "nobody" when the tests run as root, for the refused-write cases.

#include <unistd.h>

namespace qx::test {

// Root passes every permission check, so a test of a refused write runs its body as "nobody".
class UnprivilegedScope {
public:
    UnprivilegedScope() {
        if (::geteuid() != 0) return;
        Dropped = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
    }
    ~UnprivilegedScope() {
        if (!Dropped) return;
        (void)::seteuid(0);
        (void)::setegid(0);
    }
    UnprivilegedScope(const UnprivilegedScope&) = delete;
    UnprivilegedScope& operator=(const UnprivilegedScope&) = delete;

private:
    bool Dropped = false;
};

}  // namespace qx::test
