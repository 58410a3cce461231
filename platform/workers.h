#pragma once
// Threads for long-running work, lent by their one owner (the operations layer's job
// engine): code below the operations layer that needs a thread of its own for a device
// (a firmware transfer's worker) asks for one here instead of making it.
#include <cstdint>
#include <functional>

class Workers {
 public:
  virtual ~Workers() = default;
  // Runs `body` on a thread at once, beside everything else; 0 when no thread can be
  // had, else a ticket for Join.
  virtual std::uint64_t Launch(std::function<void()> body) = 0;
  // Returns once the body of `ticket` has returned; at once for 0 or a ticket joined.
  virtual void Join(std::uint64_t ticket) = 0;
};
