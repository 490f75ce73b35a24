/*
 * Writes each status text, and any later start's window request, as one flushed line on its
 * stream.
 */
#include "app/ConsoleView.h"

namespace qx {

void TConsoleView::ShowStatus(const std::string& statusText) {
    std::fprintf(Out, "%s\n", statusText.c_str());
    std::fflush(Out);
}

void TConsoleView::ShowMainWindow() {
    std::fprintf(Out, "Another start asked for the main window; this collector runs without windows.\n");
    std::fflush(Out);
}

}  // namespace qx
