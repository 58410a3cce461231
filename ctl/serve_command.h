#pragma once
// sorbeckctl serve: the factory view, a read-only page over the ledger for a line's
// supervisor (web/server.h), until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>
#include <string>

struct ServeOptions {
  std::string listen = "127.0.0.1";
  int port = 8470;
  std::string tokenFile;  // empty: web::DefaultTokenPath()
  bool newToken = false;
  // Shared with the other commands: main.cpp resolves the ledger from them.
  std::string ledger;
  std::string pool;
};

extern const char* const kServeHelp;
void AddServeOptions(CLI::App* sub, ServeOptions* options);

// Serves the ledger (--ledger, else where the other commands keep it) until SIGINT or
// SIGTERM: 0 then, 2 when it cannot start (said on standard error).
int RunServe(const ServeOptions& options);
