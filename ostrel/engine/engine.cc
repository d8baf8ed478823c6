#include "ostrel/engine/engine.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "internal/core/error.h"
#include "internal/core/format.h"
#include "internal/core/mutex.h"

namespace ostrel::engine {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kAPIVersion = "1.43";

struct Request {
  std::string method;
  std::string path;  // without the version prefix and query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

std::string UrlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
  }
  return "Status";
}

void Reply(int fd, int code, const std::string& body, const std::string& type = "application/json") {
  std::string head = Format("HTTP/1.1 %d %s\r\nApi-Version: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n", code,
                            StatusText(code), kAPIVersion, type, body.size());
  WriteAll(fd, head + body);
}

void ReplyError(int fd, int code, const std::string& message) {
  Reply(fd, code, json{{"message", message}}.dump() + "\n");
}

// Starts a streamed answer; the connection closes at its end.
bool StreamHead(int fd, const std::string& type) {
  return WriteAll(fd, Format("HTTP/1.1 200 OK\r\nApi-Version: %s\r\nContent-Type: %s\r\nConnection: close\r\n\r\n",
                             kAPIVersion, type));
}

std::string RandomID() {
  unsigned char buf[32];
  std::ifstream f("/dev/urandom", std::ios::binary);
  f.read(reinterpret_cast<char*>(buf), sizeof buf);
  std::string out;
  for (unsigned char c : buf) out += Format("%02x", static_cast<int>(c));
  return out;
}

std::string ImageID(const std::string& ref) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(ref.data()), ref.size(), md);
  std::string out = "sha256:";
  for (unsigned char c : md) out += Format("%02x", static_cast<int>(c));
  return out;
}

// "name[:tag]" with the tag "latest" when none is given.
std::pair<std::string, std::string> SplitRef(const std::string& ref) {
  size_t slash = ref.rfind('/');
  size_t colon = ref.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash))
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  return {ref, ""};
}

struct Image {
  std::string ID;
  std::string Ref;  // name:tag
};

struct Container {
  std::string ID;
  std::string Name;
  std::string Image;
  json Config;
  std::vector<std::pair<std::string, std::string>> Mounts;  // container path -> host path
  std::string Dir;                                          // the container's folder: its log and scratch root
  std::string State = "created";
  pid_t Pid = 0;
  int ExitCode = 0;
  bool AutoRemove = false;
  bool Removed = false;
  bool Tty = false;
};

// ---- published host addresses ----
//
// A container runs on the host network here, so a port published on one host address (such as
// 127.0.0.1) is reachable wherever the server listens. The server's listen addresses are read from its
// configuration file, and those on every interface are moved onto the published address through the
// server's environment overrides (OSTREL_ and the key's path); a listener on another specific address
// could not be reached where the port is published, and the start is refused.

bool WildcardHost(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

bool LoopbackHost(const std::string& host) { return host.rfind("127.", 0) == 0 || host == "::1"; }

// "host:port", "[v6]:port" or ":port"; false when there is no port.
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    *host = addr.substr(0, colon);
    *port = addr.substr(colon + 1);
  }
  return !port->empty();
}

// ${NAME} references in a configuration value, from the container's environment as the server
// would substitute them.
std::string SubstituteEnv(const std::string& text, const std::vector<std::string>& env) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find("${", i);
    const size_t close = open == std::string::npos ? open : text.find('}', open + 2);
    if (close == std::string::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    const std::string name = text.substr(open + 2, close - open - 2) + "=";
    for (const auto& e : env) {
      if (e.rfind(name, 0) == 0) {
        out += e.substr(name.size());
        break;
      }
    }
    i = close + 1;
  }
  return out;
}

struct ListenKey {
  std::string env;       // the override variable: OSTREL_API_SERVICES_READER_GRPC_LISTEN_ADDRESS
  std::string address;   // as the file gives it
  bool listener = true;  // "listen_address"; else an "address" the server dials (remote_directory)
};

void CollectListenAddresses(const YAML::Node& n, const std::string& path, int depth, std::vector<ListenKey>* out) {
  if (depth > 32 || !n.IsMap()) return;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    std::string key = kv.first.Scalar();
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string child = path.empty() ? key : path + "_" + key;
    if ((key == "listen_address" || key == "address") && kv.second.IsScalar()) {
      std::string name = "OSTREL_" + child;
      for (char& ch : name) ch = ch == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out->push_back({name, kv.second.Scalar(), key == "listen_address"});
    } else {
      CollectListenAddresses(kv.second, child, depth + 1, out);
    }
  }
}

// The server's configuration file among its (host-mapped) arguments: "--config-file PATH", "-c PATH"
// or "--config-file=PATH".
std::string ConfigFileArg(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if ((a == "--config-file" || a == "-c") && i + 1 < argv.size()) return argv[i + 1];
    if (a.rfind("--config-file=", 0) == 0) return a.substr(std::strlen("--config-file="));
  }
  return "";
}

// The settings that name a file or folder: a scalar whose key ends in "_path" or is "filename", with
// the override variable that replaces it (as CollectListenAddresses names them).
void CollectPathSettings(const YAML::Node& n, const std::string& path, int depth, std::vector<ListenKey>* out) {
  if (depth > 32 || !n.IsMap()) return;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    std::string key = kv.first.Scalar();
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string child = path.empty() ? key : path + "_" + key;
    const bool names_path = key == "filename" || (key.size() > 5 && key.compare(key.size() - 5, 5, "_path") == 0);
    if (names_path && kv.second.IsScalar()) {
      std::string name = "OSTREL_" + child;
      for (char& ch : name) ch = ch == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out->push_back({name, kv.second.Scalar(), false});
    } else {
      CollectPathSettings(kv.second, child, depth + 1, out);
    }
  }
}

