// The simulated buffer, driven as the tests, benchmarks and demo drive it: the real program on a free
// port, talked to by curl and by a raw control connection, and its data files read back through the
// collector's own cipher object and zlib.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/ProcessStart.h"
#include "proxylink/uCipherObject.h"
#include "proxylink/uQXCipher.h"
#include "qxbuffer/DataFileMaker.h"
#include "support/ProgramRun.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qx {
namespace {

using test::ExitCodeOf;
using test::ReadFile;
using test::TRun;
using test::TempDir;
using test::Watchdog;
using test::WriteFile;
using Clock = std::chrono::steady_clock;

// Starts the qxbuffer program as a child process and checks it from outside, either running it to
// completion with options or, through TBufferServer, as a server whose port is read from its first
// output line. TFtpClient speaks the control protocol line by line over a TSocket and opens data
// connections through PASV, while curl covers the same paths as an ordinary client. Data files
// made by TDataFileMaker or by the program are turned back into text by Decipher, Inflate and
// PlainData. ExpectRecords and ParseRecord then check that text record by record. Every wait is
// bounded by Bound, so a program that hangs shows up as a test failure rather than a stuck run.
constexpr const char* Key = "00112233445566778899AABBCCDDEEFF00";
constexpr const char* OtherKey = "FFEEDDCCBBAA99887766554433221100FF";
constexpr const char* User = "collector";
constexpr const char* Password = "s3cret";
// Bound of every wait: a failure when exceeded, never a measure of speed.
constexpr std::chrono::seconds Bound(30);

// ---------------------------------------------------------------------------------------------
// Processes

// Runs a program (looked up in PATH) to its end and returns its exit code and output.
TRun RunProgram(std::vector<std::string> args) { return test::RunProgram(std::move(args), 4 * Bound, true); }

// Puts the executable path from QXBUFFER_PATH in front as the program name, so callers pass only
// options; the run is bounded by four times Bound.
TRun RunBuffer(std::vector<std::string> args) {
    args.insert(args.begin(), QXBUFFER_PATH);
    return RunProgram(std::move(args));
}

// qxbuffer serving a folder on a free port, ended by a signal.
class TBufferServer {
public:
    // Listens on port 0 so the system picks a free port, and learns the real one from the
    // program's first output line. The credentials are always User and Password, and the extra
    // options come after them.
    TBufferServer(const std::string& dir, const std::vector<std::string>& extra) {
        std::vector<std::string> args{QXBUFFER_PATH, "--dir", dir,          "--listen", "127.0.0.1:0",
                                      "--user",      User,    "--password", Password};
        args.insert(args.end(), extra.begin(), extra.end());
        TProcessSetup setup;
        setup.Arguments = args;
        setup.Output = TChildStream::NewPipe();
        TStartedProcess started;
        if (StartProcess(setup, started) != 0) throw std::runtime_error("cannot start qxbuffer");
        Pid = started.Pid;
        // The first line tells the port.
        std::string line;
        // Reads the pipe in pieces until a newline arrives. poll waits at most 100 ms per round so
        // the deadline is rechecked, and a read of 0 or less means the program has closed its
        // output, which leaves the line incomplete.
        const auto deadline = Clock::now() + Bound;
        while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{started.Output.Get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char block[256];
            const ssize_t n = ::read(started.Output.Get(), block, sizeof block);
            if (n <= 0) break;
            line.append(block, static_cast<std::size_t>(n));
        }
        unsigned port = 0;
        char end = 0;
        if (std::sscanf(line.c_str(), "listening 127.0.0.1:%u%c", &port, &end) != 2 || end != '\n' ||
            port == 0) {
            // The destructor does not run when a constructor throws, so the child is stopped here
            // or it would outlive the test.
            Stop();
            throw std::runtime_error("qxbuffer did not report its port: '" + line + "'");
        }
        Port = static_cast<int>(port);
    }
    // Stop sets Pid to -1, so a server the test has already stopped is not signalled again here.
    ~TBufferServer() {
        if (Pid > 0) Stop();
    }
    TBufferServer(const TBufferServer&) = delete;
    TBufferServer& operator=(const TBufferServer&) = delete;

    // Sends the signal and returns the exit code once the program has ended.
    int Stop(int signal = SIGTERM) {
        ::kill(Pid, signal);
        // Polls waitpid without blocking every 10 ms up to Bound. Past that, the failure is
        // recorded and the child is killed and reaped, so no running or unreaped process is left
        // behind.
        int status = 0;
        const auto deadline = Clock::now() + Bound;
        while (::waitpid(Pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "qxbuffer did not end on signal " << signal;
                ::kill(Pid, SIGKILL);
                ::waitpid(Pid, &status, 0);
                break;
            }
            ::poll(nullptr, 0, 10);
        }
        Pid = -1;
        return ExitCodeOf(status);
    }

    // The credentials ride in the URL so curl logs in by itself; the default empty path gives the
    // root folder, which curl lists with --list-only.
    std::string Url(const std::string& path = "") const {
        return std::string("ftp://") + User + ":" + Password + "@127.0.0.1:" + std::to_string(Port) + "/" +
               path;
    }

    int Port = 0;

private:
    pid_t Pid = -1;
};

// The names of a listing that curl received: it turns the CR LF line ends of an ASCII transfer into LF.
std::vector<std::string> Names(const std::string& listing) {
    // Splits on LF and strips one trailing CR from each line, so "a\r\nb\n" and "a\nb\n" both give
    // {"a", "b"}; an empty listing gives no names.
    std::vector<std::string> names;
    std::size_t start = 0;
    for (std::size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string name = listing.substr(start, end - start);
        if (!name.empty() && name.back() == '\r') name.pop_back();
        names.push_back(name);
    }
    // start stops just past the last LF, so any text after it means the listing did not end with a
    // line end.
    EXPECT_EQ(start, listing.size()) << "an unterminated last line";
    return names;
}

TRun Curl(std::vector<std::string> args) {
    // -sS keeps progress output quiet but still prints errors to stderr, which the tests show on
    // failure. --max-time ends curl after 60 s, within the 120 s that RunProgram allows.
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "60"});
    return RunProgram(std::move(args));
}

// ---------------------------------------------------------------------------------------------
// A raw FTP client

