#pragma once
// Owners of the C libraries' objects (gSOAP contexts, cJSON documents and printed
// texts), so that no early return can leak one.
#include <cjson/cJSON.h>

#include <memory>

struct soap;

// soap_destroy, soap_end, soap_free: the context's objects, its data, then itself
// (closing its socket). Defined in the command library, which links gSOAP.
struct SoapContextDeleter {
  void operator()(soap* ctx) const noexcept;
};
using SoapContextPtr = std::unique_ptr<soap, SoapContextDeleter>;

struct JsonDeleter {
  void operator()(cJSON* doc) const noexcept { cJSON_Delete(doc); }
};
// A document owned whole; items handed to a parent (cJSON_AddItemTo...) belong to it.
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct JsonTextDeleter {
  void operator()(char* text) const noexcept { cJSON_free(text); }
};
// Text from cJSON_Print / cJSON_PrintUnformatted.
using JsonTextPtr = std::unique_ptr<char, JsonTextDeleter>;

// Hands `item` to `parent`; it stays with the owner (and is freed) if cJSON refuses it,
// as it does when the parent is null after a failed allocation.
inline void AddToArray(cJSON* parent, JsonPtr item) {
  if (cJSON_AddItemToArray(parent, item.get())) item.release();
}
inline void AddToObject(cJSON* parent, const char* key, JsonPtr item) {
  if (cJSON_AddItemToObject(parent, key, item.get())) item.release();
}
