#include "upgrade/upload_registry.h"

UploadRegistry::UploadRegistry(Workers& workers, UploadTimeouts timeouts, std::uint16_t port)
    : workers_(workers), timeouts_(timeouts), port_(port) {}

UploadRegistry::~UploadRegistry() { StopAll(); }

int UploadRegistry::Find(const std::string& key, bool create, UploadThread** out) {
  const auto it = threads_.find(key);
  if (it != threads_.end()) {
    if (out) *out = it->second.get();
    return 0;
  }
  if (!create) {
    if (out) *out = nullptr;
    return 2;
  }
  auto thread = std::make_unique<UploadThread>(key, workers_, timeouts_, port_);
  UploadThread* raw = thread.get();
  threads_.emplace(key, std::move(thread));
  if (out) *out = raw;
  return 1;
}

std::unique_ptr<UploadThread> UploadRegistry::Take(const std::string& key) {
  const auto it = threads_.find(key);
  if (it == threads_.end()) return nullptr;
  // Moved out first, since erasing an entry that still owned its transfer would destroy it and
  // join its worker here.
  std::unique_ptr<UploadThread> thread = std::move(it->second);
  threads_.erase(it);
  return thread;
}

int UploadRegistry::ActiveCount() const {
  int n = 0;
  for (const auto& entry : threads_) n += entry.second->Active() ? 1 : 0;
  return n;
}

void UploadRegistry::StopAll() {
  // Ask all first, so the aborts of many devices overlap instead of adding up.
  for (auto& entry : threads_) entry.second->RequestStop();
  // Stop requests again, but the deadline set by the first request stands.
  for (auto& entry : threads_) entry.second->Stop();
}
