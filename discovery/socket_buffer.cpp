#include "discovery/socket_buffer.h"

#include <sys/socket.h>

int EnlargeReceiveBuffer(int fd, int wanted, bool force) {
  // The kernel doubles the value for its bookkeeping and reports the doubled size.
  int ask = wanted / 2;
  if (!force || setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return -1;
  return got;
}
