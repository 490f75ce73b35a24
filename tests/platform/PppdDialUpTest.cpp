/*
 * Tests TPppdDialUp, the dial-up service built on pppd, along with the pppd word splitting and
 * quoting helpers. Each test gets a temporary directory holding a Python script that plays pppd
 * and a shell script that plays chat. The pppd script records its arguments, pid, options file and
 * resolved settings as files, runs the connect command through /bin/sh, then prints the lines
 * behaviour.json lists and exits or waits. Dial returns a handle at once, and state changes arrive
 * through a callback into the shared Notes list under NotesLock. Tests wait on NotesChanged, or
 * poll GetConnectStatus until the handle becomes invalid.
 */
#include "platform/PppdDialUp.h"
#include "platform/PppdWords.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// ---------------------------------------------------------------------------------------------
// Stand-ins

// Plays pppd: writes down its arguments, its pid and the options it was given in a "file", reads the
// entry's peers file and that file for user, password and connect (later ones win; each also written
// to a "setting-" file as it is), runs the connect
// command with /bin/sh as pppd does, then prints the lines of behaviour.json and exits with its code,
// or holds the line until SIGTERM ("Connection terminated.", exit 5) unless told to ignore it.
const char* const PppdStandIn = R"(#!/usr/bin/python3
import json, os, shlex, signal, subprocess, sys, time

here = os.path.dirname(os.path.abspath(__file__))
behaviour = json.load(open(os.path.join(here, "behaviour.json")))
args = sys.argv[1:]

def write(name, value):
    with open(os.path.join(here, name), "w") as out:
        json.dump(value, out)

def words(path):
    lexer = shlex.shlex(open(path).read(), posix=True)
    lexer.whitespace_split = True
    lexer.commenters = "#"
    return list(lexer)

def values(found):
    chosen = {}
    i = 0
    while i < len(found):
        if found[i] in ("user", "password", "connect") and i + 1 < len(found):
            chosen[found[i]] = found[i + 1]
            i += 2
        else:
            i += 1
    return chosen

write("pid.json", os.getpid())
write("argv.json", args)
settings = values(words(os.path.join(behaviour["peers"], args[args.index("call") + 1])))
if "file" in args:
    path = args[args.index("file") + 1]
    given = values(words(path))
    write("file.json", {"path": path, "mode": os.stat(path).st_mode & 0o777, "values": given})
    settings.update(given)
write("settings.json", settings)
for name, value in settings.items():  # byte for byte, for values JSON would escape
    with open(os.path.join(here, "setting-" + name), "w") as out:
        out.write(value)

def say(line):
    print(line, flush=True)

def stop(signum, frame):
    say("Terminating on signal %d" % signum)
    say("Connection terminated.")
    sys.exit(5)

signal.signal(signal.SIGTERM, signal.SIG_IGN if behaviour.get("ignore_term") else stop)
if "connect" in settings:
    if subprocess.call(["/bin/sh", "-c", settings["connect"]]) != 0:
        say("Connect script failed")
        sys.exit(8)
    say("Serial connection established.")
for line in behaviour["lines"]:
    say(line)
if "exit" in behaviour:
    sys.exit(behaviour["exit"])
while True:
    time.sleep(1)
)";

// Plays chat: writes down its arguments and fails when chat-fails exists.
const char* const ChatStandIn = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/chat-argv"
[ -e "$here/chat-fails" ] && exit 3
exit 0
)";

// ---------------------------------------------------------------------------------------------
// Notifications

struct Notification {
    // The handle the notification belongs to; every notification of a call must carry the handle
    // Dial returned.
    TDialUpHandle Connection;
    // Expected to be DialUpStateMessage for every state change.
    unsigned Message;
    int State;
    // Zero on every notification but the last one of a failed call.
    unsigned Error;
    // Records the calling thread, so the test can check that notifications do not run on its own
    // thread.
    std::thread::id Thread;
};

// Written by the service's thread and read by the test; every access holds NotesLock.
std::mutex NotesLock;
std::condition_variable NotesChanged;
std::vector<Notification> Notes;

