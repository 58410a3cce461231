#pragma once
// Every device answers both probes, so a cycle brings two replies of about 1.2 KB per
// device at once; the default receive buffer drops replies beyond a few dozen devices.

// Bytes asked for: room for 1000 devices answering twice, with kernel overhead.
constexpr int kWantedReceiveBuffer = 16 * 1024 * 1024;

// Asks for `wanted` bytes (SO_RCVBUFFORCE when `force` and the process may, else
// SO_RCVBUF, which net.core.rmem_max caps) and returns the size the socket has.
int EnlargeReceiveBuffer(int fd, int wanted = kWantedReceiveBuffer, bool force = true);
