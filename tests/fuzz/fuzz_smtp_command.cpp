// Feeds arbitrary bytes to the SMTP server's text rules as one command line: the verb and argument
// split, MAIL FROM / RCPT TO address parsing, the address split, AUTH's Base64, the reply text and
// the stored message name made from it; and, as DATA content, to the dot-unstuffing, once whole and
// once cut into small pieces. Every rule's promise is checked; a broken one aborts the run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "collection/uSMTPCommand.h"
#include "collection/uSMTPData.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The bytes the parser must have trimmed from both ends of a nonempty argument; CR counts as a
// blank here, so a line still carrying its CR gives an argument without it.
bool IsBlankOrCR(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}
// ASCII control bytes, meaning those below 0x20 and DEL; bytes from 0x80 up are not controls here,
// so UTF-8 and Latin-1 text pass the checks.
bool IsControl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

void CheckCommand(std::string_view line) {
    const qx::TSMTPCommand command = qx::ParseSMTPCommand(line);
    for (const char c : command.Verb) {
        Check(c != ' ' && c != '\t', "no blank in the verb");
        Check(!(c >= 'a' && c <= 'z'), "the verb is upper-case");
    }
    // Both parts are cut from the line, so together they can never be longer than it: "MAIL
    // FROM:<a>" has 13 bytes and splits into 4 + 8 of them.
    Check(command.Verb.size() + command.Argument.size() <= line.size(),
          "verb and argument come from the line");
    if (!command.Argument.empty()) {
        Check(!IsBlankOrCR(command.Argument.front()) && !IsBlankOrCR(command.Argument.back()),
              "the argument is trimmed");
        Check(!command.Verb.empty(), "no argument without a verb");
    }
    // Joining the verb and argument with one blank must parse back to the same pair. A line with
    // no verb has nothing to rebuild.
    if (!command.Verb.empty()) {
        const qx::TSMTPCommand again = qx::ParseSMTPCommand(command.Verb + " " + command.Argument);
        Check(again.Verb == command.Verb && again.Argument == command.Argument,
              "parsing its own output is stable");
    }

    // Both keywords are tried on the same argument. An address counts only if its keyword starts
    // the argument, matched without regard to case, and the address lies inside the argument.
    for (const std::string_view keyword : {std::string_view("FROM:"), std::string_view("TO:")}) {
        const std::optional<std::string> address = qx::ParsePathArgument(command.Argument, keyword);
        if (!address) continue;
        Check(qx::SameTextIgnoringCase(command.Argument.substr(0, keyword.size()), keyword),
              "the keyword was there");
        Check(command.Argument.find(*address) != std::string::npos, "the address is part of the argument");
        const qx::TAddressParts parts = qx::SplitAddress(*address);
        Check(parts.Local.find('@') == std::string::npos, "no @ in the local part");
        Check(parts.Domain.find('>') == std::string::npos, "no > in the domain");
        // Less than size + 1 means no longer than the address: the split may drop bytes, such as a
        // separator, but never adds any.
        Check(parts.Local.size() + parts.Domain.size() < address->size() + 1,
              "the parts come from the address");
        // The address can carry any input byte. Once it is wrapped in reply text, no control byte
        // may be left.
        const std::string reply = qx::PrintableReplyText("250 " + *address + " Address Okay");
        Check(std::none_of(reply.begin(), reply.end(), IsControl), "no control byte in a reply");
    }

    // Control bytes must be replaced one for one, not dropped, so the reply text keeps the
    // argument's length.
    const std::string printable = qx::PrintableReplyText(command.Argument);
    Check(printable.size() == command.Argument.size(), "reply text keeps its length");
    Check(std::none_of(printable.begin(), printable.end(), IsControl), "no control byte in reply text");

    // Only an argument that decodes is checked. Every 4 characters give at most 3 bytes, with 3
    // bytes of slack for a short last group, so 8 characters allow at most 9 bytes.
    if (const std::optional<std::string> decoded = qx::DecodeBase64(command.Argument)) {
        Check(decoded->size() <= command.Argument.size() * 3 / 4 + 3, "Base64 shrinks");
        if (!decoded->empty())
            Check(qx::DecodeBase64(qx::EncodeBase64(*decoded)) == *decoded, "Base64 round trip");
    }

    const std::string numbered = "_00000000000001_North.eml";
    // The argument plays the subject. The name must be the cleaned, possibly cut subject followed
    // by the numbered tail, unchanged.
    const std::string name = qx::StoredMessageName(command.Argument, numbered);
    Check(name.size() <= 255, "a stored name fits in 255 bytes");
    Check(name.size() >= numbered.size() &&
              name.compare(name.size() - numbered.size(), numbered.size(), numbered) == 0,
          "the numbered name ends the stored name");
    const std::string subject = name.substr(0, name.size() - numbered.size());
    for (const char c : subject) {
        Check(!IsControl(c), "no control byte in a stored name");
        Check(std::string_view("\"*/:<=>?\\|").find(c) == std::string_view::npos,
              "no unsafe character in a stored name");
    }
    // A subject shorter than the argument means it did not fit. It must be cut within 3 bytes of
    // the room, so with a room of 230 its length lies between 227 and 230.
    if (subject.size() < command.Argument.size()) {
        const std::size_t room = 255 - numbered.size();
        Check(subject.size() <= room && subject.size() + 3 >= room, "a subject is cut at most 3 bytes early");
        // Only text that is not UTF-8 (four continuation bytes in a row) may be cut before one.
        Check((static_cast<unsigned char>(command.Argument[subject.size()]) & 0xC0) != 0x80 ||
                  subject.size() + 3 == room,
              "a subject is never cut inside a character");
    }
}

