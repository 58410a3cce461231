// The one definition of the namespace table soapcpp2 generates.
#include <cstring>

#include "command/service.h"
#include "soapH.h"
#include "ConfigProtocol.nsmap"

const Namespace* ConfigProtocolNamespaces() { return namespaces; }

const char* ServiceNamespace() {
  for (const Namespace* n = namespaces; n->id; ++n) {
    if (std::strcmp(n->id, "ns") == 0) return n->ns;
  }
  return "";
}
