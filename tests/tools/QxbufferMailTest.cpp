// The simulated buffer's e-mail side, driven as a program: against a real SMTP receiver (aiosmtpd, run
// by tests/tools/mail_receiver.py), whose view of each message comes from Python's email package, and
// against a scripted peer on a raw socket where the bytes on the wire are the point.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileDescriptor.h"
#include "platform/ProcessStart.h"
#include "qxbuffer/DataFileMaker.h"
#include "support/ProgramRun.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qx {
namespace {

using test::DrainOutput;
using test::ExitCodeOf;
using test::ReadFile;
using test::TRun;
using test::ServerProcess;
using test::TempDir;
using test::Watchdog;
using Clock = std::chrono::steady_clock;

// Given to --key together with --compress, to make the enciphered and compressed form.
constexpr const char* Key = "00112233445566778899AABBCCDDEEFF00";
// The receiver demands these credentials when given --user and --password; the wrong-password case
// changes only the password.
constexpr const char* User = "buffer7";
constexpr const char* Password = "s3cret";
// Bound of every wait: a failure when exceeded, never a measure of speed.
constexpr std::chrono::seconds Bound(30);

// ---------------------------------------------------------------------------------------------
// Processes

TStartedProcess StartBuffer(std::vector<std::string> args) {
    // The program path goes first as argv[0]; TBufferProcess reads the Output and Error
    // descriptors of the result.
    args.insert(args.begin(), QXBUFFER_PATH);
    return test::StartWithPipes(std::move(args));
}

// qxbuffer run to its end.
TRun RunBuffer(std::vector<std::string> args) {
    args.insert(args.begin(), QXBUFFER_PATH);
    // The whole run may take 2 * Bound, 60 seconds, longer than any single wait inside a test.
    return test::RunProgram(std::move(args), 2 * Bound);
}

// qxbuffer running on, read line by line, ended by a signal.
class TBufferProcess {
public:
    explicit TBufferProcess(std::vector<std::string> args) : Started(StartBuffer(std::move(args))) {}
    // Stopping here means a test that fails early still signals and reaps the child; Stop sets Pid
    // to -1, so a stopped process is never stopped twice.
    ~TBufferProcess() {
        if (Started.Pid > 0) Stop();
    }

