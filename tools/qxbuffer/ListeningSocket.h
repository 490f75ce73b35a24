#pragma once
// The buffer's listening socket, shared by its FTP server and its proxy responder.

#include <netinet/in.h>

#include <string>

#include "platform/FileDescriptor.h"

namespace qx::buffer {

// Listens on address (IPv4 or a host name) and port (0: a free one); bound receives where. Raises
// std::runtime_error with the reason when it cannot.
TFileDescriptor ListenOn(const std::string& address, int port, int backlog, sockaddr_in& bound);

}  // namespace qx::buffer