class TSocket {
public:
    // Move-only owner of one descriptor. Declaring the move constructor removes the implicit copy,
    // and each move leaves the source at -1 so the descriptor is closed exactly once.
    TSocket() = default;
    explicit TSocket(int fd) : Fd(fd) {}
    ~TSocket() { Close(); }
    TSocket(TSocket&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
    TSocket& operator=(TSocket&& other) noexcept {
        // Closes the current descriptor before taking the other's, so assigning a new data
        // connection over an old one does not leak it.
        Close();
        Fd = std::exchange(other.Fd, -1);
        return *this;
    }
    void Close() {
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
    }
    int Fd = -1;
};

TSocket ConnectTo(const sockaddr_in& address) {
    // Send and receive timeouts of Bound make a silent peer end a blocking call with an error
    // instead of hanging. If socket fails, Fd is -1, connect fails too and the same exception is
    // thrown.
    TSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval timeout{Bound.count(), 0};
    ::setsockopt(s.Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(s.Fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(s.Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect");
    return s;
}

sockaddr_in Loopback(int port) {
    // Zero-initialised so the padding bytes are clear; the address and port go in network byte
    // order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

void SendAll(int fd, const std::string& data) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which would
    // kill the test process. A short send counts as a failure with no retry, and the ASSERT
    // returns only from this function, so the caller carries on.
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Reads a data connection to its end.
std::string ReadToEnd(int fd) {
    std::string all;
    char block[16384];
    for (;;) {
        // Ends on 0, the peer closing the connection. An error, including the receive timeout set
        // in ConnectTo, is recorded, and whatever arrived so far is returned.
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n > 0) {
            all.append(block, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0) ADD_FAILURE() << "data connection: " << std::strerror(errno);
        return all;
    }
}

std::string ReadExactly(int fd, std::size_t count) {
    std::string all;
    char block[4096];
    while (all.size() < count) {
        // Asks for no more than is still missing, so any bytes after count stay in the socket; an
        // early end or timeout records a failure and returns the shorter string.
        const ssize_t n = ::recv(fd, block, std::min(sizeof block, count - all.size()), 0);
        if (n <= 0) {
            ADD_FAILURE() << "data connection ended after " << all.size() << " bytes";
            break;
        }
        all.append(block, static_cast<std::size_t>(n));
    }
    return all;
}

// One reply: Code comes from its last line, and Text holds every line, each ended by LF where the
// wire had CR LF.
struct TReply {
    int Code = 0;  // 0: the server closed the connection; -1: no reply in time
    std::string Text;
};

class TFtpClient {
public:
    // Reads the greeting at once, so the reply to each later command is the next one on the
    // connection.
    explicit TFtpClient(int port) : Control(ConnectTo(Loopback(port))) { Greeting = Read(); }

    // Example: "220-hello\r\n220 ready\r\n" gives Code 220 and Text "220-hello\n220 ready\n",
    // because the first line's fourth character is '-'. A line ends the reply only with a digit
    // first and a blank fourth; std::stoi then takes its first three characters.
    TReply Read() {
        TReply reply;
        std::string line;
        // A multi-line reply ends with the line that starts with its code and a blank.
        while (NextLine(line)) {
            reply.Text += line + "\n";
            if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[3] == ' ') {
                reply.Code = std::stoi(line.substr(0, 3));
                return reply;
            }
        }
        // Without a final line, Code tells an orderly close or reset (0) from a timeout or other
        // error (-1); Text keeps any lines already read.
        reply.Code = Closed ? 0 : -1;
        return reply;
    }
    void Send(const std::string& raw) { SendAll(Control.Fd, raw); }
    // Adds the CR LF line end and reads one reply. A command that draws two replies, such as RETR,
    // leaves the second for a later Read.
    TReply Command(const std::string& line) {
        Send(line + "\r\n");
        return Read();
    }
    // The ASSERTs return only from Login, so a failed login shows as a failure while the test
    // carries on with the client.
    void Login() {
        ASSERT_EQ(Greeting.Code, 220);
        ASSERT_EQ(Command(std::string("USER ") + User).Code, 331);
        ASSERT_EQ(Command(std::string("PASS ") + Password).Code, 230);
    }
    // PASV, and the data connection to the address in its reply.
    TSocket Passive() {
        // Example: a reply ending in (127,0,0,1,195,80) gives port 195 * 256 + 80 = 50000. Parsing
        // starts at the first '(' so the words before it don't matter. Any other code or shape
        // throws, and the returned socket is connected before the next command goes out.
        const TReply reply = Command("PASV");
        const std::size_t open = reply.Text.find('(');
        unsigned h[4], p[2];
        if (reply.Code != 227 || open == std::string::npos ||
            std::sscanf(reply.Text.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p[0],
                        &p[1]) != 6) {
            throw std::runtime_error("PASV: " + reply.Text);
        }
        // Only the loopback address is accepted in the reply; the connection itself always goes to
        // loopback whatever the reply says.
        EXPECT_EQ(std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." +
                      std::to_string(h[3]),
                  "127.0.0.1");
        return ConnectTo(Loopback(static_cast<int>(p[0] * 256 + p[1])));
    }

    TSocket Control;
    TReply Greeting;

private:
    // Returns the first CR LF line in Buffer and receives more only when no line is complete.
    // Bytes after that line stay in Buffer for the next call, so two replies arriving in one
    // segment are both read. A bare LF does not end a line here.
    bool NextLine(std::string& line) {
        for (;;) {
            const std::size_t end = Buffer.find("\r\n");
            if (end != std::string::npos) {
                line = Buffer.substr(0, end);
                Buffer.erase(0, end + 2);
                return true;
            }
            char block[4096];
            const ssize_t n = ::recv(Control.Fd, block, sizeof block, 0);
            if (n <= 0) {
                // ECONNRESET counts as closed, like an orderly end; a timeout or other error
                // leaves Closed false, which Read reports as -1.
                Closed = n == 0 || errno == ECONNRESET;
                return false;
            }
            Buffer.append(block, static_cast<std::size_t>(n));
        }
    }

    // Received bytes not yet returned as a line.
    std::string Buffer;
    bool Closed = false;
};

// ---------------------------------------------------------------------------------------------
// Reading data files back, as the delivery thread does

struct TDeciphered {
    // Stays -1 until Decipher stores the cipher's status.
    int Status = -1;
    std::string Data;
};

// Feeds the bytes in pieces of at most 4096 and collects the plain output after each piece. It
// then calls Finish and collects once more for anything held back. Decode's return is taken as the
// count consumed, and 0 stops the feeding so the loop cannot spin. PlainAllowed is set so that
// files without a header read back too, as the plain forms need.
TDeciphered Decipher(const std::string& bytes, const std::string& key) {
    TCipherObject cipher;
    cipher.Responder = false;
    cipher.PlainAllowed = true;
    cipher.StrictProof = true;
    cipher.Key = key;
    TDeciphered result;
    std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
    char block[4096];
    // Reads plain output until ReadPlain gives 0, appending each block to the result.
    auto drain = [&] {
        for (std::size_t n; (n = cipher.ReadPlain(block, sizeof block)) > 0;) result.Data.append(block, n);
    };
    for (std::size_t fed = 0; fed < buffer.size();) {
        const std::size_t took =
            cipher.Decode(buffer.data() + fed, std::min<std::size_t>(buffer.size() - fed, 4096));
        drain();
        if (took == 0) break;
        fed += took;
    }
    cipher.Finish();
    drain();
    result.Status = cipher.Status();
    return result;
}

// Only these three statuses count as failure; PlainData records a failure for any of them.
bool CipherFailed(int status) {
    return status == csWrongSecret || status == csConfigError || status == csPlainRefused;
}

// The whole zlib stream, or nullopt when it is broken or cut short.
std::optional<std::string> Inflate(const std::string& packed) {
    // Inflates into 16384-byte blocks while inflate returns Z_OK. Success needs Z_STREAM_END with
    // no input left. Input cut short ends in Z_BUF_ERROR, and bytes after the stream's end leave
    // avail_in above 0; both give nullopt, and so does empty input.
    z_stream zip{};
    if (inflateInit(&zip) != Z_OK) return std::nullopt;
    zip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zip.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    char block[16384];
    int z = Z_OK;
    while (z == Z_OK) {
        zip.next_out = reinterpret_cast<Bytef*>(block);
        zip.avail_out = sizeof block;
        z = inflate(&zip, Z_NO_FLUSH);
        // Appends whatever this round produced, the last round included.
        out.append(block, sizeof block - zip.avail_out);
    }
    inflateEnd(&zip);
    if (z != Z_STREAM_END || zip.avail_in != 0) return std::nullopt;
    return out;
}

// A data file's plain data: deciphered under key when it has a header, inflated when its name says.
std::string PlainData(const std::string& bytes, const std::string& name, const std::string& key) {
    // A cipher failure is recorded, but the deciphered data is still used below.
    const TDeciphered deciphered = Decipher(bytes, key);
    EXPECT_FALSE(CipherFailed(deciphered.Status)) << name << ": cipher status " << deciphered.Status;
    // Only a name containing ".zlib" is inflated; a broken stream gives an empty string with a
    // failure recorded.
    if (name.find(".zlib") == std::string::npos) return deciphered.Data;
    const std::optional<std::string> inflated = Inflate(deciphered.Data);
    EXPECT_TRUE(inflated.has_value()) << name << " does not inflate";
    return inflated.value_or("");
}

// Splits on CR LF only: "a\r\nb" gives {"a", "b"}, "a\r\n" gives {"a"} and an empty text gives no
// lines. A bare LF stays inside a line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated tail
    return lines;
}

struct TRecord {
    std::string Site, File, Record;
};

// Empty text is not all digits, so an empty field fails every check that uses this.
bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "site,file,record,YYYY-MM-DD hh:mm:ss,value" with a two-decimal value; nullopt for anything else.
std::optional<TRecord> ParseRecord(const std::string& line) {
    // Splits on every comma, so a site containing a comma gives six fields and fails. File and
    // record must be non-empty digits, and the time must match the shape character for character.
    // The value needs digits, a dot and exactly two digits: "12.30" passes, while "12.3", ".30"
    // and "-1.00" fail. Only site, file and record are returned; time and value are only checked.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
        fields.push_back(line.substr(start, comma - start));
    fields.push_back(line.substr(start));
    if (fields.size() != 5 || fields[0].empty() || !AllDigits(fields[1]) || !AllDigits(fields[2]))
        return std::nullopt;
    const std::string& t = fields[3];
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (t.size() != shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // For a 'd' in the shape the character must be a digit; anywhere else it must be that
        // exact character.
        if (shape[i] == 'd' ? !AllDigits(t.substr(i, 1)) : t[i] != shape[i]) return std::nullopt;
    }
    const std::string& v = fields[4];
    const std::size_t dot = v.find('.');
    if (dot == std::string::npos || !AllDigits(v.substr(0, dot)) || v.size() != dot + 3 ||
        !AllDigits(v.substr(dot + 1)))
        return std::nullopt;
    return TRecord{fields[0], fields[1], fields[2]};
}

// Every line is record 1, 2, ... of file `file` at site `site`, each ended by CR LF.
void ExpectRecords(const std::string& text, const std::string& site, std::uint64_t file, std::size_t count) {
    // Checked first because Lines keeps an unterminated tail as a line, which would otherwise be
    // counted. An empty text with count 0 passes. The ASSERTs return only from this helper.
    ASSERT_TRUE(text.empty() || text.ends_with("\r\n")) << "the last record is cut short";
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), count);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::optional<TRecord> r = ParseRecord(lines[i]);
        ASSERT_TRUE(r.has_value()) << "record " << i + 1 << ": " << lines[i];
        EXPECT_EQ(r->Site, site);
        EXPECT_EQ(r->File, std::to_string(file));
        // Record numbers start at 1 and follow line order without gaps.
        EXPECT_EQ(r->Record, std::to_string(i + 1));
    }
}

