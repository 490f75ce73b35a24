/*
 * Turns qxbuffer's argument list into a TOptions, or raises TUsageError with a message naming the
 * bad option. Parse reads the arguments once, from left to right, and sends each value to a small
 * parser. ParseNumber and ParsePositive handle counts and sizes, ParseSeconds handles times,
 * ParseHostPort handles addresses, ParseAddress handles mail addresses, and ParseProxySend and
 * ParseProxyTake handle the proxy modes. Options that only make sense with --smtp or --proxy are
 * recorded by name during the loop. The checks after the loop then reject them using the first
 * such name, so these checks do not depend on the order of the arguments. The proxy checks read
 * the key, so the key is copied into the proxy settings just before CheckProxyOptions runs.
 */
#include "qxbuffer/Options.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <utility>

#include "proxylink/uQXCipher.h"

namespace qx::buffer {

// The defaults this text gives for --user, --password, --from and --to are the same values Parse
// fills in. The limits it describes, such as ports 0 or 1 to 65535, the K/M/G suffixes and the
// switches that exclude each other, match the checks below.
const char* const Usage = R"(Usage: qxbuffer --dir DIR [options]
       qxbuffer --proxy ADDR:PORT [--dir DIR] [options]

A simulated remote buffer: makes data files in DIR, serves DIR by FTP, sends
the files of DIR by e-mail, or both; or answers the collector's proxy link.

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
  --verbose               the control and SMTP exchanges, each e-mail's outcome,
                          made files and the proxy handshake steps to stderr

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

E-mail sender (besides the FTP server when --listen is given too; both take
files from DIR):
  --smtp HOST:PORT        send the files of DIR to the SMTP server at HOST:PORT
                          (IPv4 address or host name), one message per file
  --smtp-user NAME        log in with AUTH LOGIN as NAME; no AUTH without it
  --smtp-password TEXT    the password for --smtp-user (default empty)
  --from ADDRESS          sender (default SITE@qxbuffer.invalid); its local
                          part must be the --site name
  --to ADDRESS            recipient (default qxcollector@localhost)
  --send-every SECONDS    a pass every SECONDS until stopped; without it one
                          pass is made, and then the program exits unless
                          --listen or --generate keep it running
  --smtp-timeout SECONDS  limit for connecting, for each reply and for each
                          wait to send (default 30)

  A pass opens one connection (EHLO, AUTH LOGIN when asked for) and sends each
  waiting file, oldest first as NLST lists them, as one message. A file is
  deleted only when its message is answered 250. Any other reply keeps the
  file, and the pass goes on with the next one; a refused greeting or login,
  a timeout or a lost connection keeps the file and the rest until the next
  pass. A file whose name has a control character is never sent. Each pass
  ends with the line "pass N: sent S, kept K" on stdout (after the "listening"
  line), K counting every file still waiting; a pass cut short by SIGTERM or
  SIGINT prints none.
  Each message is multipart/mixed: a short text part, then the file base64
  encoded in lines of 76 as an application/octet-stream part with
  Content-Disposition: attachment; filename="NAME". Its Subject is NAME; it
  has a Date and a Message-ID.

Faults of the e-mail sender, for tests:
  --mail-close-in-data    close the connection after about half of the file
                          has gone in DATA
  --mail-stall            stop sending after about half of the file, keeping
                          the connection open until the receiver closes it or
                          the program is stopped (--smtp-timeout aside)
  --mail-bare-lf          the message's lines end in LF alone (the "." that
                          ends DATA still follows a CR LF)
  --mail-long-lines       the base64 in one line
  --mail-no-closing-boundary
                          leave out the final "--boundary--" line

