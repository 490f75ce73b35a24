#pragma once
// One data file as the content of an SMTP DATA command: a multipart/mixed message with a short text
// part and the file as a base64 application/octet-stream attachment named as the file. It is made
// piece by piece while it is sent, so a file of any size is never held whole. Switches bend the form
// the way faulty buffers do.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"

namespace qx::buffer {

struct TMailForm {
    bool BareLf = false;             // lines end in LF alone instead of CR LF
    bool LongLines = false;          // the base64 in one line instead of lines of 76 characters
    bool NoClosingBoundary = false;  // the final "--boundary--" line is left out
    bool CutInMiddle = false;        // the content ends after about half of the file
};

std::string EncodeBase64(std::string_view bytes);

// "Sun, 13 Dec 2026 04:08:59 +0000": the Date header's form, in UTC, independent of the locale.
std::string MailDate(std::time_t when);

// Whether a file name can be carried in the headers as it is: no control characters.
bool IsMailableName(std::string_view name);

class TMailMessage {
public:
    // Opens dir/name; raises std::system_error when it cannot be opened.
    TMailMessage(const std::filesystem::path& dir, const std::string& name, const std::string& from,
                 const std::string& to, const TMailForm& form);

    // The next piece of the content, with its line ends and dot-stuffing; false after the last. The
    // last piece ends with a line end; the "." line that ends DATA is the sender's. Raises
    // std::system_error when the file cannot be read.
    bool Next(std::string& piece);

    // With CutInMiddle: whether the content stopped short of the file's end.
    bool WasCut() const { return Cut; }
    const std::string& Boundary() const { return BoundaryText; }

    // Pieces of the attachment: a whole number of 57-byte groups, 76 characters of base64 each.
    static constexpr std::size_t BlockBytes = 57 * 1024;

private:
    enum class TStage { Head, Body, Tail, Done };

    std::string Head();
    void Put(std::string& out, std::string_view text, bool endLine);
    bool Body(std::string& piece);  // true with the last piece of the attachment

    std::string Name;
    std::string From;
    std::string To;
    TMailForm Form;
    std::string LineEnd;
    std::string BoundaryText;
    TFileDescriptor File;
    std::uint64_t Size = 0;
    std::uint64_t Limit = 0;  // bytes of the file that go into the message
    std::uint64_t Read = 0;
    std::string Carry;  // read, not yet encoded
    bool AtLineStart = true;
    bool Cut = false;
    TStage Stage = TStage::Head;
};

}  // namespace qx::buffer
