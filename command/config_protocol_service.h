// Service description of the device command operation, read by soapcpp2 at build
// time; the client (command library) and the simulator's server share one
// generation so the serializers exist once per binary.
//
// The service namespace URI below is the only copy: the runtime table, the client
// and the simulator all take it from the generated namespace table.

//gsoap ns service name: ConfigProtocol
//gsoap ns service style: document
//gsoap ns service encoding: literal
//gsoap ns service namespace: urn:sorbeck:config-protocol
//gsoap ns schema namespace: urn:sorbeck:config-protocol
//gsoap ns schema form: unqualified
//gsoap ns service method-action: ConfigProtocol ""

// A single underscore becomes "-" in the XML names.
typedef unsigned int P_INT32;
typedef unsigned short P_INT16;

struct P2P_CMD_HEADE {
  P_INT32 sync_code;
  P_INT16 cmd_code;
  P_INT16 reseved_w1;
  P_INT32 reseved_d2;
  P_INT32 cmd_length;
};

// The request text goes out as literal XML, escaped by us: gSOAP's own string
// writer turns CR and other control bytes into character references, which the
// devices do not expect.
struct ns__ConfigProtocol {
  struct P2P_CMD_HEADE stCmdHead;
  _XML pCmdCentent;
};

struct ns__ConfigProtocolResponse {
  struct P2P_CMD_HEADE stCmdHead;
  char* pCmdCentent;
};

// Leading double underscore: the parameter element sits directly under the body,
// with no wrapper named after the operation.
int __ns__ConfigProtocol(struct ns__ConfigProtocol* ns__pConfigProtocol,
                         struct ns__ConfigProtocolResponse* ns__ConfigProtocolResponse);