Proxy responder (instead of the FTP server: not together with --listen or
--smtp):
  --proxy ADDR:PORT       answer the collector's link on this IPv4 address or
                          host name; port 0 picks a free port. The first line
                          on stdout is "listening ADDR:PORT" (the real port).
                          Links are served one after another: the next
                          connection is accepted when the current one has ended
                          (backlog may queue others).
  --key HEX               (as above) the site key: each link begins with the
                          buffer's header under this key, then the proofs.
                          Without --key the link is plain data both ways with
                          no header.
  --proxy-plain           the header says the buffer's data is not enciphered
                          (flag 0x02 clear)
  --proxy-send WHAT       what the buffer sends once the link is up: "none"
                          (default); "stream:N" N bytes from a fixed
                          pseudo-random generator (suffixes K M G as
                          --make-size; the same bytes every link); "files":
                          the whole bytes of DIR's data files, oldest first as
                          NLST orders them, one after another (the files are
                          kept)
  --proxy-take WHAT       what comes from the collector: "sink" (default;
                          counted and dropped), "echo" (sent back as it came,
                          in order), "file:PATH" (appended to PATH)
  --proxy-linger          when the sending is done keep the link open until the
                          collector closes it; default: shut down the sending
                          half (half-close) when done sending and keep taking
                          until the collector closes or its side ends
  --links N               exit (code 0) after N links; default: until SIGTERM
                          or SIGINT

  After each link ends one line on stdout:
      link K: sent S, received R, sha256 SENTHEX RECEIVEDHEX, STATUS
  K counts from 1; S and R are the plain data bytes (no header or proof) the
  buffer handed to the connection and received; the hashes are SHA-256 of
  those bytes; STATUS is "ok" or what ended the link ("bad header from
  collector", "wrong proof", "reset by collector", "closed after N bytes",
  "stopped", ...). With echo, S counts the echoed bytes, in the order they
  went among the sent ones. With --verbose the handshake steps go to stderr.

Faults of the proxy responder, for tests:
  --proxy-wrong-key       the header is keyed by a different secret than --key
                          (needs --key)
  --proxy-no-proof        the header lacks flag 0x04: no proof exchange; the
                          buffer sends its data right after its header and
                          never reads (the collector gets a receive-only link)
  --proxy-bytewise        header and proof go out one byte at a time, 20 ms
                          apart
  --proxy-silent          accept, then send nothing and read nothing until the
                          collector closes
  --proxy-close-after N   after N data bytes were sent, close the connection
                          (FIN), whatever is left
  --proxy-reset-after N   after N data bytes were sent, reset the connection
                          (SO_LINGER 0, close)
  --proxy-stop-reading    read nothing after the handshake (the collector's
                          data piles up)
  (--proxy-plain, --proxy-no-proof and --proxy-bytewise describe the header:
  they need --key too. N takes the suffixes K M G; a data source shorter than
  N ends the link normally.)

  --help                  this text

SIGTERM or SIGINT ends the program (exit code 0). Exit code 2: bad options;
1: a failure while running (folder not writable, address in use); 3: a single
pass of the e-mail sender (the program ending after it) left a file unsent.
)";

namespace {


// std::from_chars reads the leading decimal digits into an unsigned 64-bit value. It rejects a
// sign, an empty text and too many digits. When sizeSuffix is set, exactly one trailing K, M or G
// in either case multiplies the value: "4K" gives 4 × 1024 = 4096, and "2g" gives 2 × 2^30.
std::uint64_t ParseNumber(std::string_view option, std::string_view text, bool sizeSuffix) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    std::uint64_t scale = 1;
    // The suffix is only looked at when exactly one character follows the digits. "4KB" leaves two
    // characters, skips this branch, and is rejected below because rest is not end.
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
                // A scale of 0 marks an unknown letter, such as "4x". The return below is then
                // skipped, and the trailing letter makes the check below raise the error.
                scale = 0;
        }
        // The division guards against overflow. For example, 17179869184G is 2^34 × 2^30 = 2^64,
        // which is above UINT64_MAX, so it falls through to the error instead of wrapping.
        if (scale != 0 && value <= UINT64_MAX / scale) return value * scale;
    }
    // This check catches three cases: a parse failure, an out-of-range number, and any trailing
    // text when no suffix was used. A suffix on an option that takes none, such as "--make 5K",
    // gives the message "needs a whole number".
    if (error != std::errc() || rest != end) {
        throw TUsageError(std::string(option) + " needs a whole number, not '" + std::string(text) + "'");
    }
    return value;
}