// Lists every entry's name, hidden files and subfolders included, so a leftover temporary file
// shows up.
std::set<std::string> FolderEntries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// =============================================================================================
// Data files

struct TForm {
    // Name becomes the test's name suffix; Key and Compress go to the maker and, for reading back,
    // to PlainData.
    const char* Name;
    const char* Key;
    bool Compress;
};

class QxbufferFormTest : public ::testing::TestWithParam<TForm> {};

// Makes two files of 50 records each at site NORTH-1 and reads them back as the delivery side
// does, then checks the header layout for the keyed forms.
TEST_P(QxbufferFormTest, ReadsBackToItsRecords) {
    const TForm form = GetParam();
    TempDir dir;
    // The braced options are site, key, compress and records per file, in that order, as the
    // checks below bear out.
    buffer::TDataFileMaker maker(dir.Path, {"NORTH-1", form.Key, form.Compress, 50});
    const std::string first = maker.MakeNext();
    const std::string second = maker.MakeNext();
    const std::string suffix = form.Compress ? ".zlib.dat" : ".dat";
    EXPECT_EQ(first, "D00000001" + suffix);
    EXPECT_EQ(second, "D00000002" + suffix);
    // The folder must hold exactly the two data files; anything else, such as a temporary left by
    // writing, fails this.
    EXPECT_EQ(FolderEntries(dir.Path), (std::set<std::string>{first, second}));  // no temporary left

    const std::string raw = ReadFile(dir.File(first));
    ExpectRecords(PlainData(raw, first, form.Key), "NORTH-1", 1, 50);
    ExpectRecords(PlainData(ReadFile(dir.File(second)), second, form.Key), "NORTH-1", 2, 50);

    // A file counts as headed when it is long enough and starts with HeaderMarker; that must hold
    // exactly when the form has a key.
    const bool headed =
        raw.size() >= HeaderSize && std::equal(HeaderMarker.begin(), HeaderMarker.end(),
                                               reinterpret_cast<const std::uint8_t*>(raw.data()));
    ASSERT_EQ(headed, *form.Key != '\0');
    if (headed) {
        // A keyed file must carry the header, enciphered and proof flags together, followed by
        // ProofSize bytes of zero.
        EXPECT_EQ(raw[FlagsOffset], FlagHeader | FlagEnciphered | FlagProof);
        EXPECT_EQ(raw.substr(HeaderSize, ProofSize), std::string(ProofSize, '\0'));
        // The site name appears in every record, so finding it in the raw bytes would mean the
        // records are stored readable.
        EXPECT_EQ(raw.find("NORTH-1"), std::string::npos) << "records readable without the key";
        // Under another key the header does not verify and nothing comes out.
        const TDeciphered wrong = Decipher(raw, OtherKey);
        EXPECT_EQ(wrong.Status, csWrongSecret);
        EXPECT_TRUE(wrong.Data.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Qxbuffer, QxbufferFormTest,
                         ::testing::Values(TForm{"Plain", "", false}, TForm{"Enciphered", Key, false},
                                           TForm{"Compressed", "", true},
                                           TForm{"EncipheredCompressed", Key, true}),
                         [](const ::testing::TestParamInfo<TForm>& p) { return std::string(p.param.Name); });

// For each size, the file must hold exactly that much plain data after deciphering and inflating;
// for an unkeyed, uncompressed file the raw size must match too.
TEST(QxbufferFiles, SizedFileHasExactlyThatMuchPlainData) {
    struct TCase {
        const char* Key;
        bool Compress;
        std::uint64_t Size;
    };
    // The sizes cover a cut in mid-record, a large compressed keyed file, an empty file and a file
    // smaller than one record.
    const TCase cases[] = {{"", false, 70001}, {Key, true, 300000}, {Key, false, 0}, {"", false, 10}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Key) + (c.Compress ? " compressed " : " ") + std::to_string(c.Size));
        TempDir dir;
        const std::string name =
            buffer::TDataFileMaker(dir.Path, {"S", c.Key, c.Compress, 10}).MakeSized(c.Size);
        const std::string raw = ReadFile(dir.File(name));
        if (*c.Key == '\0' && !c.Compress) {
            EXPECT_EQ(raw.size(), c.Size);
        }
        const std::string plain = PlainData(raw, name, c.Key);
        ASSERT_EQ(plain.size(), c.Size);
        // Whole records, then one cut short where the size ends.
        std::vector<std::string> lines = Lines(plain);
        // Example: if the size ends inside the fourth record, Lines gives four lines. The last
        // must then start with "S,1,4," or, when the cut falls inside those first fields, be a
        // prefix of it, such as "S,1".
        const bool cut = !plain.empty() && !plain.ends_with("\r\n");
        if (cut) {
            const std::string head = "S,1," + std::to_string(lines.size()) + ",";
            EXPECT_TRUE(lines.back().starts_with(head) || head.starts_with(lines.back())) << lines.back();
            lines.pop_back();
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::optional<TRecord> r = ParseRecord(lines[i]);
            ASSERT_TRUE(r.has_value()) << lines[i];
            EXPECT_EQ(r->Record, std::to_string(i + 1));
        }
    }
}

