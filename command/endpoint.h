#pragma once
// The device's command endpoint, shared by the main window and the command line tool.
#include <string>

// Clears the 256-byte buffer and writes "http://<ip>:80/Service", the address cut to
// 63 bytes. Returns -1 (buffer untouched) when out is null, else 0.
int GetDeviceEndpointForIp(const std::string& ip, char* out);

// `text` when it is a dotted IPv4 address, else empty. A device's own text with a
// port, a path or a name slipped in would send a command elsewhere.
std::string DeviceAddressOrNothing(const std::string& text);
