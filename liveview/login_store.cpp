/*
 * Keeps camera logins in two layers: a map for this run and, behind it, the desktop's secret store
 * through libsecret. Find copies what the secret store returns into the map, so the next lookup of
 * that device stays in memory. The mutex covers only the map and is released during the blocking
 * libsecret calls, so a slow store does not hold up a lookup the map can answer.
 */
#include "liveview/login_store.h"

#include <libsecret/secret.h>

#include <cstdlib>

namespace {

// One secret a device: the user name, a line feed, the password.
const SecretSchema kSchema = {"org.sorbeck.CameraLogin",
                              SECRET_SCHEMA_NONE,
                              {{"device", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Without a session bus libsecret would start one for the X display; the program asks
// only a bus that is there.
bool HaveSessionBus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

}  // namespace

LoginStore& LoginStore::Process() {
  static LoginStore store;
  return store;
}

bool LoginStore::SecretStoreRuns() {
  // Checked before each libsecret call here, so that none of them starts a bus.
  if (!HaveSessionBus()) return false;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error) g_error_free(error);
  if (!service) return false;
  g_object_unref(service);
  return true;
}

std::optional<StreamLogin> LoginStore::Find(const std::string& device) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = run_.find(device);
    if (known != run_.end()) return known->second;
  }
  if (device.empty() || !HaveSessionBus()) return std::nullopt;
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(&kSchema, nullptr, &error, "device", device.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!secret) return std::nullopt;
  const std::string text = secret;
  secret_password_free(secret);
  const auto cut = text.find('\n');
  // The first line feed ends the user name, so a password may hold more of them: "admin\na\nb"
  // gives the user "admin" and the password "a\nb".
  if (cut == std::string::npos) return std::nullopt;
  StreamLogin login{text.substr(0, cut), text.substr(cut + 1)};
  std::lock_guard<std::mutex> lock(mutex_);
  run_[device] = login;
  return login;
}

bool LoginStore::Keep(const std::string& device, const StreamLogin& login, bool remember) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run_[device] = login;
  }
  // A line feed in the user name would shift the cut Find makes, so such a login stays in memory
  // only. The map already has it, so false still leaves the login usable in this run.
  if (!remember || device.empty() || login.user.find('\n') != std::string::npos || !HaveSessionBus()) return false;
  const std::string secret = login.user + '\n' + login.password;
  const std::string label = "Sorbeck camera login " + device;
  GError* error = nullptr;
  const gboolean kept = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                   nullptr, &error, "device", device.c_str(), nullptr);
  if (error) g_error_free(error);
  return kept != FALSE;
}
