/*
 * Runs one SMTP conversation: Run sends the 220 greeting and reads command lines, Execute
 * dispatches each by verb, and the command methods answer through Reply. The flags Greeted,
 * Extended, Authenticated and HasSender carry state between commands, so a step is refused when an
 * earlier one is missing: MAIL needs a greeting, RCPT a sender, DATA recipients. A command method
 * returns false when the session must end, after QUIT, an unsendable reply or a lost connection,
 * and Run then returns. The owner's checks and storage run through TSMTPHandlers; a handler that
 * throws counts as a refusal, or in DATA gives the retry reply.
 */
#include "collection/uSMTPSession.h"

#include <exception>
#include <optional>

#include "collection/uKeepAlive.h"
#include "collection/uSMTPCommand.h"
#include "logging/SafeLog.h"
#include "platform/Exceptions.h"

namespace qx {
namespace {

// The two 421 replies are sent wherever a read ends by idling or by server stop, between commands
// and inside AUTH and DATA alike.
const std::string SyntaxError = "500 Syntax Error";
const std::string IdleReply = "421 Idle for too long, closing connection";
const std::string ShutdownReply = "421 Service shutting down";

// Compares the verb exactly as ParseSMTPCommand returned it; a listed verb gets a 500 echoing its
// argument, any other unknown verb the bare SyntaxError.
bool IsRefusedCommand(const std::string& verb) {
    for (const char* refused : {"HELP", "SOML", "SEND", "SAML", "VRFY", "EXPN", "TURN"}) {
        if (verb == refused) return true;
    }
    return false;
}

}  // namespace

TSMTPSession::TSMTPSession(TFileDescriptor socket, int stopEvent, const TSMTPSettings& settings,
                           const TSMTPHandlers& handlers)
    : Connection(std::move(socket), stopEvent), Settings(settings), Handlers(handlers) {}

void TSMTPSession::Run() {
    if (!Reply("220 " + Settings.Greeting)) return;
    std::string line;
    for (;;) {
        switch (Connection.ReadLine(line, SMTPMaxCommandLine, Settings.CommandIdleMs)) {
            case TSMTPRead::Ok:
                if (!Execute(line)) return;
                break;
            case TSMTPRead::TooLong:
                if (!Reply("500 Line too long")) return;
                break;
            case TSMTPRead::TimedOut:
                Reply(IdleReply);
                return;
            case TSMTPRead::Stopped:
                Reply(ShutdownReply);
                return;
            case TSMTPRead::Closed:
                return;
        }
    }
}

bool TSMTPSession::Execute(const std::string& line) {
    const TSMTPCommand command = ParseSMTPCommand(line);
    const std::string& verb = command.Verb;
    if (verb == "HELO") return Hello(command.Argument, false);
    if (verb == "EHLO") return Hello(command.Argument, true);
    if (verb == "AUTH") return Auth(command.Argument);
    if (verb == "MAIL") return Mail(command.Argument);
    if (verb == "RCPT") return Recipient(command.Argument);
    if (verb == "DATA") return Data();
    // RSET drops the sender and recipients but keeps Greeted and Authenticated, so no new HELO or
    // AUTH is needed.
    if (verb == "RSET") {
        ResetTransaction();
        return Reply("250 Ok");
    }
    if (verb == "NOOP") return Reply("250 Ok");
    if (verb == "QUIT") {
        Reply("221 Signing Off");
        return false;
    }
    if (IsRefusedCommand(verb))
        return Reply("500 Syntax Error - Command not understood: " + PrintableReplyText(command.Argument));
    return Reply(SyntaxError);
}

bool TSMTPSession::Hello(const std::string& argument, bool extended) {
    // A second HELO or EHLO is refused and changes no state, so Extended keeps the value of the
    // first greeting.
    if (Greeted) return Reply("503 ");
    if (argument.empty()) return Reply("501 Syntax Error in parameters or arguments");
    Greeted = true;
    Extended = extended;
    if (!extended) return Reply("250 Hello " + PrintableReplyText(argument));
    // The EHLO reply is multi-line: each 250- line continues it and the 250 line ends it; && stops
    // at the first reply that cannot be sent.
    return Reply("250-" + Settings.HostName) && Reply("250-AUTH LOGIN") && Reply("250 HELP");
}

// Two outcomes come back: the result says whether answer holds a decoded value, alive whether the
// session can go on. An overlong answer gets 535 and leaves the session alive; a close, idle or
// stop sets alive false.
bool TSMTPSession::Prompt(const std::string& prompt, std::string& answer, bool& alive) {
    alive = Reply("334 " + EncodeBase64(prompt));
    if (!alive) return false;
    std::string line;
    const TSMTPRead read = Connection.ReadLine(line, SMTPMaxCommandLine, Settings.CommandIdleMs);
    if (read != TSMTPRead::Ok && read != TSMTPRead::TooLong) {
        alive = false;
        if (read == TSMTPRead::TimedOut) Reply(IdleReply);
        if (read == TSMTPRead::Stopped) Reply(ShutdownReply);
        return false;
    }
    const std::optional<std::string> decoded = read == TSMTPRead::Ok ? DecodeBase64(line) : std::nullopt;
    if (!decoded) {
        alive = Reply("535 Authentication Failed");
        return false;
    }
    answer = *decoded;
    return true;
}

bool TSMTPSession::Auth(const std::string& argument) {
    // The argument is split again like a command line, so AUTH LOGIN <response> gives mechanism
    // LOGIN with the initial response as its argument.
    const TSMTPCommand mechanism = ParseSMTPCommand(argument);
    if (!Extended || mechanism.Verb.empty()) return Reply(SyntaxError);
    std::string user;
    std::string password;
    if (mechanism.Verb == "LOGIN") {
        bool alive = true;
        // An initial response is the user name (RFC 4954), as most clients send it.
        if (!mechanism.Argument.empty()) {
            const std::optional<std::string> decoded = DecodeBase64(mechanism.Argument);
            if (!decoded) return Reply("535 Authentication Failed");
            user = *decoded;
        } else if (!Prompt("Username:", user, alive)) {
            // Returning alive ends the session only when the prompt lost the connection; after a
            // 535 it goes on.
            return alive;
        }
        if (!Prompt("Password:", password, alive)) return alive;
    }
    bool accepted = false;
    try {
        // A missing handler or one that throws counts as a refusal; the exception is only
        // reported.
        accepted = Handlers.CheckUser && Handlers.CheckUser(user, password);
    } catch (...) {
        ReportFailure("SMTP user check", DescribeCurrentException());
    }
    // Set on every AUTH, so a failed attempt withdraws an earlier success.
    Authenticated = accepted;
    if (!accepted) return Reply("535 Authentication Failed");
    return Reply("235 welcome " + PrintableReplyText(user));
}

bool TSMTPSession::Mail(const std::string& argument) {
    if (!Greeted) return Reply("501 Polite people say HELO");
    // Read at each MAIL, so a change made while sessions run applies from their next MAIL.
    if (Settings.AuthenticationRequired && !Authenticated) return Reply("553 ");
    const std::optional<std::string> address = ParsePathArgument(argument, "FROM:");
    if (!address) return Reply("501 Syntax: MAIL FROM:<site@example.com>");
    // Cleared before the sender check, so a refused MAIL also drops the earlier sender and
    // recipients.
    ResetTransaction();
    bool accepted = false;
    try {
        accepted = Handlers.CheckSender && Handlers.CheckSender(*address);
    } catch (...) {
        ReportFailure("SMTP sender check", DescribeCurrentException());
    }
    if (!accepted) return Reply("500 " + PrintableReplyText(*address) + " Address Error");
    HasSender = true;
    Message.Sender = *address;
    return Reply("250 " + PrintableReplyText(*address) + " Address Okay");
}

bool TSMTPSession::Recipient(const std::string& argument) {
    if (!HasSender) return Reply("503 ");
    const std::optional<std::string> address = ParsePathArgument(argument, "TO:");
    if (!address) return Reply("501 Syntax: RCPT TO:<collector@example.com>");
    // Checked before the handler: with SMTPMaxRecipients 100, the 101st RCPT gets 452 and the
    // handler is not called.
    if (Message.Recipients.size() >= SMTPMaxRecipients) return Reply("452 Too many recipients");
    bool accepted = false;
    try {
        accepted = Handlers.CheckRecipient && Handlers.CheckRecipient(*address);
    } catch (...) {
        ReportFailure("SMTP recipient check", DescribeCurrentException());
    }
    if (!accepted) return Reply("500 " + PrintableReplyText(*address) + " Address Error");
    Message.Recipients.push_back(*address);
    return Reply("250 " + PrintableReplyText(*address) + " Address Okay");
}

bool TSMTPSession::Data() {
    // From here on the transfer may take long; keep-alive notices a peer that is gone.
    SetKeepAlive(Connection.Socket(), SMTPKeepAliveIdleMs, SMTPKeepAliveIntervalMs);
    if (Message.Recipients.empty()) return Reply("503 ");
    if (!Greeted) return Reply("501 Polite people say HELO");
    if (!Reply("354 Start mail input; end with <CRLF>.<CRLF>")) return false;
    TSMTPDataReader reader(Connection, Settings.DataIdleMs);
    std::string reply;
    try {
        // A missing handler goes through the same catch as a failing one, so the client gets
        // SMTPRetryReply.
        if (!Handlers.ReceiveData) throw Exception("No OnReceiveData defined.");
        Handlers.ReceiveData(Message, reader, reply);
    } catch (...) {
        ReportFailure("SMTP message", DescribeCurrentException());
        reply = SMTPRetryReply;
    }
    // The transaction ends whatever happened, so the next message needs a new MAIL and RCPT.
    ResetTransaction();
    // A handler that stopped reading early leaves content unread; SkipRest reads on to the end of
    // DATA so the next ReadLine meets a command, and the session closes if that end never comes. A
    // reply the handler set is kept; an empty one becomes SMTPRetryReply.
    if (!reader.Complete()) {
        // The content never ended: whatever was received is not a message.
        if (reader.SkipRest() != TSMTPDataEnd::Complete) {
            if (reader.LostBecause() == TSMTPRead::TimedOut) Reply(IdleReply);
            if (reader.LostBecause() == TSMTPRead::Stopped) Reply(ShutdownReply);
            return false;
        }
        if (reply.empty()) reply = SMTPRetryReply;
    }
    // A handler reply made only of blanks and line ends counts as empty and becomes 250 Ok.
    while (!reply.empty() && (reply.back() == ' ' || reply.back() == '\r' || reply.back() == '\n'))
        reply.pop_back();
    return Reply(reply.empty() ? "250 Ok" : reply);
}

void TSMTPSession::ResetTransaction() {
    HasSender = false;
    Message = {};
}

}  // namespace qx
