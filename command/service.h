#pragma once
// The SOAP namespace table shared by the client and the simulator, and the service
// namespace URI it binds to "ns" (defined once, in the service description).

struct Namespace;

const Namespace* ConfigProtocolNamespaces();
const char* ServiceNamespace();

// Content text as element text: only "&", "<", ">" and 0x7F are replaced; every
// other byte (tab, LF, CR, '"', UTF-8) is written as it is.
#include <string>
std::string EscapeContentText(const char* text);
