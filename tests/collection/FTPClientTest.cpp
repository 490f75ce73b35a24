/*
 * Checks that TFTPClient in passive mode ignores the host named in a 227 reply and connects its
 * data channel to the peer of the control connection. Each case starts the NAT helper script,
 * which advertises a chosen address. The test confirms that the PASV reply really carries that
 * address, then retrieves a binary file and lists the directory through the loopback peer.
 */
#include "collection/uFTPClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace qx {
namespace {

using test::ServerProcess;
using test::TempDir;
using test::WriteFile;

const std::string User = "buffer";
const std::string Password = "s3cret";

// pyftpdlib on loopback whose passive replies name another address, as a server behind NAT does.
std::vector<std::string> NatServerArgs(const std::string& masquerade, const std::string& root) {
    std::vector<std::string> args = test::PyFtpServerArgs(root, User, Password);
    // Replaces the second argument, the script path, with ftp_nat_server.py from the same
    // directory, then puts the masquerade option right after it.
    args[1] = (std::filesystem::path(args[1]).parent_path() / "ftp_nat_server.py").string();
    args.insert(args.begin() + 2, {"--masquerade", masquerade});
    return args;
}

// Passive data connections go to the control connection's peer, whatever address the 227 reply names.
TEST(FTPClient, PassiveConnectsToTheControlPeer) {
    // The explicit length keeps the embedded NUL and every byte after it; the CR LF and 0xff bytes
    // would be changed by a text-mode transfer.
    const std::string content("binary\r\n\0\xff data", 16);
    for (const char* masquerade : {"192.0.2.1", "10.255.255.1", "0.0.0.0", "127.0.0.1"}) {
        SCOPED_TRACE(masquerade);
        TempDir root;
        WriteFile(root.File("a.dat"), content);
        ServerProcess server(NatServerArgs(masquerade, root.Path));
        ASSERT_NE(server.Port, 0) << "the FTP server did not start";

        TFTPClient client;
        client.Host = "127.0.0.1";
        client.Port = server.Port;
        client.Username = User;
        client.Password = Password;
        client.Passive = true;
        client.ConnectTimeoutMs = 3000;  // an unreachable address fails sooner
        client.Connect();
        std::string expected = masquerade;
        for (char& c : expected) c = c == '.' ? ',' : c;
        EXPECT_NE(client.Command("PASV", {227}).Text().find("(" + expected + ","), std::string::npos)
            << "the server names " << masquerade;

        std::string received;
        const std::int64_t bytes = client.Retrieve(
            "a.dat", [&](const char* data, std::size_t size) { received.append(data, size); });
        EXPECT_EQ(bytes, static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(received, content);
        // A listing opens a second data connection, so it must reach the peer as well.
        EXPECT_EQ(client.NameList(""), std::vector<std::string>{"a.dat"});
    }
}

}  // namespace
}  // namespace qx
