#pragma once
// The SMTP server's text rules, free of sockets so that they can be fuzzed: one command line split
// into verb and argument, the address of MAIL FROM and RCPT TO, an address split into local part and
// domain, AUTH's Base64, and reply text that never carries the client's control bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

// Longer command lines are answered 500 and thrown away up to their line end.
constexpr std::size_t SMTPMaxCommandLine = 4096;

struct TSMTPCommand {
    std::string Verb;      // upper-case, no blank
    std::string Argument;  // without the blanks around it
};

// One command line without its line end (a CR left before it is dropped too).
TSMTPCommand ParseSMTPCommand(std::string_view line);

// The address of "FROM:<a@b>" / "TO:<a@b>": keyword is "FROM:" or "TO:", matched ignoring case
// directly at the start of the argument. The address may be bare, in angle brackets or follow a
// display name; parameters after it are ignored. Nothing when the keyword is missing.
std::optional<std::string> ParsePathArgument(std::string_view argument, std::string_view keyword);

struct TAddressParts {
    std::string Local;
    std::string Domain;
};

// Local part and domain: a text that begins with a double quote starts after the first "<" behind
// the closing quote; blanks and tabs are skipped; the local part runs to the first "@", the domain
// from there to the next ">".
TAddressParts SplitAddress(std::string_view address);

// Nothing when the text holds anything outside the Base64 alphabet and padding (blanks around it are
// allowed), or when it is empty.
std::optional<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

// The client's text made safe to send back: control bytes and DEL become "?".
std::string PrintableReplyText(std::string_view text);

// The cleaned subject in front of the numbered name: SafeFileName's characters and control bytes
// become "_", and the subject is cut (never inside a UTF-8 character) so that the whole name fits
// in 255 bytes.
std::string StoredMessageName(const std::string& subject, const std::string& numberedName);

bool SameTextIgnoringCase(std::string_view a, std::string_view b);

}  // namespace qx
