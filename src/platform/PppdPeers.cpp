#include "platform/PppdPeers.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "platform/FileContent.h"
#include "platform/PppdWords.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

bool ReadText(const std::string& path, std::string& text) {
    int error = 0;
    return ReadWholeFile(path, text, error) == TReadResult::Read;
}

// Options whose argument is free text, so that an argument such as "user" is not taken for an option.
bool TakesTextArgument(const std::string& option) {
    static const char* const Options[] = {"call",         "connect",  "disconnect", "domain",   "file",
                                          "ifname",       "init",     "ipparam",    "linkname", "logfile",
                                          "name",         "password", "plugin",     "pty",      "remotename",
                                          "remotenumber", "socket",   "user",       "welcome"};
    return std::find_if(std::begin(Options), std::end(Options), [&](const char* o) { return option == o; }) !=
           std::end(Options);
}

// What the collector needs of a peers file; a later option overrides an earlier one, as in pppd.
struct TPeer {
    bool HasConnect = false;
    std::string Connect;
    std::string User;
    bool HasPassword = false;
    std::string Password;
};

TPeer ParsePeer(const std::string& text) {
    TPeer peer;
    const std::vector<std::string> words = SplitPppdWords(text);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& option = words[i];
        if (!TakesTextArgument(option) || i + 1 >= words.size()) continue;
        const std::string& value = words[++i];
        if (option == "connect") {
            peer.HasConnect = true;
            peer.Connect = value;
        } else if (option == "user") {
            peer.User = value;
        } else if (option == "password") {
            peer.HasPassword = true;
            peer.Password = value;
        }
    }
    return peer;
}

// The secret of client in a pap-secrets or chap-secrets file: the first line naming it ("client server
// secret [addresses]"). A secret "@FILE" is read from that file, as pppd does.
bool FindSecret(const std::string& path, const std::string& client, std::string& secret) {
    std::string text;
    if (client.empty() || !ReadText(path, text)) return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> words = SplitPppdWords(line);
        if (words.size() < 3 || words[0] != client) continue;
        secret = words[2];
        if (secret.starts_with("@")) {
            std::string stored;
            const std::vector<std::string> first =
                ReadText(secret.substr(1), stored) ? SplitPppdWords(stored) : std::vector<std::string>{};
            secret = first.empty() ? std::string() : first[0];
        }
        return true;
    }
    return false;
}

// A name pppd's "call" takes: a plain file name in the peers directory.
bool IsEntryName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.back() != '~' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

int ListPeerEntries(const std::string& peersDir, std::vector<std::string>& names) {
    names.clear();
    std::error_code error;
    if (!fs::exists(peersDir, error)) return 0;  // pppd without peers: an empty phonebook
    fs::directory_iterator it(peersDir, error);
    if (error) return PppdPhonebookUnreadable;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        std::error_code ignored;
        if (IsEntryName(name) && entry.is_regular_file(ignored)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return 0;
}

int ReadPeerEntry(const TPppdPaths& paths, TDialUpParams& params, std::string& connect) {
    if (!IsEntryName(params.EntryName)) return DialUpEntryNotFound;
    const std::string path = paths.PeersDir + "/" + params.EntryName;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return DialUpEntryNotFound;
    std::string text;
    if (!ReadText(path, text)) return PppdEntryUnreadable;
    const TPeer peer = ParsePeer(text);
    connect = peer.HasConnect ? peer.Connect : std::string();
    params.PhoneNumber = peer.HasConnect ? PhoneOfConnect(peer.Connect) : std::string();
    params.CallbackNumber.clear();
    params.UserName = peer.User;
    params.Domain.clear();
    params.Password.clear();
    if (peer.HasPassword) {
        params.Password = peer.Password;
    } else if (!FindSecret(paths.PapSecrets, peer.User, params.Password)) {
        FindSecret(paths.ChapSecrets, peer.User, params.Password);
    }
    return 0;
}

}  // namespace qx