// One unstuffing run's outcome: the stored bytes, how many input bytes were consumed, and whether
// the end of the content was seen.
struct TUnstuffed {
    std::string Out;
    std::size_t Taken = 0;
    bool Ended = false;
};

// piece() picks each offer's size from the current offset, and the offer is clamped to what input
// is left. The run stops at the end of the input or once the unstuffer has seen the end.
template <typename TPiece>
TUnstuffed Unstuff(std::string_view content, TPiece piece) {
    qx::TDotUnstuffer unstuffer;
    TUnstuffed result;
    while (result.Taken < content.size() && !unstuffer.Ended()) {
        const std::size_t offered = std::min(piece(result.Taken), content.size() - result.Taken);
        const std::size_t taken = unstuffer.Feed(content.substr(result.Taken, offered), result.Out);
        Check(taken <= offered, "takes no more than offered");
        // An offer may be only partly taken when the end falls inside it; the bytes after the end
        // stay untaken.
        Check(taken == offered || unstuffer.Ended(), "takes all it is offered until the end");
        result.Taken += taken;
    }
    result.Ended = unstuffer.Ended();
    return result;
}

void CheckContent(std::string_view content, const std::uint8_t* bytes) {
    // One run offers everything at once. The other offers 1 to 5 bytes, chosen by the input byte
    // at the offset, so a byte 7 at offset 0 gives a first piece of 1 + 7 % 5 = 3.
    const TUnstuffed whole = Unstuff(content, [&](std::size_t) { return content.size(); });
    const TUnstuffed pieces =
        Unstuff(content, [bytes](std::size_t at) { return std::size_t{1} + bytes[at] % 5; });
    Check(whole.Out == pieces.Out && whole.Taken == pieces.Taken && whole.Ended == pieces.Ended,
          "the pieces make no difference");
    // An LF may appear only right after a CR, so a bare LF in the content has to come out as CR
    // LF.
    for (std::size_t at = 0; at < whole.Out.size(); ++at) {
        if (whole.Out[at] == '\n') Check(at > 0 && whole.Out[at - 1] == '\r', "every line ends in CR LF");
    }
    // The end must have been read up to an LF, and any stored content must end in CR LF. Without
    // the end, every byte has to have been consumed.
    if (whole.Ended) {
        Check(whole.Taken >= 2 && content[whole.Taken - 1] == '\n', "the content ends at a line end");
        Check(whole.Out.empty() ||
                  (whole.Out.size() >= 2 && whole.Out.compare(whole.Out.size() - 2, 2, "\r\n") == 0),
              "the stored content ends with a whole line");
    } else {
        Check(whole.Taken == content.size(), "without its end all content is taken");
    }
    // Unstuffing never adds bytes beyond one CR for each line end.
    Check(whole.Out.size() <= 2 * whole.Taken, "output bounded by input");
}

}  // namespace

// The same bytes serve twice: cut to the parser's line limit they are a command line, and whole
// they are DATA content. One input drives both.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    // A command line is at most 4 KiB by the time the parser sees it.
    CheckCommand(data.substr(0, qx::SMTPMaxCommandLine));
    CheckContent(data, bytes);
    return 0;
}
