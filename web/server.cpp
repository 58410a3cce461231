#include "web/server.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <QFile>
#include <chrono>
#include <cstring>

#include "core/text_ids.h"
#include "ledger/ledger.h"
#include "operations/catalogue.h"
#include "web/token.h"

namespace web {
namespace {

constexpr const char* kCookie = "sorbeck_token";
constexpr unsigned kConnections = 64;  // each a thread: event streams hold theirs
constexpr unsigned kConnectionsPerClient = 16;
constexpr unsigned kIdleSeconds = 60;
constexpr std::size_t kRequestMemory = 32 * 1024;  // headers and the address line
constexpr auto kEventPing = std::chrono::seconds(15);

// Scripts, styles and the chart code only from here; nothing inline, no frames.
constexpr const char* kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "font-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

std::string Resource(const char* name) {
  QFile file(QString(":/web/") + name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The host part of a Host header: "[::1]:8470" -> "[::1]", "localhost:8470" -> "localhost".
std::string HostName(const std::string& host) {
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

}  // namespace

bool IsLoopback(const std::string& address) {
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct Server::Assets {
  std::string index = Resource("index.html");
  std::string script = Resource("app.js");
  std::string style = Resource("style.css");
  std::string chart = Resource("chart.min.js");
};

struct Server::Request {
  std::string method;
  std::string path;
  Arguments arguments;
  std::string host;
  std::string cookie;
  std::string authorization;
  Language language = Language::English;
};

// One event stream: waits for the next change, or sends a comment now and then so that
// a proxy or the browser keeps the connection.
struct Server::Events {
  Server* server;
  std::uint64_t seen;
  bool greeted = false;

  static ssize_t Read(void* self, std::uint64_t, char* buf, std::size_t max) {
    Events& e = *static_cast<Events*>(self);
    std::string piece;
    if (!e.greeted) {
      e.greeted = true;
      piece = "retry: 3000\n\n";
    } else {
      Server& s = *e.server;
      std::unique_lock<std::mutex> lock(s.mutex_);
      s.changed_.wait_for(lock, kEventPing, [&] { return s.stopping_ || s.changes_ != e.seen; });
      if (s.stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
      if (s.changes_ != e.seen) {
        e.seen = s.changes_;
        piece = "event: changed\ndata: " + std::to_string(e.seen) + "\n\n";
      } else {
        piece = ": still here\n\n";
      }
    }
    const std::size_t n = std::min(piece.size(), max);
    std::memcpy(buf, piece.data(), n);
    return static_cast<ssize_t>(n);
  }
  static void Free(void* self) { delete static_cast<Events*>(self); }
};

struct Handlers {
  static MHD_Result Argument(void* cls, MHD_ValueKind, const char* key, const char* value) {
    if (key) (*static_cast<Arguments*>(cls))[key] = value ? value : "";
    return MHD_YES;
  }

  static MHD_Result Send(MHD_Connection* connection, const Reply& reply) {
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    Decorate(response, reply.type);
    for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  static void Decorate(MHD_Response* response, const std::string& type) {
    MHD_add_response_header(response, "Content-Type", type.c_str());
    MHD_add_response_header(response, "Content-Security-Policy", kSecurityPolicy);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Cache-Control", "no-store");
  }

  static MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                           const char*, std::size_t* uploadSize, void** state) {
    Server& server = *static_cast<Server*>(cls);
    // A body is never read: a request that sends one is answered once it has arrived.
    if (*state == nullptr) {
      *state = &server;
      if (*uploadSize == 0) return Respond(server, connection, url, method);
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      *uploadSize = 0;
      return MHD_YES;
    }
    return Respond(server, connection, url, method);
  }

  static MHD_Result Respond(Server& server, MHD_Connection* connection, const char* url, const char* method) {
    Server::Request request;
    request.method = method ? method : "";
    request.path = url ? url : "";
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &Argument, &request.arguments);
    auto header = [&](MHD_ValueKind kind, const char* name) {
      const char* v = MHD_lookup_connection_value(connection, kind, name);
      return std::string(v ? v : "");
    };
    request.host = header(MHD_HEADER_KIND, "Host");
    request.cookie = header(MHD_COOKIE_KIND, kCookie);
    request.authorization = header(MHD_HEADER_KIND, "Authorization");
    request.language = FromAcceptLanguage(header(MHD_HEADER_KIND, "Accept-Language"));
    if (request.path == "/api/events" && (request.method == "GET" || request.method == "HEAD")) {
      if (const std::optional<Reply> refused = server.Refusal(request)) return Send(connection, *refused);
      std::uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(server.mutex_);
        seen = server.changes_;
      }
      auto* events = new Server::Events{&server, seen};
      MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 256, &Server::Events::Read, events,
                                                                 &Server::Events::Free);
      if (!response) {
        delete events;
        return MHD_NO;
      }
      Decorate(response, "text/event-stream; charset=utf-8");
      const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
      MHD_destroy_response(response);
      return queued;
    }
    return Send(connection, server.Route(request));
  }
};

Server::Server(ledger::FactoryView* view, const Texts* texts, ServerOptions options)
    : view_(view), texts_(texts), options_(std::move(options)), views_(view, &NowMs), assets_(new Assets) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string* error) {
  if (!IsLoopback(options_.address) && options_.token.empty()) {
    *error = "listening on " + options_.address + " needs an access token";
    return false;
  }
  if (assets_->index.empty() || assets_->script.empty() || assets_->chart.empty()) {
    *error = "the page's files are missing from this build";
    return false;
  }
  sockaddr_storage address{};
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, options_.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(options_.port));
  } else if (inet_pton(AF_INET6, options_.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(options_.port));
    flags |= MHD_USE_IPv6;
  } else {
    *error = "\"" + options_.address + "\" is not an IPv4 or IPv6 address";
    return false;
  }
  daemon_ = MHD_start_daemon(flags, static_cast<std::uint16_t>(options_.port), nullptr, nullptr, &Handlers::Handle,
                             this, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT, kConnections,
                             MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerClient, MHD_OPTION_CONNECTION_TIMEOUT,
                             kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory, MHD_OPTION_END);
  if (!daemon_) {
    *error = "cannot listen on " + options_.address + " port " + std::to_string(options_.port) +
             " (in use, or not an address of this PC)";
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : options_.port;
  watcher_ = std::thread([this] { Watch(); });
  return true;
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  if (daemon_) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  if (watcher_.joinable()) watcher_.join();
}

void Server::Watch() {
  std::string last;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    const ledger::Answer<std::string> stamp = view_->Changes();
    lock.lock();
    // A ledger that cannot be read now is not a change; when it can again, it is one.
    const std::string now = stamp.error || stamp.rows.empty() ? std::string() : stamp.rows.front();
    if (!now.empty() && now != last) {
      if (!last.empty()) ++changes_;
      changed_.notify_all();
    }
    if (!now.empty()) last = now;
    changed_.wait_for(lock, std::chrono::milliseconds(options_.pollMs), [&] { return stopping_; });
  }
}

