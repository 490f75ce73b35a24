#pragma once
// The process entry: one running collector at a time, the run mode, the controller and its event
// loop, and the orderly shutdown.

#include <string>
#include <vector>

namespace qx {

inline const char* const InstanceName = "Quorlex_QXCollector_Mutex";
inline const char* const ShowMessage = "_QXCollector_Show_";

// Runs the collector with the command-line parameters (without the program name); the exit code.
int RunCollector(const std::vector<std::string>& args);

}  // namespace qx
