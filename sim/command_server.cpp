#include "sim/command_server.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "command/owners.h"
#include "command/service.h"
#include "platform/base64.h"
#include "platform/unique_fd.h"
#include "soapH.h"

namespace {

constexpr std::uint32_t kSyncCode = 0xFF0001A3;
constexpr int kMaxExchanges = 64;  // exchanges served at once per device

// Shared by every device of the process, so records of different devices can be ordered.
std::atomic<std::uint64_t> g_arrivals{0};

// XML text of a literal element back to its bytes: the predefined entities and
// character references; anything else is kept as it came.
std::string DecodeXmlText(const char* xml) {
  std::string out;
  if (!xml) return out;
  for (const char* p = xml; *p;) {
    if (*p != '&') {
      out += *p++;
      continue;
    }
    const char* semi = std::strchr(p, ';');
    // Allows at most nine characters between the ampersand and the semicolon, enough for
    // &#x10FFFF;, so a lone ampersand far ahead of some semicolon stays literal.
    if (!semi || semi - p > 10) {
      out += *p++;
      continue;
    }
    const std::string name(p + 1, semi);
    unsigned long cp = 0;
    bool ok = true;
    if (name == "amp") cp = '&';
    else if (name == "lt") cp = '<';
    else if (name == "gt") cp = '>';
    else if (name == "quot") cp = '"';
    else if (name == "apos") cp = '\'';
    else if (name.size() > 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X'))
      cp = std::strtoul(name.c_str() + 2, nullptr, 16);
    else if (name.size() > 1 && name[0] == '#') cp = std::strtoul(name.c_str() + 1, nullptr, 10);
    else ok = false;
    // Only the ampersand is emitted here and the scan goes on right behind it, so an unknown &foo;
    // comes out unchanged, character by character.
    if (!ok || cp > 0x10FFFF) {
      out += *p++;
      continue;
    }
    // Writes the code point as one to four UTF-8 bytes: &#233; is 0xE9, which takes the two-byte
    // form and becomes 0xC3 0xA9.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    p = semi + 1;
  }
  return out;
}

// Quotes can stay as they are because the result is placed in element content, not in an
// attribute.
std::string EscapeXml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// send may take only part of the bytes, so the loop goes on from where it stopped and gives up on
// the first error. MSG_NOSIGNAL turns a closed peer into such an error instead of a SIGPIPE that
// would end the process.
void SendAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

std::string HttpOk(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The length passed in counts the reply text before XML escaping, the same measure Serve puts into
// a regular response.
std::string HeadXml(std::uint16_t code, std::size_t length) {
  return "<stCmdHead><sync-code>" + std::to_string(kSyncCode) + "</sync-code><cmd-code>" + std::to_string(code) +
         "</cmd-code><reseved-w1>0</reseved-w1><reseved-d2>0</reseved-d2>" + "<cmd-length>" + std::to_string(length) +
         "</cmd-length></stCmdHead>";
}

// The inner part is inserted as it is, so a caller must escape any text in it first.
std::string ResponseXml(const std::string& inner) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns=\"" +
         ServiceNamespace() + "\"><SOAP-ENV:Body><ns:ConfigProtocolResponse>" + inner +
         "</ns:ConfigProtocolResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
}

// One thread waits for new connections on every device of the process: a thread per
// device that polled for them woke thousands of times a second in a large fleet, and
// stopping joined those threads one after another. The listeners are armed one-shot:
// a device that serves its most exchanges at once is left alone until one ends.
class AcceptLoop {
 public:
  using Ready = std::function<void()>;

  // The loop every started server shares; it ends with the last of them.
  static std::shared_ptr<AcceptLoop> Shared() {
    static std::mutex mutex;
    static std::weak_ptr<AcceptLoop> shared;
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<AcceptLoop> loop = shared.lock();
    if (!loop) {
      loop = std::make_shared<AcceptLoop>();
      shared = loop;
    }
    return loop;
  }

  AcceptLoop() : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = 0;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &e);
    thread_ = std::thread([this] { Run(); });
  }
  ~AcceptLoop() {
    stop_ = true;
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // `ready` runs on the loop's thread when `fd` has a connection waiting; it must
  // Arm the listener again when it wants the next one.
  // `*id` is set before `ready` can first run, which reads it.
  void Add(int fd, Ready ready, std::uint64_t* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    *id = ++lastId_;
    listeners_.emplace(*id, std::move(ready));
    epoll_event e{};
    e.events = EPOLLIN | EPOLLONESHOT;
    e.data.u64 = *id;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e);
  }
  // From any thread, while the listener is open.
  void Arm(int fd, std::uint64_t id) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLONESHOT;
    e.data.u64 = id;
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &e);
  }
  // Once this returns, `ready` of the listener is not running and never runs again.
  void Remove(int fd, std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    listeners_.erase(id);
  }

 private:
  void Run() {
    epoll_event events[64];
    while (!stop_) {
      const int n = epoll_wait(epoll_.get(), events, 64, -1);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) {
          std::uint64_t count;
          (void)!read(wake_.get(), &count, sizeof count);
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = listeners_.find(events[i].data.u64);
        if (it != listeners_.end()) it->second();
      }
    }
  }

  unique_fd epoll_;
  unique_fd wake_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // held while a listener's `ready` runs
  std::unordered_map<std::uint64_t, Ready> listeners_;
  std::uint64_t lastId_ = 0;
  std::thread thread_;
};

}  // namespace