// The callback given to Dial; the fifth argument is not used. It notifies after releasing the
// lock, so woken waiters do not block straight away on NotesLock.
void Record(TDialUpHandle connection, unsigned message, int state, unsigned error, unsigned) {
    {
        std::lock_guard<std::mutex> lock(NotesLock);
        Notes.push_back({connection, message, state, error, std::this_thread::get_id()});
    }
    NotesChanged.notify_all();
}

// Returns a copy, so the caller can inspect it without holding the lock.
std::vector<Notification> Noted() {
    std::lock_guard<std::mutex> lock(NotesLock);
    return Notes;
}

// Waits until the notifications satisfy done; false after a generous bound.
bool AwaitNotes(const std::function<bool(const std::vector<Notification>&)>& done) {
    std::unique_lock<std::mutex> lock(NotesLock);
    // The predicate is checked before waiting and after each wake-up, so a condition that already
    // holds returns true at once. After 30 seconds the predicate's last result is returned.
    return NotesChanged.wait_for(lock, 30s, [&] { return done(Notes); });
}

// The call's last word: a failure, or the disconnection.
bool Ended(const std::vector<Notification>& notes) {
    // True when the last notification is an error or dsDisconnected, which is how a call ends,
    // with or without success.
    return !notes.empty() && (notes.back().Error != 0 || notes.back().State == dsDisconnected);
}

bool Reached(const std::vector<Notification>& notes, int state) {
    for (const Notification& n : notes) {
        if (n.State == state) return true;
    }
    return false;
}

// Lets a test compare the whole order of states at once.
std::vector<int> States(const std::vector<Notification>& notes) {
    std::vector<int> states;
    for (const Notification& n : notes) states.push_back(n.State);
    return states;
}

// ---------------------------------------------------------------------------------------------
// Fixture

