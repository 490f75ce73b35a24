#pragma once
// Runs a clean-up step when the scope ends, however it ends: the step a worker must never skip
// because something before it raised.

#include <utility>

namespace qx {

template <class Step>
class TScopeExit {
public:
    explicit TScopeExit(Step step) : FStep(std::move(step)) {}
    ~TScopeExit() {
        if (Armed) FStep();
    }
    TScopeExit(const TScopeExit&) = delete;
    TScopeExit& operator=(const TScopeExit&) = delete;

    // The step is not wanted any more.
    void Dismiss() noexcept { Armed = false; }

private:
    Step FStep;
    bool Armed = true;
};

}  // namespace qx
