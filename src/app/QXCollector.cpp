// The collector program.

#include <string>
#include <vector>

#include "app/StartUp.h"

// Hands the arguments after the program name to the collector and returns its exit code.
int main(int argc, char** argv) {
    return qx::RunCollector(std::vector<std::string>(argv + 1, argv + argc));
}