    // The next line on stdout without its LF; empty when none came in time.
    std::string NextLine() {
        // One deadline covers every read for this line, so several partial reads cannot stretch
        // the wait past Bound. Bytes after the first LF stay in Out for the next call and for
        // Stop.
        const auto deadline = Clock::now() + Bound;
        for (;;) {
            if (const std::size_t end = Out.find('\n'); end != std::string::npos) {
                std::string line = Out.substr(0, end);
                Out.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{Started.Output.Get(), POLLIN, 0};
            // An expired deadline, a timeout or a poll error all return empty, which callers
            // compare as no line; the timeout passed is the remaining milliseconds, at most 30000.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char block[1024];
            const ssize_t n = ::read(Started.Output.Get(), block, sizeof block);
            // At end of file a partial line is not returned; it stays in Out, where Stop puts it
            // in front of the rest.
            if (n <= 0) return "";
            Out.append(block, static_cast<std::size_t>(n));
        }
    }

    bool Running() {
        int status = 0;
        // waitpid with WNOHANG returns 0 only while the child is alive; an exit and an error both
        // count as not running.
        return ::waitpid(Started.Pid, &status, WNOHANG) == 0;
    }

    // Ends it (with a signal, or waiting for its own end when signal is 0) and returns the rest.
    TRun Stop(int signal = SIGTERM) {
        // Signal 0 sends nothing, so a child that ends by itself after its pass is only waited on.
        if (signal != 0) ::kill(Started.Pid, signal);
        TRun run;
        // Output is drained before the wait, so a child blocked writing to a full pipe can still
        // get to its exit.
        DrainOutput(Started.Pid, Started.Output.Get(), Started.Error.Get(), run, Clock::now() + Bound, "qxbuffer");
        run.ExitCode = ExitCodeOf(WaitForProcess(Started.Pid));
        // Text NextLine had buffered but not returned comes first, so run.Out is everything after
        // the last line taken.
        run.Out = Out + run.Out;
        Started.Pid = -1;
        return run;
    }

private:
    TStartedProcess Started;
    std::string Out;
};

// ---------------------------------------------------------------------------------------------
// The receiver and what it stored

std::vector<std::string> Lines(const std::string& text) {
    // getline drops each LF; a last line without LF is still kept, a trailing LF adds no empty
    // line, and a CR before an LF stays in its line.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class TReceiver {
public:
    // Store is declared before Server, so the store directory exists before mail_receiver.py
    // starts, and Server is stopped before the directory is removed; ServerProcess reads the port
    // from the first line the receiver prints.
    explicit TReceiver(const std::vector<std::string>& options = {}) : Server(Args(Store.Path, options)) {
        // Port stays 0 when the process did not start or its first line did not end in a number.
        if (Server.Port == 0) throw std::runtime_error("mail_receiver.py did not start");
    }

    std::string Address() const { return "127.0.0.1:" + std::to_string(Server.Port); }

    // "<reply> <subject>" for each end of DATA, in order.
    std::vector<std::string> Attempts() const { return Lines(ReadFile(Store.File("attempts.txt"))); }

    struct TMessage {
        std::map<std::string, std::vector<std::string>> Fields;  // the email package's description
        std::string Raw;                                         // as received
        std::string Attachment;                                  // its octet part, decoded
        // Returns the field's single value, or a marker text when the field is missing or
        // repeated, so a failing comparison shows a readable value instead of throwing.
        std::string One(const std::string& key) const {
            const auto it = Fields.find(key);
            return it == Fields.end() || it->second.size() != 1 ? "(not one " + key + ")" : it->second[0];
        }
    };

    // Reads numbered sets in order, 0001 first, and stops at the first number with no .txt file.
    // Each .txt line is key, colon and space, value; a repeated key collects its values in order,
    // as part does once per MIME part.
    std::vector<TMessage> Messages() const {
        std::vector<TMessage> messages;
        for (int i = 1;; ++i) {
            char base[16];
            // %04d turns i = 1 into 0001 and i = 12 into 0012.
            std::snprintf(base, sizeof base, "%04d", i);
            if (!std::filesystem::exists(Store.File(std::string(base) + ".txt"))) return messages;
            TMessage m;
            for (const std::string& line : Lines(ReadFile(Store.File(std::string(base) + ".txt")))) {
                const std::size_t colon = line.find(": ");
                m.Fields[line.substr(0, colon)].push_back(line.substr(colon + 2));
            }
            // The .eml and .bin files of the same number hold the message as received and its
            // decoded octet part.
            m.Raw = ReadFile(Store.File(std::string(base) + ".eml"));
            m.Attachment = ReadFile(Store.File(std::string(base) + ".bin"));
            messages.push_back(std::move(m));
        }
    }

private:
    // Options follow the fixed arguments, so {"--replies", "451,250"} makes the command end in
    // --store <dir> --replies 451,250.
    static std::vector<std::string> Args(const std::string& store, const std::vector<std::string>& options) {
        std::vector<std::string> args{"/usr/bin/python3", std::string(QX_TESTS_DIR) + "/tools/mail_receiver.py",
                                      "--store", store};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    TempDir Store;
    ServerProcess Server;
};

// The data files of a folder, by name, as they were before sending.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // Keyed by the names buffer::ListFolder returns, so comparing two snapshots catches a file
    // deleted, added or changed.
    std::map<std::string, std::string> files;
    for (const std::string& name : buffer::ListFolder(dir)) files[name] = ReadFile(dir + name);
    return files;
}

// Makes data files in dir with the program itself.
void MakeFiles(const std::string& dir, std::vector<std::string> args) {
    // ASSERT_EQ inside a void helper only returns from the helper; the calling test goes on after
    // a failed make.
    args.insert(args.begin(), {"--dir", dir});
    const TRun run = RunBuffer(args);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
}

std::string BoundaryOf(const std::string& raw) {
    const std::string key = "boundary=\"";
    // The first boundary parameter in the raw text is taken; with no closing quote, end is npos
    // and substr runs to the end of the text.
    const std::size_t start = raw.find(key);
    if (start == std::string::npos) return "(no boundary)";
    const std::size_t end = raw.find('"', start + key.size());
    return raw.substr(start + key.size(), end - start - key.size());
}

// Skips every character outside the alphabet, CR, LF and = included, and emits three bytes for
// each four symbols; a last group of fewer than four is dropped. E.g. c29t gives 6-bit values 28,
// 54, 61, 45, whose 24 bits give the bytes 115, 111, 109, som. A prefix of the encoded file thus
// decodes to a prefix of the file.
std::string DecodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const std::size_t value = alphabet.find(c);
        if (value == std::string::npos) continue;
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16);
            out += static_cast<char>(bits >> 8 & 255);
            out += static_cast<char>(bits & 255);
            bits = 0;
            count = 0;
        }
    }
    return out;
}

// =============================================================================================
// Delivery