class PppdDialUpTest : public ::testing::Test {
protected:
    // Notes is global and outlives each test, so it is cleared first. Every path the service uses
    // points into Dir.
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(NotesLock);
            Notes.clear();
        }
        std::filesystem::create_directories(Dir.File("peers"));
        std::filesystem::create_directories(Dir.File("options"));
        Executable(Dir.File("pppd"), PppdStandIn);
        Executable(Dir.File("chat.sh"), ChatStandIn);
        Paths.Program = Dir.File("pppd");
        Paths.PeersDir = Dir.File("peers");
        Paths.PapSecrets = Dir.File("pap-secrets");
        Paths.ChapSecrets = Dir.File("chap-secrets");
        Paths.OptionsDir = Dir.File("options");
        // The Tarrowin entry's phone, user and password match Stored(). A dial with Stored()
        // therefore changes nothing and needs no options file.
        Peer("Tarrowin", "# the buffer's line\n/dev/ttyS0 115200\nconnect \"" + Dir.File("chat.sh") +
                             " -v -f /etc/chatscripts/tarrowin -T 5551234\"\nuser buffer\npassword \"stored "
                             "pw\"\nnoauth\n");
        Behave(R"j("lines": [], "exit": 0)j");
    }

    // Mode 0755 lets the service and /bin/sh run the scripts.
    static void Executable(const std::string& path, const std::string& content) {
        WriteFile(path, content);
        ::chmod(path.c_str(), 0755);
    }
    void Peer(const std::string& name, const std::string& content) {
        WriteFile(Dir.File("peers/" + name), content);
    }
    // The stand-in's script: JSON members besides "peers".
    void Behave(const std::string& members) {
        // "peers" is always added, because the pppd script reads the entry's peer file from that
        // directory.
        WriteFile(Dir.File("behaviour.json"), "{\"peers\": \"" + Paths.PeersDir + "\", " + members + "}");
    }
    // A stand-in's record, one JSON value.
    std::string Recorded(const std::string& name) { return ReadFile(Dir.File(name)); }
    // pid.json holds a bare JSON number, so atoi reads it directly.
    pid_t StandInPid() { return static_cast<pid_t>(std::atoi(Recorded("pid.json").c_str())); }
    std::vector<std::string> ChatArguments() {
        std::vector<std::string> lines;
        const std::string text = ReadFile(Dir.File("chat-argv"));
        // The chat script writes one argument per line, so splitting on '\n' recovers the
        // arguments. A final line without '\n' is still taken.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
    // The service must remove its options files once a call ends, whether it succeeded or failed.
    bool OptionsDirEmpty() { return std::filesystem::is_empty(Dir.File("options")); }

    // Asks for the status every millisecond until the connection is gone; false after a generous bound.
    static bool AwaitGone(TPppdDialUp& service, TDialUpHandle connection) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            TDialUpStatus status;
            // An invalid handle is how a finished call shows; the loop checks every millisecond.
            if (service.GetConnectStatus(connection, status) == DialUpInvalidHandle) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // The process is gone and reaped: a zombie would still take signal 0.
    static bool Reaped(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

    // The same values as the Tarrowin peer file.
    TDialUpParams Stored() {
        TDialUpParams params;
        params.EntryName = "Tarrowin";
        params.PhoneNumber = "5551234";
        params.UserName = "buffer";
        params.Password = "stored pw";
        return params;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    test::Watchdog Guard;
    TempDir Dir;
    TPppdPaths Paths;
};

// ---------------------------------------------------------------------------------------------
// The phonebook

TEST_F(PppdDialUpTest, ListsThePeersAndReadsTheirStoredValues) {
    // viaPap has no phone field; its number is taken from chat's "-T5550001" in the connect
    // command.
    Peer("viaPap", "connect '/usr/sbin/chat -v -T5550001'\nuser papuser\n");
    Peer("viaChap", "user chapuser\nconnect \"chat -f x -T '55 66'\"\n");
    Peer("viaFile", "user fileuser\n");
    // This uses pppd quoting: quotes, backslash escapes such as \s for a blank, and # comments.
    // "user\s2" is a different word, so that line is ignored.
    Peer("quoted", "user \"a b\\\"c\" # a comment\npassword 'x#y'\\s\nuser\\s2 ignored\n");
    // Later user and password lines override earlier ones.
    Peer("lastWins", "remotename user\nuser first\npassword one\nuser second\npassword two\n");
    // There is no connect line, so the phone is empty, and no secrets line, so the password is
    // empty too.
    Peer("direct", "/dev/ttyUSB0\nuser nobodyknown\n");
    // Hidden files, names ending in '~' and subdirectories are not listed as entries.
    Peer(".hidden", "user hidden\n");
    Peer("backup~", "user backup\n");
    std::filesystem::create_directories(Dir.File("peers/subdir"));
    // The secrets files have columns client, server and secret. A secret starting with '@' names a
    // file whose first line is the secret, without its line end.
    WriteFile(Paths.PapSecrets,
              "# client server secret addresses\nother * wrong\npapuser * \"pap secret\" *\nchapuser * "
              "notthisone\n");
    WriteFile(Paths.ChapSecrets, "chapuser remote chapsecret\nfileuser * @" + Dir.File("secret-file") + "\n");
    WriteFile(Dir.File("secret-file"), "from-file\n");
    TPppdDialUp service(Paths);

    // names starts with one element to show that EnumEntries replaces the list rather than
    // appending. The order is by bytes, so "Tarrowin" comes before the lowercase names.
    std::vector<std::string> names{"left over"};
    ASSERT_EQ(service.EnumEntries(names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"Tarrowin", "direct", "lastWins", "quoted", "viaChap",
                                               "viaFile", "viaPap"}));

    struct Case {
        std::string Entry;
        std::string Phone;
        std::string User;
        std::string Password;
    };
    const std::vector<Case> cases = {
        {"Tarrowin", "5551234", "buffer", "stored pw"},
        {"viaPap", "5550001", "papuser", "pap secret"},  // from pap-secrets
        {"viaChap", "55 66", "chapuser", "notthisone"},  // pap-secrets before chap-secrets
        {"viaFile", "", "fileuser", "from-file"},        // a secret kept in a file of its own
        {"quoted", "", "a b\"c", "x#y "},
        {"lastWins", "", "second", "two"},
        {"direct", "", "nobodyknown", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Entry);
        TDialUpParams params;
        params.EntryName = c.Entry;
        // The phone starts filled, so an entry without a number must clear it.
        params.PhoneNumber = "left over";
        ASSERT_EQ(service.GetEntryDialParams(params), 0);
        EXPECT_EQ(params.PhoneNumber, c.Phone);
        EXPECT_EQ(params.UserName, c.User);
        EXPECT_EQ(params.Password, c.Password);
    }
    // Empty, hidden, backup and directory names are refused, as is any name with a slash, so an
    // entry can never reach outside PeersDir.
    for (const std::string missing :
         {"Nowhere", "", ".hidden", "backup~", "subdir", "../peers/Tarrowin", "x/y"}) {
        SCOPED_TRACE(missing);
        TDialUpParams params;
        params.EntryName = missing;
        EXPECT_EQ(service.GetEntryDialParams(params), DialUpEntryNotFound);
    }

    // pppd installed without any peers: an empty phonebook rather than a failure.
    Paths.PeersDir = Dir.File("no-such-dir");
    TPppdDialUp empty(Paths);
    EXPECT_EQ(empty.EnumEntries(names), 0);
    EXPECT_TRUE(names.empty());
}

// Whitespace separates words, and # starts a comment outside quotes. Single and double quotes
// group text and may join unquoted text. Backslash escapes cover \s, octal \101 and hex \x42; an
// unknown escape keeps its letter, and backslash-newline joins lines.
TEST(PppdWords, ReadAsPppdReadsThemAndQuotedValuesReadBackUnchanged) {
    const struct {
        const char* Text;
        std::vector<std::string> Words;
    } cases[] = {
        {"user  ann\tpassword pw\n", {"user", "ann", "password", "pw"}},
        {"a#comment\nb # another\n#c\n", {"a", "b"}},
        {"\"two words\" 'single \"inside\"'", {"two words", "single \"inside\""}},
        {"mi\"x\"'e'd", {"mixed"}},
        {"a\\sb \\101\\x42 \\q \"\\\"\\\\\"", {"a b", "AB", "q", "\"\\"}},
        {"con\\\ntinued \\\n next", {"continued", "next"}},
        {"\"\"", {""}},
        {"\"#not a comment\"", {"#not a comment"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitPppdWords(c.Text), c.Words) << c.Text;

    // Each value, once quoted, must split back unchanged even with a trailing comment. That
    // includes control bytes, non-ASCII bytes and literal escape text such as "\s\101", which must
    // not be decoded.
    for (const std::string value : {"", "plain", "two words", "q\"uote", "back\\slash", "#hash", "'single'",
                                    "tab\tline\nend", "del\x7f", "\xc3\xbc\xc3\xa9", "\\s\\101"}) {
        EXPECT_EQ(SplitPppdWords("password " + QuotePppdWord(value) + " # after"),
                  (std::vector<std::string>{"password", value}))
            << QuotePppdWord(value);
    }
}

// ---------------------------------------------------------------------------------------------
// Dialling

TEST_F(PppdDialUpTest, DialsWithTheSiteValuesFollowsPppdAndHangsUp) {
    // Each printed line moves the call one state forward, from the interface coming up to the
    // ip-up script starting.
    Behave(
        R"j("lines": ["Using interface ppp0", "Connect: ppp0 <--> /dev/ttyS0", "PAP authentication succeeded",
                        "local  IP address 10.0.0.2", "remote IP address 10.0.0.1",
                        "Script /etc/ppp/ip-up started (pid 7)"])j");
    TPppdDialUp service(Paths);
    TDialUpParams params = Stored();
    // The quotes, blanks and $HOME must reach chat unexpanded, as a single argument.
    params.PhoneNumber = "0'55 $HOME \"9\"";  // arrives as one argument, word for word
    params.UserName = "ann";
    // The user and password differ from the entry's, so the service must pass them in an options
    // file.
    params.Password = "p w\"\\x";
    TDialUpHandle connection = 0;
    ASSERT_EQ(service.Dial(params, Record, connection), 0);
    EXPECT_NE(connection, 0u);
    ASSERT_TRUE(AwaitNotes([](const auto& notes) { return Reached(notes, dsConnected); }));

    const std::vector<Notification> notes = Noted();
    // The order of states the service reports.
    EXPECT_EQ(States(notes),
              (std::vector<int>{dsOpenPort, dsConnectDevice, dsDeviceConnected, dsAllDevicesConnected,
                                dsAuthenticated, dsProjected, dsConnected}));
    for (const Notification& n : notes) {
        EXPECT_EQ(n.Connection, connection);
        EXPECT_EQ(n.Message, DialUpStateMessage);
        EXPECT_EQ(n.Error, 0u);
        EXPECT_NE(n.Thread, std::this_thread::get_id()) << "notifications run on the service's thread";
    }
    TDialUpProjection projection;
    // The addresses come from the "local IP address" and "remote IP address" lines pppd printed.
    ASSERT_EQ(service.GetProjection(connection, projection), 0);
    EXPECT_EQ(projection.ServerIpAddress, "10.0.0.1");
    EXPECT_EQ(projection.IpAddress, "10.0.0.2");
    TDialUpStatus status;
    ASSERT_EQ(service.GetConnectStatus(connection, status), 0);
    EXPECT_EQ(status.State, dsConnected);
    EXPECT_EQ(status.Error, 0);

    // The command line names the entry and a file of the site's values, readable by the owner only.
    const std::string argv = Recorded("argv.json");
    const std::string file = Recorded("file.json");
    // A minimal JSON read: adding 9 skips the text `"path": "` to reach the path itself.
    const std::size_t path = file.find("\"path\": \"") + 9;
    const std::string optionsFile = file.substr(path, file.find('"', path) - path);
    // The options file lies inside OptionsDir.
    EXPECT_EQ(optionsFile.rfind(Dir.File("options/"), 0), 0u) << optionsFile;
    // The arguments are the entry after "call", then the options file after "file", then nodetach
    // and nopersist.
    EXPECT_EQ(argv,
              "[\"call\", \"Tarrowin\", \"file\", \"" + optionsFile + "\", \"nodetach\", \"nopersist\"]");
    // The JSON holds the mode in decimal, and 384 is 0600.
    EXPECT_NE(file.find("\"mode\": 384"), std::string::npos) << file;  // 0600
    // The options file's values override the peer file's, just as pppd would apply them.
    const std::string settings = Recorded("settings.json");  // as pppd would take them, the file's last
    EXPECT_NE(settings.find(R"("user": "ann")"), std::string::npos) << settings;
    EXPECT_NE(settings.find(R"("password": "p w\"\\x")"), std::string::npos) << settings;
    // The phone replaces the argument after -T and stays a single argument, exactly as given.
    EXPECT_EQ(ChatArguments(),
              (std::vector<std::string>{"-v", "-f", "/etc/chatscripts/tarrowin", "-T", params.PhoneNumber}));

    const pid_t pid = StandInPid();
    ASSERT_EQ(service.HangUp(connection), 0);
    ASSERT_TRUE(AwaitGone(service, connection));
    // The hang-up ended pppd and reaped it; no zombie remains.
    EXPECT_TRUE(Reaped(pid));
    EXPECT_TRUE(OptionsDirEmpty());
    // A hang-up the caller asked for produces no dsDisconnected notification.
    EXPECT_EQ(Noted().size(), notes.size()) << "nothing is reported after a hang-up";
    EXPECT_EQ(service.HangUp(connection), DialUpInvalidHandle);
    EXPECT_EQ(service.GetProjection(connection, projection), DialUpInvalidHandle);
}

// The values match the peer file, so there is no "file" argument. "Connection terminated." after
// connecting, followed by exit 0, ends the call as dsDisconnected without an error.
TEST_F(PppdDialUpTest, TheEntrysOwnValuesNeedNoOptionsFileAndThePeerMayEndTheCall) {
    Behave(
        R"j("lines": ["Connect: ppp0 <--> /dev/ttyS0", "local  IP address 10.0.0.2", "remote IP address 10.0.0.1",
                        "Connection terminated."], "exit": 0)j");
    TPppdDialUp service(Paths);
    TDialUpHandle connection = 0;
    ASSERT_EQ(service.Dial(Stored(), Record, connection), 0);
    ASSERT_TRUE(AwaitNotes(Ended));
    ASSERT_TRUE(AwaitGone(service, connection));  // no hang-up: pppd ended by itself

    const std::vector<Notification> notes = Noted();
    EXPECT_EQ(States(notes),
              (std::vector<int>{dsOpenPort, dsConnectDevice, dsDeviceConnected, dsAllDevicesConnected,
                                dsProjected, dsConnected, dsDisconnected}));
    EXPECT_EQ(notes.back().Error, 0u);
    EXPECT_EQ(Recorded("argv.json"), R"(["call", "Tarrowin", "nodetach", "nopersist"])");
    EXPECT_FALSE(std::filesystem::exists(Dir.File("file.json")));
    EXPECT_EQ(ChatArguments(),
              (std::vector<std::string>{"-v", "-f", "/etc/chatscripts/tarrowin", "-T", "5551234"}));
    EXPECT_TRUE(Reaped(StandInPid()));
}

TEST_F(PppdDialUpTest, ThePhoneNumberReplacesOrJoinsChatsArgument) {
    // A joined "-T5550001" is replaced in the same joined form. A separate "-T 5550001" has its
    // next word replaced. With no -T at all, "-T" and the phone are appended.
    const struct {
        const char* Connect;
        std::vector<std::string> ChatArguments;
    } cases[] = {
        {"CHAT -v -T5550001", {"-v", "-T777 1"}},
        {"CHAT -T 5550001 -f script", {"-T", "777 1", "-f", "script"}},
        {"CHAT -f script", {"-f", "script", "-T", "777 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Connect);
        std::string connect = c.Connect;
        // The four letters "CHAT" are replaced with the path of the chat script.
        connect.replace(0, 4, Dir.File("chat.sh"));
        Peer("Tarrowin", "connect '" + connect + "'\n");
        // The old record is removed, so a stale record from the previous case cannot pass.
        std::filesystem::remove(Dir.File("chat-argv"));
        TPppdDialUp service(Paths);
        TDialUpParams params;
        params.EntryName = "Tarrowin";
        params.PhoneNumber = "777 1";
        TDialUpHandle connection = 0;
        // A null callback is allowed; the call just reports nothing.
        ASSERT_EQ(service.Dial(params, nullptr, connection), 0);
        ASSERT_TRUE(AwaitGone(service, connection));
        EXPECT_EQ(ChatArguments(), c.ChatArguments);
    }
}

// Quotes, command substitutions, separators and backquotes in a site's phone number and password reach
// chat and pppd as the same bytes and are never run, by the shell pppd hands the connect command to
// or by anything else.
TEST_F(PppdDialUpTest, ShellAndPppdCharactersInThePhoneAndPasswordArriveAsData) {
    // If any shell ran the substitutions, this file would exist.
    const std::string trap = Dir.File("ran");
    const std::string run = "$(touch " + trap + ")";
    const std::string backquoted = "`touch " + trap + "`";
    TDialUpParams params = Stored();
    params.PhoneNumber = "555'1\"2" + run + ";3" + backquoted + " $HOME \\'' #x";
    params.Password = "p'w\"" + run + ";" + backquoted + "\\\" #";
    TPppdDialUp service(Paths);
    TDialUpHandle connection = 0;
    ASSERT_EQ(service.Dial(params, Record, connection), 0);
    ASSERT_TRUE(AwaitNotes(Ended));
    ASSERT_TRUE(AwaitGone(service, connection));

    EXPECT_EQ(ChatArguments(),
              (std::vector<std::string>{"-v", "-f", "/etc/chatscripts/tarrowin", "-T", params.PhoneNumber}));
    // The pppd script wrote the password raw, so this is a byte-for-byte match.
    EXPECT_EQ(Recorded("setting-password"), params.Password);
    EXPECT_FALSE(std::filesystem::exists(trap)) << "a command in a value was run";
}

TEST_F(PppdDialUpTest, APppdThatIgnoresTheHangUpIsKilledAndReaped) {
    // The script ignores SIGTERM and never exits, so ending it is left to the service once
    // HangUpGrace has passed.
    Behave(R"j("lines": ["remote IP address 10.0.0.1"], "ignore_term": true)j");
    Paths.HangUpGrace = 100ms;
    TPppdDialUp service(Paths);
    TDialUpHandle connection = 0;
    ASSERT_EQ(service.Dial(Stored(), Record, connection), 0);
    ASSERT_TRUE(AwaitNotes([](const auto& notes) { return Reached(notes, dsConnected); }));
    const pid_t pid = StandInPid();
    ASSERT_EQ(service.HangUp(connection), 0);
    ASSERT_TRUE(AwaitGone(service, connection));
    EXPECT_TRUE(Reaped(pid));
    // Even a forced end after a hang-up reports no dsDisconnected.
    EXPECT_FALSE(Reached(Noted(), dsDisconnected));
}

TEST_F(PppdDialUpTest, ABackendFreedWithACallOpenEndsIt) {
    // With no exit given, the pppd script holds the line until it is stopped.
    Behave(R"j("lines": [])j");
    pid_t pid = 0;
    {
        TPppdDialUp service(Paths);
        TDialUpHandle connection = 0;
        ASSERT_EQ(service.Dial(Stored(), Record, connection), 0);
        // Waiting for dsDeviceConnected makes sure pppd is running and has written pid.json before
        // the service goes out of scope.
        ASSERT_TRUE(AwaitNotes([](const auto& notes) { return Reached(notes, dsDeviceConnected); }));
        pid = StandInPid();
    }
    EXPECT_TRUE(Reaped(pid));
}

// Each case turns pppd's output and exit status, or a failing chat, into one error code. That code
// arrives on a final notification that repeats the last state reached, or is dsDisconnected once
// the link was connected. With no output at all, the exit status alone decides, as in "bad
// options, silently".
TEST_F(PppdDialUpTest, FailuresOfPppdBecomeErrorsWithTexts) {
    struct Case {
        const char* Name;
        std::string Behaviour;
        bool ChatFails;
        std::vector<int> States;  // the last one carries the error
        int Error;
    };
    const std::vector<Case> cases = {
        {"chat does not connect",
         R"j("lines": [])j",
         true,
         {dsOpenPort, dsConnectDevice, dsConnectDevice},
         PppdConnectScriptFailed},
        {"authentication refused",
         R"j("lines": ["Connect: ppp0 <--> /dev/ttyS0", "PAP authentication failed", "Connection terminated."], "exit": 19)j",
         false,
         {dsOpenPort, dsConnectDevice, dsDeviceConnected, dsAllDevicesConnected, dsAllDevicesConnected},
         PppdAuthenticationFailed},
        {"serial port locked",
         R"j("lines": ["Device /dev/ttyS0 is locked by pid 42"], "exit": 8)j",
         false,
         {dsOpenPort, dsConnectDevice, dsDeviceConnected, dsDeviceConnected},
         PppdPortNotAvailable},
        {"negotiation times out",
         R"j("lines": ["LCP: timeout sending Config-Requests"], "exit": 10)j",
         false,
         {dsOpenPort, dsConnectDevice, dsDeviceConnected, dsDeviceConnected},
         PppdNegotiationFailed},
        {"bad options, silently",
         R"j("lines": [], "exit": 2)j",
         false,
         {dsOpenPort, dsConnectDevice, dsDeviceConnected, dsDeviceConnected},
         PppdOptionsInvalid},
        {"ended before the link was up",
         R"j("lines": ["Connection terminated."], "exit": 0)j",
         false,
         {dsOpenPort, dsConnectDevice, dsDeviceConnected, dsDeviceConnected},
         PppdLinkTerminated},
        {"modem hangs up on a connected link",
         R"j("lines": ["remote IP address 10.0.0.1", "Modem hangup", "Connection terminated."], "exit": 16)j",
         false,
         {dsOpenPort, dsConnectDevice, dsDeviceConnected, dsProjected, dsConnected, dsDisconnected},
         PppdModemHangup},
        {"connected link lost without a word",
         R"j("lines": ["remote IP address 10.0.0.1"], "exit": 15)j",
         false,
         {dsOpenPort, dsConnectDevice, dsDeviceConnected, dsProjected, dsConnected, dsDisconnected},
         PppdConnectionLost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            // The cases share one test, so Notes must be cleared before each new dial.
            std::lock_guard<std::mutex> lock(NotesLock);
            Notes.clear();
        }
        Behave(c.Behaviour);
        if (c.ChatFails)
            WriteFile(Dir.File("chat-fails"), "");
        else
            std::filesystem::remove(Dir.File("chat-fails"));
        TPppdDialUp service(Paths);
        TDialUpParams params = Stored();
        // A different user forces an options file, which must be removed even when the call fails.
        params.UserName = "ann";  // with an options file, which goes too
        TDialUpHandle connection = 0;
        ASSERT_EQ(service.Dial(params, Record, connection), 0);
        ASSERT_TRUE(AwaitNotes(Ended));
        ASSERT_TRUE(AwaitGone(service, connection));

        const std::vector<Notification> notes = Noted();
        EXPECT_EQ(States(notes), c.States);
        // Only the last notification may carry an error.
        for (std::size_t i = 0; i + 1 < notes.size(); ++i) EXPECT_EQ(notes[i].Error, 0u) << i;
        EXPECT_EQ(notes.back().Error, static_cast<unsigned>(c.Error));
        std::string text;
        // Each error code has a non-empty text.
        EXPECT_EQ(service.GetErrorString(c.Error, text), 0);
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(Reaped(StandInPid()));
        EXPECT_TRUE(OptionsDirEmpty());
    }
}

// These cases fail inside Dial: no handle, no notification, no pppd started, and no options file,
// even though the changed password would need one. "../pppd" names a real file but lies outside
// the peers directory.
TEST_F(PppdDialUpTest, WhatCannotBeDialledIsRefusedAtOnce) {
    struct Case {
        const char* Name;
        std::string Program;
        std::string Entry;
        int Result;
    };
    const std::vector<Case> cases = {
        {"pppd missing", Dir.File("no-pppd"), "Tarrowin", PppdProgramFailed},
        {"pppd not executable", Dir.File("behaviour.json"), "Tarrowin", PppdProgramFailed},
        {"entry missing", Paths.Program, "Nowhere", DialUpEntryNotFound},
        {"entry outside the peers", Paths.Program, "../pppd", DialUpEntryNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TPppdPaths paths = Paths;
        paths.Program = c.Program;
        TPppdDialUp service(paths);
        TDialUpParams params = Stored();
        params.EntryName = c.Entry;
        params.Password = "changed";
        TDialUpHandle connection = 0;
        EXPECT_EQ(service.Dial(params, Record, connection), c.Result);
        EXPECT_EQ(connection, 0u);
        EXPECT_TRUE(OptionsDirEmpty());
    }
    EXPECT_TRUE(Noted().empty());
    // pid.json missing shows that pppd was never started.
    EXPECT_FALSE(std::filesystem::exists(Dir.File("pid.json")));
}

TEST_F(PppdDialUpTest, UnknownConnectionsAndCodes) {
    TPppdDialUp service(Paths);
    TDialUpStatus status;
    TDialUpProjection projection;
    // Handle 0 and the unknown handle 42 are both invalid for every call.
    for (const TDialUpHandle connection : {TDialUpHandle{0}, TDialUpHandle{42}}) {
        EXPECT_EQ(service.GetConnectStatus(connection, status), DialUpInvalidHandle);
        EXPECT_EQ(service.HangUp(connection), DialUpInvalidHandle);
        EXPECT_EQ(service.GetProjection(connection, projection), DialUpInvalidHandle);
    }
    std::string text = "unchanged";
    EXPECT_EQ(service.GetErrorString(12345, text), DialUpInvalidParameter);
    // For an unknown code, GetErrorString leaves the text untouched.
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(service.CreatePhonebookEntry(), DialUpNotAvailable);
}

TEST_F(PppdDialUpTest, TheDefaultServiceIsPppdWhenItIsInstalled) {
    // A path gives a service only when it is an executable file; a missing file, a directory or a
    // non-executable file gives nullptr.
    EXPECT_EQ(MakeDefaultDialUpService(Dir.File("no-pppd")), nullptr);
    EXPECT_EQ(MakeDefaultDialUpService(Dir.File("peers")), nullptr);           // a directory
    EXPECT_EQ(MakeDefaultDialUpService(Dir.File("behaviour.json")), nullptr);  // not executable
    const std::shared_ptr<TDialUpService> made = MakeDefaultDialUpService(Paths.Program);
    EXPECT_NE(dynamic_cast<TPppdDialUp*>(made.get()), nullptr);
    // This machine's own answer, whichever it is.
    const bool installed = ::access("/usr/sbin/pppd", X_OK) == 0;
    // Without an argument, the check uses /usr/sbin/pppd.
    EXPECT_EQ(MakeDefaultDialUpService() != nullptr, installed);
}

}  // namespace
}  // namespace qx
