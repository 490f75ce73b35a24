/*
 * Reads and rewrites an INI file as plain text. SplitLines cuts the content into lines, each
 * tagged with its kind and byte offsets by ClassifyLine. FindKey walks those lines to find a key,
 * or the place where a new one goes. WithKey splices a value into the original bytes. Every read
 * and write loads the whole file again; a write checks all names and values first, applies every
 * key in memory, then calls ReplaceFile once.
 */
#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/FileContent.h"
#include "platform/SafeReplace.h"

namespace qx {
namespace {

// Skipped only at the very start of the file, so a file saved with a UTF-8 byte-order mark still
// finds its first section or key.
constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case folding covers ASCII only: bytes outside A–Z, UTF-8 sequences included, must match exactly.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

enum class LineKind { Blank, Comment, Section, Key, Other };

// One line of the file as offsets into its text.
struct IniLine {
    std::size_t Start = 0;
    std::size_t TextEnd = 0;  // before the line end
    std::size_t End = 0;      // after the line end ("\n", "\r\n" or nothing on a last line)
    LineKind Kind = LineKind::Other;
    std::string_view Name;       // section or key, trimmed
    std::string_view Value;      // key value, trimmed, quotes still on
    std::size_t ValueStart = 0;  // first byte after "=" and its blanks
};

IniLine ClassifyLine(std::string_view content, std::size_t start, std::size_t textEnd, std::size_t end) {
    IniLine line;
    line.Start = start;
    line.TextEnd = textEnd;
    line.End = end;
    std::string_view text = content.substr(start, textEnd - start);
    if (start == 0 && text.starts_with(Utf8Bom)) text.remove_prefix(Utf8Bom.size());
    const std::string_view trimmed = Trim(text);
    if (trimmed.empty()) {
        line.Kind = LineKind::Blank;
    } else if (trimmed.front() == ';') {
        line.Kind = LineKind::Comment;
    } else if (trimmed.front() == '[') {
        const std::size_t close = trimmed.find(']');
        if (close != std::string_view::npos) {
            line.Kind = LineKind::Section;
            line.Name = Trim(trimmed.substr(1, close - 1));
        }
    } else if (const std::size_t equals = text.find('='); equals != std::string_view::npos) {
        line.Kind = LineKind::Key;
        line.Name = Trim(text.substr(0, equals));
        // Only spaces and tabs after '=' are skipped. A rewrite keeps them and replaces everything
        // from the next byte up to TextEnd.
        std::size_t valueStart = equals + 1;
        while (valueStart < text.size() && (text[valueStart] == ' ' || text[valueStart] == '\t')) {
            ++valueStart;
        }
        line.Value = Trim(text.substr(valueStart));
        // text may begin after a removed byte-order mark, so the offset comes from text's own
        // position in content, not from start.
        line.ValueStart = static_cast<std::size_t>(text.data() - content.data()) + valueStart;
    }
    return line;
}

std::vector<IniLine> SplitLines(std::string_view content) {
    std::vector<IniLine> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t newline = content.find('\n', start);
        if (newline == std::string_view::npos) {
            lines.push_back(ClassifyLine(content, start, content.size(), content.size()));
            break;
        }
        // A '\r' before '\n' lies outside TextEnd but inside End, so a splice that keeps the bytes
        // from TextEnd on keeps the CRLF.
        const std::size_t textEnd = newline > start && content[newline - 1] == '\r' ? newline - 1 : newline;
        lines.push_back(ClassifyLine(content, start, textEnd, newline + 1));
        start = newline + 1;
    }
    return lines;
}

// Where a key is, or where it would go.
struct KeyPlace {
    const IniLine* Key = nullptr;          // the key's line when present
    const IniLine* SectionLast = nullptr;  // last key or header of the section's first occurrence
};

// SectionLast is collected only inside the section's first header. The key is searched in every
// repetition, and the first match in file order is returned. Blank and comment lines never become
// SectionLast, so a new key goes before trailing blanks and comments.
KeyPlace FindKey(const std::vector<IniLine>& lines, std::string_view section, std::string_view key) {
    KeyPlace place;
    bool inSection = false;
    bool inFirstOccurrence = false;
    for (const IniLine& line : lines) {
        switch (line.Kind) {
            case LineKind::Section:
                inSection = SameName(line.Name, section);
                inFirstOccurrence = inSection && place.SectionLast == nullptr;
                if (inFirstOccurrence) place.SectionLast = &line;
                break;
            case LineKind::Key:
                if (inSection && SameName(line.Name, key)) {
                    place.Key = &line;
                    return place;
                }
                if (inFirstOccurrence) place.SectionLast = &line;
                break;
            case LineKind::Other:
                if (inFirstOccurrence) place.SectionLast = &line;
                break;
            case LineKind::Blank:
            case LineKind::Comment:
                break;
        }
    }
    return place;
}

// Quotes come off only as an outer pair; a lone leading quote stays part of the value.
std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// Quotes a value that the reading rules would otherwise change.
std::string EncodeValue(const std::string& value) {
    // Trim would strip the outer blanks and Unquote one quote pair. So " x" is written as "" x"",
    // and that line reads back as " x".
    const bool padded = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()));
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    return padded || quoted ? '"' + value + '"' : value;
}