struct TForm {
    // Name becomes the test's suffix through the lambda at the instantiation; MakeArgs go to
    // MakeFiles to shape the files.
    const char* Name;
    std::vector<std::string> MakeArgs;
};

class QxbufferMailFormTest : public ::testing::TestWithParam<TForm> {};

// Each file goes as one multipart message with the file as its one octet part, oldest first, and is
// deleted once the receiver has stored it.
TEST_P(QxbufferMailFormTest, SendsEachFileAsOneMessage) {
    Watchdog watchdog;
    TempDir dir;
    MakeFiles(dir.Path, GetParam().MakeArgs);
    // Contents are taken before sending, since each accepted file is deleted; order is the
    // sequence the stored messages must match one to one.
    const std::map<std::string, std::string> files = Snapshot(dir.Path);
    const std::vector<std::string> order = buffer::ListFolder(dir.Path);
    ASSERT_FALSE(order.empty());
    // With --user and --password the receiver wants a login, so any message stored here came after
    // a successful AUTH.
    TReceiver receiver({"--user", User, "--password", Password});

    const TRun run = RunBuffer({"--dir", dir.Path, "--site", "Site-7", "--smtp", receiver.Address(), "--smtp-user",
                                User, "--smtp-password", Password, "--to", "collector@example.org"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    // A single pass: with three files made this reads pass 1: sent 3, kept 0.
    EXPECT_EQ(run.Out, "pass 1: sent " + std::to_string(order.size()) + ", kept 0\n");
    EXPECT_TRUE(buffer::ListFolder(dir.Path).empty()) << "a file left after its 250";

    const auto messages = receiver.Messages();
    ASSERT_EQ(messages.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string& name = order[i];
        const std::string& data = files.at(name);
        const auto& m = messages[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(m.One("mail-from"), "Site-7@qxbuffer.invalid");
        EXPECT_EQ(m.One("rcpt-to"), "collector@example.org");
        EXPECT_EQ(m.One("login"), User);
        EXPECT_EQ(m.One("multipart"), "yes");
        EXPECT_EQ(m.One("content-type"), "multipart/mixed");
        EXPECT_EQ(m.One("subject"), name);
        EXPECT_EQ(m.One("date"), "valid");
        EXPECT_NE(m.One("message-id").find('@'), std::string::npos) << m.One("message-id");
        EXPECT_EQ(m.One("defects"), "none");
        EXPECT_EQ(m.One("octet-parts"), "1");
        const auto& parts = m.Fields.at("part");
        // Each part entry is content type, filename, disposition and decoded size joined by |; the
        // octet part must name the file and carry its full length.
        EXPECT_NE(std::find(parts.begin(), parts.end(),
                            "application/octet-stream|" + name + "|attachment|" + std::to_string(data.size())),
                  parts.end());
        EXPECT_TRUE(m.Attachment == data) << "the decoded attachment differs from the file";

        // On the wire: CR LF line ends, base64 in lines of 76, the closing boundary last.
        std::size_t fullLines = 0;
        // Walks the raw message on CR LF; an LF left inside a line is a bare one, and no line may
        // pass 76 characters without its CR LF.
        for (std::size_t start = 0; start < m.Raw.size();) {
            const std::size_t end = m.Raw.find("\r\n", start);
            ASSERT_NE(end, std::string::npos) << "an unterminated last line";
            EXPECT_EQ(m.Raw.substr(start, end - start).find('\n'), std::string::npos) << "a bare LF";
            EXPECT_LE(end - start, 76u);
            if (end - start == 76) ++fullLines;
            start = end + 2;
        }
        // Base64 of n bytes has (n + 2) / 3 * 4 characters, and every full line holds 76. E.g. n =
        // 300001 gives 400004 characters: 5263 full lines and a last line of 16; n = 0 gives none.
        EXPECT_EQ(fullLines, (data.size() + 2) / 3 * 4 / 76);
        const std::string closing = "\r\n--" + BoundaryOf(m.Raw) + "--\r\n";
        // On failure it prints the last 80 bytes, or the whole message when shorter.
        EXPECT_TRUE(m.Raw.ends_with(closing)) << m.Raw.substr(m.Raw.size() - std::min<std::size_t>(80, m.Raw.size()));
    }
}

// Each TForm becomes one test, Qxbuffer/QxbufferMailFormTest.SendsEachFileAsOneMessage/<Name>.
INSTANTIATE_TEST_SUITE_P(
    Qxbuffer, QxbufferMailFormTest,
    ::testing::Values(TForm{"Plain", {"--make", "3"}},
                      TForm{"EncipheredAndCompressed", {"--make", "2", "--key", Key, "--compress"}},
                      // Several blocks, the last one neither a whole line nor a whole group.
                      TForm{"LargerThanABlock", {"--make-size", "300001"}},
                      TForm{"Empty", {"--make-size", "0"}}),
    [](const ::testing::TestParamInfo<TForm>& p) { return std::string(p.param.Name); });

// Names travel in the Subject as they are and in the filename parameters as quoted strings; a name
// that cannot go into a header at all stays unsent.
TEST(QxbufferMail, FileNamesAreQuotedInTheHeaders) {
    Watchdog watchdog;
    TempDir dir;
    // The name holds a space, double quotes, a backslash, a semicolon and an equals sign, each
    // needing quoting or escaping in a header parameter.
    const std::string odd = "a \"quoted\" \\name;x=1.dat";
    test::WriteFile(dir.File(odd), "some data");
    // This file alone accounts for exit code 3 and kept 1, and it must be the only name left
    // afterwards.
    test::WriteFile(dir.File("tab\tname.dat"), "never sent");
    TReceiver receiver;
    const TRun run = RunBuffer({"--dir", dir.Path, "--smtp", receiver.Address()});
    EXPECT_EQ(run.ExitCode, 3) << run.Err;
    EXPECT_EQ(run.Out, "pass 1: sent 1, kept 1\n");
    const auto stored = receiver.Messages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].One("subject"), odd);
    const auto& parts = stored[0].Fields.at("part");
    // 9 is the length of some data.
    EXPECT_NE(std::find(parts.begin(), parts.end(), "application/octet-stream|" + odd + "|attachment|9"),
              parts.end());
    EXPECT_EQ(stored[0].Attachment, "some data");
    // The email package reads even an unescaped name back whole: the wire form shows the escapes.
    EXPECT_NE(stored[0].Raw.find("filename=\"a \\\"quoted\\\" \\\\name;x=1.dat\"\r\n"), std::string::npos);
    EXPECT_EQ(buffer::ListFolder(dir.Path), std::vector<std::string>{"tab\tname.dat"});
}

// A file whose message is not answered 250 stays for the next pass; after a refusal the pass goes on
// with the next file, after a lost connection or a timeout it ends.
TEST(QxbufferMail, FilesStayUnlessAnswered250) {
    Watchdog watchdog;
    // A port where nothing listens.
    TFileDescriptor closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Binding to port 0 without listen reserves a free loopback port where a connect is refused;
    // closed stays open for the whole test, so nothing else takes that port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(closed.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(closed.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string nobody = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // Each case sets the receiver's behaviour and the buffer's extra options, then the receiver's
    // log, the files that must be stored and deleted in that order, and a text stderr must
    // contain.
    struct TCase {
        const char* Name;
        std::vector<std::string> ReceiverArgs;
        std::vector<std::string> BufferArgs;
        std::vector<std::string> Attempts;  // reply and subject at each end of DATA
        std::vector<std::string> Sent;      // stored and deleted
        const char* Err;                    // in stderr
    };
    const std::string d1 = "D00000001.dat", d2 = "D00000002.dat", d3 = "D00000003.dat";
    // --replies answers each end of DATA in turn: 250,550,250 gives 250 to D1, 550 to D2 and 250
    // to D3. After drop or stall no later file is tried, so Attempts end there; an empty Attempts
    // means no message reached the end of DATA.
    const TCase cases[] = {
        {"451 to every message", {"--replies", "451"}, {}, {"451 " + d1, "451 " + d2, "451 " + d3}, {},
         "kept, 451 Refused"},
        {"550 to the second", {"--replies", "250,550,250"}, {}, {"250 " + d1, "550 " + d2, "250 " + d3},
         {d1, d3}, "kept, 550 Refused"},
        {"connection cut at the end of DATA", {"--replies", "250,drop"}, {}, {"250 " + d1, "drop " + d2},
         {d1}, "connection"},
        {"no reply in time", {"--replies", "stall"}, {"--smtp-timeout", "0.5"}, {"stall " + d1}, {},
         "no reply within"},
        {"wrong password", {"--user", User, "--password", Password},
         {"--smtp-user", User, "--smtp-password", "wrong"}, {}, {}, "AUTH LOGIN password refused: 535"},
        {"no login where one is required", {"--user", User, "--password", Password}, {}, {}, {},
         "kept, MAIL FROM refused: 530"},
        // aiosmtpd takes lines of at most 1001 bytes: the whole message is refused.
        {"long lines for a strict receiver", {}, {"--mail-long-lines"}, {}, {}, "kept, 500"},
        {"bare LF for a strict receiver", {}, {"--mail-bare-lf"}, {}, {}, "kept, 500"},
        {"nobody listening", {}, {"--smtp", nobody}, {}, {}, "cannot connect"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        // Big enough for a base64 line over 1001 bytes.
        MakeFiles(dir.Path, {"--make", "3", "--records", "40"});
        const auto before = Snapshot(dir.Path);
        TReceiver receiver(c.ReceiverArgs);
        std::vector<std::string> args{"--dir", dir.Path, "--verbose", "--smtp", receiver.Address()};
        args.insert(args.end(), c.BufferArgs.begin(), c.BufferArgs.end());
        const TRun run = RunBuffer(args);

        EXPECT_EQ(run.ExitCode, 3) << run.Err;
        // Sent and kept add up to the three files made; e.g. the 550 case gives pass 1: sent 2,
        // kept 1.
        EXPECT_EQ(run.Out, "pass 1: sent " + std::to_string(c.Sent.size()) + ", kept " +
                               std::to_string(3 - c.Sent.size()) + "\n");
        EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
        EXPECT_EQ(receiver.Attempts(), c.Attempts);
        const auto stored = receiver.Messages();
        ASSERT_EQ(stored.size(), c.Sent.size());
        // Expected is the earlier snapshot minus the sent files, so every kept file must still be
        // there byte for byte.
        auto expected = before;
        for (std::size_t i = 0; i < c.Sent.size(); ++i) {
            EXPECT_EQ(stored[i].One("subject"), c.Sent[i]);
            expected.erase(c.Sent[i]);
        }
        EXPECT_EQ(Snapshot(dir.Path), expected) << "files lost or changed";
    }
}

// Kept files go again on the next pass; the FTP side listens meanwhile, its first line unchanged.
TEST(QxbufferMail, KeptFilesGoAgainOnTheNextPass) {
    Watchdog watchdog;
    TempDir dir;
    MakeFiles(dir.Path, {"--make", "2"});
    const auto files = Snapshot(dir.Path);
    // The first end of DATA gets 451, the second and third 250, as the Attempts below show.
    TReceiver receiver({"--replies", "451,250"});
    // Port 0 in --listen lets the system choose the FTP port; --send-every 0.05 gives a new pass
    // every 0.05 seconds, so three passes come quickly.
    TBufferProcess buffer({"--dir", dir.Path, "--listen", "127.0.0.1:0", "--smtp", receiver.Address(),
                           "--send-every", "0.05"});
    EXPECT_TRUE(buffer.NextLine().starts_with("listening 127.0.0.1:"));
    // Pass 1 keeps D00000001 after its 451 and sends D00000002; pass 2 sends D00000001; pass 3
    // finds nothing.
    EXPECT_EQ(buffer.NextLine(), "pass 1: sent 1, kept 1");
    EXPECT_EQ(buffer.NextLine(), "pass 2: sent 1, kept 0");
    EXPECT_EQ(buffer.NextLine(), "pass 3: sent 0, kept 0");
    // SIGTERM ends the listening buffer with code 0.
    EXPECT_EQ(buffer.Stop().ExitCode, 0);

    EXPECT_EQ(receiver.Attempts(), (std::vector<std::string>{"451 D00000001.dat", "250 D00000002.dat",
                                                             "250 D00000001.dat"}));
    const auto stored = receiver.Messages();
    ASSERT_EQ(stored.size(), 2u);
    // Messages are stored in acceptance order, so D00000002 comes first though D00000001 was tried
    // first.
    EXPECT_EQ(stored[0].One("subject"), "D00000002.dat");
    EXPECT_TRUE(stored[0].Attachment == files.at("D00000002.dat"));
    EXPECT_EQ(stored[1].One("subject"), "D00000001.dat");
    EXPECT_TRUE(stored[1].Attachment == files.at("D00000001.dat"));
    EXPECT_TRUE(buffer::ListFolder(dir.Path).empty());
}

// =============================================================================================
// Fault switches

// Bent forms a lenient receiver (lines of any length) still takes: each does what it says, and the
// email package still finds the whole file.
TEST(QxbufferMail, FormFaultsChangeOnlyTheirOwnPart) {
    Watchdog watchdog;
    struct TCase {
        const char* Switch;
        std::function<void(const std::string& raw, const std::string& boundary, std::size_t size)> Check;
        const char* Defects;
    };
    const TCase cases[] = {
        {"--mail-bare-lf",
         [](const std::string& raw, const std::string&, std::size_t) {
             // The only CR LF is the one in front of the "." that ends DATA.
             EXPECT_EQ(raw.find('\r'), raw.size() - 2);
             // More than 20 LF show the body still split into lines, each ending in a bare LF.
             EXPECT_GT(std::count(raw.begin(), raw.end(), '\n'), 20);
         },
         "none"},
        {"--mail-long-lines",
         [](const std::string& raw, const std::string&, std::size_t size) {
             // All the base64 on one line: 5000 bytes give 5002 / 3 * 4 = 6668 characters, so the
             // longest line Lines returns is 6669 with its CR.
             const std::size_t expected = (size + 2) / 3 * 4;
             std::size_t longest = 0;
             for (const std::string& line : Lines(raw)) longest = std::max(longest, line.size());
             EXPECT_EQ(longest, expected + 1) << "one line of base64 with its CR";
         },
         "none"},
        {"--mail-no-closing-boundary",
         [](const std::string& raw, const std::string& boundary, std::size_t) {
             // No closing delimiter anywhere, while the opening one still appears with its CR LF.
             EXPECT_EQ(raw.find("--" + boundary + "--"), std::string::npos);
             EXPECT_NE(raw.find("--" + boundary + "\r\n"), std::string::npos);
         },
         "CloseBoundaryNotFoundDefect"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Switch);
        TempDir dir;
        MakeFiles(dir.Path, {"--make-size", "5000"});
        const std::string data = ReadFile(dir.File("D00000001.dat"));
        // --long-lines lets the receiver take lines of any length, so the long-lines form is
        // stored instead of refused with 500.
        TReceiver receiver({"--long-lines"});
        const TRun run = RunBuffer({"--dir", dir.Path, "--smtp", receiver.Address(), c.Switch});
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        const auto stored = receiver.Messages();
        ASSERT_EQ(stored.size(), 1u);
        const auto& m = stored[0];
        c.Check(m.Raw, BoundaryOf(m.Raw), data.size());
        // Only the missing closing boundary leaves the email package a defect; the other two forms
        // parse without one.
        EXPECT_EQ(m.One("defects"), c.Defects);
        EXPECT_EQ(m.One("octet-parts"), "1");
        EXPECT_TRUE(m.Attachment == data) << "the decoded attachment differs from the file";
        // The file is gone, so a bent message answered 250 still counts as sent.
        EXPECT_FALSE(std::filesystem::exists(dir.File("D00000001.dat")));
    }
}

// A peer that answers the conversation up to DATA's 354 from a script, then only reads.
class TScriptedPeer {
public:
    // Port 0 in bind lets the system choose and getsockname reads the choice back; a backlog of 1
    // holds the one buffer connection until it is accepted.
    TScriptedPeer() : Listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(Listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(Listener.Get(), 1) != 0 ||
            ::getsockname(Listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        Port = ntohs(address.sin_port);
    }

    std::string Address() const { return "127.0.0.1:" + std::to_string(Port); }

    // Accepts the buffer and leads it into DATA; false when it does not get there.
    bool LeadIntoData() {
        pollfd p{Listener.Get(), POLLIN, 0};
        // Waits up to Bound, 30000 ms, for the buffer to connect.
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(Bound).count())) != 1) return false;
        Session.Reset(::accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        Send("220 scripted\r\n");
        // Commands are matched by prefix: EHLO with any host name, and the sender and recipient
        // the buffer uses when given no --site, --from or --to.
        const std::pair<const char*, const char*> script[] = {
            {"EHLO ", "250-scripted\r\n250 HELP\r\n"},
            {"MAIL FROM:<SIM@qxbuffer.invalid>", "250 Ok\r\n"},
            {"RCPT TO:<qxcollector@localhost>", "250 Ok\r\n"},
            {"DATA", "354 Go ahead\r\n"},
        };
        for (const auto& [command, reply] : script) {
            const std::string line = ReadLine();
            EXPECT_TRUE(line.starts_with(command)) << line;
            // The EXPECT above records the line seen; false then lets the test's ASSERT_TRUE stop
            // it.
            if (!line.starts_with(command)) return false;
            Send(reply);
        }
        return true;
    }

    // What arrives until the buffer closes, or until it has been quiet for a while.
    std::string ReadData(bool& closed) {
        // Bytes ReadLine buffered after the DATA line already belong to the message, so they start
        // the result.
        std::string data = Input;
        Input.clear();
        closed = false;
        for (;;) {
            // A stall has no event to wait for: look for a while.
            pollfd p{Session.Get(), POLLIN, 0};
            // 500 ms without data ends the read with closed still false; only this tells a stalled
            // buffer from one that closed.
            if (::poll(&p, 1, 500) != 1) return data;
            char block[16384];
            const ssize_t n = ::recv(Session.Get(), block, sizeof block, 0);
            // recv returns 0 when the buffer closes; an error is counted as a close too.
            if (n <= 0) {
                closed = true;
                return data;
            }
            data.append(block, static_cast<std::size_t>(n));
        }
    }

    // Closing the session is what a stalled buffer sees as the receiver hanging up.
    void Hangup() { Session.Reset(); }

private:
    void Send(const std::string& text) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE;
        // ASSERT in a void function only returns from it.
        ASSERT_EQ(::send(Session.Get(), text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    std::string ReadLine() {
        for (;;) {
            // Lines end in CR LF; the rest of a block stays in Input for the next line or for
            // ReadData.
            if (const std::size_t end = Input.find("\r\n"); end != std::string::npos) {
                std::string line = Input.substr(0, end);
                Input.erase(0, end + 2);
                return line;
            }
            pollfd p{Session.Get(), POLLIN, 0};
            // An empty line on timeout or close makes the script's prefix check fail.
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(Bound).count())) != 1) return "";
            char block[4096];
            const ssize_t n = ::recv(Session.Get(), block, sizeof block, 0);
            if (n <= 0) return "";
            Input.append(block, static_cast<std::size_t>(n));
        }
    }

    TFileDescriptor Listener;
    TFileDescriptor Session;
    int Port = 0;
    std::string Input;
};