// Used for --links and --slow, where 0 would mean no links or no speed. The size suffixes still
// apply when sizeSuffix is set, so "--slow 1K" gives 1024.
std::uint64_t ParsePositive(std::string_view option, std::string_view text, bool sizeSuffix) {
    const std::uint64_t value = ParseNumber(option, text, sizeSuffix);
    if (value == 0) throw TUsageError(std::string(option) + " must be more than 0");
    return value;
}

// std::strtod accepts decimals and exponents, so "1.5" and "2e1" both pass. It skips leading
// whitespace. The whole rest of the text must be consumed. The value must be finite and between
// 0.001 and 31,536,000 seconds, which is 365 days.
double ParseSeconds(std::string_view option, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The empty check is needed because strtod on "" stops at the start, which is also the end.
    // Without it, an empty text would pass the end test as the value 0.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0.001 ||
        value > 31'536'000) {
        throw TUsageError(std::string(option) + " needs a number of seconds from 0.001, not '" + text + "'");
    }
    return value;
}

// HOST:PORT of --listen (port 0 allowed) and --smtp.
std::pair<std::string, int> ParseHostPort(const std::string& option, const std::string& text, int lowestPort) {
    // The last colon splits host from port. A leading colon, as in ":25", means an empty host and
    // is refused. "host:" leaves an empty port, which ParseNumber rejects.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw TUsageError(option + " needs ADDR:PORT, not '" + text + "'");
    }
    const std::string host = text.substr(0, colon);
    const std::uint64_t port = ParseNumber(option + " port", text.substr(colon + 1), false);
    // lowestPort is 0 for --listen and --proxy, where port 0 lets the system pick a free port. It
    // is 1 for --smtp, which must name a real port.
    if (port < static_cast<std::uint64_t>(lowestPort) || port > 65535) {
        throw TUsageError(option + " port must be " + std::to_string(lowestPort) + " to 65535, not " +
                          text.substr(colon + 1));
    }
    // The host is looked up for IPv4 stream addresses only to prove that it resolves. The result
    // is freed at once and only the host text is kept. A host name therefore needs name resolution
    // to work at parse time.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        throw TUsageError(option + ": '" + host + "' is not an IPv4 address or known host");
    }
    ::freeaddrinfo(found);
    // The range check above keeps the port within 0 to 65535, so the cast to int keeps its value.
    return {host, static_cast<int>(port)};
}

// "none", "stream:N" or "files" of --proxy-send.
void ParseProxySend(const std::string& text, TProxySettings& proxy) {
    if (text == "none") {
        proxy.Send = TProxySend::None;
    } else if (text == "files") {
        proxy.Send = TProxySend::Files;
    } else if (text.rfind("stream:", 0) == 0) {
        proxy.Send = TProxySend::Stream;
        proxy.StreamBytes = ParseNumber("--proxy-send stream:", text.substr(7), true);
    } else {
        throw TUsageError("--proxy-send needs none, stream:N or files, not '" + text + "'");
    }
}

// "sink", "echo" or "file:PATH" of --proxy-take.
void ParseProxyTake(const std::string& text, TProxySettings& proxy) {
    if (text == "sink") {
        proxy.Take = TProxyTake::Sink;
    } else if (text == "echo") {
        proxy.Take = TProxyTake::Echo;
    } else if (text.rfind("file:", 0) == 0 && text.size() > 5) {
        proxy.Take = TProxyTake::File;
        proxy.TakePath = text.substr(5);
    } else {
        throw TUsageError("--proxy-take needs sink, echo or file:PATH, not '" + text + "'");
    }
}