// One thread makes 12 keyed files of 30000 records each while this one lists the folder over and
// over. Every name is read back in full the first time it appears, so a listed file must already
// be complete.
TEST(QxbufferFiles, AFileIsListedOnlyOnceItIsWhole) {
    Watchdog watchdog;
    TempDir dir;
    // Files of over a megabyte each, so their bytes reach the disk in several writes.
    constexpr std::size_t Files = 12, Records = 30000;
    buffer::TDataFileMaker maker(dir.Path, {"S", Key, false, Records});
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::size_t i = 0; i < Files; ++i) maker.MakeNext();
        done = true;
    });
    // The listing the server sends, taken over and over while files are being made: each name is read
    // back the first time it shows up.
    std::vector<std::string> seen;
    // done is read before each listing, so the last pass lists the folder after every file is made
    // and catches those that appeared during the previous pass.
    for (bool last = false; !last;) {
        last = done;
        for (const std::string& name : buffer::ListFolder(dir.Path)) {
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
            seen.push_back(name);
            const std::optional<std::uint64_t> sequence = buffer::SequenceOfName(name);
            ASSERT_TRUE(sequence.has_value()) << name;
            ExpectRecords(PlainData(ReadFile(dir.File(name)), name, Key), "S", *sequence, Records);
        }
    }
    writer.join();
    ASSERT_EQ(seen.size(), Files);
    // The first-seen order must be the making order, 1 to 12.
    for (std::size_t i = 0; i < Files; ++i) EXPECT_EQ(seen[i], buffer::DataFileName(i + 1, false));
}

