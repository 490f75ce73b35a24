#pragma once
// TCP keep-alive for the collectors' connections, so that a buffer that vanished behind a dead modem
// link or a dropped network is noticed.

namespace qx {

// With idleMs above 0: keep-alive on, first probe after idleMs, then one every intervalMs. Linux takes
// whole seconds, so both are rounded up (at least 1 s, at most the kernel's 32767 s). Otherwise
// keep-alive off. Failures are ignored: keep-alive is a help, not a condition of the connection.
void SetKeepAlive(int socket, int idleMs, int intervalMs);

}  // namespace qx