// What the buffer sent in DATA before it broke off: the headers and a part of the file, never the end.
void ExpectBrokenOffMessage(const std::string& data, const std::string& file) {
    // The From header is the first line after the 354.
    EXPECT_TRUE(data.starts_with("From: <SIM@qxbuffer.invalid>\r\n")) << data.substr(0, 80);
    // CR LF, dot, CR LF ends DATA, so its absence shows the message was cut off.
    EXPECT_EQ(data.find("\r\n.\r\n"), std::string::npos) << "the end of DATA was sent";
    const std::string partHeader = "filename=\"D00000001.dat\"\r\n\r\n";
    const std::size_t body = data.find(partHeader);
    ASSERT_NE(body, std::string::npos);
    // Everything after the part header's blank line is base64 of the file; decoding only whole
    // groups gives a prefix, which must be non-empty and shorter than the file.
    const std::string prefix = DecodeBase64(data.substr(body + partHeader.size()));
    EXPECT_GT(prefix.size(), 0u);
    EXPECT_LT(prefix.size(), file.size());
    EXPECT_TRUE(file.starts_with(prefix)) << "the part sent is not the file's beginning";
}

TEST(QxbufferMail, CloseInDataBreaksOffTheMessageAndKeepsTheFile) {
    Watchdog watchdog;
    TempDir dir;
    MakeFiles(dir.Path, {"--make-size", "50000"});
    const std::string file = ReadFile(dir.File("D00000001.dat"));
    TScriptedPeer peer;
    // The buffer connects while the peer has not accepted yet; the listen backlog holds the
    // connection until LeadIntoData.
    TBufferProcess buffer({"--dir", dir.Path, "--smtp", peer.Address(), "--mail-close-in-data"});
    ASSERT_TRUE(peer.LeadIntoData());
    bool closed = false;
    ExpectBrokenOffMessage(peer.ReadData(closed), file);
    EXPECT_TRUE(closed);
    // Stop(0) waits for the buffer to end on its own after the broken pass; code 3 goes with the
    // kept file.
    const TRun run = buffer.Stop(0);
    EXPECT_EQ(run.ExitCode, 3) << run.Err;
    EXPECT_EQ(run.Out, "pass 1: sent 0, kept 1\n");
    EXPECT_NE(run.Err.find("closed the connection in the middle of DATA"), std::string::npos) << run.Err;
    EXPECT_EQ(ReadFile(dir.File("D00000001.dat")), file);
}