struct CommandServer::Impl {
  std::string address;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::condition_variable wake;  // stop, late answers and free exchange slots
  SimDeviceSettings settings;
  Misbehaviour misbehaviour = Misbehaviour::None;
  std::chrono::milliseconds lateDelay{15000};
  std::string recordFile;
  std::function<void(const ReceivedCommand&)> taken;
  std::vector<ReceivedCommand> received;
  std::size_t answered = 0;
  int active = 0;
  bool paused = false;  // at its most exchanges: the listener waits until one ends
  bool stopping = false;

  SoapContextPtr listener;
  std::shared_ptr<AcceptLoop> loop;
  std::uint64_t listenerId = 0;

  void Record(ReceivedCommand cmd);
  std::string ReplyText(std::uint16_t code, Misbehaviour m);
  int Serve(soap* ctx, ns__ConfigProtocol* req, ns__ConfigProtocolResponse* resp);
  // On the loop's thread, when a connection waits.
  void Accept();
  void Exchange(SoapContextPtr copy);
};

void CommandServer::Impl::Record(ReceivedCommand cmd) {
  std::lock_guard<std::mutex> lock(mutex);
  // The number is drawn under this device's lock, so the order of its list and the order of its
  // numbers agree, even when other devices draw numbers in between.
  cmd.sequence = ++g_arrivals;
  received.push_back(cmd);
  if (recordFile.empty()) return;
  const JsonPtr line(cJSON_CreateObject());
  cJSON_AddNumberToObject(line.get(), "code", cmd.cmdCode);
  cJSON_AddNumberToObject(line.get(), "sync", cmd.syncCode);
  cJSON_AddNumberToObject(line.get(), "w1", cmd.resevedW1);
  cJSON_AddNumberToObject(line.get(), "d2", cmd.resevedD2);
  cJSON_AddNumberToObject(line.get(), "length", cmd.cmdLength);
  // The content may hold bytes that are not valid JSON text, or a NUL that would end the C string,
  // so it is written as Base64.
  const std::string b64 = Base64Encode(reinterpret_cast<const std::uint8_t*>(cmd.content.data()), cmd.content.size());
  cJSON_AddStringToObject(line.get(), "content_b64", b64.c_str());
  cJSON_AddNumberToObject(line.get(), "peer_port", cmd.peerPort);
  cJSON_AddNumberToObject(line.get(), "seq", static_cast<double>(cmd.sequence));
  const JsonTextPtr text(cJSON_PrintUnformatted(line.get()));
  if (text) {
    // Opened in append mode for each record and closed again at once, so the line has been handed
    // to the system before the reply is made. The lock is still held, which keeps lines from
    // parallel exchanges of this device apart.
    std::ofstream out(recordFile, std::ios::app | std::ios::binary);
    out << text.get() << '\n';
  }
}

