// Feeds arbitrary text to the passive reply parser and checks it against a slow reading of the same
// rule by regular expression: the first run of six comma-separated numbers, each 0..255, that starts
// at the start of a number. An accepted address must be a dotted quad and a port 0..65535.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "FuzzSupport.h"
#include "collection/uFTPReply.h"

namespace {

using qx::fuzz::Check;

// Leading zeros are dropped before the length test, so "000255" gives 255 and "000" gives 0, while
// a run such as "0256" or "1000" is refused; refusing more than three significant digits also
// keeps stoi from overflowing on long runs.
std::optional<int> Byte(const std::string& digits) {
    const std::size_t first = digits.find_first_not_of('0');
    const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
    if (significant.size() > 3) return std::nullopt;
    const int value = std::stoi(significant);
    if (value > 255) return std::nullopt;
    return value;
}

// Returns the first acceptable run, or nullopt when none exists.
std::optional<qx::TFTPPassiveAddress> SlowParse(const std::string& text) {
    static const std::regex six(R"((\d+),(\d+),(\d+),(\d+),(\d+),(\d+))");
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t start = 0; start < text.size(); ++start) {
        // A candidate start is a digit with no digit before it, so a match never begins partway
        // through a number.
        if (!isDigit(text[start]) || (start > 0 && isDigit(text[start - 1]))) continue;
        std::smatch match;
        // match_continuous anchors the six numbers at the start; with greedy digits,
        // "1,2,3,4,5,6,7" takes the first six.
        if (!std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(start), text.cend(), match, six,
                               std::regex_constants::match_continuous)) {
            continue;
        }
        int numbers[6];
        bool fit = true;
        for (int i = 0; i < 6 && fit; ++i) {
            const std::optional<int> value = Byte(match[i + 1].str());
            fit = value.has_value();
            if (fit) numbers[i] = *value;
        }
        if (!fit) continue;
        // Port is high byte times 256 plus low byte, so 4,1 gives 1025 and 255,255 gives 65535.
        return qx::TFTPPassiveAddress{std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                                          std::to_string(numbers[2]) + "." + std::to_string(numbers[3]),
                                      numbers[4] * 256 + numbers[5]};
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<qx::TFTPPassiveAddress> address = qx::ParsePassiveReply(text);
    const std::optional<qx::TFTPPassiveAddress> expected = SlowParse(text);
    Check(address.has_value() == expected.has_value(), "accepted exactly when the slow reading accepts");
    // Host and port are compared only when both readings accepted.
    if (!address) return 0;
    Check(address->Host == expected->Host && address->Port == expected->Port,
          "the same address as the slow reading");
    Check(address->Port >= 0 && address->Port <= 65535, "port 0..65535");
    in_addr parsed{};
    Check(inet_pton(AF_INET, address->Host.c_str(), &parsed) == 1, "a dotted quad");
    return 0;
}