// A stall holds the connection open, sending nothing, until the receiver hangs up or the buffer stops.
TEST(QxbufferMail, StallInDataHoldsTheConnectionAndKeepsTheFile) {
    Watchdog watchdog;
    // Runs twice, once ended by the peer hanging up and once by SIGTERM during the stall.
    for (const bool hangUp : {true, false}) {
        SCOPED_TRACE(hangUp ? "the receiver hangs up" : "the buffer is stopped");
        TempDir dir;
        MakeFiles(dir.Path, {"--make-size", "50000"});
        const std::string file = ReadFile(dir.File("D00000001.dat"));
        TScriptedPeer peer;
        TBufferProcess buffer({"--dir", dir.Path, "--smtp", peer.Address(), "--mail-stall"});
        ASSERT_TRUE(peer.LeadIntoData());
        bool closed = false;
        ExpectBrokenOffMessage(peer.ReadData(closed), file);
        EXPECT_FALSE(closed) << "the connection was closed";
        // Still running after ReadData's quiet 500 ms, so the buffer holds the connection instead
        // of giving up.
        EXPECT_TRUE(buffer.Running());
        TRun run;
        if (hangUp) {
            peer.Hangup();
            // After the hang-up the pass ends by itself, keeps the file and the buffer exits 3.
            run = buffer.Stop(0);
            EXPECT_EQ(run.ExitCode, 3) << run.Err;
            EXPECT_EQ(run.Out, "pass 1: sent 0, kept 1\n");
        } else {
            // SIGTERM in mid-pass gives exit code 0 and no pass line.
            run = buffer.Stop(SIGTERM);
            EXPECT_EQ(run.ExitCode, 0) << run.Err;
            EXPECT_EQ(run.Out, "") << "a pass cut short by the stop is not reported";
        }
        EXPECT_EQ(ReadFile(dir.File("D00000001.dat")), file);
    }
}

