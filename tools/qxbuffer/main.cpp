// qxbuffer: a simulated remote buffer for tests, benchmarks and the demo. It makes data files in a
// folder (now, or one every few seconds), serves that folder by FTP the way a buffer does, sends its
// files to a collector by e-mail, or answers the collector's proxy link.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "qxbuffer/DataFileMaker.h"
#include "qxbuffer/FtpServer.h"
#include "qxbuffer/MailSender.h"
#include "qxbuffer/Options.h"
#include "qxbuffer/ProxyResponder.h"
#include "qxbuffer/StopSignal.h"

namespace qx::buffer {
namespace {

const TStopSignal* StopForSignals = nullptr;

extern "C" void OnStopSignal(int) {
    if (StopForSignals != nullptr) StopForSignals->Raise();
}

void Made(const TOptions& o, const std::string& name) {
    if (o.Ftp.Verbose) std::cerr << "made " << name << std::endl;
}

// Sends the waiting files, once or every period until stopped, each pass reported on stdout. The
// count of files kept by the last pass, or nullopt when the stop cut a pass short.
std::optional<std::size_t> SendPasses(const TOptions& o, TMailSender& sender, const TStopSignal& stop) {
    for (std::uint64_t pass = 1;; ++pass) {
        TPassResult result;
        try {
            result = sender.SendWaitingFiles();
        } catch (const ESmtpStopped&) {
            return std::nullopt;
        }
        std::printf("pass %llu: sent %zu, kept %zu\n", static_cast<unsigned long long>(pass), result.Sent,
                    result.Kept);
        std::fflush(stdout);
        if (!o.SendEverySeconds) return result.Kept;
        if (stop.WaitFor(std::chrono::ceil<std::chrono::milliseconds>(
                std::chrono::duration<double>(*o.SendEverySeconds)))) {
            return std::nullopt;
        }
    }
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
    o.Mail.Dir = o.Dir;
    o.ProxyLink.Dir = o.Dir;
    o.ProxyLink.Verbose = o.Ftp.Verbose;

    TStopSignal stop;
    StopForSignals = &stop;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try {
        // Only the proxy responder may run without a folder.
        std::optional<TDataFileMaker> maker;
        if (!o.Dir.empty()) {
            std::filesystem::create_directories(o.Dir);
            maker.emplace(o.Dir, o.Files);
        }
        for (std::uint64_t i = 0; i < o.Make && !stop.IsRaised(); ++i) Made(o, maker->MakeNext());
        if (o.MakeSize && !stop.IsRaised()) Made(o, maker->MakeSized(*o.MakeSize));
        if (!o.Listen && !o.GenerateSeconds && !o.Smtp && !o.Proxy) return 0;
        std::optional<TMailSender> sender;
        if (o.Smtp) sender.emplace(o.Mail, stop);
        if (o.Smtp && !o.Listen && !o.GenerateSeconds && !o.SendEverySeconds) {
            const std::optional<std::size_t> kept = SendPasses(o, *sender, stop);
            return kept.value_or(0) == 0 ? 0 : 3;
        }

        std::optional<TFtpServer> server;
        if (o.Listen) {
            server.emplace(o.Ftp, stop);
            server->Listen();
            std::printf("listening %s:%d\n", server->BoundAddress().c_str(), server->BoundPort());
            std::fflush(stdout);
        }
        std::optional<TProxyResponder> responder;
        if (o.Proxy) {
            responder.emplace(o.ProxyLink, stop);
            responder->Listen();
            std::printf("listening %s:%d\n", responder->BoundAddress().c_str(), responder->BoundPort());
            std::fflush(stdout);
        }
        std::thread generator;
        std::thread mailer;
        // The generator and the sender end with the server, however that ends.
        struct TJoin {
            std::thread& Generator;
            std::thread& Mailer;
            const TStopSignal& Stop;
            ~TJoin() {
                Stop.Raise();
                if (Generator.joinable()) Generator.join();
                if (Mailer.joinable()) Mailer.join();
            }
        } join{generator, mailer, stop};
        if (o.GenerateSeconds) generator = std::thread([&] { Generate(o, *maker, stop); });
        if (sender) mailer = std::thread([&] { SendPasses(o, *sender, stop); });
        if (server) {
            server->Run();
        } else if (responder) {
            responder->Run();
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