std::string CommandServer::Impl::ReplyText(std::uint16_t code, Misbehaviour m) {
  if (m == Misbehaviour::Refuse) return "{\"result\":\"failed\"}";
  SimDeviceSettings s;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Works on a copy so the JSON is built without the lock; a change made meanwhile shows from
    // the next reply on.
    s = settings;
  }
  const JsonPtr doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), "result", "ok");
  // Two codes add fields to the reply and every other code gets the bare result. With the default
  // settings, 600 yields {"result":"ok","total":"2097152","available":"1048576"}.
  if (code == 600) {
    cJSON_AddStringToObject(doc.get(), "total", s.sdTotalKb.c_str());
    cJSON_AddStringToObject(doc.get(), "available", s.sdAvailableKb.c_str());
  } else if (code == 705) {
    cJSON* list = cJSON_AddArrayToObject(doc.get(), "ap_list");
    for (const auto& [ssid, signal] : s.wifi) {
      JsonPtr ap(cJSON_CreateObject());
      cJSON_AddStringToObject(ap.get(), "ssid", ssid.c_str());
      cJSON_AddStringToObject(ap.get(), "signal", signal.c_str());
      AddToArray(list, std::move(ap));
    }
  }
  const JsonTextPtr printed(cJSON_PrintUnformatted(doc.get()));
  return printed ? printed.get() : "";
}

int CommandServer::Impl::Serve(soap* ctx, ns__ConfigProtocol* req, ns__ConfigProtocolResponse* resp) {
  ReceivedCommand cmd;
  // Without a request the fields keep their zeros, and the command is still recorded.
  if (req) {
    cmd.syncCode = req->stCmdHead.sync_code;
    cmd.cmdCode = req->stCmdHead.cmd_code;
    cmd.resevedW1 = req->stCmdHead.reseved_w1;
    cmd.resevedD2 = req->stCmdHead.reseved_d2;
    cmd.cmdLength = req->stCmdHead.cmd_length;
    cmd.content = DecodeXmlText(req->pCmdCentent);
  }
  if (ctx->peer.addr.sa_family == AF_INET) cmd.peerPort = ntohs(ctx->peer.in.sin_port);
  // Recorded before any misbehaviour is applied, so refused and garbled commands are listed too.
  Record(cmd);

  Misbehaviour m;
  std::chrono::milliseconds delay;
  std::function<void(const ReceivedCommand&)> onTaken;
  {
    // One snapshot decides the whole exchange: a switch flipped from now on affects later commands
    // only.
    std::lock_guard<std::mutex> lock(mutex);
    m = misbehaviour;
    delay = lateDelay;
    onTaken = taken;
  }
  // The hook runs without the lock, so it may call this server's own getters and setters. It also
  // runs before the reply text is made, so settings it changes already show in this answer, and a
  // late command takes effect before the stall.
  if (onTaken && (m == Misbehaviour::None || m == Misbehaviour::Late)) onTaken(cmd);
  const std::string text = ReplyText(cmd.cmdCode, m);

  switch (m) {
    case Misbehaviour::Late: {
      std::unique_lock<std::mutex> lock(mutex);
      // Stop ends the stall early, and the exchange then goes on to the regular answer below.
      wake.wait_for(lock, delay, [this] { return stopping; });
      break;
    }
    case Misbehaviour::SoapFault: return soap_sender_fault(ctx, "Command refused", nullptr);
    case Misbehaviour::Garbage:
      SendAll(ctx->socket, "\x01\x02 not a response at all \xff\xfe\r\n\r\n<<<");
      // SOAP_STOP tells gSOAP that the operation has dealt with the response itself, so nothing is
      // added to the bytes just sent.
      return SOAP_STOP;
    case Misbehaviour::CloseEarly: {
      const std::string full = HttpOk(ResponseXml(HeadXml(cmd.cmdCode, text.size())));
      // Content-Length still announces the whole body, so the client can tell that the response
      // was cut off.
      SendAll(ctx->socket, full.substr(0, full.size() / 2));
      return SOAP_STOP;
    }
    case Misbehaviour::OmitHead:
      SendAll(ctx->socket, HttpOk(ResponseXml("<pCmdCentent>" + EscapeXml(text) + "</pCmdCentent>")));
      return SOAP_STOP;
    case Misbehaviour::OmitText:
      SendAll(ctx->socket, HttpOk(ResponseXml(HeadXml(cmd.cmdCode, text.size()))));
      return SOAP_STOP;
    default: break;
  }

  resp->stCmdHead.sync_code = kSyncCode;
  resp->stCmdHead.cmd_code = cmd.cmdCode;
  resp->stCmdHead.cmd_length = static_cast<std::uint32_t>(text.size());
  // Copied into memory owned by the context, because gSOAP writes the response after this function
  // has returned and text is gone.
  resp->pCmdCentent = soap_strdup(ctx, text.c_str());
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Reached for none, late and refuse; the other misbehaviours returned above and are not
    // counted.
    ++answered;
  }
  return SOAP_OK;
}