// Runs the program twice in one folder. The second run numbers on from 4 after the first run's
// three files, and its options apply to both of its files.
TEST(QxbufferFiles, ProgramNumbersOnAfterTheFilesInTheFolder) {
    TempDir dir;
    TRun run = RunBuffer({"--dir", dir.Path, "--make", "3"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    run = RunBuffer(
        {"--dir", dir.Path, "--make", "2", "--compress", "--key", Key, "--site", "EAST", "--records", "7"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(FolderEntries(dir.Path),
              (std::set<std::string>{"D00000001.dat", "D00000002.dat", "D00000003.dat", "D00000004.zlib.dat",
                                     "D00000005.zlib.dat"}));
    // File 3 came from the first run without a key or compression, so its raw bytes are the
    // records; the defaults give site SIM and 10 records.
    ExpectRecords(ReadFile(dir.File("D00000003.dat")), "SIM", 3, 10);
    ExpectRecords(PlainData(ReadFile(dir.File("D00000005.zlib.dat")), "D00000005.zlib.dat", Key), "EAST", 5,
                  7);
}

// =============================================================================================
// Command line

TEST(QxbufferCli, HelpDocumentsEveryOption) {
    // Each option must appear after two blanks and be followed by a blank, so "--make" is not
    // matched by the line for "--make-size".
    const TRun run = RunBuffer({"--help"});
    EXPECT_EQ(run.ExitCode, 0);
    for (const char* option : {"--dir", "--make", "--make-size", "--generate", "--records", "--site", "--key",
                               "--compress", "--listen", "--user", "--password", "--verbose", "--refuse-dele",
                               "--stall-after", "--close-after", "--slow", "--help"}) {
        EXPECT_NE(run.Out.find(std::string("  ") + option + " "), std::string::npos) << option;
    }
}

TEST(QxbufferCli, BadOptionsAreNamedAndExitWithCode2) {
    struct TCase {
        std::vector<std::string> Args;
        const char* Message;
    };
    // Each case is checked for exit code 2 and for its message anywhere in stderr; the last case
    // has only --dir and so nothing to do.
    const TCase cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--make"}, "--make needs a value"},
        {{"--make", "three"}, "--make needs a whole number"},
        {{"--make-size", "12Q"}, "--make-size needs a whole number"},
        {{"--generate", "0"}, "--generate needs a number of seconds"},
        {{"--generate", "soon"}, "--generate needs a number of seconds"},
        {{"--listen", "127.0.0.1"}, "--listen needs ADDR:PORT"},
        {{"--listen", "127.0.0.1:70000"}, "port must be 0 to 65535"},
        {{"--key", "12XY"}, "--key needs hexadecimal digits"},
        {{"--site", "a,b"}, "is not a site name"},
        {{"--slow", "0"}, "--slow must be more than 0"},
        {{"--compress=yes", "--make", "1"}, "--compress takes no value"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{}, "nothing to do"},
    };
    TempDir dir;
    for (const TCase& c : cases) {
        // --dir names a subfolder that does not exist yet, so a run that went on to act would
        // create it and fail the check below.
        std::vector<std::string> args{"--dir", dir.File("made")};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        const TRun run = RunBuffer(args);
        SCOPED_TRACE(c.Message);
        EXPECT_EQ(run.ExitCode, 2);
        EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
        EXPECT_FALSE(Exists(dir.File("made"))) << "acted on bad options";
    }
    // Without --dir the run fails the same way, with its own message.
    const TRun noDir = RunBuffer({"--make", "1"});
    EXPECT_EQ(noDir.ExitCode, 2);
    EXPECT_NE(noDir.Err.find("--dir is required"), std::string::npos) << noDir.Err;
}

// =============================================================================================
// FTP

struct TMode {
    // CurlArgs come before each call's own arguments. Passive turns off EPSV so curl sends PASV.
    // Active uses --ftp-port - so curl offers the control connection's address, and turns off EPRT
    // so it sends PORT.
    const char* Name;
    std::vector<std::string> CurlArgs;
};

class QxbufferCurlTest : public ::testing::TestWithParam<TMode> {};

// A server with three keyed files of the default 10 records is listed, read, deleted from and
// stopped through curl in the chosen mode.
TEST_P(QxbufferCurlTest, ListsRetrievesAndDeletes) {
    Watchdog watchdog;
    TempDir dir;
    TBufferServer server(dir.Path, {"--make", "3", "--key", Key});
    auto curl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), GetParam().CurlArgs.begin(), GetParam().CurlArgs.end());
        return Curl(std::move(args));
    };

    TRun run = curl({"--list-only", server.Url()});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(Names(run.Out), (std::vector<std::string>{"D00000001.dat", "D00000002.dat", "D00000003.dat"}));

    // Copies go to dot names in the served folder, which the listings below do not include.
    run = curl({"-o", dir.File(".copy"), server.Url("D00000002.dat")});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(ReadFile(dir.File(".copy")), ReadFile(dir.File("D00000002.dat")));
    ExpectRecords(PlainData(ReadFile(dir.File(".copy")), "D00000002.dat", Key), "SIM", 2, 10);

    // The quote command runs before the listing.
    run = curl({"--list-only", "-Q", "DELE D00000001.dat", server.Url()});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(Names(run.Out), (std::vector<std::string>{"D00000002.dat", "D00000003.dat"}));
    EXPECT_FALSE(Exists(dir.File("D00000001.dat")));

    run = curl({"-o", dir.File(".missing"), server.Url("D00000001.dat")});
    EXPECT_EQ(run.ExitCode, 78) << "curl: remote file not found";  // 550 to RETR

    // SIGTERM must end the program with exit code 0.
    EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Qxbuffer, QxbufferCurlTest,
                         ::testing::Values(TMode{"Passive", {"--disable-epsv"}},
                                           TMode{"Active", {"--ftp-port", "-", "--disable-eprt"}}),
                         [](const ::testing::TestParamInfo<TMode>& p) { return std::string(p.param.Name); });

