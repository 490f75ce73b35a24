#pragma once
// qxbuffer's command line: its usage text, the options it takes and their checks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qxbuffer/DataFileMaker.h"
#include "qxbuffer/FtpServer.h"
#include "qxbuffer/MailSender.h"
#include "qxbuffer/ProxyResponder.h"

namespace qx::buffer {

extern const char* const Usage;

class TUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TOptions {
    bool Help = false;
    std::filesystem::path Dir;
    TDataFileOptions Files;
    std::uint64_t Make = 0;
    std::optional<std::uint64_t> MakeSize;
    std::optional<double> GenerateSeconds;
    bool Listen = false;
    TFtpSettings Ftp;
    bool Smtp = false;
    TMailSettings Mail;
    std::optional<double> SendEverySeconds;
    std::vector<std::string> MailOnlyOptions;  // given, and meaningless without --smtp
    bool Proxy = false;
    TProxySettings ProxyLink;
    std::vector<std::string> ProxyOnlyOptions;  // given, and meaningless without --proxy
};

// The options of argv; TUsageError names what is wrong.
TOptions Parse(int argc, char** argv);

}  // namespace qx::buffer
