#pragma once
// The options file: a private-profile (INI) file read and written key by key.
//
// Reading: every call opens the file afresh. Sections ("[name]") and keys ("name=value") match without
// regard to ASCII letter case; blanks around names, around "=" and around the value do not count, and a
// value wrapped in a pair of double quotes loses them. Lines whose first non-blank is ";" are comments.
// Lines before the first section belong to none. A section written more than once is searched in file
// order; the first occurrence of the key wins. A missing file, section or key gives the default.
//
// Writing: only the key's own line changes (its spelling and the blanks up to the value stay); a missing
// key goes after the last key of its (first) section, a missing section at the end of the file. Every
// other byte stays, line ends included; new lines take the style of the file's first line end (LF for a
// new file). The new file replaces the old one by rename, after fsync, with the old one's mode, so a
// crash leaves either the old or the new file, never a part of one (at worst a stray hidden temporary
// file beside it). A symbolic link is followed.
// Values that would not read back as written (leading or trailing blanks, or a value wrapped in double
// quotes itself) are written inside double quotes, so ReadString returns exactly what was written.
// Two writers at once are not serialised (the later rename wins): the options are written by the main
// thread only.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

class TIniFile {
  public:
    // The file need not exist; it is created by the first write.
    explicit TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

    const std::string& FileName() const { return FFileName; }

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    // Raises EConvertError, before touching the file, when the section, key or value cannot be stored
    // as one line that reads back the same: an empty section or key, a section holding "]", a key
    // holding "=" or beginning with ";" or "[", a line break or a NUL byte anywhere. Raises EFileError
    // when the file cannot be read (its content would be lost) or replaced; the old file then stays.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    // Several keys of one section in one rewrite of the file, each by the rules of WriteString.
    void WriteStrings(const std::string& section,
                      const std::vector<std::pair<std::string, std::string>>& keysAndValues);

    // A value that is not an integer (see IniTextToInteger) gives the default.
    int ReadInteger(const std::string& section, const std::string& key, int defaultValue) const;
    // Decimal.
    void WriteInteger(const std::string& section, const std::string& key, int value);

    // True when the integer value is not zero; a value that is not an integer gives the default.
    bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;
    // "1" or "0".
    void WriteBool(const std::string& section, const std::string& key, bool value);

  private:
    std::string FFileName;
};

// An optional sign, then decimal digits, or hexadecimal digits after "$" or "0x"; nothing else, and
// within the range of int. Anything else is no integer.
std::optional<int> IniTextToInteger(std::string_view text);

}  // namespace qx