// Both a wrong password and a wrong user make curl exit with 67. A right login afterwards still
// lists, so failed logins leave the server serving.
TEST(QxbufferFtp, CurlIsRefusedWithAWrongLogin) {
    Watchdog watchdog;
    TempDir dir;
    TBufferServer server(dir.Path, {"--make", "1"});
    const std::string port = std::to_string(server.Port);
    const TRun wrongPassword =
        Curl({"--list-only", "ftp://" + std::string(User) + ":nope@127.0.0.1:" + port + "/"});
    const TRun wrongUser =
        Curl({"--list-only", "ftp://other:" + std::string(Password) + "@127.0.0.1:" + port + "/"});
    EXPECT_EQ(wrongPassword.ExitCode, 67) << "curl: login denied";
    EXPECT_EQ(wrongUser.ExitCode, 67) << "curl: login denied";
    EXPECT_EQ(Curl({"--list-only", server.Url()}).ExitCode, 0);
}

// Runs one session through the table in order, so each expected code depends on the state the
// earlier steps left. SIZE's exact reply text is also checked against the file's size on disk.
TEST(QxbufferFtp, RepliesToEachCommand) {
    Watchdog watchdog;
    TempDir dir;
    TBufferServer server(dir.Path, {"--make", "1", "--records", "3"});
    const std::string size = std::to_string(std::filesystem::file_size(dir.File("D00000001.dat")));
    WriteFile(dir.File(".hidden"), "not served");
    struct TStep {
        std::string Command;
        int Code;
    };
    // A PASS with no USER before it gets 503, the right password after a wrong user gets 530, and
    // lowercase commands are accepted. In the PORT steps, 300 is out of byte range, 10,9,8,7 is
    // not the client's address, and 127,0,0,1,4,1 names port 4 * 256 + 1 = 1025, to which nothing
    // is sent. Deleting the same file twice gives 250 then 550.
    const TStep steps[] = {
        // Before the login only the login and the harmless commands work.
        {"NLST", 530},
        {"RETR D00000001.dat", 530},
        {"PASS s3cret", 503},
        {"XYZZY", 502},
        {"SYST", 215},
        {"USER collector", 331},
        {"PASS wrong", 530},
        {"PASV", 530},
        {"USER someone", 331},
        {"PASS s3cret", 530},
        {"USER", 501},
        {"user collector", 331},
        {"PASS s3cret", 230},
        // Logged in.
        {"NOOP", 200},
        {"TYPE I", 200},
        {"type a", 200},
        {"TYPE E", 504},
        {"TYPE", 501},
        {"SYST", 215},
        {"PWD", 257},
        {"CWD /", 250},
        {"CWD sub", 550},
        {"STOR x", 502},
        {"EPSV", 502},
        {"RETR", 501},
        {"DELE", 501},
        {"SIZE D00000001.dat", 213},
        {"RETR ../etc/passwd", 550},
        {"RETR sub/D00000001.dat", 550},
        {"RETR /D00000001.dat", 550},
        {"DELE ..", 550},
        {"RETR .hidden", 550},
        {"RETR missing.dat", 550},
        {"DELE missing.dat", 550},
        {"RETR D00000001.dat", 425},  // no PASV or PORT before it
        {"PORT 127,0,0,1,300,1", 501},
        {"PORT 1,2,3", 501},
        {"PORT 10,9,8,7,4,1", 500},  // only back to the client itself
        {"PORT 127,0,0,1,4,1", 200},
        {"DELE D00000001.dat", 250},
        {"DELE D00000001.dat", 550},
        {"QUIT", 221},
    };
    TFtpClient client(server.Port);
    EXPECT_EQ(client.Greeting.Code, 220);
    for (const TStep& step : steps) {
        const TReply reply = client.Command(step.Command);
        EXPECT_EQ(reply.Code, step.Code) << step.Command << " -> " << reply.Text;
        if (step.Command.starts_with("SIZE")) {
            EXPECT_EQ(reply.Text, "213 " + size + "\n");
        }
    }
    // After QUIT the server must close the connection, so Read sees 0 rather than a timeout. The
    // deleted file must be gone, and the hidden one untouched by the refused RETR.
    EXPECT_EQ(client.Read().Code, 0) << "open after QUIT";
    EXPECT_FALSE(Exists(dir.File("D00000001.dat")));
    EXPECT_TRUE(Exists(dir.File(".hidden")));
}

// Sends a 5000-character command line in three ways and expects one 500 reply for each, with the
// session still usable after it.
TEST(QxbufferFtp, OverlongLinesAreAnsweredAndSkipped) {
    Watchdog watchdog;
    TempDir dir;
    TBufferServer server(dir.Path, {});
    const std::string longLine(5000, 'A');
    const std::vector<std::vector<std::string>> sendings = {
        {longLine + "\r\n"},                                         // in one piece
        {longLine.substr(0, 3000), longLine.substr(3000) + "\r\n"},  // answered before its end arrives
        {"NOOP " + longLine + "\n"},                                 // a bare LF ends a line too
    };
    TFtpClient client(server.Port);
    client.Login();
    for (const auto& pieces : sendings) {
        for (const std::string& piece : pieces) client.Send(piece);
        // All pieces are sent before reading; in the split case only the second piece ends the
        // line.
        EXPECT_EQ(client.Read().Code, 500);
        // Exactly one reply for the long line: the next one is NOOP's.
        EXPECT_EQ(client.Command("NOOP").Code, 200);
    }
}

