#pragma once
// The transfers of the process by device key. Entries stay until taken. It has no lock:
// its owner (the operations layer's upgrader) serialises the calls that add or take.
#include <map>
#include <memory>
#include <string>

#include "upgrade/upload_thread.h"

class UploadRegistry {
 public:
  // The transfers' workers are lent by `workers`, which must outlive the registry.
  explicit UploadRegistry(Workers& workers, UploadTimeouts timeouts = {}, std::uint16_t port = upgrade::kUpgradePort);
  ~UploadRegistry();  // StopAll()
  UploadRegistry(const UploadRegistry&) = delete;
  UploadRegistry& operator=(const UploadRegistry&) = delete;

  // 0 and the object when present; 2 and null when absent and !create; 1 and a new
  // idle object without a worker when absent and create.
  int Find(const std::string& key, bool create, UploadThread** out);
  // Removes the entry and hands its transfer over; null when absent. A long-running
  // owner gives back the threads of transfers that ended.
  std::unique_ptr<UploadThread> Take(const std::string& key);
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
  Workers& workers_;
  UploadTimeouts timeouts_;
  std::uint16_t port_;
  std::map<std::string, std::unique_ptr<UploadThread>> threads_;
};
