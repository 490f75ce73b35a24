#pragma once
// pppd's phonebook: an entry is a file of the peers directory; of it the collector reads the phone
// number (chat's -T on the "connect" line), the "user" and the "password", or else the user's secret
// in pap-secrets or chap-secrets.

#include <string>
#include <vector>

#include "platform/DialUpService.h"
#include "platform/PppdDialUp.h"

namespace qx {

// The names of the entries of peersDir: 0, or PppdPhonebookUnreadable. A missing directory is an
// empty phonebook.
int ListPeerEntries(const std::string& peersDir, std::vector<std::string>& names);

// The stored values of the entry params.EntryName, and its connect command (empty when none):
// 0, DialUpEntryNotFound or PppdEntryUnreadable.
int ReadPeerEntry(const TPppdPaths& paths, TDialUpParams& params, std::string& connect);

}  // namespace qx
