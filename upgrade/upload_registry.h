#pragma once
// The transfers of the process by device key (the MAC key). Entries are added and
// never removed. Used from one thread only (the window's, or the command line's main
// thread), so it has no lock.
#include <map>
#include <memory>
#include <string>

#include "upgrade/upload_thread.h"

class UploadRegistry {
 public:
  explicit UploadRegistry(UploadTimeouts timeouts = {}, std::uint16_t port = upgrade::kUpgradePort);
  ~UploadRegistry();  // StopAll()
  UploadRegistry(const UploadRegistry&) = delete;
  UploadRegistry& operator=(const UploadRegistry&) = delete;

  // 0 and the object when present; 2 and null when absent and !create; 1 and a new
  // idle object without a worker when absent and create.
  int Find(const std::string& key, bool create, UploadThread** out);
  // Transfers that are running now.
  int ActiveCount() const;
  // Every running transfer gets its abort request, then every worker is joined.
  void StopAll();
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const auto& [key, thread] : threads_) visit(key, *thread);
  }
  const UploadTimeouts& Timeouts() const { return timeouts_; }

 private:
  UploadTimeouts timeouts_;
  std::uint16_t port_;
  std::map<std::string, std::unique_ptr<UploadThread>> threads_;
};