// Files not made by the maker, a hidden .part file and a subfolder sit beside three data files.
// Modification times put them in the order Z.dat, the three data files, then A.dat. Every NLST
// form must list the regular files in that order and leave the rest out.
TEST(QxbufferFtp, ListsFilesInTheOrderTheyWereMade) {
    Watchdog watchdog;
    TempDir dir;
    buffer::TDataFileMaker maker(dir.Path, {});
    for (int i = 0; i < 3; ++i) maker.MakeNext();
    WriteFile(dir.File("A.dat"), "made last");
    WriteFile(dir.File("Z.dat"), "made first");
    WriteFile(dir.File(".D00000004.dat.part"), "being written");
    std::filesystem::create_directory(dir.File("sub"));
    // Creation order differs from name order for the files that came from elsewhere.
    const auto t0 = std::filesystem::last_write_time(dir.File("D00000001.dat"));
    const std::pair<const char*, int> times[] = {
        {"Z.dat", -10}, {"D00000001.dat", 0}, {"D00000002.dat", 1}, {"D00000003.dat", 2}, {"A.dat", 10}};
    // Times are offsets in seconds from file 1's time, so Z.dat is 10 s older and A.dat 10 s
    // newer.
    for (const auto& [name, seconds] : times)
        std::filesystem::last_write_time(dir.File(name), t0 + std::chrono::seconds(seconds));
    const std::string expected = "Z.dat\r\nD00000001.dat\r\nD00000002.dat\r\nD00000003.dat\r\nA.dat\r\n";

    TBufferServer server(dir.Path, {});
    TFtpClient client(server.Port);
    client.Login();
    for (const char* command : {"NLST", "NLST *.*", "NLST -a"}) {
        // Each listing goes PASV, then NLST for 150, then the names up to the data connection's
        // end, then 226 on the control connection; the names are ended by CR LF.
        TSocket data = client.Passive();
        EXPECT_EQ(client.Command(command).Code, 150) << command;
        EXPECT_EQ(ReadToEnd(data.Fd), expected) << command;
        EXPECT_EQ(client.Read().Code, 226) << command;
    }
    // A pattern selects.
    TSocket data = client.Passive();
    // Only names matching D* are listed, in the same time order.
    EXPECT_EQ(client.Command("NLST D*").Code, 150);
    EXPECT_EQ(ReadToEnd(data.Fd), "D00000001.dat\r\nD00000002.dat\r\nD00000003.dat\r\n");
    EXPECT_EQ(client.Read().Code, 226);
}

// With --refuse-dele, DELE gets 550 whether or not the file exists, curl fails its quote command
// with exit 21, and the file stays listed.
TEST(QxbufferFtp, RefusedDeletionKeepsTheFile) {
    Watchdog watchdog;
    TempDir dir;
    TBufferServer server(dir.Path, {"--make", "1", "--refuse-dele"});
    {
        // The block ends the raw session before curl connects.
        TFtpClient client(server.Port);
        client.Login();
        EXPECT_EQ(client.Command("DELE D00000001.dat").Code, 550);
        EXPECT_EQ(client.Command("DELE missing.dat").Code, 550);
    }
    const TRun run = Curl({"--list-only", "-Q", "DELE D00000001.dat", server.Url()});
    EXPECT_EQ(run.ExitCode, 21) << "curl: quote command refused";
    EXPECT_TRUE(Exists(dir.File("D00000001.dat")));
    EXPECT_EQ(Names(Curl({"--list-only", server.Url()}).Out), std::vector<std::string>{"D00000001.dat"});
}

// Starts a RETR of name on a logged-in client; the data connection, after 150.
TSocket StartRetrieval(TFtpClient& client, const std::string& name) {
    // PASV comes first so the server has a data connection ready when RETR starts.
    TSocket data = client.Passive();
    const TReply reply = client.Command("RETR " + name);
    EXPECT_EQ(reply.Code, 150) << reply.Text;
    return data;
}

// A 50000-byte file whose transfer stalls after 1000 bytes: each retrieval delivers exactly that
// prefix and then nothing on either connection. Closing the data side draws 426 and leaves the
// session open.
TEST(QxbufferFtp, StalledRetrievalSendsNoMoreButStaysOpen) {
    Watchdog watchdog;
    TempDir dir;
    TBufferServer server(dir.Path, {"--make-size", "50000", "--stall-after", "1000"});
    const std::string file = ReadFile(dir.File("D00000001.dat"));
    TFtpClient client(server.Port);
    client.Login();
    // Two rounds, so the stall must repeat within one session.
    for (int round = 0; round < 2; ++round) {
        TSocket data = StartRetrieval(client, "D00000001.dat");
        EXPECT_EQ(ReadExactly(data.Fd, 1000), file.substr(0, 1000));
        // Nothing more, no end of data and no reply: there is no event to wait for, so look for a while.
        pollfd p[2]{{data.Fd, POLLIN, 0}, {client.Control.Fd, POLLIN, 0}};
        // poll returns 0 only when neither socket became readable within 300 ms; a closed data
        // connection would count as readable too.
        EXPECT_EQ(::poll(p, 2, 300), 0) << "data or reply after the stall";
        // The client gives up on the data connection; the session carries on.
        data.Close();
        EXPECT_EQ(client.Read().Code, 426);
        EXPECT_EQ(client.Command("NOOP").Code, 200);
    }
    // Stopped while stalled: the client is told, and the program ends cleanly.
    TSocket data = StartRetrieval(client, "D00000001.dat");
    // Reading the full 1000 bytes makes sure the stall has been reached before the signal is sent.
    EXPECT_EQ(ReadExactly(data.Fd, 1000).size(), 1000u);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(client.Read().Code, 421);
}

// With --close-after 1000, the data connection ends after the first 1000 bytes and the control
// connection closes with no reply, so Read sees 0. curl then fails, and a new session is still
// served.
TEST(QxbufferFtp, CloseAfterBreaksOffBothConnections) {
    Watchdog watchdog;
    TempDir dir;
    TBufferServer server(dir.Path, {"--make-size", "50000", "--close-after", "1000"});
    const std::string file = ReadFile(dir.File("D00000001.dat"));
    {
        TFtpClient client(server.Port);
        client.Login();
        TSocket data = StartRetrieval(client, "D00000001.dat");
        EXPECT_EQ(ReadToEnd(data.Fd), file.substr(0, 1000));
        const TReply after = client.Read();
        EXPECT_EQ(after.Code, 0) << "a reply after the break: " << after.Text;
    }
    EXPECT_NE(Curl({"-o", dir.File(".copy"), server.Url("D00000001.dat")}).ExitCode, 0);
    // The server itself carries on.
    TFtpClient next(server.Port);
    next.Login();
    EXPECT_EQ(next.Command("NOOP").Code, 200);
}