void CommandServer::Impl::Accept() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return;
  }
  const SOAP_SOCKET s = soap_accept(listener.get());
  SoapContextPtr copy;
  if (soap_valid_socket(s)) {
    copy.reset(soap_copy(listener.get()));
    if (!copy) ::close(s);
    listener->socket = SOAP_INVALID_SOCKET;
  }
  bool more = true;
  if (copy) {
    std::lock_guard<std::mutex> lock(mutex);
    more = ++active < kMaxExchanges;
    paused = !more;
  }
  if (copy) std::thread(&Impl::Exchange, this, std::move(copy)).detach();
  if (more) loop->Arm(listener->master, listenerId);
}

void CommandServer::Impl::Exchange(SoapContextPtr copy) {
  soap_serve(copy.get());
  copy.reset();  // closes the connection before Stop may see it as done
  std::lock_guard<std::mutex> lock(mutex);
  if (paused && !stopping) {
    paused = false;
    loop->Arm(listener->master, listenerId);
  }
  --active;
  wake.notify_all();
}

CommandServer::CommandServer(std::string address, std::uint16_t port, SimDeviceSettings settings)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  impl_->port = port;
  impl_->settings = std::move(settings);
}

CommandServer::~CommandServer() { Stop(); }

int CommandServer::Start() {
  if (impl_->listener) return 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = false;
  }
  // Request text and reply text are UTF-8 bytes, untouched.
  SoapContextPtr owner(soap_new2(SOAP_C_UTFSTRING, SOAP_C_UTFSTRING));
  soap* const ctx = owner.get();
  if (!ctx) return -1;
  soap_set_namespaces(ctx, ConfigProtocolNamespaces());
  ctx->user = impl_.get();
  ctx->bind_flags = SO_REUSEADDR;
  ctx->socket_flags = MSG_NOSIGNAL;
  // Accepted only once the loop saw a connection waiting; one gone meanwhile must
  // not hold up every other device.
  ctx->accept_timeout = -10000;
  ctx->send_timeout = 5;
  ctx->recv_timeout = 5;
  if (!soap_valid_socket(soap_bind(ctx, impl_->address.c_str(), impl_->port, 128))) return -1;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(ctx->master, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    if (bound.ss_family == AF_INET) {
      impl_->port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
  }
  impl_->listener = std::move(owner);
  impl_->loop = AcceptLoop::Shared();
  impl_->loop->Add(
      ctx->master, [impl = impl_.get()] { impl->Accept(); }, &impl_->listenerId);
  return 0;
}

