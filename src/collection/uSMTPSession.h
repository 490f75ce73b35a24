#pragma once
// One SMTP session: the greeting, each command and its reply, AUTH LOGIN and the DATA exchange. The
// checks and the storing of a message are the owner's handlers; the session keeps the state.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "collection/uSMTPConnection.h"
#include "collection/uSMTPData.h"

namespace qx {

constexpr std::size_t SMTPMaxRecipients = 100;
constexpr int SMTPDefaultCommandIdleMs = 5 * 60 * 1000;
constexpr int SMTPDefaultDataIdleMs = 10 * 60 * 1000;
constexpr int SMTPKeepAliveIdleMs = 60000;
constexpr int SMTPKeepAliveIntervalMs = 5000;
// After DATA when the message could not be made safe: the client sends it again.
constexpr char SMTPRetryReply[] = "451 Requested action aborted: local error in processing";

// The message being received: the sender accepted at MAIL and the recipients accepted at RCPT.
struct TSMTPMessage {
    std::string Sender;
    std::vector<std::string> Recipients;
};

struct TSMTPHandlers {
    std::function<bool(const std::string& user, const std::string& password)> CheckUser;
    std::function<bool(const std::string& address)> CheckSender;
    std::function<bool(const std::string& address)> CheckRecipient;
    // Reads the content through reader and stores it; a reply it sets replaces "250 Ok".
    std::function<void(const TSMTPMessage& message, TSMTPDataReader& reader, std::string& reply)> ReceiveData;
};

struct TSMTPSettings {
    std::string Greeting = "Welcome to the Collector";
    std::string HostName = "localhost";  // the first line of the EHLO reply
    // May change while sessions run.
    std::atomic<bool> AuthenticationRequired{false};
    int CommandIdleMs = SMTPDefaultCommandIdleMs;
    int DataIdleMs = SMTPDefaultDataIdleMs;
};

class TSMTPSession {
  public:
    TSMTPSession(TFileDescriptor socket, int stopEvent, const TSMTPSettings& settings,
                 const TSMTPHandlers& handlers);

    // Greets and serves commands until QUIT, the client leaves or idles, or the server stops.
    void Run();

  private:
    // One command; false when the session ends.
    bool Execute(const std::string& line);
    bool Reply(const std::string& text) { return Connection.Reply(text, Settings.CommandIdleMs); }
    bool Hello(const std::string& argument, bool extended);
    bool Auth(const std::string& argument);
    // One 334 prompt and its decoded answer; false (and 535 sent) when the answer is unusable.
    bool Prompt(const std::string& prompt, std::string& answer, bool& alive);
    bool Mail(const std::string& argument);
    bool Recipient(const std::string& argument);
    bool Data();
    void ResetTransaction();

    TSMTPConnection Connection;
    const TSMTPSettings& Settings;
    const TSMTPHandlers& Handlers;
    bool Greeted = false;
    bool Extended = false;
    bool Authenticated = false;
    bool HasSender = false;
    TSMTPMessage Message;
};

}  // namespace qx
