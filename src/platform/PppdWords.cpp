/*
 * Splits two kinds of text into words and quotes values so that they split back to the same bytes.
 * One is a connect command as /bin/sh splits it; the other is pppd options text as pppd reads it.
 * SplitShellWords records where each word stands in the command. FindPhoneArgument locates chat's
 * -T number in those words. PhoneOfConnect reads that number, and ConnectWithPhone splices a
 * replacement into the same place. SplitPppdWords and QuotePppdWord are a matching pair for
 * options text.
 */
#include "platform/PppdWords.h"

#include <cctype>
#include <cstddef>
#include <utility>

namespace qx {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A shell word of a command line with where it stands in the command.
struct TShellWord {
    std::string Text;
    // Offsets into the raw command, quotes and backslashes included, so ConnectWithPhone can cut
    // out exactly the text that made this word.
    std::size_t Begin = 0;
    std::size_t End = 0;  // one past its last character
};

// Words as /bin/sh splits them: blanks separate, '...' is literal, "..." keeps \ only before $ ` " \ and
// newline, a backslash elsewhere takes the next character as it is. Operators are not looked at.
std::vector<TShellWord> SplitShellWords(const std::string& command) {
    std::vector<TShellWord> words;
    std::size_t i = 0;
    const std::size_t n = command.size();
    while (i < n) {
        if (IsBlank(command[i])) {
            ++i;
            continue;
        }
        TShellWord word;
        word.Begin = i;
        // Quoted parts are consumed whole by the branches below, so only an unquoted blank ends
        // the word.
        while (i < n && !IsBlank(command[i])) {
            const char c = command[i];
            if (c == '\'') {
                const std::size_t close = command.find('\'', i + 1);
                // An unclosed single quote takes the rest of the command as literal text.
                const std::size_t end = close == std::string::npos ? n : close;
                word.Text.append(command, i + 1, end - i - 1);
                i = end == n ? n : end + 1;
            } else if (c == '"') {
                ++i;
                while (i < n && command[i] != '"') {
                    // Only these five characters are escaped inside double quotes: "a\$b" gives
                    // a$b, while "a\qb" keeps a\qb. A backslash before a newline removes both
                    // characters.
                    if (command[i] == '\\' && i + 1 < n &&
                        std::string("$`\"\\\n").find(command[i + 1]) != std::string::npos) {
                        if (command[i + 1] != '\n') word.Text += command[i + 1];
                        i += 2;
                    } else {
                        word.Text += command[i++];
                    }
                }
                // Steps over the closing quote. An unclosed double quote simply ends at the end of
                // the command.
                if (i < n) ++i;
            } else if (c == '\\' && i + 1 < n) {
                if (command[i + 1] != '\n') word.Text += command[i + 1];
                i += 2;
            } else {
                word.Text += c;
                ++i;
            }
        }
        word.End = i;
        words.push_back(std::move(word));
    }
    return words;
}

// Where chat's phone number stands in a connect command: "-T NUMBER" or "-TNUMBER".
struct TPhoneArgument {
    bool Found = false;
    bool Attached = false;  // "-TNUMBER"
    std::size_t Word = 0;   // the word holding the number
};

TPhoneArgument FindPhoneArgument(const std::vector<TShellWord>& words) {
    TPhoneArgument found;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& text = words[i].Text;
        // The first match wins. A bare "-T" as the last word has no number after it and does not
        // count, so the search goes on.
        if (text == "-T" && i + 1 < words.size()) return {true, false, i + 1};
        if (text.size() > 2 && text.starts_with("-T")) return {true, true, i};
    }
    return found;
}

}  // namespace