// The proxy switches that contradict each other or lack what they describe.
void CheckProxyOptions(const TOptions& o) {
    // This relies on Parse having already copied --key into p.Key. Without that copy, every switch
    // in needKey would be refused even when --key was given.
    const TProxySettings& p = o.ProxyLink;
    const TProxyFaults& f = p.Faults;
    if (o.Listen || o.Smtp) throw TUsageError("--proxy cannot go together with --listen or --smtp");
    // These switches all describe the enciphered header, so each one needs a key. The loop reports
    // the first one given in this table's order, not in command-line order.
    const std::pair<bool, const char*> needKey[] = {{f.WrongKey, "--proxy-wrong-key"},
                                                    {p.PlainData, "--proxy-plain"},
                                                    {f.NoProof, "--proxy-no-proof"},
                                                    {f.Bytewise, "--proxy-bytewise"}};
    for (const auto& [given, name] : needKey) {
        if (given && p.Key.empty())
            throw TUsageError(std::string(name) + " needs --key: it describes the header");
    }
    if (f.CloseAfter && f.ResetAfter) {
        throw TUsageError("--proxy-close-after and --proxy-reset-after exclude each other");
    }
    // --proxy-silent is only accepted with the default send and take modes, which are None and
    // Sink, and with no other fault switch. --proxy-plain and --proxy-linger are not in this list.
    if (f.Silent && (p.Send != TProxySend::None || p.Take != TProxyTake::Sink || f.WrongKey || f.NoProof ||
                     f.Bytewise || f.StopReading || f.CloseAfter || f.ResetAfter)) {
        throw TUsageError(
            "--proxy-silent sends and reads nothing: it takes no other --proxy-send, --proxy-take "
            "or fault switch");
    }
    // With no proof exchange the buffer never reads. A take mode other than the default sink, or a
    // switch about reading, would have nothing to act on.
    if (f.NoProof && (p.Take != TProxyTake::Sink || f.StopReading)) {
        throw TUsageError("--proxy-no-proof never reads: it takes no --proxy-take or --proxy-stop-reading");
    }
    if (f.WrongKey && f.NoProof)
        throw TUsageError("--proxy-wrong-key and --proxy-no-proof exclude each other");
    if (p.Send == TProxySend::Files && o.Dir.empty()) throw TUsageError("--proxy-send files needs --dir");
}

// A bare address, local@domain, that goes between "<" and ">" as it is.
std::string ParseAddress(const std::string& option, const std::string& text) {
    // The last '@' splits the address. Spaces, control characters, DEL and angle brackets are
    // refused so the text can go between "<" and ">" as it is. Both sides must be non-empty: "@x"
    // and "a@" fail, while "a@b@c" passes with the local part "a@b".
    const std::size_t at = text.rfind('@');
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F || c == '<' || c == '>';
    });
    if (!plain || at == std::string::npos || at == 0 || at + 1 == text.size()) {
        throw TUsageError(option + " needs an address local@domain, not '" + text + "'");
    }
    return text;
}

}  // namespace

