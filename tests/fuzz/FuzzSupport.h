#pragma once
// What the fuzz targets share: an invariant check that stops the run, and the input as a file.

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/FileContent.h"
#include "platform/FileDescriptor.h"

namespace qx::fuzz {

// A broken invariant is a finding: libFuzzer keeps the input that caused the abort.
inline void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The input as the whole content of the file at path.
inline void WriteInput(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const TFileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Check(file.Valid(), "input file opens");
    Check(WriteAll(file.Get(), std::string_view(reinterpret_cast<const char*>(data), size)),
          "input file takes the bytes");
}

}  // namespace qx::fuzz
