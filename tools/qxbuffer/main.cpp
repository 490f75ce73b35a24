// qxbuffer: a simulated remote buffer for tests, benchmarks and the demo. It makes data files in a
// folder (now, or one every few seconds) and serves that folder by FTP the way a buffer does.

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxylink/uQXCipher.h"
#include "qxbuffer/DataFileMaker.h"
#include "qxbuffer/FtpServer.h"
#include "qxbuffer/StopSignal.h"

namespace qx::buffer {
namespace {

constexpr const char* Usage = R"(Usage: qxbuffer --dir DIR [options]

A simulated remote buffer: makes data files in DIR and serves DIR by FTP.

Folder and files:
  --dir DIR               the buffer's folder (made when missing); required
  --make N                make N data files at start; without --listen or
                          --generate, exit after that
  --make-size BYTES       make one data file whose plain data is exactly BYTES
                          long (suffixes K, M, G: 1024, 1024^2, 1024^3)
  --generate SECONDS      make a new data file every SECONDS (decimals allowed)
                          until stopped
  --records K             records per data file (default 10)
  --site NAME             site name in the records (default SIM; letters,
                          digits, "-", "_", "~")
  --key HEX               encipher the files under this site key: 48-byte
                          header, 4 zero proof bytes, enciphered data
  --compress              zlib-compress the records (before enciphering)

  Files are named D<8-digit number>.dat, or D<number>.zlib.dat when compressed;
  numbers continue after the highest one in DIR, so names sort in the order the
  files were made. Each record is one line
      site,file number,record number,YYYY-MM-DD hh:mm:ss (UTC),value CR LF
  Files are written under a hidden name and renamed when complete.

FTP server:
  --listen ADDR:PORT      serve DIR by FTP on this IPv4 address or host name;
                          port 0 picks a free port. The first line on stdout
                          is then "listening ADDR:PORT"
  --user NAME             the one user name (default qxbuffer)
  --password TEXT         its password (default qxbuffer)
  --verbose               the control exchange and made files to stderr

  Commands: USER PASS TYPE SYST PASV PORT NLST RETR DELE SIZE PWD CWD NOOP QUIT;
  anything else is answered 502. NLST lists the regular files of DIR (hidden
  names excepted) by modification time, then name; "*.*" lists them all.

Faults, for tests:
  --refuse-dele           answer DELE with 550
  --stall-after BYTES     a RETR sends BYTES bytes, then nothing more, keeping
                          both connections open until the client closes one
  --close-after BYTES     a RETR sends BYTES bytes, then closes the data and
                          control connections without a reply
                          (with either, files of at most BYTES go whole)
  --slow BYTES_PER_SECOND send RETR data no faster than this

  --help                  this text

SIGTERM or SIGINT ends the program (exit code 0). Exit code 2: bad options;
1: a failure while running (folder not writable, address in use).
)";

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
};

std::uint64_t ParseNumber(std::string_view option, std::string_view text, bool sizeSuffix) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    std::uint64_t scale = 1;
    if (error == std::errc() && sizeSuffix && rest + 1 == end) {
        switch (*rest) {
            case 'K':
            case 'k':
                scale = 1ull << 10;
                break;
            case 'M':
            case 'm':
                scale = 1ull << 20;
                break;
            case 'G':
            case 'g':
                scale = 1ull << 30;
                break;
            default:
                scale = 0;
        }
        if (scale != 0 && value <= UINT64_MAX / scale) return value * scale;
    }
    if (error != std::errc() || rest != end) {
        throw TUsageError(std::string(option) + " needs a whole number, not '" + std::string(text) + "'");
    }
    return value;
}

std::uint64_t ParsePositive(std::string_view option, std::string_view text, bool sizeSuffix) {
    const std::uint64_t value = ParseNumber(option, text, sizeSuffix);
    if (value == 0) throw TUsageError(std::string(option) + " must be more than 0");
    return value;
}

double ParseSeconds(std::string_view option, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0.001 ||
        value > 31'536'000) {
        throw TUsageError(std::string(option) + " needs a number of seconds from 0.001, not '" + text + "'");
    }
    return value;
}

void ParseListen(const std::string& text, TFtpSettings& ftp) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw TUsageError("--listen needs ADDR:PORT, not '" + text + "'");
    }
    ftp.Address = text.substr(0, colon);
    const std::uint64_t port = ParseNumber("--listen port", text.substr(colon + 1), false);
    if (port > 65535) throw TUsageError("--listen port must be 0 to 65535, not " + text.substr(colon + 1));
    ftp.Port = static_cast<int>(port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(ftp.Address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        throw TUsageError("--listen: '" + ftp.Address + "' is not an IPv4 address or known host");
    }
    ::freeaddrinfo(found);
}