// A container sees this machine's files only through its mounts: every other absolute path is in its
// own file system, which goes with the container. The server here runs on the host, so each file
// setting of its configuration is overridden in `env` with the host path of what the container would
// open (`map`: a path in the container to the host's): a path on no mount lands in the container's
// own folder. `container_env` is the environment as the container has it (its paths unmapped).
void MapPathSettings(const std::vector<std::string>& argv, const std::vector<std::string>& container_env,
                     const std::function<std::string(const std::string&)>& map, std::vector<std::string>* env) {
  const std::string file = ConfigFileArg(argv);
  if (file.empty()) return;
  std::vector<ListenKey> keys;
  try {
    CollectPathSettings(YAML::LoadFile(file), "", 0, &keys);
  } catch (const std::exception&) {
    return;  // the server reports a configuration it cannot read
  }
  // The server fills these from its home when they are not set; its home is in the container already.
  static const std::set<std::string> kServerDefaults = {"OSTREL_CFG_DIR", "OSTREL_CERTS_DIR", "OSTREL_DB_DIR",
                                                        "OSTREL_DECISIONS_DIR"};
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& e : container_env) {
      if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    }
    if (name == "HOME") return std::string("/root");
    return std::nullopt;
  };
  for (const ListenKey& k : keys) {
    std::string text = k.address;
    if (auto o = lookup(k.env)) {
      text = *o;  // an override is taken as it stands
    } else {
      std::string out;
      bool defaulted = false;
      for (size_t i = 0; i < text.size();) {
        const size_t open = text.find("${", i);
        const size_t close = open == std::string::npos ? open : text.find('}', open + 2);
        if (close == std::string::npos) {
          out += text.substr(i);
          break;
        }
        out += text.substr(i, open - i);
        const std::string name = text.substr(open + 2, close - open - 2);
        if (auto v = lookup(name)) {
          out += *v;
        } else if (kServerDefaults.count(name) > 0) {
          defaulted = true;
        }
        i = close + 1;
      }
      if (defaulted) continue;
      text = out;
    }
    if (text.empty() || text[0] != '/') continue;
    const std::string mapped = map(text);
    auto e = std::find_if(env->begin(), env->end(), [&](const std::string& x) { return x.rfind(k.env + "=", 0) == 0; });
    if (e != env->end()) {
      *e = k.env + "=" + mapped;
    } else {
      env->push_back(k.env + "=" + mapped);
    }
  }
}

// Adds to `env` (replacing an entry of the same name) the overrides that bind the server's listeners
// to the host addresses their ports are published on.
Status BindPublishedAddresses(const json& host_config, const std::vector<std::string>& argv,
                              std::vector<std::string>* env) {
  std::map<std::string, std::string> published;  // port -> the one specific host address
  if (host_config.contains("PortBindings") && host_config["PortBindings"].is_object()) {
    for (const auto& [key, list] : host_config["PortBindings"].items()) {
      const size_t slash = key.find('/');
      if (slash != std::string::npos && key.substr(slash + 1) != "tcp") continue;
      if (!list.is_array()) continue;
      const std::string port = key.substr(0, slash);
      std::set<std::string> ips;
      bool everywhere = false;
      for (const auto& b : list) {
        const std::string ip = b.is_object() ? b.value("HostIp", "") : "";
        if (WildcardHost(ip)) everywhere = true;
        ips.insert(ip);
      }
      if (everywhere) continue;  // published on every interface: any listener will do
      if (ips.size() > 1) {
        return Unexpected(
            Errorf("port %s is published on several host addresses: this engine runs containers on "
                   "the host network, where one listener has one address",
                   port));
      }
      if (!ips.empty()) published[port] = *ips.begin();
    }
  }
  if (published.empty()) return {};
  const std::string file = ConfigFileArg(argv);
  if (file.empty()) {
    return Unexpected(
        Errorf("cannot bind the published ports to their host addresses: the server's arguments name "
               "no configuration file"));
  }
  std::vector<ListenKey> keys;
  try {
    CollectListenAddresses(YAML::LoadFile(file), "", 0, &keys);
  } catch (const std::exception& e) {
    return Unexpected(
        Errorf("cannot bind the published ports to their host addresses: reading %s: %s", file, e.what()));
  }
  // An address the server dials to reach one of its own listeners (the directory through
  // remote_directory.address) moves with that listener.
  std::map<std::string, std::string> moved;
  auto set_env = [&](const std::string& name, const std::string& value) {
    auto e = std::find_if(env->begin(), env->end(), [&](const std::string& x) { return x.rfind(name + "=", 0) == 0; });
    if (e != env->end()) {
      *e = name + "=" + value;
    } else {
      env->push_back(name + "=" + value);
    }
  };
  auto effective = [&](const ListenKey& k) {
    auto e = std::find_if(env->begin(), env->end(), [&](const std::string& x) { return x.rfind(k.env + "=", 0) == 0; });
    return SubstituteEnv(e != env->end() ? e->substr(k.env.size() + 1) : k.address, *env);
  };
  for (const ListenKey& k : keys) {
    if (!k.listener) continue;
    const std::string current = effective(k);
    std::string host, port;
    if (!SplitHostPort(current, &host, &port)) continue;  // the server reports what it cannot use
    auto it = published.find(port);
    if (it == published.end()) continue;
    const std::string& want = it->second;
    if (host == want || (host == "localhost" && LoopbackHost(want))) continue;
    if (!WildcardHost(host)) {
      return Unexpected(
          Errorf("port %s is published on %s but the server listens on %s: this engine runs containers "
                 "on the host network and cannot forward between addresses",
                 port, want, current));
    }
    const std::string bound = (want.find(':') != std::string::npos ? "[" + want + "]" : want) + ":" + port;
    set_env(k.env, bound);
    moved[current] = bound;
  }
  for (const ListenKey& k : keys) {
    if (k.listener) continue;
    if (auto it = moved.find(effective(k)); it != moved.end()) set_env(k.env, it->second);
  }
  return {};
}

