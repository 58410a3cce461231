/*
 * Formats a device's command URL; checking the address is a separate call.
 */
#include "command/endpoint.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

int GetDeviceEndpointForIp(const std::string& ip, char* out) {
  if (!out) return -1;
  std::memset(out, 0, 256);
  // At most 7 + 63 + 11 = 81 bytes.
  std::snprintf(out, 256, "http://%.63s:80/Service", ip.c_str());
  return 0;
}

std::string DeviceAddressOrNothing(const std::string& text) {
  in_addr parsed{};
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1 ? text : std::string();
}
