#pragma once
// The controller's view when no windows are shown: the status goes to standard output.

#include <cstdio>
#include <string>

#include "app/MainController.h"

namespace qx {

class TConsoleView : public TControllerView {
public:
    explicit TConsoleView(std::FILE* out = stdout) : Out(out) {}
    void ShowStatus(const std::string& statusText) override;
    void ShowMainWindow() override;

private:
    std::FILE* Out;
};

}  // namespace qx