std::optional<Reply> Server::Refusal(const Request& request) const {
  if (IsLoopback(options_.address)) {
    const std::string host = HostName(request.host);
    if (host == "localhost" || host == "[::1]" || IsLoopback(host)) return std::nullopt;
    return Page(request, 403, text_ids::kFactoryViewWrongHost);
  }
  const std::string bearer = request.authorization.rfind("Bearer ", 0) == 0 ? request.authorization.substr(7) : "";
  if (SameToken(request.cookie, options_.token) || SameToken(bearer, options_.token)) return std::nullopt;
  return Page(request, 401, text_ids::kFactoryViewNeedsToken);
}

Reply Server::Page(const Request& request, int status, int text) const {
  const auto& texts = texts_->Of(request.language);
  auto it = texts.find(text);
  std::string words = it == texts.end() ? std::string() : it->second;
  std::string escaped;
  for (char c : words) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return {status,
          "text/html; charset=utf-8",
          std::string("<!DOCTYPE html><html lang=\"") + LanguageTag(request.language) +
              "\"><head><meta charset=\"utf-8\"><title>Sorbeck</title></head><body><p>" + escaped +
              "</p></body></html>\n",
          {}};
}

Reply Server::Route(const Request& request) {
  if (request.method != "GET" && request.method != "HEAD")
    return {405,
            "text/plain; charset=utf-8",
            "This page only shows the ledger; it changes nothing.\n",
            {{"Allow", "GET, HEAD"}}};
  // The token given once in the address: kept as a cookie for this site alone, and
  // taken out of the address bar at once.
  const auto given = request.arguments.find("token");
  if (!IsLoopback(options_.address) && request.path == "/" && given != request.arguments.end()) {
    if (!SameToken(given->second, options_.token)) return Page(request, 401, text_ids::kFactoryViewNeedsToken);
    return {303,
            "text/plain; charset=utf-8",
            "",
            {{"Location", "/"},
             {"Set-Cookie", std::string(kCookie) + "=" + options_.token + "; Path=/; HttpOnly; SameSite=Strict"}}};
  }
  if (const std::optional<Reply> refused = Refusal(request)) return *refused;
  if (request.path == "/") return {200, "text/html; charset=utf-8", assets_->index, {}};
  if (request.path == "/app.js") return {200, "text/javascript; charset=utf-8", assets_->script, {}};
  if (request.path == "/style.css") return {200, "text/css; charset=utf-8", assets_->style, {}};
  if (request.path == "/chart.js") return {200, "text/javascript; charset=utf-8", assets_->chart, {}};
  if (request.path == "/api/texts") {
    cJSON* doc = cJSON_CreateObject();
    cJSON_AddStringToObject(doc, "lang", LanguageTag(request.language));
    cJSON* texts = cJSON_AddObjectToObject(doc, "texts");
    const auto& table = texts_->Of(request.language);
    for (const auto& [number, text] : table)
      cJSON_AddStringToObject(texts, std::to_string(number).c_str(), text.c_str());
    // The operations on record by their ledger words, in the window's words.
    cJSON* operations = cJSON_AddObjectToObject(doc, "operations");
    for (std::size_t i = 0; i < ops::kOperationCount; ++i) {
      const ops::CatalogueRow& row = ops::Catalogue()[i];
      const auto text = table.find(row.windowText);
      if (row.ledgerWord && text != table.end())
        cJSON_AddStringToObject(operations, row.ledgerWord, text->second.c_str());
    }
    char* printed = cJSON_PrintUnformatted(doc);
    Reply reply{200, "application/json; charset=utf-8", printed ? printed : "{}", {}};
    cJSON_free(printed);
    cJSON_Delete(doc);
    return reply;
  }
  const std::string api = "/api/";
  if (request.path.rfind(api, 0) == 0) {
    std::string name = request.path.substr(api.size());
    const bool csv = name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0;
    if (csv) name.resize(name.size() - 4);
    Reply reply = views_.Answer(name, request.arguments, csv);
    if (csv && reply.status == 200)
      reply.headers["Content-Disposition"] = "attachment; filename=\"sorbeck-" + name + ".csv\"";
    return reply;
  }
  return {404, "text/plain; charset=utf-8", "Not found.\n", {}};
}

}  // namespace web