bool HasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Each check keeps the line from parsing as something else. A ']' would end the header early, an
// '=' would move the split, and a leading ';' or '[' would make a comment or a header.
void CheckWritable(std::string_view section, std::string_view key, std::string_view value) {
    auto reject = [](const std::string& what) { throw EConvertError("Cannot write the option " + what); };
    if (section.empty()) reject("section: the name is empty");
    if (HasLineBreakOrNul(section) || section.find(']') != std::string_view::npos) {
        reject("section \"" + std::string(section) + "\": the name holds \"]\", a line break or a NUL");
    }
    if (key.empty()) reject("key in [" + std::string(section) + "]: the name is empty");
    if (HasLineBreakOrNul(key) || key.find('=') != std::string_view::npos || key.front() == ';' ||
        key.front() == '[') {
        reject("key \"" + std::string(key) + "\" in [" + std::string(section) +
               "]: the name holds \"=\", a line break or a NUL, or begins with \";\" or \"[\"");
    }
    if (HasLineBreakOrNul(value)) {
        reject("value of \"" + std::string(key) + "\" in [" + std::string(section) +
               "]: it holds a line break or a NUL");
    }
}

// Only the first line end decides. A mixed file gets new lines in that first style; an empty file,
// or one with no line end, gets '\n'.
std::string_view LineEndStyle(std::string_view content) {
    const std::size_t newline = content.find('\n');
    return newline != std::string_view::npos && newline > 0 && content[newline - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

// Digits accumulate in 64 bits and stop once past the limit, which is one larger for negatives. So
// "-2147483648" is accepted and "2147483648" is not. An empty text, a lone sign or a bare prefix
// gives nullopt; "-0x10" gives -16.
std::optional<int> IniTextToInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with('$')) {
        base = 16;
        text.remove_prefix(1);
    } else if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
    std::int64_t magnitude = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f') {
            digit = AsciiLower(c) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        magnitude = magnitude * base + digit;
        if (magnitude > limit) return std::nullopt;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
    std::string content;
    int error = 0;
    // A missing or unreadable file reads as if every key were absent, so the default comes back
    // rather than an error.
    if (ReadWholeFile(FFileName, content, error) != TReadResult::Read) return defaultValue;
    const std::vector<IniLine> lines = SplitLines(content);
    // Names are trimmed as the file's names are, so " Mail " finds [Mail].
    const KeyPlace place = FindKey(lines, Trim(section), Trim(key));
    if (place.Key == nullptr) return defaultValue;
    return std::string(Unquote(place.Key->Value));
}

namespace {

// content with the key set to value, by the rules of WriteString.
std::string WithKey(const std::string& content, std::string_view sectionName, std::string_view keyName,
                    const std::string& value) {
    // An existing key keeps its line up to ValueStart and from TextEnd on. A missing key goes on a
    // new line after SectionLast. A missing section is appended, after a blank line unless the
    // file is empty or already ends with one.
    const std::string_view newline = LineEndStyle(content);
    const std::string encoded = EncodeValue(value);
    const std::vector<IniLine> lines = SplitLines(content);
    const KeyPlace place = FindKey(lines, sectionName, keyName);

    std::string updated;
    updated.reserve(content.size() + keyName.size() + encoded.size() + sectionName.size() + 8);
    if (place.Key != nullptr) {
        updated.append(content, 0, place.Key->ValueStart);
        updated += encoded;
        updated.append(content, place.Key->TextEnd);
    } else if (place.SectionLast != nullptr) {
        const IniLine& after = *place.SectionLast;
        updated.append(content, 0, after.End);
        if (after.End == after.TextEnd) updated += newline;  // a last line without a line end
        updated.append(keyName).append("=").append(encoded).append(newline);
        updated.append(content, after.End);
    } else {
        updated = content;
        // For example, "a=1" becomes "a=1\n\n[S]\nk=v\n": one line end closes the last line, and
        // one more leaves a blank line before the new section.
        if (!updated.empty() && updated.back() != '\n') updated += newline;
        if (!lines.empty() && lines.back().Kind != LineKind::Blank) updated += newline;
        updated.append("[").append(sectionName).append("]").append(newline);
        updated.append(keyName).append("=").append(encoded).append(newline);
    }
    return updated;
}

}  // namespace

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    WriteStrings(section, {{key, value}});
}

void TIniFile::WriteStrings(const std::string& section,
                            const std::vector<std::pair<std::string, std::string>>& keysAndValues) {
    const std::string_view sectionName = Trim(section);
    // Every pair is checked before the file is read, so one bad pair leaves the file untouched and
    // none of the others written.
    for (const auto& [key, value] : keysAndValues) CheckWritable(sectionName, Trim(key), value);

    std::string content;
    int error = 0;
    // Missing is fine and starts from empty content. Only Failed stops the write, because
    // replacing an unreadable file would lose its content.
    if (ReadWholeFile(FFileName, content, error) == TReadResult::Failed) {
        RaiseFileError("Cannot read options file", FFileName, error);
    }
    // Each key is applied to the previous result. A key repeated in the list ends with its last
    // value, and later keys see lines added by earlier ones.
    for (const auto& [key, value] : keysAndValues) content = WithKey(content, sectionName, Trim(key), value);
    // A new options file will hold the e-mail password: readable by its owner only, as the site file.
    ReplaceFile(FFileName, content, 0600, "Cannot write options file");
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int defaultValue) const {
    // An empty default fails to parse, so an absent value and a non-integer value both fall back
    // to defaultValue.
    return IniTextToInteger(ReadString(section, key, "")).value_or(defaultValue);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    WriteString(section, key, std::to_string(value));
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool defaultValue) const {
    // Any non-zero integer is true, "2" and "0x10" included.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

}  // namespace qx
