#pragma once
// The factory view's HTTP server (libmicrohttpd): the page, its scripts and the chart
// code, the views as JSON and CSV, and a stream of server-sent events that says when the
// ledger changed. Read-only: every request but GET and HEAD is refused. On loopback it
// answers only requests addressed to loopback (a page elsewhere cannot reach it through
// a name that resolves to 127.0.0.1); beyond loopback only requests that carry the
// access token, and it logs nothing of any request.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ledger/factory.h"
#include "web/texts.h"
#include "web/views.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace web {

struct ServerOptions {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 address
  int port = 8470;                    // 0: any free port
  std::string token;                  // required beyond loopback
  int pollMs = 1000;                  // how often the ledger is asked whether it changed
};

// True for 127.0.0.0/8 and ::1.
bool IsLoopback(const std::string& address);

class Server {
 public:
  Server(ledger::FactoryView* view, const Texts* texts, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves from threads of its own; false with the reason.
  bool Start(std::string* error);
  // The port listened on, once started.
  int Port() const { return port_; }
  void Stop();

  struct Request;

 private:
  struct Assets;
  struct Events;
  Reply Route(const Request& request);
  // Why a request is not answered, or nothing when it may be.
  std::optional<Reply> Refusal(const Request& request) const;
  Reply Page(const Request& request, int status, int text) const;
  void Watch();

  ledger::FactoryView* const view_;
  const Texts* const texts_;
  const ServerOptions options_;
  Views views_;
  std::unique_ptr<Assets> assets_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;

  // The ledger's changes, for the event streams: a number that grows with each.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t changes_ = 0;
  bool stopping_ = false;
  std::thread watcher_;

  friend struct Handlers;
};

}  // namespace web