// For each fault, files made with --make-size 59999 and 60000 must both arrive whole through curl.
// A fault set at 60000 bytes must therefore leave transfers of up to that size untouched, and
// --slow must lose no bytes.
TEST(QxbufferFtp, ThrottledAndWholeTransfersDeliverEveryByte) {
    Watchdog watchdog;
    // Each runs with files just longer and just shorter than the fault's byte count.
    const std::vector<std::vector<std::string>> servers = {
        {"--slow", "200000"}, {"--stall-after", "60000"}, {"--close-after", "60000"}};
    for (const auto& options : servers) {
        SCOPED_TRACE(options[0]);
        TempDir dir;
        // Each run makes one file, so the first is D00000001.dat and the second D00000002.dat.
        TRun made = RunBuffer({"--dir", dir.Path, "--make-size", "59999"});
        ASSERT_EQ(made.ExitCode, 0) << made.Err;
        made = RunBuffer({"--dir", dir.Path, "--make-size", "60000"});
        ASSERT_EQ(made.ExitCode, 0) << made.Err;
        TBufferServer server(dir.Path, options);
        for (const char* name : {"D00000001.dat", "D00000002.dat"}) {
            const TRun run = Curl({"--disable-epsv", "-o", dir.File(".copy"), server.Url(name)});
            EXPECT_EQ(run.ExitCode, 0) << name << ": " << run.Err;
            EXPECT_EQ(ReadFile(dir.File(".copy")), ReadFile(dir.File(name))) << name;
        }
    }
}

// Four sessions are logged in before any transfer, then eight threads run at once: each raw client
// retrieves one file while curl retrieves the same file into its own copy.
TEST(QxbufferFtp, ServesSeveralClientsAtOnce) {
    Watchdog watchdog;
    TempDir dir;
    TBufferServer server(dir.Path, {"--make", "4", "--records", "20000"});
    // All logged in together: a server that served one client at a time would not greet the second.
    std::vector<std::unique_ptr<TFtpClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<TFtpClient>(server.Port));
        clients.back()->Login();
    }
    for (auto& c : clients) EXPECT_EQ(c->Command("NOOP").Code, 200);

    // Retrievals side by side, by the raw clients and by curl.
    std::vector<std::thread> threads;
    // Sized before the threads start and written one element per thread, so no element is shared
    // and nothing reallocates while they run.
    std::vector<std::string> received(4);
    std::vector<TRun> curled(4);
    for (int i = 0; i < 4; ++i) {
        const std::string name = buffer::DataFileName(static_cast<std::uint64_t>(i + 1), false);
        // i and name are captured by value because the loop moves on before the threads end;
        // everything else is shared by reference and outlives the joins.
        threads.emplace_back([&, i, name] {
            TSocket data = StartRetrieval(*clients[static_cast<std::size_t>(i)], name);
            received[static_cast<std::size_t>(i)] = ReadToEnd(data.Fd);
            EXPECT_EQ(clients[static_cast<std::size_t>(i)]->Read().Code, 226);
        });
        threads.emplace_back([&, i, name] {
            curled[static_cast<std::size_t>(i)] =
                Curl({"--disable-epsv", "-o", dir.File(".copy" + std::to_string(i)), server.Url(name)});
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        const std::string file =
            ReadFile(dir.File(buffer::DataFileName(static_cast<std::uint64_t>(i + 1), false)));
        EXPECT_EQ(received[static_cast<std::size_t>(i)], file) << i;
        EXPECT_EQ(curled[static_cast<std::size_t>(i)].ExitCode, 0) << curled[static_cast<std::size_t>(i)].Err;
        EXPECT_EQ(ReadFile(dir.File(".copy" + std::to_string(i))), file) << i;
    }
}

// The program makes a keyed, compressed file of 3000 records every 0.05 s. The loop lists, takes
// the first name, fetches it, checks it and deletes it, until four files are done or Bound runs
// out.
TEST(QxbufferFtp, GeneratedFilesAreWholeWhenListed) {
    Watchdog watchdog;
    TempDir dir;
    TBufferServer server(dir.Path, {"--generate", "0.05", "--records", "3000", "--key", Key, "--compress"});
    TFtpClient client(server.Port);
    client.Login();
    // Every name listed is a complete file: fetched, read back and deleted as a collector would.
    std::vector<std::uint64_t> collected;
    const auto deadline = Clock::now() + Bound;
    while (collected.size() < 4 && Clock::now() < deadline) {
        TSocket data = client.Passive();
        ASSERT_EQ(client.Command("NLST").Code, 150);
        const std::vector<std::string> names = Lines(ReadToEnd(data.Fd));
        ASSERT_EQ(client.Read().Code, 226);
        if (names.empty()) {
            ::poll(nullptr, 0, 20);  // the next file is due; look again
            continue;
        }
        const std::string& name = names.front();
        const std::optional<std::uint64_t> sequence = buffer::SequenceOfName(name);
        ASSERT_TRUE(sequence.has_value()) << name;
        // The move assignment closes the finished listing connection before the retrieval's
        // connection takes its place.
        data = StartRetrieval(client, name);
        const std::string bytes = ReadToEnd(data.Fd);
        ASSERT_EQ(client.Read().Code, 226);
        ExpectRecords(PlainData(bytes, name, Key), "SIM", *sequence, 3000);
        // Deleting the file makes the next listing start with the next file.
        ASSERT_EQ(client.Command("DELE " + name).Code, 250);
        collected.push_back(*sequence);
    }
    ASSERT_EQ(collected.size(), 4u) << "the generator made too few files in time";
    // Taken first-listed each time: the oldest, so in the order they were made.
    for (std::size_t i = 0; i < collected.size(); ++i) EXPECT_EQ(collected[i], i + 1);
}

// The parameter is the signal sent to stop the server.
class QxbufferSignalTest : public ::testing::TestWithParam<int> {};

// With one client logged in and one only greeted, SIGTERM and SIGINT must each end the program
// with code 0 and send 421 to both clients. The generation interval is 3600 s, and the folder must
// still hold only the one made file, with nothing half-written left.
TEST_P(QxbufferSignalTest, EndsCleanlyWithClientsConnected) {
    Watchdog watchdog;
    TempDir dir;
    TBufferServer server(dir.Path, {"--make", "1", "--generate", "3600"});
    TFtpClient idle(server.Port);
    idle.Login();
    TFtpClient fresh(server.Port);
    EXPECT_EQ(server.Stop(GetParam()), 0);
    EXPECT_EQ(idle.Read().Code, 421);
    EXPECT_EQ(fresh.Read().Code, 421);
    EXPECT_EQ(FolderEntries(dir.Path), std::set<std::string>{"D00000001.dat"});
}

INSTANTIATE_TEST_SUITE_P(Qxbuffer, QxbufferSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) {
                             // Gives the tests the suffixes Term and Int.
                             return p.param == SIGTERM ? "Term" : "Int";
                         });

}  // namespace
}  // namespace qx