class EngineImpl : public Engine {
 public:
  explicit EngineImpl(Options opts) : opts_(std::move(opts)) {}
  ~EngineImpl() override { Shutdown(); }

  Status Listen() {
    std::error_code ec;
    fs::create_directories(opts_.Root, ec);
    if (ec) return Unexpected(Errorf("create %s: %s", opts_.Root, ec.message()));
    fs::create_directories(fs::path(opts_.Root) / "app", ec);
    fs::path link = fs::path(opts_.Root) / "app" / "ostreld";
    fs::remove(link, ec);
    fs::create_symlink(fs::absolute(opts_.ServerBinary), link, ec);
    if (ec) return Unexpected(Errorf("link %s: %s", link.string(), ec.message()));
    for (const auto& ref : opts_.Preloaded) AddImage(ref);
    LoadImages();

    if (!opts_.TCPAddress.empty()) OSTREL_RETURN_IF_ERROR(ListenTCP());
    if (opts_.Socket.empty()) return {};
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Unexpected(Errorf("socket: %s", std::strerror(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (opts_.Socket.size() >= sizeof addr.sun_path)
      return Unexpected(Errorf("socket path too long: %s", opts_.Socket));
    std::strcpy(addr.sun_path, opts_.Socket.c_str());
    ::unlink(opts_.Socket.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      return Unexpected(Errorf("listen on %s: %s", opts_.Socket, std::strerror(errno)));
    }
    ::chmod(opts_.Socket.c_str(), 0600);
    accept_ = std::thread([this] { AcceptLoop(fd_); });
    return {};
  }

  Status ListenTCP() {
    const std::string& a = opts_.TCPAddress;
    const size_t colon = a.rfind(':');
    if (colon == std::string::npos) return Unexpected(Errorf("invalid TCP address %s", a));
    std::string host = a.substr(0, colon), port = a.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return Unexpected(Errorf("resolve %s: %s", a, gai_strerror(rc)));
    }
    tcp_fd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = tcp_fd_ >= 0 && ::bind(tcp_fd_, res->ai_addr, res->ai_addrlen) == 0 && ::listen(tcp_fd_, 64) == 0;
    ::freeaddrinfo(res);
    if (!ok) return Unexpected(Errorf("listen on %s: %s", a, std::strerror(errno)));
    if (!opts_.TLSCert.empty()) {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      tls_.reset(ctx, SSL_CTX_free);
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      if (SSL_CTX_use_certificate_chain_file(ctx, opts_.TLSCert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, opts_.TLSKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        return Unexpected(
            Errorf("engine: TLS certificate %s: %s", opts_.TLSCert, ERR_error_string(ERR_get_error(), nullptr)));
      }
      if (!opts_.TLSCA.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, opts_.TLSCA.c_str(), nullptr) != 1) {
          return Unexpected(
              Errorf("engine: TLS authority %s: %s", opts_.TLSCA, ERR_error_string(ERR_get_error(), nullptr)));
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
    }
    tcp_accept_ = std::thread([this] { AcceptLoop(tcp_fd_, tls_); });
    return {};
  }

  void Shutdown() override {
    if (stopped_.exchange(true)) return;
    for (int lfd : {fd_, tcp_fd_}) {
      if (lfd < 0) continue;
      ::shutdown(lfd, SHUT_RDWR);
      ::close(lfd);
    }
    if (accept_.joinable()) accept_.join();
    if (tcp_accept_.joinable()) tcp_accept_.join();
    if (!opts_.Socket.empty()) ::unlink(opts_.Socket.c_str());
    std::vector<std::shared_ptr<Container>> all;
    {
      ostrel::MutexLock lock(mu_);
      for (auto& [id, c] : containers_) all.push_back(c);
    }
    for (auto& c : all) StopContainer(c, 2);
    ostrel::UniqueLock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this]() REQUIRES(mu_) { return reapers_ == 0; });
    for (auto& c : all) {
      std::error_code ec;
      fs::remove_all(c->Dir, ec);
    }
    // Connections still streaming end when their sockets are shut down.
    for (int cfd : conns_) ::shutdown(cfd, SHUT_RDWR);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(5), [this]() REQUIRES(mu_) { return active_ == 0; });
  }

