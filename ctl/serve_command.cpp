#include "ctl/serve_command.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ctl/run_options.h"
#include "ledger/factory.h"
#include "web/server.h"
#include "web/texts.h"
#include "web/token.h"

namespace {

int Refuse(const std::string& why) {
  std::fprintf(stderr, "sorbeckctl serve: %s\n", why.c_str());
  return kExitUsage;
}

std::string Url(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

}  // namespace

const char* const kServeHelp =
    "the factory view: a read-only page over the ledger (throughput per hour and station, failures by cause, "
    "alerts, firmware of every device seen, the stations, each device's history), live, in Chinese or English as "
    "the browser asks";

void AddServeOptions(CLI::App* sub, ServeOptions* o) {
  sub->add_option("--listen", o->listen,
                  "the address to listen on (default 127.0.0.1); any other than loopback needs the access token")
      ->type_name("ADDRESS");
  sub->add_option("--port", o->port, "the TCP port (default 8470)")->check(CLI::Range(1, 65535));
  sub->add_option("--token-file", o->tokenFile,
                  "where the access token is kept, readable by its owner alone (default "
                  "$XDG_CONFIG_HOME/sorbeck/serve-token, else ~/.config/sorbeck/serve-token); made at the first start "
                  "beyond loopback and shown that once")
      ->type_name("FILE");
  sub->add_flag("--new-token", o->newToken, "make a new access token (the old one stops working) and show it once");
  sub->add_option("--ledger", o->ledger,
                  "the ledger to show: an SQLite file or a postgresql:// server (default: $SORBECK_LEDGER, else "
                  "the settings file's server, else its ledger, else ledger.sqlite in ~/.local/share/sorbeck, as the "
                  "stations of this PC write it); read only, through no spool");
  sub->add_option("--uid-pool,--pool", o->pool,
                  "the UID pool, as the other commands take it: its folder holds the ledger where there is no data "
                  "folder");
}

int RunServe(const ServeOptions& o) {
  // The ledger this PC's stations write: a shared server where the settings name one.
  const ops::Settings settings = ResolvedSettings({o.ledger, o.pool, "", ""});
  const std::string where = settings.Where();
  web::ServerOptions server;
  server.address = o.listen;
  server.port = o.port;
  const bool loopback = web::IsLoopback(o.listen);
  const std::string tokenPath = o.tokenFile.empty() ? web::DefaultTokenPath() : o.tokenFile;
  web::Token token;
  if (!loopback || o.newToken) {
    token = web::LoadOrMakeToken(tokenPath, o.newToken);
    if (!token.error.empty()) return Refuse("the access token: " + token.error);
    server.token = token.value;
  }
  ledger::Error error;
  const std::unique_ptr<ledger::FactoryView> view = ledger::FactoryView::Open(where, &error);
  if (!view) return Refuse(LedgerChosenBy(settings) + ": " + ledger::RedactUri(where) + ": " + error.message);
  web::Texts texts;
  texts.Load();
  if (!texts.Problem().empty()) return Refuse("the page's texts: " + texts.Problem());

  web::Server http(view.get(), &texts, server);
  std::string problem;
  if (!http.Start(&problem)) return Refuse(problem);
  const std::string url = Url(o.listen, http.Port());
  std::fprintf(stderr, "sorbeckctl serve: the factory view of %s at %s (Ctrl-C ends it)\n", view->Describe().c_str(),
               url.c_str());
  if (token.made)
    std::fprintf(stderr,
                 "sorbeckctl serve: a new access token, shown this once and kept in %s:\n  %s?token=%s\n"
                 "Open that address once in each browser; the page keeps the token.\n",
                 tokenPath.c_str(), url.c_str(), token.value.c_str());
  else if (!loopback)
    std::fprintf(stderr, "sorbeckctl serve: requests need the access token kept in %s\n", tokenPath.c_str());
  // Ctrl-C or SIGTERM ends it, a second one at once, as every command.
  const std::atomic<bool>& stop = CatchInterrupts();
  signal(SIGPIPE, SIG_IGN);
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  http.Stop();
  return 0;
}