void CommandServer::Stop() {
  if (!impl_->listener) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->loop->Remove(impl_->listener->master, impl_->listenerId);
  {
    // Every exchange has bounded send and receive time-outs, and late ones wake on stop.
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->wake.wait(lock, [this] { return impl_->active == 0; });
    impl_->paused = false;
  }
  impl_->loop.reset();
  impl_->listener.reset();
}

std::uint16_t CommandServer::Port() const { return impl_->port; }
const std::string& CommandServer::Address() const { return impl_->address; }

void CommandServer::SetMisbehaviour(Misbehaviour m) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->misbehaviour = m;
}

Misbehaviour CommandServer::GetMisbehaviour() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->misbehaviour;
}

void CommandServer::SetSettings(SimDeviceSettings settings) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->settings = std::move(settings);
}

SimDeviceSettings CommandServer::Settings() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->settings;
}

void CommandServer::SetLateDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->lateDelay = delay;
}

void CommandServer::SetRecordFile(std::string path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->recordFile = std::move(path);
}

void CommandServer::SetTakenHook(std::function<void(const ReceivedCommand&)> taken) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // An exchange that copied the previous hook before this point may still call it after this
  // returns.
  impl_->taken = std::move(taken);
}

std::string P2pUidOfRecord(const std::string& base64) {
  const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(base64));
  std::string uid;
  for (const char c : bytes) {
    // The length limit is tested before the character range, so whatever follows the 63rd byte is
    // dropped unchecked. A record of "ABC", a newline and more text gives "ABC".
    if (c == '\n' || c == '\r' || c == '\0' || uid.size() == kMaxSimUidBytes) break;
    // The range leaves out the space, and one character outside it voids the whole UID instead of
    // shortening it.
    if (c < 0x21 || c > 0x7e) return "";
    uid.push_back(c);
  }
  return uid;
}

std::vector<ReceivedCommand> CommandServer::Received() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->received;
}

std::size_t CommandServer::Answered() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->answered;
}

void CommandServer::ClearReceived() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Clears the list only: the answered count, the record file and the process-wide numbering carry
  // on.
  impl_->received.clear();
}

namespace {
struct NamedMisbehaviour {
  Misbehaviour value;
  const char* name;
};
// Serves both directions of the name lookup, so a new misbehaviour needs an entry here to be
// parsed and to be shown as anything but "none".
constexpr NamedMisbehaviour kNames[] = {
    {Misbehaviour::None, "none"},          {Misbehaviour::Refuse, "refuse"},      {Misbehaviour::Garbage, "garbage"},
    {Misbehaviour::Late, "late"},          {Misbehaviour::CloseEarly, "close"},   {Misbehaviour::SoapFault, "fault"},
    {Misbehaviour::OmitHead, "omit-head"}, {Misbehaviour::OmitText, "omit-text"},
};
}  // namespace

const char* MisbehaviourName(Misbehaviour m) {
  for (const auto& n : kNames) {
    if (n.value == m) return n.name;
  }
  return "none";
}

// The match is exact, case included, and out is left untouched when no name fits.
bool ParseMisbehaviour(const std::string& name, Misbehaviour* out) {
  for (const auto& n : kNames) {
    if (name == n.name) {
      *out = n.value;
      return true;
    }
  }
  return false;
}

// The operation the generated skeleton dispatches to.
int __ns__ConfigProtocol(soap* ctx, ns__ConfigProtocol* req, ns__ConfigProtocolResponse* resp) {
  auto* impl = static_cast<CommandServer::Impl*>(ctx->user);
  if (!impl) return SOAP_NO_METHOD;
  return impl->Serve(ctx, req, resp);
}