 private:
  // Ends TLS on `c` and relays the plain bytes through a socket pair whose other end is returned; the
  // relay runs until either side closes.
  static int TerminateTLS(int c, const std::shared_ptr<SSL_CTX>& tls) {
    SSL* ssl = SSL_new(tls.get());
    SSL_set_fd(ssl, c);
    int sv[2];
    if (SSL_accept(ssl) != 1 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      SSL_free(ssl);
      ::close(c);
      return -1;
    }
    std::thread([ssl, c, plain = sv[0], tls] {
      char buf[16384];
      for (;;) {
        pollfd fds[2] = {{c, POLLIN, 0}, {plain, POLLIN, 0}};
        if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          if (::send(plain, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const ssize_t n = ::recv(plain, buf, sizeof buf, 0);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) != n) break;
        }
      }
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(c);
      ::close(plain);
    }).detach();
    return sv[1];
  }

  void AcceptLoop(int lfd, std::shared_ptr<SSL_CTX> tls = nullptr) {
    while (!stopped_) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (tls) {
        c = TerminateTLS(c, tls);
        if (c < 0) continue;
      }
      {
        ostrel::MutexLock lock(mu_);
        conns_.insert(c);
        ++active_;
      }
      std::thread([this, c] {
        Serve(c);
        ::close(c);
        ostrel::MutexLock lock(mu_);
        conns_.erase(c);
        --active_;
        cv_.notify_all();
      }).detach();
    }
  }

  // Reads requests until the peer closes or a streamed answer ends the connection.
  void Serve(int fd) {
    std::string buf;
    char chunk[8192];
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > (1 << 20)) return;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      Request req;
      std::istringstream head(buf.substr(0, end));
      std::string line;
      std::getline(head, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string target, proto;
      std::istringstream(line) >> req.method >> target >> proto;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers[name] = value;
      }
      buf.erase(0, end + 4);
      size_t length = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
      if (length > (16u << 20)) return;
      if (auto it = req.headers.find("expect");
          it != req.headers.end() && it->second == "100-continue" && buf.size() < length) {
        WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      while (buf.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      size_t q = target.find('?');
      std::string path = target.substr(0, q);
      if (q != std::string::npos) {
        std::string qs = target.substr(q + 1);
        size_t pos = 0;
        while (pos <= qs.size()) {
          size_t amp = qs.find('&', pos);
          std::string kv = qs.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
          size_t eq = kv.find('=');
          if (!kv.empty())
            req.query[UrlDecode(kv.substr(0, eq))] = eq == std::string::npos ? "" : UrlDecode(kv.substr(eq + 1));
          if (amp == std::string::npos) break;
          pos = amp + 1;
        }
      }
      static const RE2 version_re(R"(/v[0-9]+\.[0-9]+(/.*))");
      std::string rest;
      if (RE2::FullMatch(path, version_re, &rest)) path = rest;
      req.path = UrlDecode(path);
      if (!Handle(fd, req)) return;
    }
  }

  // Answers one request; false when the connection must close.
  bool Handle(int fd, const Request& req) {
    const std::string& p = req.path;
    if (p == "/_ping") {
      Reply(fd, 200, "OK", "text/plain");
      return true;
    }
    if (p == "/version") {
      Reply(fd, 200, json{{"Version", "stand-in"}, {"ApiVersion", kAPIVersion}, {"Os", "linux"}}.dump());
      return true;
    }
    if (p == "/images/create" && req.method == "POST") return Pull(fd, req);
    if (p == "/images/json" && req.method == "GET") {
      ListImages(fd, req);
      return true;
    }
    if (p.rfind("/images/", 0) == 0 && req.method == "DELETE") {
      RemoveImage(fd, p.substr(8));
      return true;
    }
    if (p == "/containers/create" && req.method == "POST") {
      Create(fd, req);
      return true;
    }
    if (p == "/containers/json" && req.method == "GET") {
      ListContainers(fd, req);
      return true;
    }
    static const RE2 cre(R"(/containers/([^/]+)(?:/([a-z]+))?)");
    std::string key, action;
    if (RE2::FullMatch(p, cre, &key, &action)) {
      auto c = Find(key);
      if (!c) {
        ReplyError(fd, 404, "No such container: " + key);
        return true;
      }
      if (action.empty() && req.method == "DELETE")
        return Remove(fd, c,
                      req.query.count("force") > 0 && req.query.at("force") != "0" && req.query.at("force") != "false");
      if (action == "json" && req.method == "GET") {
        Inspect(fd, c);
        return true;
      }
      if (action == "start" && req.method == "POST") {
        StartContainer(fd, c);
        return true;
      }
      if (action == "stop" && req.method == "POST") {
        int t = 10;
        if (auto it = req.query.find("t"); it != req.query.end()) t = std::atoi(it->second.c_str());
        bool was_running;
        {
          ostrel::MutexLock lock(mu_);
          was_running = c->State == "running";
        }
        if (!was_running) {
          Reply(fd, 304, "");
          return true;
        }
        StopContainer(c, t);
        Reply(fd, 204, "");
        return true;
      }
      if (action == "wait" && req.method == "POST") {
        // "removed" waits for the removal, any other condition for the end of the process.
        const bool removed = req.query.count("condition") > 0 && req.query.at("condition") == "removed";
        ostrel::UniqueLock lock(mu_);
        cv_.wait(lock, [&] { return (removed ? c->Removed : c->State != "running") || stopped_; });
        int code = c->ExitCode;
        lock.unlock();
        Reply(fd, 200, json{{"StatusCode", code}, {"Error", nullptr}}.dump() + "\n");
        return true;
      }
      if (action == "logs" && req.method == "GET") {
        Logs(fd, c, req);
        return false;
      }
    }
    ReplyError(fd, 404, "page not found");
    return true;
  }

  // ---- images ----

  void AddImage(const std::string& ref) {
    auto [name, tag] = SplitRef(ref);
    std::string full = name + ":" + (tag.empty() ? "latest" : tag);
    ostrel::MutexLock lock(mu_);
    images_[full] = Image{ImageID(full), full};
  }

  void SaveImages() {
    json j = json::array();
    {
      ostrel::MutexLock lock(mu_);
      for (const auto& [ref, img] : images_) j.push_back(ref);
    }
    std::ofstream(fs::path(opts_.Root) / "images.json") << j.dump();
  }

  void LoadImages() {
    std::ifstream f(fs::path(opts_.Root) / "images.json");
    if (!f) return;
    std::stringstream ss;
    ss << f.rdbuf();
    json j = json::parse(ss.str(), nullptr, false);
    if (!j.is_array()) return;
    for (const auto& r : j) {
      if (r.is_string()) AddImage(r.get<std::string>());
    }
  }

  bool Pullable(const std::string& name, const std::string& full) const {
    for (const auto& p : opts_.Pullable) {
      if (p == "*" || p == name || p == full) return true;
    }
    return false;
  }

  bool Pull(int fd, const Request& req) {
    std::string name = req.query.count("fromImage") ? req.query.at("fromImage") : "";
    std::string tag = req.query.count("tag") ? req.query.at("tag") : "";
    if (name.empty()) {
      ReplyError(fd, 400, "fromImage is required");
      return true;
    }
    if (auto it = req.query.find("platform");
        it != req.query.end() && !it->second.empty() && it->second.rfind("linux", 0) != 0) {
      ReplyError(fd, 400, Format("image platform %s is not supported", it->second));
      return true;
    }
    std::string full = name + ":" + (tag.empty() ? "latest" : tag);
    StreamHead(fd, "application/json");
    WriteAll(fd, json{{"status", "Pulling from " + name}, {"id", tag.empty() ? "latest" : tag}}.dump() + "\n");
    if (!Pullable(name, full)) {
      std::string msg =
          Format("pull access denied for %s, repository does not exist or may require 'docker login'", name);
      WriteAll(fd, json{{"errorDetail", {{"message", msg}}}, {"error", msg}}.dump() + "\n");
      return false;
    }
    AddImage(full);
    SaveImages();
    WriteAll(fd, json{{"status", "Digest: " + ImageID(full)}}.dump() + "\n");
    WriteAll(fd, json{{"status", "Status: Downloaded newer image for " + full}}.dump() + "\n");
    return false;
  }

  // The engine's reference filter: "name" matches every tag of the name, "name:tag" only that one.
  std::vector<Image> MatchImages(const std::string& ref) {
    auto [name, tag] = SplitRef(ref);
    std::vector<Image> out;
    ostrel::MutexLock lock(mu_);
    for (const auto& [full, img] : images_) {
      auto [iname, itag] = SplitRef(full);
      if (iname == name && (tag.empty() || itag == tag)) out.push_back(img);
    }
    return out;
  }

  void ListImages(int fd, const Request& req) {
    std::vector<Image> list;
    json filters = json::parse(req.query.count("filters") ? req.query.at("filters") : "{}", nullptr, false);
    if (filters.is_object() && filters.contains("reference")) {
      for (const auto& [ref, _] : filters["reference"].items()) {
        auto m = MatchImages(ref);
        list.insert(list.end(), m.begin(), m.end());
      }
    } else {
      ostrel::MutexLock lock(mu_);
      for (const auto& [full, img] : images_) list.push_back(img);
    }
    json out = json::array();
    for (const auto& img : list) out.push_back({{"Id", img.ID}, {"RepoTags", {img.Ref}}, {"Containers", -1}});
    Reply(fd, 200, out.dump());
  }

  void RemoveImage(int fd, const std::string& id) {
    std::string removed;
    {
      ostrel::MutexLock lock(mu_);
      for (auto it = images_.begin(); it != images_.end(); ++it) {
        if (it->second.ID == id || it->first == id) {
          removed = it->second.Ref;
          images_.erase(it);
          break;
        }
      }
    }
    if (removed.empty()) {
      ReplyError(fd, 404, "No such image: " + id);
      return;
    }
    SaveImages();
    Reply(fd, 200, json::array({{{"Untagged", removed}}}).dump());
  }

  // ---- containers ----

  std::shared_ptr<Container> Find(const std::string& key) {
    ostrel::MutexLock lock(mu_);
    if (auto it = containers_.find(key); it != containers_.end()) return it->second;
    for (const auto& [id, c] : containers_) {
      if (c->Name == key || c->Name == "/" + key) return c;
    }
    for (const auto& [id, c] : containers_) {
      if (key.size() >= 4 && id.rfind(key, 0) == 0) return c;
    }
    return nullptr;
  }

  void Create(int fd, const Request& req) {
    json cfg = json::parse(req.body, nullptr, false);
    if (!cfg.is_object()) {
      ReplyError(fd, 400, "invalid JSON in the container configuration");
      return;
    }
    std::string name = req.query.count("name") ? req.query.at("name") : "";
    static const RE2 name_re("/?[a-zA-Z0-9][a-zA-Z0-9_.-]+");
    if (!name.empty() && !RE2::FullMatch(name, name_re)) {
      ReplyError(fd, 400, Format("Invalid container name (%s), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed", name));
      return;
    }
    if (auto it = req.query.find("platform");
        it != req.query.end() && !it->second.empty() && it->second.rfind("linux", 0) != 0) {
      ReplyError(fd, 400, Format("image platform %s is not supported", it->second));
      return;
    }
    std::string image = cfg.value("Image", "");
    if (MatchImages(image).empty()) {
      ReplyError(fd, 404, "No such image: " + image);
      return;
    }
    auto c = std::make_shared<Container>();
    c->ID = RandomID();
    c->Name = name.empty() ? c->ID.substr(0, 12) : (name[0] == '/' ? name.substr(1) : name);
    c->Image = image;
    c->Config = cfg;
    c->Tty = cfg.value("Tty", false);
    const json& host = cfg.contains("HostConfig") && cfg["HostConfig"].is_object() ? cfg["HostConfig"] : json::object();
    c->AutoRemove = host.value("AutoRemove", false);
    c->Mounts.push_back({"/app", (fs::path(opts_.Root) / "app").string()});
    if (host.contains("Binds") && host["Binds"].is_array()) {
      for (const auto& b : host["Binds"]) {
        if (!b.is_string()) continue;
        std::string spec = b.get<std::string>();
        size_t first = spec.find(':');
        if (first == std::string::npos) {
          ReplyError(fd, 400, "invalid bind mount: '" + spec + "'");
          return;
        }
        size_t second = spec.find(':', first + 1);
        std::string hostp = spec.substr(0, first);
        std::string contp =
            spec.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (hostp.empty() || hostp[0] != '/' || contp.empty() || contp[0] != '/') {
          ReplyError(fd, 400, "invalid bind mount: '" + spec + "'");
          return;
        }
        std::error_code ec;
        fs::create_directories(hostp, ec);  // as the engine does for a missing bind source
        c->Mounts.push_back({contp, hostp});
      }
    }
    // Published ports must keep their numbers: the process listens on the host itself.
    if (host.contains("PortBindings") && host["PortBindings"].is_object()) {
      for (const auto& [key, list] : host["PortBindings"].items()) {
        std::string port = key.substr(0, key.find('/'));
        if (!list.is_array()) continue;
        for (const auto& b : list) {
          std::string hp = b.is_object() ? b.value("HostPort", "") : "";
          if (!hp.empty() && hp != port) {
            ReplyError(fd, 400,
                       Format("port %s published on host port %s: this engine runs containers on the host network and "
                              "cannot remap ports",
                              port, hp));
            return;
          }
        }
      }
    }
    {
      ostrel::MutexLock lock(mu_);
      for (const auto& [id, other] : containers_) {
        if (other->Name == c->Name) {
          lock_release_error(fd, c->Name, other->ID);
          return;
        }
      }
      c->Dir = (fs::path(opts_.Root) / "containers" / c->ID).string();
      containers_[c->ID] = c;
    }
    std::error_code ec;
    fs::create_directories(fs::path(c->Dir) / "rootfs" / "root", ec);
    Reply(fd, 201, json{{"Id", c->ID}, {"Warnings", json::array()}}.dump());
  }

  // Called with mu_ held; the reply happens after the lock is gone in the caller's scope, so keep it short.
  void lock_release_error(int fd, const std::string& name, const std::string& id) {
    ReplyError(fd, 409,
               Format("Conflict. The container name \"/%s\" is already in use by container \"%s\". You have to remove "
                      "(or rename) that container to be able to reuse that name.",
                      name, id));
  }

  // The host path of a path inside the container.
  static std::string MapPath(const Container& c, const std::string& p) {
    if (p.empty() || p[0] != '/') return p;
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& m : c.Mounts) {
      const std::string& cp = m.first;
      bool under = p == cp || (p.rfind(cp, 0) == 0 && (cp == "/" || p[cp.size()] == '/'));
      if (under && (best == nullptr || cp.size() > best->first.size())) best = &m;
    }
    if (best != nullptr) return best->second + p.substr(best->first == "/" ? 0 : best->first.size());
    return c.Dir + "/rootfs" + p;
  }

  // An argument with an absolute path, alone or after "--name=", is mapped; other text is kept.
  static std::string MapArg(const Container& c, const std::string& a) {
    if (!a.empty() && a[0] == '/') return MapPath(c, a);
    if (a.rfind("-", 0) == 0) {
      size_t eq = a.find('=');
      if (eq != std::string::npos && eq + 1 < a.size() && a[eq + 1] == '/')
        return a.substr(0, eq + 1) + MapPath(c, a.substr(eq + 1));
    }
    return a;
  }

  static std::vector<std::string> Strings(const json& j, const char* key) {
    std::vector<std::string> out;
    if (j.contains(key) && j[key].is_array()) {
      for (const auto& v : j[key]) {
        if (v.is_string()) out.push_back(v.get<std::string>());
      }
    }
    return out;
  }

  void StartContainer(int fd, const std::shared_ptr<Container>& c) {
    {
      ostrel::MutexLock lock(mu_);
      if (c->State == "running") {
        Reply(fd, 304, "");
        return;
      }
    }
    std::vector<std::string> argv = Strings(c->Config, "Entrypoint");
    for (auto& a : Strings(c->Config, "Cmd")) argv.push_back(a);
    if (argv.empty()) {
      ReplyError(fd, 400, "No command specified");
      return;
    }
    std::string workdir = c->Config.value("WorkingDir", "");
    if (workdir.empty()) workdir = "/";
    std::string host_wd = MapPath(*c, workdir);
    std::string prog = argv[0];
    if (prog.find('/') != std::string::npos && prog[0] != '/') prog = workdir + "/" + prog;
    prog = MapPath(*c, prog);
    for (size_t i = 1; i < argv.size(); ++i) argv[i] = MapArg(*c, argv[i]);
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "HOME=" + c->Dir + "/rootfs/root", "HOSTNAME=" + c->ID.substr(0, 12)};
    for (const auto& e : Strings(c->Config, "Env")) {
      size_t eq = e.find('=');
      if (eq == std::string::npos) continue;
      std::string value = e.substr(eq + 1);
      env.push_back(e.substr(0, eq + 1) + (value.rfind("/", 0) == 0 ? MapPath(*c, value) : value));
    }
    {
      const json& host = c->Config.contains("HostConfig") && c->Config["HostConfig"].is_object()
                             ? c->Config["HostConfig"]
                             : json::object();
      MapPathSettings(
          argv, Strings(c->Config, "Env"), [&](const std::string& p) { return MapPath(*c, p); }, &env);
      if (Status st = BindPublishedAddresses(host, argv, &env); !st) {
        ReplyError(fd, 400, st.error().message());
        return;
      }
    }
    std::error_code ec;
    fs::create_directories(host_wd, ec);
    std::string log = c->Dir + "/log";
    int logfd = ::open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (logfd < 0) {
      ReplyError(fd, 500, Format("open %s: %s", log, std::strerror(errno)));
      return;
    }
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) {
      ::close(logfd);
      ReplyError(fd, 500, "pipe failed");
      return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::dup2(logfd, 1);
      ::dup2(logfd, 2);
      if (::chdir(host_wd.c_str()) == 0) ::execve(prog.c_str(), cargv.data(), cenv.data());
      int e = errno;
      ssize_t ignored = ::write(errpipe[1], &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    }
    ::close(errpipe[1]);
    ::close(logfd);
    if (pid < 0) {
      ::close(errpipe[0]);
      ReplyError(fd, 500, Format("fork: %s", std::strerror(errno)));
      return;
    }
    int child_errno = 0;
    ssize_t n = ::read(errpipe[0], &child_errno, sizeof child_errno);
    ::close(errpipe[0]);
    if (n == sizeof child_errno) {
      ::waitpid(pid, nullptr, 0);
      ReplyError(fd, 400,
                 Format("failed to create task for container: exec: %q: %s", argv[0], std::strerror(child_errno)));
      return;
    }
    {
      ostrel::MutexLock lock(mu_);
      c->Pid = pid;
      c->State = "running";
      ++reapers_;
    }
    std::thread([this, c] { Reap(c); }).detach();
    Reply(fd, 204, "");
  }

  void Reap(const std::shared_ptr<Container>& c) {
    int status = 0;
    while (::waitpid(c->Pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool remove;
    {
      ostrel::MutexLock lock(mu_);
      c->ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      c->State = "exited";
      c->Pid = 0;
      remove = c->AutoRemove;
    }
    cv_.notify_all();
    if (remove && !stopped_) {
      // Give followers of the log a moment to read its end, as the engine's log driver keeps it until
      // the removal completes.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Drop(c);
    }
    ostrel::MutexLock lock(mu_);
    --reapers_;
    cv_.notify_all();
  }

  void Drop(const std::shared_ptr<Container>& c) {
    {
      ostrel::MutexLock lock(mu_);
      if (c->Removed) return;
      c->Removed = true;
      containers_.erase(c->ID);
    }
    std::error_code ec;
    fs::remove_all(c->Dir, ec);
    cv_.notify_all();
  }

  void StopContainer(const std::shared_ptr<Container>& c, int seconds) {
    pid_t pid;
    {
      ostrel::MutexLock lock(mu_);
      if (c->State != "running") return;
      pid = c->Pid;
    }
    ::kill(-pid, SIGTERM);
    ostrel::UniqueLock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(seconds < 0 ? 10 : seconds), [&] { return c->State != "running"; })) {
      ::kill(-pid, SIGKILL);
      cv_.wait(lock, [&] { return c->State != "running"; });
    }
  }

  bool Remove(int fd, const std::shared_ptr<Container>& c, bool force) {
    bool running;
    {
      ostrel::MutexLock lock(mu_);
      running = c->State == "running";
    }
    if (running && !force) {
      ReplyError(
          fd, 409,
          Format(
              "You cannot remove a running container %s. Stop the container before attempting removal or force remove",
              c->ID));
      return true;
    }
    if (running) StopContainer(c, 0);
    Drop(c);
    Reply(fd, 204, "");
    return true;
  }

  json Summary(const Container& c) {
    json ports = json::array();
    const json& host = c.Config.contains("HostConfig") ? c.Config["HostConfig"] : json::object();
    if (host.contains("PortBindings") && host["PortBindings"].is_object()) {
      for (const auto& [key, list] : host["PortBindings"].items()) {
        std::string port = key.substr(0, key.find('/'));
        std::string type = key.find('/') == std::string::npos ? "tcp" : key.substr(key.find('/') + 1);
        for (const auto& b : list) {
          std::string hp = b.is_object() ? b.value("HostPort", "") : "";
          ports.push_back({{"IP", b.is_object() ? b.value("HostIp", "") : ""},
                           {"PrivatePort", std::atoi(port.c_str())},
                           {"PublicPort", std::atoi(hp.empty() ? port.c_str() : hp.c_str())},
                           {"Type", type}});
        }
      }
    }
    return {{"Id", c.ID},
            {"Names", {"/" + c.Name}},
            {"Image", c.Image},
            {"State", c.State},
            {"Status", c.State == "running" ? "Up" : Format("Exited (%d)", c.ExitCode)},
            {"Ports", ports}};
  }

  void ListContainers(int fd, const Request& req) {
    json filters = json::parse(req.query.count("filters") ? req.query.at("filters") : "{}", nullptr, false);
    bool all = req.query.count("all") > 0 && req.query.at("all") != "0" && req.query.at("all") != "false";
    auto values = [&](const char* key) {
      std::vector<std::string> out;
      if (filters.is_object() && filters.contains(key)) {
        for (const auto& [v, _] : filters[key].items()) out.push_back(v);
      }
      return out;
    };
    auto statuses = values("status");
    auto names = values("name");
    std::vector<std::unique_ptr<RE2>> name_res;
    for (const auto& n : names) {
      auto re = std::make_unique<RE2>(n, RE2::Quiet);
      if (!re->ok()) {
        ReplyError(fd, 400, "invalid filter 'name=" + n + "'");
        return;
      }
      name_res.push_back(std::move(re));
    }
    json out = json::array();
    ostrel::MutexLock lock(mu_);
    for (const auto& [id, c] : containers_) {
      if (statuses.empty() && !all && c->State != "running") continue;
      if (!statuses.empty() && std::find(statuses.begin(), statuses.end(), c->State) == statuses.end()) continue;
      bool name_ok = name_res.empty();
      // The engine matches the pattern anywhere in the name, which starts with "/".
      for (const auto& re : name_res) name_ok = name_ok || RE2::PartialMatch("/" + c->Name, *re);
      if (!name_ok) continue;
      out.push_back(Summary(*c));
    }
    Reply(fd, 200, out.dump());
  }

  void Inspect(int fd, const std::shared_ptr<Container>& c) {
    ostrel::MutexLock lock(mu_);
    json j = {{"Id", c->ID},
              {"Name", "/" + c->Name},
              {"Image", c->Image},
              {"State",
               {{"Status", c->State}, {"Running", c->State == "running"}, {"Pid", c->Pid}, {"ExitCode", c->ExitCode}}},
              {"Config", c->Config},
              {"HostConfig", c->Config.value("HostConfig", json::object())}};
    Reply(fd, 200, j.dump());
  }

  // Positions `fd` at the start of its last `n` lines (a line end at the very end closes the last line).
  static void SeekToLastLines(int fd, long n) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    off_t pos = st.st_size;
    if (n <= 0) {
      ::lseek(fd, pos, SEEK_SET);
      return;
    }
    long seen = 0;
    char buf[8192];
    while (pos > 0) {
      const off_t start = pos > static_cast<off_t>(sizeof buf) ? pos - static_cast<off_t>(sizeof buf) : 0;
      const ssize_t got = ::pread(fd, buf, static_cast<size_t>(pos - start), start);
      if (got <= 0) break;
      for (ssize_t i = got - 1; i >= 0; --i) {
        if (buf[i] != '\n') continue;
        if (start + i == st.st_size - 1) continue;  // the final line end
        if (++seen == n) {
          ::lseek(fd, start + i + 1, SEEK_SET);
          return;
        }
      }
      pos = start;
    }
    ::lseek(fd, 0, SEEK_SET);
  }

  // Sends the container's output; with "follow" until the container has stopped and its output ended.
  void Logs(int fd, const std::shared_ptr<Container>& c, const Request& req) {
    bool follow = req.query.count("follow") > 0 && req.query.at("follow") != "0" && req.query.at("follow") != "false";
    StreamHead(fd, c->Tty ? "application/vnd.docker.raw-stream" : "application/vnd.docker.multiplexed-stream");
    int lf = ::open((c->Dir + "/log").c_str(), O_RDONLY | O_CLOEXEC);
    if (lf < 0) return;
    if (auto it = req.query.find("tail"); it != req.query.end() && it->second != "all") {
      SeekToLastLines(lf, std::strtol(it->second.c_str(), nullptr, 10));
    }
    char buf[8192];
    while (true) {
      ssize_t n = ::read(lf, buf, sizeof buf);
      if (n > 0) {
        std::string_view data(buf, static_cast<size_t>(n));
        bool ok;
        if (c->Tty) {
          ok = WriteAll(fd, data);
        } else {
          // Multiplexed frames: stream 1 (standard output), big-endian length.
          char head[8] = {1, 0, 0, 0, 0, 0, 0, 0};
          uint32_t len = static_cast<uint32_t>(n);
          head[4] = static_cast<char>(len >> 24);
          head[5] = static_cast<char>(len >> 16);
          head[6] = static_cast<char>(len >> 8);
          head[7] = static_cast<char>(len);
          ok = WriteAll(fd, std::string_view(head, 8)) && WriteAll(fd, data);
        }
        if (!ok) break;
        continue;
      }
      bool running;
      {
        ostrel::MutexLock lock(mu_);
        running = c->State == "running" || c->State == "created";
      }
      if (!follow || stopped_) break;
      if (!running) {
        // What the process wrote just before it ended.
        ssize_t rest;
        while ((rest = ::read(lf, buf, sizeof buf)) > 0) {
          if (c->Tty) WriteAll(fd, std::string_view(buf, static_cast<size_t>(rest)));
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(lf);
  }

  Options opts_;
  int fd_ = -1;
  std::atomic<bool> stopped_{false};
  std::thread accept_;
  int tcp_fd_ = -1;
  std::thread tcp_accept_;
  std::shared_ptr<SSL_CTX> tls_;
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  std::map<std::string, Image> images_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Container>> containers_ GUARDED_BY(mu_);
  std::set<int> conns_ GUARDED_BY(mu_);
  int active_ GUARDED_BY(mu_) = 0;
  int reapers_ GUARDED_BY(mu_) = 0;
};

}  // namespace

Result<std::unique_ptr<Engine>> Serve(Options opts) {
  if (opts.Socket.empty() && opts.TCPAddress.empty()) return Unexpected(Error("engine: no socket path or address"));
  if (opts.ServerBinary.empty()) return Unexpected(Error("engine: no server program"));
  if (opts.Root.empty()) return Unexpected(Error("engine: no state folder"));
  auto e = std::make_unique<EngineImpl>(std::move(opts));
  OSTREL_RETURN_IF_ERROR(e->Listen());
  return std::unique_ptr<Engine>(std::move(e));
}

}  // namespace ostrel::engine
