/*
 * Delivers the folder's mailable files over one SMTP session per pass. SendWaitingFiles lists the
 * names and connects, OpenSession greets and optionally authenticates, and SendFile runs MAIL
 * FROM, RCPT TO and DATA for each file. SendContent streams the pieces from TMailMessage, and a
 * file is deleted only after a 250 reply to its content. A connection error ends the pass and
 * counts the remaining files as kept, while a refusal keeps only that file and the pass moves on.
 * LogLock keeps lines written to stderr whole.
 */
#include "qxbuffer/MailSender.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "qxbuffer/DataFileMaker.h"

namespace qx::buffer {

TMailSender::TMailSender(TMailSettings settings, const TStopSignal& stop)
    : Settings(std::move(settings)), Stop(stop) {}

void TMailSender::Log(const std::string& text) const {
    if (!Settings.Verbose) return;
    std::lock_guard<std::mutex> guard(LogLock);
    std::cerr << "[smtp] " + text + "\n" << std::flush;
}

// A refusal while the session opens ends the pass like a lost connection: no message can go.
void TMailSender::Expect(const TSmtpReply& reply, int code, const std::string& step) const {
    if (reply.Code != code) throw ESmtpConnectionError(step + " refused: " + reply.Shown());
}

void TMailSender::OpenSession(TSmtpConnection& connection) {
    Expect(connection.ReadReply(), 220, "greeting");
    connection.Command("EHLO qxbuffer");
    Expect(connection.ReadReply(), 250, "EHLO");
    // Without a user name no AUTH is attempted, and the session is ready after EHLO.
    if (Settings.User.empty()) return;
    connection.Command("AUTH LOGIN");
    Expect(connection.ReadReply(), 334, "AUTH LOGIN");
    connection.Command(EncodeBase64(Settings.User));
    Expect(connection.ReadReply(), 334, "AUTH LOGIN user name");
    connection.Command(EncodeBase64(Settings.Password), "(password)");
    Expect(connection.ReadReply(), 235, "AUTH LOGIN password");
}

void TMailSender::SendContent(TSmtpConnection& connection, TMailMessage& message) {
    std::string piece;
    std::uint64_t bytes = 0;
    for (;;) {
        bool more = false;
        try {
            more = message.Next(piece);
        } catch (const std::system_error& e) {
            // Half a message is on its way: only dropping the connection keeps it from being delivered.
            connection.Close();
            throw ESmtpConnectionError(e.what());
        }
        if (!more) break;
        connection.SendRaw(piece);
        bytes += piece.size();
    }
    // The logged count covers the message pieces only, not the closing "." line.
    Log("> (" + std::to_string(bytes) + " bytes of message" + (message.WasCut() ? ", cut short)" : ")"));
    if (message.WasCut() && Settings.CloseInData) {
        connection.Close();
        throw ESmtpConnectionError("closed the connection in the middle of DATA");
    }
    if (message.WasCut()) {
        Log("stalled in the middle of DATA");
        // In the stall case nothing more is sent; the connection waits until the receiver gives up
        // and closes.
        connection.WaitForPeerToClose();
        throw ESmtpConnectionError("stalled in the middle of DATA until the receiver closed the connection");
    }
    // After bare LF line ends the closing line still needs the CR LF before it.
    connection.SendRaw(Settings.Form.BareLf ? "\r\n.\r\n" : ".\r\n");
}

TMailSender::TOutcome TMailSender::SendFile(TSmtpConnection& connection, const std::string& name) {
    TMailForm form = Settings.Form;
    // Either fault switch halves the message. SendContent checks CloseInData first, so with both
    // switches set the connection is closed rather than stalled.
    form.CutInMiddle = Settings.CloseInData || Settings.StallInData;
    // The message is built before any command, so a file that cannot be opened raises system_error
    // before MAIL FROM, and the session stays usable for the next file.
    TMailMessage message(Settings.Dir, name, Settings.From, Settings.To, form);

    // A refusal before DATA leaves a transaction open on the server's side: RSET clears it.
    auto refused = [&](const std::string& step, const TSmtpReply& reply) {
        Log(name + ": kept, " + step + " refused: " + reply.Shown());
        connection.Command("RSET");
        // The reply to RSET is read to keep replies in step with commands, but its code is not
        // checked.
        connection.ReadReply();
        return TOutcome::Refused;
    };
    connection.Command("MAIL FROM:<" + Settings.From + ">");
    if (const TSmtpReply reply = connection.ReadReply(); reply.Code != 250) return refused("MAIL FROM", reply);
    connection.Command("RCPT TO:<" + Settings.To + ">");
    // 251 is also accepted, since it too is an acceptance of the recipient.
    if (const TSmtpReply reply = connection.ReadReply(); reply.Code != 250 && reply.Code != 251) {
        return refused("RCPT TO", reply);
    }
    connection.Command("DATA");
    if (const TSmtpReply reply = connection.ReadReply(); reply.Code != 354) return refused("DATA", reply);
    SendContent(connection, message);
    const TSmtpReply reply = connection.ReadReply();
    // The reply to the content already ends the transaction, so unlike a refusal before DATA no
    // RSET follows.
    if (reply.Code != 250) {
        Log(name + ": kept, " + reply.Shown());
        return TOutcome::Refused;
    }
    // A delivered file that cannot be deleted counts as kept, so it stays in the folder.
    if (!Delete(name)) return TOutcome::Refused;
    Log(name + ": sent, " + reply.Shown());
    return TOutcome::Sent;
}

bool TMailSender::Delete(const std::string& name) const {
    if (::unlink((Settings.Dir / name).c_str()) == 0) return true;
    const int error = errno;
    std::lock_guard<std::mutex> guard(LogLock);
    std::cerr << "qxbuffer: " + name + " was delivered but cannot be deleted: " + std::strerror(error) + "\n"
              << std::flush;
    return false;
}

TPassResult TMailSender::SendWaitingFiles() {
    TPassResult result;
    std::vector<std::string> names;
    for (std::string& name : ListFolder(Settings.Dir)) {
        if (IsMailableName(name)) {
            names.push_back(std::move(name));
        } else {
            Log("kept: a file name with a control character cannot go into the headers");
            ++result.Kept;
        }
    }
    // No connection is made when there is nothing to send.
    if (names.empty()) return result;

    TSmtpConnection connection(Stop, Settings.Timeout, [this](const std::string& text) { Log(text); });
    std::size_t index = 0;
    try {
        connection.Connect(Settings.Host, Settings.Port);
        OpenSession(connection);
        for (; index < names.size(); ++index) {
            // The stop is checked only between files, never in the middle of a message.
            if (Stop.IsRaised()) throw ESmtpStopped();
            try {
                if (SendFile(connection, names[index]) == TOutcome::Sent) {
                    ++result.Sent;
                } else {
                    ++result.Kept;
                }
            } catch (const std::system_error& e) {
                // A file-level system_error is only logged; it counts as neither sent nor kept.
                Log(names[index] + ": not sent: " + e.what());  // gone since the listing
            }
        }
    } catch (const ESmtpConnectionError& e) {
        // index points at the file in progress, which counts as kept together with those after it.
        // With 5 names and a failure on the third (index 2), Kept grows by 3.
        result.Kept += names.size() - index;
        std::lock_guard<std::mutex> guard(LogLock);
        std::cerr << "qxbuffer: mail to " + Settings.Host + ":" + std::to_string(Settings.Port) + ": " +
                         e.what() + "; " + std::to_string(names.size() - index) + " file(s) kept\n"
                  << std::flush;
        return result;
    }
    try {
        // QUIT is sent only after every file has had its turn; a failure here loses no delivery.
        connection.Command("QUIT");
        connection.ReadReply();
    } catch (const ESmtpConnectionError&) {
        // Every message has its answer: how the session ends changes nothing.
    }
    return result;
}

}  // namespace qx::buffer