TOptions Parse(int argc, char** argv) {
    TOptions o;
    o.Ftp.User = "qxbuffer";
    o.Ftp.Password = "qxbuffer";
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (const std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw TUsageError(name + " needs a value");
            return args[++i];
        };
        auto flag = [&] {
            if (inlineValue) throw TUsageError(name + " takes no value");
        };

        if (name == "--help" || name == "-h") {
            flag();
            o.Help = true;
        } else if (name == "--dir") {
            o.Dir = value();
            if (o.Dir.empty()) throw TUsageError("--dir needs a folder");
        } else if (name == "--make") {
            o.Make = ParseNumber(name, value(), false);
        } else if (name == "--make-size") {
            o.MakeSize = ParseNumber(name, value(), true);
        } else if (name == "--generate") {
            o.GenerateSeconds = ParseSeconds(name, value());
        } else if (name == "--records") {
            o.Files.Records = ParseNumber(name, value(), false);
        } else if (name == "--site") {
            o.Files.Site = value();
            const bool valid =
                !o.Files.Site.empty() && std::all_of(o.Files.Site.begin(), o.Files.Site.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '~';
                });
            if (!valid) throw TUsageError("--site: '" + o.Files.Site + "' is not a site name");
        } else if (name == "--key") {
            o.Files.Key = value();
            const bool hex = !o.Files.Key.empty() &&
                             std::all_of(o.Files.Key.begin(), o.Files.Key.end(),
                                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
            if (!hex || SecretOfKey(o.Files.Key).empty()) {
                throw TUsageError("--key needs hexadecimal digits, not '" + o.Files.Key + "'");
            }
        } else if (name == "--compress") {
            flag();
            o.Files.Compress = true;
        } else if (name == "--listen") {
            ParseListen(value(), o.Ftp);
            o.Listen = true;
        } else if (name == "--user") {
            o.Ftp.User = value();
            if (o.Ftp.User.empty()) throw TUsageError("--user needs a name");
        } else if (name == "--password") {
            o.Ftp.Password = value();
        } else if (name == "--verbose") {
            flag();
            o.Ftp.Verbose = true;
        } else if (name == "--refuse-dele") {
            flag();
            o.Ftp.Faults.RefuseDele = true;
        } else if (name == "--stall-after") {
            o.Ftp.Faults.StallAfter = ParseNumber(name, value(), true);
        } else if (name == "--close-after") {
            o.Ftp.Faults.CloseAfter = ParseNumber(name, value(), true);
        } else if (name == "--slow") {
            o.Ftp.Faults.BytesPerSecond = ParsePositive(name, value(), true);
        } else if (name.rfind("-", 0) == 0) {
            throw TUsageError("unknown option '" + name + "'");
        } else {
            throw TUsageError("unexpected argument '" + name + "'");
        }
    }
    if (o.Help) return o;
    if (o.Dir.empty()) throw TUsageError("--dir is required");
    if (!o.Listen && !o.GenerateSeconds && o.Make == 0 && !o.MakeSize) {
        throw TUsageError("nothing to do: give --listen, --generate, --make or --make-size");
    }
    return o;
}

const TStopSignal* StopForSignals = nullptr;

extern "C" void OnStopSignal(int) {
    if (StopForSignals != nullptr) StopForSignals->Raise();
}

void Made(const TOptions& o, const std::string& name) {
    if (o.Ftp.Verbose) std::cerr << "made " << name << std::endl;
}

// Makes one file every period until stopped; a failed file is reported and the next one tried.
void Generate(const TOptions& o, TDataFileMaker& maker, const TStopSignal& stop) {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*o.GenerateSeconds));
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        if (stop.WaitFor(std::max(wait, std::chrono::milliseconds(0)))) return;
        try {
            Made(o, maker.MakeNext());
        } catch (const std::exception& e) {
            std::cerr << "qxbuffer: " << e.what() << std::endl;
        }
        // Falling behind (a slow disk) does not make a burst of files later.
        next = std::max(next + period, std::chrono::steady_clock::now());
    }
}

int Main(int argc, char** argv) {
    TOptions o;
    try {
        o = Parse(argc, argv);
    } catch (const TUsageError& e) {
        std::cerr << "qxbuffer: " << e.what() << "\nTry 'qxbuffer --help' for more information." << std::endl;
        return 2;
    }
    if (o.Help) {
        std::cout << Usage;
        return 0;
    }
    o.Ftp.Dir = o.Dir;

    TStopSignal stop;
    StopForSignals = &stop;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try {
        std::filesystem::create_directories(o.Dir);
        TDataFileMaker maker(o.Dir, o.Files);
        for (std::uint64_t i = 0; i < o.Make && !stop.IsRaised(); ++i) Made(o, maker.MakeNext());
        if (o.MakeSize && !stop.IsRaised()) Made(o, maker.MakeSized(*o.MakeSize));
        if (!o.Listen && !o.GenerateSeconds) return 0;

        std::optional<TFtpServer> server;
        if (o.Listen) {
            server.emplace(o.Ftp, stop);
            server->Listen();
            std::printf("listening %s:%d\n", server->BoundAddress().c_str(), server->BoundPort());
            std::fflush(stdout);
        }
        std::thread generator;
        // The generator ends with the server, however that ends.
        struct TJoin {
            std::thread& Thread;
            const TStopSignal& Stop;
            ~TJoin() {
                Stop.Raise();
                if (Thread.joinable()) Thread.join();
            }
        } join{generator, stop};
        if (o.GenerateSeconds) generator = std::thread([&] { Generate(o, maker, stop); });
        if (server) {
            server->Run();
        } else {
            while (!stop.WaitFor(std::chrono::hours(1))) {
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "qxbuffer: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace
}  // namespace qx::buffer

int main(int argc, char** argv) {
    return qx::buffer::Main(argc, argv);
}
