/*
 * Gives each test a fresh directory under the system temp path and deletes it, with everything in
 * it, in the destructor, ignoring any error. Path ends in a slash, so File and callers can append
 * names directly.
 */
#pragma once
// A scratch directory for one test, removed with everything in it afterwards.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

namespace qx::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxtest-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place in the string's buffer, so pattern holds the real
        // name afterwards; on failure the constructor throws, and no test runs without its
        // directory.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        Path = pattern + "/";
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const std::string& name) const { return Path + name; }

    std::string Path;  // with a trailing "/"
};

// trunc empties an existing file first; a failed open writes nothing and reports nothing.
inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The names in a directory, sorted.
inline std::vector<std::string> DirectoryEntries(const std::string& dir) {
    std::vector<std::string> names;
    // directory_iterator yields entries in no set order, hence the sort; it throws when dir cannot
    // be opened.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qx::test
