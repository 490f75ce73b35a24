// Feeds arbitrary bytes to the options file reader as the whole file: reads of the collector's own
// keys and of the sections and keys the input names, then writes of a string and an integer. A
// written value must read back as written, every other key must read as before, and every line of
// the old file must still be there (only the key's own line may change). A refused write must leave
// the file as it was. A failure other than a refused name aborts the run.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "platform/Exceptions.h"
#include "platform/IniFile.h"

namespace {

using qx::fuzz::Check;
using qx::fuzz::WriteInput;

std::string Dir;
std::string FilePath;
// No value can hold a line break, so no key reads as this.
const std::string Missing = "\nmissing";


std::string ReadBack() {
    std::string content;
    const int fd = ::open(FilePath.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0, "options file still there");
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return content;
}

// Lines without their line ends. Every CR before the LF goes too: a write may end a last line that
// ends in a lone CR with the file's CR LF.
std::vector<std::string> Lines(const std::string& content) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = content.find('\n', at);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(at, end - at);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

// Whether before is after with lines added only (in order, nothing changed or dropped).
bool OnlyAdded(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    std::size_t next = 0;
    for (const std::string& line : before) {
        while (next < after.size() && after[next] != line) ++next;
        if (next == after.size()) return false;
        ++next;
    }
    return true;
}

// How many lines differ between two files of as many lines.
std::size_t LinesChanged(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    std::size_t changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i] ? 1 : 0;
    return changed;
}

// The section and key names the input holds, as written between the brackets and before "=".
void NamesIn(const std::string& content, std::vector<std::string>& sections, std::vector<std::string>& keys) {
    for (const std::string& line : Lines(content)) {
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';') continue;
        if (line[first] == '[') {
            const std::size_t close = line.find(']', first);
            if (close != std::string::npos && sections.size() < 5)
                sections.push_back(line.substr(first + 1, close - first - 1));
        } else if (const std::size_t equals = line.find('=');
                   equals != std::string::npos && keys.size() < 6) {
            keys.push_back(line.substr(0, equals));
        }
    }
}

struct TKeyRead {
    std::string Section;
    std::string Key;
    std::string Value;
};

std::vector<TKeyRead> ReadAll(const qx::TIniFile& ini, const std::vector<std::string>& sections,
                              const std::vector<std::string>& keys) {
    std::vector<TKeyRead> reads;
    for (const std::string& section : sections) {
        for (const std::string& key : keys) {
            reads.push_back({section, key, ini.ReadString(section, key, Missing)});
        }
    }
    return reads;
}

std::string Folded(std::string text) {
    const std::size_t first = text.find_first_not_of(" \t\r\v\f");
    const std::size_t last = text.find_last_not_of(" \t\r\v\f");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Writes through write(); a refused name leaves the file alone, an accepted write reads back and
// changes nothing else. False when the write was refused.
template <typename TWrite>
bool CheckWrite(qx::TIniFile& ini, const std::vector<std::string>& sections,
                const std::vector<std::string>& keys, const std::string& section, const std::string& key,
                const std::string& expected, TWrite write) {
    const std::string before = ReadBack();
    const std::vector<TKeyRead> readsBefore = ReadAll(ini, sections, keys);
    const bool existed = ini.ReadString(section, key, Missing) != Missing;
    try {
        write();
    } catch (const qx::EConvertError&) {
        Check(ReadBack() == before, "a refused write leaves the file alone");
        return false;
    }
    Check(ini.ReadString(section, key, Missing) == expected, "the written value reads back");
    for (const TKeyRead& read : ReadAll(ini, sections, keys)) {
        const bool same = Folded(read.Section) == Folded(section) && Folded(read.Key) == Folded(key);
        if (same) {
            Check(read.Value == expected, "the written key reads back under every spelling");
            continue;
        }
        for (const TKeyRead& old : readsBefore) {
            if (old.Section == read.Section && old.Key == read.Key)
                Check(old.Value == read.Value, "other keys read as before");
        }
    }
    const std::vector<std::string> oldLines = Lines(before);
    const std::vector<std::string> newLines = Lines(ReadBack());
    if (existed) {
        Check(newLines.size() == oldLines.size() && LinesChanged(oldLines, newLines) <= 1,
              "only the key's own line changes");
    } else {
        Check(OnlyAdded(oldLines, newLines), "every line stays");
        Check(newLines.size() <= oldLines.size() + 3, "at most a blank, a header and the key are added");
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern =
        (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm")
                                             : std::filesystem::temp_directory_path().string()) +
        "/fuzz_options_file-XXXXXX";
    Check(::mkdtemp(pattern.data()) != nullptr, "scratch directory");
    Dir = pattern;
    FilePath = Dir + "/options.ini";
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(Dir, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WriteInput(FilePath, data, size);
    const std::string content(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> sections = {"Collection", "General"};
    std::vector<std::string> keys = {"FTPPassive", "DeferTime"};
    NamesIn(content, sections, keys);

    try {
        qx::TIniFile ini(FilePath);
        for (const std::string& section : sections) {
            for (const std::string& key : keys) {
                const bool flag = ini.ReadBool(section, key, true);
                Check(flag || ini.ReadInteger(section, key, -17) == 0, "a false flag is the number 0");
            }
        }
        // The value: the input's last bytes, quotes and blanks included, less what cannot be stored.
        std::string value = content.substr(size > 12 ? size - 12 : 0);
        for (char& c : value) {
            if (c == '\r' || c == '\n' || c == '\0') c = '_';
        }
        const std::string& section = sections.size() > 2 ? sections[2] : sections[0];
        const std::string& key = keys.size() > 2 ? keys[2] : keys[0];
        CheckWrite(ini, sections, keys, section, key, value, [&] { ini.WriteString(section, key, value); });

        const int number = static_cast<int>(size * 2654435761u);
        if (CheckWrite(ini, sections, keys, sections.back(), "Fuzz Number", std::to_string(number),
                       [&] { ini.WriteInteger(sections.back(), "Fuzz Number", number); })) {
            Check(ini.ReadInteger(sections.back(), "Fuzz Number", 0) == number, "an integer reads back");
        }
    } catch (const qx::Exception& e) {
        std::fprintf(stderr, "unexpected error: %s\n", e.what());
        std::abort();
    }
    return 0;
}