// Each ' becomes '\'', which closes the quote, adds an escaped quote and reopens it: it's gives
// 'it'\''s', and an empty value gives ''.
std::string ShellQuote(const std::string& value) {
    std::string quoted = "'";
    for (const char c : value) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string PhoneOfConnect(const std::string& command) {
    const std::vector<TShellWord> words = SplitShellWords(command);
    const TPhoneArgument phone = FindPhoneArgument(words);
    if (!phone.Found) return {};
    const std::string& text = words[phone.Word].Text;
    // For "-T555" this drops the two-character "-T" prefix.
    return phone.Attached ? text.substr(2) : text;
}

std::string ConnectWithPhone(const std::string& command, const std::string& phone) {
    const std::vector<TShellWord> words = SplitShellWords(command);
    const TPhoneArgument found = FindPhoneArgument(words);
    // Without a -T word, the number is appended as a separate, quoted word.
    if (!found.Found) return command + " -T " + ShellQuote(phone);
    const TShellWord& word = words[found.Word];
    // Only the number word's raw span is replaced; everything else stays byte for byte. For
    // example, "chat -v -T 555" with phone 123 becomes "chat -v -T '123'".
    return command.substr(0, word.Begin) + (found.Attached ? "-T" : "") + ShellQuote(phone) +
           command.substr(word.End);
}

std::vector<std::string> SplitPppdWords(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (IsBlank(c)) {
            ++i;
        } else if (c == '#') {
            const std::size_t end = text.find('\n', i);
            i = end == std::string::npos ? n : end + 1;
        } else if (c == '\\' && i + 1 < n && text[i + 1] == '\n') {
            i += 2;
        } else {
            std::string word;
            char quote = 0;
            while (i < n) {
                const char d = text[i];
                // Escapes are decoded before the quote check, so they work both inside and outside
                // quotes.
                if (d == '\\' && i + 1 < n) {
                    const char e = text[i + 1];
                    i += 2;
                    switch (e) {
                        case '\n':
                            break;
                        case 'a':
                            word += '\a';
                            break;
                        case 'b':
                            word += '\b';
                            break;
                        case 'f':
                            word += '\f';
                            break;
                        case 'n':
                            word += '\n';
                            break;
                        case 'r':
                            word += '\r';
                            break;
                        case 's':
                            word += ' ';
                            break;
                        case 't':
                            word += '\t';
                            break;
                        // Takes at most two hex digits: \x41g gives the byte 65 followed by g. A
                        // bare \x gives a zero byte.
                        case 'x': {
                            int value = 0;
                            int digits = 0;
                            while (digits < 2 && i < n &&
                                   std::isxdigit(static_cast<unsigned char>(text[i]))) {
                                const char h =
                                    static_cast<char>(std::tolower(static_cast<unsigned char>(text[i++])));
                                value = value * 16 + (h <= '9' ? h - '0' : h - 'a' + 10);
                                ++digits;
                            }
                            word += static_cast<char>(value);
                            break;
                        }
                        default:
                            // Takes up to three octal digits: \101 gives 65. \8 and \9 take the
                            // default path and stay literal digits.
                            if (e >= '0' && e <= '7') {
                                int value = e - '0';
                                for (int digits = 1; digits < 3 && i < n && text[i] >= '0' && text[i] <= '7';
                                     ++digits)
                                    value = value * 8 + (text[i++] - '0');
                                word += static_cast<char>(value);
                            } else {
                                word += e;
                            }
                    }
                    continue;
                }
                // Inside quotes, blanks and # are kept, and the quote characters themselves are
                // dropped: a"b c"d gives the single word ab cd.
                if (quote != 0) {
                    if (d == quote)
                        quote = 0;
                    else
                        word += d;
                } else if (d == '"' || d == '\'') {
                    quote = d;
                } else if (IsBlank(d) || d == '#') {
                    break;
                } else {
                    word += d;
                }
                ++i;
            }
            // An empty pair of quotes still gives one empty word.
            words.push_back(std::move(word));
        }
    }
    return words;
}

std::string QuotePppdWord(const std::string& value) {
    std::string quoted = "\"";
    for (const char c : value) {
        // Control bytes and DEL are always written as three octal digits, so a digit that follows
        // cannot be absorbed: a newline (10) becomes \012. Bytes from 0x80 up pass through
        // unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                                  static_cast<char>('0' + ((byte >> 3) & 7)),
                                  static_cast<char>('0' + (byte & 7)), '\0'};
            quoted += octal;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace qx