// =============================================================================================
// Command line

TEST(QxbufferMailCli, HelpDocumentsEveryMailOption) {
    const TRun run = RunBuffer({"--help"});
    EXPECT_EQ(run.ExitCode, 0);
    for (const char* option : {"--smtp", "--smtp-user", "--smtp-password", "--from", "--to", "--send-every",
                               "--smtp-timeout", "--mail-close-in-data", "--mail-stall", "--mail-bare-lf",
                               "--mail-long-lines"}) {
        // Each option is looked for indented by two spaces and followed by a space;
        // --mail-no-closing-boundary is instead expected to end its line.
        EXPECT_NE(run.Out.find(std::string("  ") + option + " "), std::string::npos) << option;
    }
    EXPECT_NE(run.Out.find("  --mail-no-closing-boundary\n"), std::string::npos);
}

TEST(QxbufferMailCli, BadMailOptionsAreNamedAndExitWithCode2) {
    struct TCase {
        std::vector<std::string> Args;
        const char* Message;
    };
    // Each case pairs arguments with a text stderr must contain. Ports 0 and 65536 sit just
    // outside 1 to 65535, and without --site the site name is SIM, so --from must use SIM or the
    // given --site.
    const TCase cases[] = {
        {{"--smtp", "127.0.0.1"}, "--smtp needs ADDR:PORT"},
        {{"--smtp", "127.0.0.1:0"}, "--smtp port must be 1 to 65535"},
        {{"--smtp", "127.0.0.1:65536"}, "--smtp port must be 1 to 65535"},
        {{"--smtp", "127.0.0.1:25", "--from", "OTHER@example.org"},
         "--from: the local part 'OTHER' is not the site name 'SIM'"},
        {{"--smtp", "127.0.0.1:25", "--site", "S1", "--from", "SIM@example.org"},
         "--from: the local part 'SIM' is not the site name 'S1'"},
        {{"--smtp", "127.0.0.1:25", "--to", "nobody"}, "--to needs an address local@domain"},
        {{"--smtp", "127.0.0.1:25", "--to", "a b@example.org"}, "--to needs an address local@domain"},
        {{"--smtp", "127.0.0.1:25", "--from", "<SIM@example.org>"}, "--from needs an address local@domain"},
        {{"--smtp", "127.0.0.1:25", "--smtp-user", ""}, "--smtp-user needs a name"},
        {{"--smtp", "127.0.0.1:25", "--smtp-password", "x"}, "--smtp-password needs --smtp-user"},
        {{"--smtp", "127.0.0.1:25", "--smtp-timeout", "0"}, "--smtp-timeout needs a number of seconds"},
        {{"--smtp", "127.0.0.1:25", "--send-every", "soon"}, "--send-every needs a number of seconds"},
        {{"--smtp", "127.0.0.1:25", "--mail-bare-lf=yes"}, "--mail-bare-lf takes no value"},
        {{"--smtp", "127.0.0.1:25", "--mail-stall", "--mail-close-in-data"}, "exclude each other"},
        {{"--make", "1", "--send-every", "1"}, "--send-every needs --smtp"},
        {{"--make", "1", "--mail-long-lines"}, "--mail-long-lines needs --smtp"},
    };
    TempDir dir;
    for (const TCase& c : cases) {
        // --dir names a directory not yet made; finding it afterwards means the program acted
        // before rejecting its options, as a --make case would.
        std::vector<std::string> args{"--dir", dir.File("made")};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        const TRun run = RunBuffer(args);
        SCOPED_TRACE(c.Message);
        EXPECT_EQ(run.ExitCode, 2);
        EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("made"))) << "acted on bad options";
    }
}

}  // namespace
}  // namespace qx
