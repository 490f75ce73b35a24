#pragma once
// The words of pppd's options and of the connect command it hands to /bin/sh: how each is split, and
// how a value is quoted so that it reads back as the same bytes, whatever quotes, "$(...)", ";" or
// backquotes it holds.

#include <string>
#include <vector>

namespace qx {

// The words of a pppd options text: blanks separate them, "#" starts a comment, quotes and backslash
// escapes as pppd reads them.
std::vector<std::string> SplitPppdWords(const std::string& text);
// value as one pppd word that reads back unchanged.
std::string QuotePppdWord(const std::string& value);

// value as one /bin/sh word that the shell takes literally.
std::string ShellQuote(const std::string& value);
// The phone number a connect command gives chat ("-T NUMBER" or "-TNUMBER"); empty when none.
std::string PhoneOfConnect(const std::string& command);
// The connect command dialling phone instead. chat's -T is the one place a chat script takes the
// number from (as \T), so the command keeps everything else; one without -T gets it added.
std::string ConnectWithPhone(const std::string& command, const std::string& phone);

}  // namespace qx
