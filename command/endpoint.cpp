#include "command/endpoint.h"

#include <cstdio>
#include <cstring>

int GetDeviceEndpointForIp(const std::string& ip, char* out) {
  if (!out) return -1;
  std::memset(out, 0, 256);
  std::snprintf(out, 256, "http://%.63s:80/Service", ip.c_str());
  return 0;
}
