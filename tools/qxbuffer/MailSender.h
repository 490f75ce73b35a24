#pragma once
// The buffer's e-mail side: a pass sends every data file waiting in the folder to a collector's SMTP
// server, oldest first, one message per file over one connection, and deletes a file only once its
// message has been answered 250. A refused message keeps its file and the pass goes on with the next
// one; a timeout or a lost connection keeps the file and every one after it for the next pass.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

#include "qxbuffer/MailMessage.h"
#include "qxbuffer/SmtpConnection.h"
#include "qxbuffer/StopSignal.h"

namespace qx::buffer {

struct TMailSettings {
    std::string Host;
    int Port = 25;
    std::string User;  // AUTH LOGIN only when not empty
    std::string Password;
    std::string From;
    std::string To;
    std::chrono::milliseconds Timeout{30'000};
    std::filesystem::path Dir;
    TMailForm Form;
    bool CloseInData = false;  // close the connection in the middle of DATA
    bool StallInData = false;  // stop sending in the middle of DATA, the connection left open
    bool Verbose = false;      // the exchange and each message's outcome to stderr
};

struct TPassResult {
    std::size_t Sent = 0;  // answered 250 and deleted
    std::size_t Kept = 0;  // still in the folder: refused, not answered, or not tried
};

class TMailSender {
public:
    TMailSender(TMailSettings settings, const TStopSignal& stop);

    // One pass over the folder. Raises ESmtpStopped when the stop signal ends it early.
    TPassResult SendWaitingFiles();

private:
    enum class TOutcome { Sent, Refused };

    void Log(const std::string& text) const;
    void Expect(const TSmtpReply& reply, int code, const std::string& step) const;
    void OpenSession(TSmtpConnection& connection);
    // Raises ESmtpConnectionError when the connection is lost with the message.
    TOutcome SendFile(TSmtpConnection& connection, const std::string& name);
    void SendContent(TSmtpConnection& connection, TMailMessage& message);
    bool Delete(const std::string& name) const;

    TMailSettings Settings;
    const TStopSignal& Stop;
    mutable std::mutex LogLock;
};

}  // namespace qx::buffer