TOptions Parse(int argc, char** argv) {
    TOptions o;
    o.Ftp.User = "qxbuffer";
    o.Ftp.Password = "qxbuffer";
    // The loop starts after argv[0], the program name.
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Only names beginning with "--" are split, and they are split at the first '='.
        // "--key=ab=cd" gives the name "--key" and the value "ab=cd". "-h=1" stays whole and ends
        // as an unknown option.
        if (const std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        // Without an inline value, the next argument is consumed whatever it looks like, even if
        // it starts with "--", and i moves past it. An option given last with no value raises
        // "needs a value".
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw TUsageError(name + " needs a value");
            return args[++i];
        };
        // Switches refuse an inline value, so "--compress=yes" is an error rather than being
        // silently ignored.
        auto flag = [&] {
            if (inlineValue) throw TUsageError(name + " takes no value");
        };

        if (name == "--help" || name == "-h") {
            flag();
            o.Help = true;
        } else if (name == "--dir") {
            o.Dir = value();
            // This catches "--dir=" or an empty argument, which would otherwise look like --dir
            // was never given.
            if (o.Dir.empty()) throw TUsageError("--dir needs a folder");
        } else if (name == "--make") {
            // 0 is allowed and makes no files. The later "nothing to do" check treats --make 0 as
            // if it were absent.
            o.Make = ParseNumber(name, value(), false);
        } else if (name == "--make-size") {
            o.MakeSize = ParseNumber(name, value(), true);
        } else if (name == "--generate") {
            o.GenerateSeconds = ParseSeconds(name, value());
        } else if (name == "--records") {
            o.Files.Records = ParseNumber(name, value(), false);
        } else if (name == "--site") {
            o.Files.Site = value();
            // The site must be non-empty and may contain only ASCII letters, digits, '-', '_' and
            // '~'. Because '@' is excluded, the site can never match a local part that contains
            // '@'.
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
            // Besides being all hex digits, the key must make SecretOfKey return a non-empty
            // result. Otherwise it is reported with the same hexadecimal message.
            if (!hex || SecretOfKey(o.Files.Key).empty()) {
                throw TUsageError("--key needs hexadecimal digits, not '" + o.Files.Key + "'");
            }
        } else if (name == "--compress") {
            flag();
            o.Files.Compress = true;
        } else if (name == "--listen") {
            // Port 0 is allowed here.
            std::tie(o.Ftp.Address, o.Ftp.Port) = ParseHostPort(name, value(), 0);
            o.Listen = true;
        } else if (name == "--smtp") {
            // --smtp needs a port from 1.
            std::tie(o.Mail.Host, o.Mail.Port) = ParseHostPort(name, value(), 1);
            o.Smtp = true;
        } else if (name == "--smtp-user") {
            o.Mail.User = value();
            if (o.Mail.User.empty()) throw TUsageError("--smtp-user needs a name");
            // The name is recorded so that the check after the loop can refuse it when --smtp is
            // missing.
            o.MailOnlyOptions.push_back(name);
        } else if (name == "--smtp-password") {
            o.Mail.Password = value();
            o.MailOnlyOptions.push_back(name);
        } else if (name == "--from") {
            o.Mail.From = ParseAddress(name, value());
            o.MailOnlyOptions.push_back(name);
        } else if (name == "--to") {
            o.Mail.To = ParseAddress(name, value());
            o.MailOnlyOptions.push_back(name);
        } else if (name == "--send-every") {
            o.SendEverySeconds = ParseSeconds(name, value());
            o.MailOnlyOptions.push_back(name);
        } else if (name == "--smtp-timeout") {
            // Seconds are rounded up to whole milliseconds, so 0.0015 becomes 2 ms and the
            // smallest value, 0.001, becomes 1 ms. The timeout is never zero.
            o.Mail.Timeout = std::chrono::ceil<std::chrono::milliseconds>(
                std::chrono::duration<double>(ParseSeconds(name, value())));
            o.MailOnlyOptions.push_back(name);
        } else if (name == "--mail-close-in-data") {
            flag();
            o.Mail.CloseInData = true;
            o.MailOnlyOptions.push_back(name);
        } else if (name == "--mail-stall") {
            flag();
            o.Mail.StallInData = true;
            o.MailOnlyOptions.push_back(name);
        } else if (name == "--mail-bare-lf") {
            flag();
            o.Mail.Form.BareLf = true;
            o.MailOnlyOptions.push_back(name);
        } else if (name == "--mail-long-lines") {
            flag();
            o.Mail.Form.LongLines = true;
            o.MailOnlyOptions.push_back(name);
        } else if (name == "--mail-no-closing-boundary") {
            flag();
            o.Mail.Form.NoClosingBoundary = true;
            o.MailOnlyOptions.push_back(name);
        } else if (name == "--proxy") {
            std::tie(o.ProxyLink.Address, o.ProxyLink.Port) = ParseHostPort(name, value(), 0);
            o.Proxy = true;
        } else if (name == "--proxy-plain") {
            flag();
            o.ProxyLink.PlainData = true;
            o.ProxyOnlyOptions.push_back(name);
        } else if (name == "--proxy-send") {
            ParseProxySend(value(), o.ProxyLink);
            o.ProxyOnlyOptions.push_back(name);
        } else if (name == "--proxy-take") {
            ParseProxyTake(value(), o.ProxyLink);
            o.ProxyOnlyOptions.push_back(name);
        } else if (name == "--proxy-linger") {
            flag();
            o.ProxyLink.Linger = true;
            o.ProxyOnlyOptions.push_back(name);
        } else if (name == "--links") {
            o.ProxyLink.Links = ParsePositive(name, value(), false);
            o.ProxyOnlyOptions.push_back(name);
        } else if (name == "--proxy-wrong-key") {
            flag();
            o.ProxyLink.Faults.WrongKey = true;
            o.ProxyOnlyOptions.push_back(name);
        } else if (name == "--proxy-no-proof") {
            flag();
            o.ProxyLink.Faults.NoProof = true;
            o.ProxyOnlyOptions.push_back(name);
        } else if (name == "--proxy-bytewise") {
            flag();
            o.ProxyLink.Faults.Bytewise = true;
            o.ProxyOnlyOptions.push_back(name);
        } else if (name == "--proxy-silent") {
            flag();
            o.ProxyLink.Faults.Silent = true;
            o.ProxyOnlyOptions.push_back(name);
        } else if (name == "--proxy-close-after") {
            o.ProxyLink.Faults.CloseAfter = ParseNumber(name, value(), true);
            o.ProxyOnlyOptions.push_back(name);
        } else if (name == "--proxy-reset-after") {
            o.ProxyLink.Faults.ResetAfter = ParseNumber(name, value(), true);
            o.ProxyOnlyOptions.push_back(name);
        } else if (name == "--proxy-stop-reading") {
            flag();
            o.ProxyLink.Faults.StopReading = true;
            o.ProxyOnlyOptions.push_back(name);
        } else if (name == "--user") {
            o.Ftp.User = value();
            if (o.Ftp.User.empty()) throw TUsageError("--user needs a name");
        } else if (name == "--password") {
            o.Ftp.Password = value();
        } else if (name == "--verbose") {
            flag();
            // A single --verbose turns on the logging of both the FTP server and the mail sender.
            o.Ftp.Verbose = true;
            o.Mail.Verbose = true;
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
    // --help skips every check below, so "--help" with otherwise bad combinations still succeeds.
    // Values that fail to parse have already raised an error in the loop.
    if (o.Help) return o;
    // A folder is needed for anything except a proxy run that makes no files. --proxy-send files
    // without --dir is caught later, in CheckProxyOptions.
    if (o.Dir.empty() && (!o.Proxy || o.GenerateSeconds || o.Make != 0 || o.MakeSize)) {
        throw TUsageError("--dir is required");
    }
    // At least one activity must be asked for. --make 0 counts as none.
    if (!o.Listen && !o.Smtp && !o.Proxy && !o.GenerateSeconds && o.Make == 0 && !o.MakeSize) {
        throw TUsageError("nothing to do: give --listen, --smtp, --proxy, --generate, --make or --make-size");
    }
    if (!o.Proxy && !o.ProxyOnlyOptions.empty())
        throw TUsageError(o.ProxyOnlyOptions.front() + " needs --proxy");
    // The key is copied after the loop, so --key may come before or after the proxy switches that
    // need it.
    o.ProxyLink.Key = o.Files.Key;
    if (o.Proxy) CheckProxyOptions(o);
    // Because this refuses --from without --smtp, the --from check below only ever sees a user
    // address when --smtp is on. Otherwise it sees the default built from the site.
    if (!o.Smtp && !o.MailOnlyOptions.empty()) throw TUsageError(o.MailOnlyOptions.front() + " needs --smtp");
    // --smtp-password is refused without a user name. An empty --smtp-user was already refused in
    // the loop.
    if (o.Mail.User.empty() && !o.Mail.Password.empty()) throw TUsageError("--smtp-password needs --smtp-user");
    // The two mail faults cut DATA in different ways, closing or stalling, so only one may be
    // given.
    if (o.Mail.CloseInData && o.Mail.StallInData) {
        throw TUsageError("--mail-close-in-data and --mail-stall exclude each other");
    }
    // The collector takes the sender's local part for the site's name.
    if (o.Mail.From.empty()) o.Mail.From = o.Files.Site + "@qxbuffer.invalid";
    // The local part is everything before the last '@', and it is compared case-sensitively. With
    // site SIM, "--from sim@x" gives "sim", which does not equal "SIM", so it is refused.
    if (const std::string local = o.Mail.From.substr(0, o.Mail.From.rfind('@')); local != o.Files.Site) {
        throw TUsageError("--from: the local part '" + local + "' is not the site name '" + o.Files.Site + "'");
    }
    // Filled in last, after all checks, so the default is never checked by ParseAddress.
    if (o.Mail.To.empty()) o.Mail.To = "qxcollector@localhost";
    return o;
}

}  // namespace qx::buffer
