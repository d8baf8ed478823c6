/*
 * Drives a container engine through its HTTP API, using libcurl for transport and JSON for the
 * data. EngineEndpoint turns environment settings into a socket or TCP address, and New builds a
 * client on it and settles the API version before handing it out. The client's operations then
 * pass through one request function, Do, whose success means that an answer arrived, so the HTTP
 * status is left for the caller to check. Start and Run first apply their options to a runner,
 * which Create serializes as the container's configuration. Transport failures carry an error type
 * of their own, which EngineUnreachable recognizes.
 */
#include "ostrel/docker/docker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/core/error.h"
#include "internal/core/format.h"
#include "internal/xdg/xdg.h"

namespace ostrel::docker {
namespace {
using json = nlohmann::json;

// The newest API version this client speaks; older engines are spoken to in their own version.
constexpr std::string_view kClientAPIVersion = "1.43";

// Percent-encodes a value for use in a URL path segment or query. A slash is encoded too, so a
// value cannot spill into the next path segment: "a/b:1" becomes "a%2Fb%3A1". Bytes are taken as
// unsigned because isalnum is undefined for negative values and the hex form must stay two digits.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += Format("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// The engine takes filters as a JSON object of sets: {"name": ["x"]} is sent as
// {"name":{"x":true}}. Duplicate values therefore collapse into one, and the JSON must be escaped
// to survive in the query.
std::string FiltersQuery(const std::map<std::string, std::vector<std::string>>& filters) {
  json j = json::object();
  for (const auto& [k, vs] : filters) {
    json m = json::object();
    for (const auto& v : vs) m[v] = true;
    j[k] = m;
  }
  return "filters=" + Escape(j.dump());
}

struct Response {
  // Stays 0 when no HTTP answer arrived, which fails the 2xx checks.
  long status = 0;
  // Holds the answer unless a successful one was streamed to a callback; error answers are
  // collected here even then.
  std::string body;
  std::string api_version;  // the "Api-Version" header
};

// Header callback for libcurl, called once per header line with text that is not null-terminated.
// `user` points at the string that receives the version. The full size must be returned even for
// headers of no interest, since a smaller count aborts the transfer.
size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "api-version:";
  if (line.size() > kName.size()) {
    // Header names are case-insensitive, so the prefix is compared in lower case.
    std::string lower(line.substr(0, kName.size()));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == kName) {
      std::string v(line.substr(kName.size()));
      v.erase(0, v.find_first_not_of(" \t"));
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
      *static_cast<std::string*>(user) = v;
    }
  }
  return size * n;
}

// The engine's error text: its JSON "message", else the body.
Error EngineError(const Response& r) {
  std::string msg = r.body;
  // With exceptions off, a body that is not JSON parses to a discarded value, for which
  // is_object() is false, so the plain text is kept as the message.
  json j = json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) msg = j["message"].get<std::string>();
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return Errorf("Error response from daemon: %s", msg);
}

// The engine could not be reached at all (no socket, nothing listening, a TLS failure).
class UnreachableRep final : public ErrorRep {
 public:
  using ErrorRep::ErrorRep;
};

// Keeps no connection open: Do makes a fresh curl handle per request, so Run can stream logs on
// one thread while it waits on another. Those requests share version_ without a lock, so
// SetVersion or Negotiate must be finished before the client is used from several threads.
class EngineClient : public DockerClient {
 public:
  EngineClient(Endpoint ep, Settings settings) : ep_(std::move(ep)), settings_(std::move(settings)) {}
  // Expects the bare number, such as "1.41", because Do puts the "v" in front.
  void SetVersion(std::string v) { version_ = std::move(v); }

  // Settles on the lower of the client's and the engine's versions. An engine announcing 1.41 is
  // spoken to in 1.41, while one announcing 1.47, or sending no version header, gets 1.43. The
  // ping goes out unversioned because no common version is known yet.
  Status Negotiate() {
    Response r;
    OSTREL_RETURN_IF_ERROR(Do("GET", "/_ping", "", r, nullptr, /*versioned=*/false));
    version_ = std::string(kClientAPIVersion);
    if (!r.api_version.empty() && VersionLess(r.api_version, version_)) version_ = r.api_version;
    return {};
  }

  // Returns once the whole progress stream has been read, because a 2xx status alone does not mean
  // that the pull worked.
  Status PullImage(const std::string& image, const std::string& platform) override {
    auto [name, tag] = SplitTag(image);
    std::string q = "/images/create?fromImage=" + Escape(name);
    if (!tag.empty()) q += "&tag=" + Escape(tag);
    if (!platform.empty()) q += "&platform=" + Escape(platform);
    Response r;
    // The progress stream: one JSON message per line. Some failures reach the client only as an
    // "error" message in this stream, after the engine has accepted the pull.
    std::string pending;
    // Keeps the first error reported; later ones do not overwrite it.
    std::optional<std::string> stream_error;
    auto on_data = [&](std::string_view chunk) {
      pending.append(chunk);
      size_t nl;
      // Chunks can end anywhere in a line, so only complete lines are parsed and the remainder
      // waits in `pending` for the next chunk.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        json j = json::parse(line, nullptr, false);
        if (!stream_error && j.is_object()) {
          if (j.contains("errorDetail") && j["errorDetail"].is_object() && j["errorDetail"].contains("message")) {
            stream_error = j["errorDetail"]["message"].get<std::string>();
          } else if (j.contains("error") && j["error"].is_string()) {
            stream_error = j["error"].get<std::string>();
          }
        }
      }
      // Reading goes on after an error message, so the stream is drained to its end.
      return true;
    };
    OSTREL_RETURN_IF_ERROR(Do("POST", q, "", r, on_data));
    if (r.status / 100 != 2) return Unexpected(EngineError(r));
    // The last message may lack its newline; adding one sends it through the same parser.
    if (!pending.empty()) on_data("\n");
    if (stream_error) return Unexpected(Errorf("failed to pull image %s: %s", image, *stream_error));
    return {};
  }

  // True for exactly one match. A failed listing also gives false, so the caller cannot tell an
  // absent image from an engine error.
  bool ImageExists(const std::string& image) override {
    auto list = ListImages(image);
    return list.has_value() && list->size() == 1;
  }

  // Succeeds when nothing matches. With several matches it stops at the first failure, leaving
  // earlier images removed and later ones in place.
  Status RemoveImage(const std::string& image) override {
    OSTREL_ASSIGN_OR_RETURN(auto ids, ListImages(image));
    for (const auto& id : ids) {
      Response r;
      // The noprune flag keeps untagged parent images, which the engine would otherwise delete
      // along with this one.
      OSTREL_RETURN_IF_ERROR(Do("DELETE", "/images/" + Escape(id) + "?force=1&noprune=1", "", r));
      if (r.status / 100 != 2) return Unexpected(EngineError(r));
    }
    return {};
  }

  // An unknown name gives false, not an error.
  Result<bool> IsRunning(const std::string& name) override {
    OSTREL_ASSIGN_OR_RETURN(auto list, ListRunning(name));
    return list.size() == 1 && list[0].State == "running";
  }

  // Touches running containers only, so it succeeds at once when none has this name. The engine
  // gives the process 10 seconds to exit before killing it.
  Status Stop(const std::string& name) override {
    OSTREL_ASSIGN_OR_RETURN(auto list, ListRunning(name));
    for (const auto& c : list) {
      Response r;
      OSTREL_RETURN_IF_ERROR(Do("POST", "/containers/" + Escape(c.ID) + "/stop?t=10", "", r));
      // 304 means that the container had already stopped since it was listed, which is just as
      // good.
      if (r.status / 100 != 2 && r.status != 304) return Unexpected(EngineError(r));
      OSTREL_RETURN_IF_ERROR(AwaitRemoval(c.ID));
    }
    return {};
  }

  // A stopped container goes, so that its name is free for the next start: the engine removes an
  // auto-removed one only after it has stopped (its name stays taken for a moment after the stop call
  // returns), any other is removed here.
  Status AwaitRemoval(const std::string& id) {
    Response r;
    OSTREL_RETURN_IF_ERROR(Do("GET", "/containers/" + Escape(id) + "/json", "", r));
    // Already gone, which is the outcome wanted.
    if (r.status == 404) return {};
    if (r.status / 100 != 2) return Unexpected(EngineError(r));
    json j = json::parse(r.body, nullptr, false);
    const bool auto_remove = j.is_object() && j.contains("HostConfig") && j["HostConfig"].is_object() &&
                             j["HostConfig"].value("AutoRemove", false);
    if (!auto_remove) return RemoveContainer(id);
    Response w;
    OSTREL_RETURN_IF_ERROR(Do("POST", "/containers/" + Escape(id) + "/wait?condition=removed", "", w));
    // The engine may finish the removal between the inspection and this wait; the wait then finds
    // no container and answers 404.
    if (w.status / 100 != 2 && w.status != 404) return Unexpected(EngineError(w));
    return {};
  }

  // Removes a container even if it is running. A 404 counts as success, so losing a race against
  // another removal does no harm.
  Status RemoveContainer(const std::string& id) {
    Response d;
    OSTREL_RETURN_IF_ERROR(Do("DELETE", "/containers/" + Escape(id) + "?force=1", "", d));
    if (d.status / 100 != 2 && d.status != 404) return Unexpected(EngineError(d));
    return {};
  }

  // The containers of exactly this name that are not running (exited, dead or never started).
  Result<std::vector<ContainerSummary>> ListEnded(const std::string& name) {
    std::string pattern = "^/" + RegexQuote(name) + "$";
    OSTREL_ASSIGN_OR_RETURN(auto list,
                            List({{"status", {"exited", "dead", "created"}}, {"name", {pattern}}}, /*all=*/true));
    std::vector<ContainerSummary> out;
    for (auto& c : list) {
      if (c.State == "running") continue;
      for (const auto& n : c.Names) {
        if (n == "/" + name || n == name) {
          out.push_back(c);
          // One matching name is enough; without the break, a container with two matching names
          // would be listed twice.
          break;
        }
      }
    }
    return out;
  }

  // What the engine tells of one container: whether it runs, its exit code, whether it has a terminal.
  struct State {
    bool Running = false;
    int64_t ExitCode = 0;
    bool Tty = false;
  };
  // Fields missing from the answer keep their defaults, so an absent exit code reads as 0. A
  // container that no longer exists is an error here.
  Result<State> Inspect(const std::string& id) {
    Response r;
    OSTREL_RETURN_IF_ERROR(Do("GET", "/containers/" + Escape(id) + "/json", "", r));
    if (r.status / 100 != 2) return Unexpected(EngineError(r));
    json j = json::parse(r.body, nullptr, false);
    State st;
    if (j.is_object() && j.contains("State") && j["State"].is_object()) {
      const json& s = j["State"];
      st.Running = s.value("Running", false);
      if (s.contains("ExitCode") && s["ExitCode"].is_number_integer()) st.ExitCode = s["ExitCode"].get<int64_t>();
    }
    st.Tty = j.is_object() && j.contains("Config") && j["Config"].is_object() && j["Config"].value("Tty", false);
    return st;
  }

  // Gives an empty optional when no ended container has this name; otherwise it reports the first
  // one the engine lists. The inspection has to precede the log request because the Tty flag
  // decides how the log bytes are decoded.
  Result<std::optional<Ended>> EndedContainer(const std::string& name, int lines) override {
    OSTREL_ASSIGN_OR_RETURN(auto list, ListEnded(name));
    if (list.empty()) return std::optional<Ended>();
    Ended e;
    e.ID = list.front().ID;
    OSTREL_ASSIGN_OR_RETURN(State st, Inspect(e.ID));
    e.ExitCode = st.ExitCode;
    OSTREL_ASSIGN_OR_RETURN(e.Tail, LogTail(e.ID, st.Tty, lines));
    return std::optional<Ended>(std::move(e));
  }

  Result<std::optional<Observed>> Observe(const std::string& name,
                                          const std::function<void(std::string_view)>& on_line) override {
    // Unlike ListEnded and ListRunning, this asks for containers in any state, so one call can
    // report on a running or an ended one.
    const std::string pattern = "^/" + RegexQuote(name) + "$";
    OSTREL_ASSIGN_OR_RETURN(auto list, List({{"name", {pattern}}}, /*all=*/true));
    const ContainerSummary* pick = nullptr;
    for (const auto& c : list) {
      const bool named = std::any_of(c.Names.begin(), c.Names.end(),
                                     [&](const std::string& n) { return n == "/" + name || n == name; });
      // The first exact match is taken, and a running one replaces it. `pick` points into `list`,
      // which must stay unchanged while the pointer is in use.
      if (named && (pick == nullptr || c.State == "running")) pick = &c;
    }
    if (pick == nullptr) return std::optional<Observed>();
    Observed o;
    o.ID = pick->ID;
    auto st = Inspect(o.ID);
    // Removed in between: it has ended and its output is gone with it.
    if (!st) return std::optional<Observed>();
    // State and exit code are those from before the log is read, so a container can end while its
    // lines are being delivered and still be reported as running.
    o.Running = st->Running;
    o.ExitCode = st->ExitCode;
    std::string pending;
    OSTREL_RETURN_IF_ERROR(StreamLogs(o.ID, st->Tty, "", [&](std::string_view text) {
      pending.append(text);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        // The view points into `pending` and dies with the erase below, so on_line must copy
        // whatever it wants to keep.
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
      }
      // Erased once per chunk, after the last view into the buffer has been used; what remains is
      // the start of an unfinished line.
      pending.erase(0, start);
    }));
    if (!pending.empty()) on_line(pending);
    return std::optional<Observed>(std::move(o));
  }

  // Frees the name from ended containers and leaves a running one alone. No match is a success.
  Status RemoveEnded(const std::string& name) override {
    OSTREL_ASSIGN_OR_RETURN(auto list, ListEnded(name));
    for (const auto& c : list) OSTREL_RETURN_IF_ERROR(RemoveContainer(c.ID));
    return {};
  }

  // A container's output as it arrives, to `on_text`; `query` adds to the request (such as "&tail=20").
  // Without a terminal the engine frames the output in multiplexed records (a stream byte, three zero
  // bytes, a big-endian length), which are taken apart here even when a record spans two chunks; with
  // one it is raw.
  Status StreamLogs(const std::string& id, bool tty, const std::string& query,
                    const std::function<void(std::string_view)>& on_text) {
    std::string frame;  // the start of a record not yet complete
    auto on_data = [&](std::string_view chunk) {
      if (tty) {
        on_text(chunk);
        return true;
      }
      frame.append(chunk);
      size_t at = 0;
      // A record needs its 8 header bytes before its length can be read. Length bytes 00 00 01 02
      // give 258, so the record takes 266 bytes; if only 200 have arrived, the loop stops and
      // waits for more. The stream byte is ignored, so standard output and standard error are
      // merged in order of arrival.
      while (at + 8 <= frame.size()) {
        // Read as unsigned, since a length byte of 0x80 or more would otherwise be sign-extended
        // and spoil the sum.
        const auto* h = reinterpret_cast<const unsigned char*>(frame.data() + at);
        const size_t len = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | size_t{h[7]};
        if (at + 8 + len > frame.size()) break;
        on_text(std::string_view(frame.data() + at + 8, len));
        at += 8 + len;
      }
      // Drops the records already delivered, and must come after the loop because the views passed
      // to on_text point into this buffer.
      frame.erase(0, at);
      return true;
    };
    Response r;
    // Without "follow" the engine sends the output so far and ends the stream, so this call
    // returns even for a running container.
    OSTREL_RETURN_IF_ERROR(Do("GET", "/containers/" + Escape(id) + "/logs?stdout=1&stderr=1" + query, "", r, on_data));
    if (r.status / 100 != 2) return Unexpected(EngineError(r));
    // A record cut short by the end of the stream: what arrived of it.
    if (frame.size() > 8) on_text(std::string_view(frame).substr(8));
    return {};
  }

  // The last lines of a container's output, at most 64 KiB of them.
  Result<std::string> LogTail(const std::string& id, bool tty, int lines) {
    constexpr size_t kMaxTail = 64 * 1024;
    std::string text;
    OSTREL_RETURN_IF_ERROR(StreamLogs(id, tty, "&tail=" + std::to_string(lines), [&](std::string_view chunk) {
      text.append(chunk);
      // Trimming waits until the text passes 128 KiB and then cuts it to 64 KiB, so the front is
      // not shifted on every chunk. The final trim handles sizes in between: 100 KiB loses its
      // first 36 KiB. A cut can fall in the middle of a line.
      if (text.size() > 2 * kMaxTail) text.erase(0, text.size() - kMaxTail);
    }));
    if (text.size() > kMaxTail) text.erase(0, text.size() - kMaxTail);
    return text;
  }

  Result<std::vector<ContainerSummary>> GetRunningOstrelContainers() override {
    OSTREL_ASSIGN_OR_RETURN(auto all, List({{"status", {"running"}}}));
    std::vector<ContainerSummary> out;
    std::string want = settings_.Registry + "/ostrel";
    for (auto& c : all) {
      // A substring match, so any tag and any image name that merely begins with "ostrel" under
      // this registry also counts.
      if (c.Image.find(want) != std::string::npos && c.State == "running") out.push_back(std::move(c));
    }
    return out;
  }

  // Starts a container in the background and prints its ID on standard output. Option errors are
  // returned before anything is sent to the engine.
  Status Start(const std::vector<Option>& opts) override {
    runner r;
    for (const auto& o : opts) o(r);
    if (r.err) return Unexpected(*r.err);
    OSTREL_ASSIGN_OR_RETURN(std::string id, Create(r));
    // The container already exists at this point; if it cannot start it is deleted, so its name
    // does not stay taken. The caller gets the start error, whatever the cleanup does.
    if (Status st = StartContainer(id); !st) {
      Response ignored;
      (void)Do("DELETE", "/containers/" + Escape(id), "", ignored);
      return st;
    }
    std::cout << id << "\n";
    std::cout.flush();
    return {};
  }

  // Runs a container in the foreground and returns its exit code. Once it has started, one thread
  // prints its output while this one waits for its end, and the container is removed on the way
  // out.
  Result<int64_t> Run(const std::vector<Option>& opts) override {
    runner r;
    // Interactive defaults come before the options, so an option that changes them has the last
    // word.
    r.AttachStdin = r.AttachStdout = r.AttachStderr = true;
    r.Tty = r.OpenStdin = r.StdinOnce = true;
    for (const auto& o : opts) o(r);
    if (r.err) return Unexpected(*r.err);
    OSTREL_ASSIGN_OR_RETURN(std::string id, Create(r));
    if (Status st = StartContainer(id); !st) {
      Response ignored;
      (void)Do("DELETE", "/containers/" + Escape(id), "", ignored);
      return Unexpected(st.error());
    }
    // Removes the container on every return below, including the error paths. The answer is
    // ignored because an auto-removed container may already be gone.
    struct Remover {
      EngineClient* c;
      std::string id;
      ~Remover() {
        Response ignored;
        (void)c->Do("DELETE", "/containers/" + Escape(id) + "?force=1", "", ignored);
      }
    } remover{this, id};

    // An interrupt of the process stops the container; the wait below then ends.
    Endpoint ep = ep_;
    // The stopping thread is detached and may outlive this call and this client, so it works on
    // copies. Its client takes over the settled version without negotiating again, and its
    // background context replaces the interrupt that has already fired.
    std::string version = version_;
    Settings stopper{settings_.Env, settings_.Registry, Context::Background()};
    auto reg = settings_.Interrupt.OnDone([ep, version, id, stopper] {
      // The stop request can last as long as the container's grace period, so it gets its own
      // thread and the interrupt callback returns at once.
      std::thread([ep, version, id, stopper] {
        EngineClient c(ep, stopper);
        c.version_ = version;
        Response ignored;
        (void)c.Do("POST", "/containers/" + Escape(id) + "/stop", "", ignored);
      }).detach();
    });

    // The container's output, line by line, until the stream ends.
    std::thread logs([this, id] {
      // With the terminal switched on above, the engine sends raw output, so there are no record
      // headers to take apart as in StreamLogs.
      std::string pending;
      bool too_long = false;
      auto on_data = [&](std::string_view chunk) {
        pending.append(chunk);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, nl);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          std::cout << line << "\n";
          pending.erase(0, nl + 1);
        }
        std::cout.flush();
        // Bounds the memory that a line without a newline can take: past 65536 pending bytes the
        // callback ends the stream and the unfinished line is not printed. The wait for the
        // container goes on regardless.
        if (pending.size() > 65536) too_long = true;
        return !too_long;
      };
      Response lr;
      (void)Do("GET", "/containers/" + Escape(id) + "/logs?stdout=1&stderr=1&follow=1", "", lr, on_data);
      if (!pending.empty() && !too_long) std::cout << pending << "\n";
    });

    Response w;
    Status st = Do("POST", "/containers/" + Escape(id) + "/wait?condition=not-running", "", w);
    // Must come before any return, because destroying a thread that is still joinable terminates
    // the process. It also lets the remaining output be printed before the container is removed.
    logs.join();
    if (!st) return Unexpected(st.error());
    if (w.status / 100 != 2) return Unexpected(EngineError(w));
    json j = json::parse(w.body, nullptr, false);
    // A wait answered with 2xx can still carry an error in its body, which takes precedence over
    // the status code.
    if (j.is_object() && j.contains("Error") && j["Error"].is_object() && j["Error"].contains("Message") &&
        j["Error"]["Message"].is_string() && !j["Error"]["Message"].get<std::string>().empty()) {
      return Unexpected(Error(j["Error"]["Message"].get<std::string>()));
    }
    // An answer without an integer status code is taken as exit code 0.
    int64_t code = j.is_object() && j.contains("StatusCode") && j["StatusCode"].is_number_integer()
                       ? j["StatusCode"].get<int64_t>()
                       : 0;
    return code;
  }

  // One request; `on_data` receives the body as it arrives (and may end it by returning false).
  Status Do(const std::string& method, const std::string& path, const std::string& body, Response& r,
            const std::function<bool(std::string_view)>& on_data = nullptr, bool versioned = true) {
    // Success means that the engine answered, whatever the status, so callers check `r.status`.
    // The handle belongs to this call alone, which lets several threads make requests at once.
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Unexpected(Error("failed to create an HTTP client"));
    // Over a Unix socket the host is not used to connect; it only completes the URL.
    std::string base = "http://localhost";
    if (!ep_.Socket.empty()) {
      curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, ep_.Socket.c_str());
    } else {
      base = (ep_.TLS ? "https://" : "http://") + ep_.Address;
    }
    if (ep_.TLS) {
      // The engine's certificate is checked against the configured authority; this client presents
      // its own certificate.
      curl_easy_setopt(curl, CURLOPT_CAINFO, ep_.CAFile.c_str());
      curl_easy_setopt(curl, CURLOPT_SSLCERT, ep_.CertFile.c_str());
      curl_easy_setopt(curl, CURLOPT_SSLKEY, ep_.KeyFile.c_str());
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
      // The value 2 makes libcurl require that the certificate's name matches the host.
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    }
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // With version 1.43, "/containers/json" becomes "/v1.43/containers/json"; the unversioned ping
    // keeps its bare path.
    std::string url = base + (versioned ? "/v" + version_ : std::string()) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Limits connecting only. There is no limit on the whole transfer, since pulls, waits and
    // followed logs may run for as long as they need.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // CUSTOMREQUEST changes only the method's name, so a POST needs its fields set even when empty
    // to be sent as one with a zero-length body. libcurl does not copy the data, so `body` must
    // live until the transfer ends.
    if (method == "POST" || !body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    struct Sink {
      std::string* body;
      const std::function<bool(std::string_view)>* on_data;
      long* status;
      CURL* curl;
    } sink{&r.body, &on_data, &r.status, curl};
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning 0 for a non-empty chunk makes libcurl stop with
    // CURLE_WRITE_ERROR, which is read below as a deliberate end.
    auto write = +[](char* data, size_t size, size_t n, void* user) -> size_t {
      auto* s = static_cast<Sink*>(user);
      long code = 0;
      // The status line comes before the body, so the code is already known when data arrives.
      curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &code);
      // Error answers are collected whole; successful streams go to the callback.
      if (*s->on_data && code / 100 == 2) return (*s->on_data)(std::string_view(data, size * n)) ? size * n : 0;
      s->body->append(data, size * n);
      return size * n;
    };
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.api_version);
    CURLcode rc = curl_easy_perform(curl);
    // Has to be read before the handle is cleaned up.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc == CURLE_WRITE_ERROR && on_data) return {};  // the callback ended the stream
    if (rc != CURLE_OK) {
      // The dedicated error type lets callers tell a transport failure from an engine's refusal
      // without reading the message.
      return Unexpected(Error(std::make_shared<UnreachableRep>(
          Format("Cannot connect to the container engine at %s. Is the engine running? (%s); without one, "
                 "ostrel-engine stands in: ostrel-engine --socket PATH --server \"$(command -v ostreld)\" --root DIR "
                 "&, then DOCKER_HOST=unix://PATH",
                 ep_.Host, curl_easy_strerror(rc)))));
    }
    return {};
  }

 private:
  // Compares the parts as numbers: 1.9 is less than 1.43, though as text it would sort after it.
  // Parts that cannot be read count as 0.
  static bool VersionLess(const std::string& a, const std::string& b) {
    auto parse = [](const std::string& v) {
      int maj = 0, min = 0;
      std::sscanf(v.c_str(), "%d.%d", &maj, &min);
      return std::pair(maj, min);
    };
    return parse(a) < parse(b);
  }

  // Splits a reference into name and tag, or name and digest when it has an "@". A colon marks a
  // tag only after the last slash, since an earlier one belongs to a registry port:
  // "localhost:5000/app" gives tag "latest", and "localhost:5000/app:2" gives tag "2".
  static std::pair<std::string, std::string> SplitTag(const std::string& image) {
    std::string ref = image;
    if (size_t at = ref.find('@'); at != std::string::npos) return {ref.substr(0, at), ref.substr(at + 1)};
    size_t slash = ref.rfind('/');
    size_t colon = ref.rfind(':');
    if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
      return {ref.substr(0, colon), ref.substr(colon + 1)};
    }
    // Without a tag the engine would pull every tag of the repository, so one is always named.
    return {ref, "latest"};
  }

  Result<std::vector<std::string>> ListImages(const std::string& ref) {
    Response r;
    OSTREL_RETURN_IF_ERROR(Do("GET", "/images/json?" + FiltersQuery({{"reference", {ref}}}), "", r));
    if (r.status / 100 != 2) return Unexpected(EngineError(r));
    json j = json::parse(r.body, nullptr, false);
    // An answer that is not a list is an error, so that it does not pass for "no such image".
    if (!j.is_array()) return Unexpected(Error("unexpected image list from the container engine"));
    std::vector<std::string> ids;
    for (const auto& img : j) {
      if (img.is_object() && img.contains("Id") && img["Id"].is_string()) ids.push_back(img["Id"].get<std::string>());
    }
    return ids;
  }

  // Without `all` and without a status filter the engine lists running containers only. Missing
  // text fields become empty strings, and entries that are not objects are skipped.
  Result<std::vector<ContainerSummary>> List(const std::map<std::string, std::vector<std::string>>& filters,
                                             bool all = false) {
    Response r;
    OSTREL_RETURN_IF_ERROR(
        Do("GET", "/containers/json?" + std::string(all ? "all=1&" : "") + FiltersQuery(filters), "", r));
    if (r.status / 100 != 2) return Unexpected(EngineError(r));
    json j = json::parse(r.body, nullptr, false);
    if (!j.is_array()) return Unexpected(Error("unexpected container list from the container engine"));
    std::vector<ContainerSummary> out;
    for (const auto& c : j) {
      if (!c.is_object()) continue;
      ContainerSummary s;
      s.ID = c.value("Id", "");
      if (c.contains("Names") && c["Names"].is_array()) {
        for (const auto& n : c["Names"]) {
          if (n.is_string()) s.Names.push_back(n.get<std::string>());
        }
      }
      s.Image = c.value("Image", "");
      s.State = c.value("State", "");
      out.push_back(std::move(s));
    }
    return out;
  }

  // The running containers named exactly `name`. The engine's name filter is a pattern that also
  // matches names containing the text, so it is anchored, and the names are compared again here.
  Result<std::vector<ContainerSummary>> ListRunning(const std::string& name) {
    std::string pattern = "^/" + RegexQuote(name) + "$";
    OSTREL_ASSIGN_OR_RETURN(auto list, List({{"status", {"running"}}, {"name", {pattern}}}));
    std::vector<ContainerSummary> out;
    for (auto& c : list) {
      for (const auto& n : c.Names) {
        if (n == "/" + name || n == name) {
          out.push_back(c);
          break;
        }
      }
    }
    return out;
  }

  // Escapes pattern characters so that a name matches literally: "web.1" becomes "web\.1", which
  // no longer matches "web-1".
  static std::string RegexQuote(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
      out += c;
    }
    return out;
  }

  // Creates the container without starting it and returns its ID, which the later calls use in
  // their paths.
  Result<std::string> Create(const runner& r) {
    json cfg = json::object();
    cfg["Hostname"] = r.Hostname;
    cfg["AttachStdin"] = r.AttachStdin;
    cfg["AttachStdout"] = r.AttachStdout;
    cfg["AttachStderr"] = r.AttachStderr;
    json exposed = json::object();
    // The API wants ports as object keys with empty values, as in {"80/tcp":{}}.
    for (const auto& p : r.ExposedPorts) exposed[p] = json::object();
    cfg["ExposedPorts"] = exposed;
    cfg["Tty"] = r.Tty;
    cfg["OpenStdin"] = r.OpenStdin;
    cfg["StdinOnce"] = r.StdinOnce;
    cfg["Env"] = r.Env;
    cfg["Cmd"] = r.Cmd;
    cfg["Image"] = r.Image;
    cfg["WorkingDir"] = r.WorkingDir;
    cfg["Entrypoint"] = r.Entrypoint;
    json host = json::object();
    host["Binds"] = r.Binds;
    json bindings = json::object();
    for (const auto& [k, list] : r.PortBindings) {
      json arr = json::array();
      // Publishing 8080 to port 80 gives "80/tcp": [{"HostIp":"","HostPort":"8080"}]; the host
      // port travels as text.
      for (const auto& b : list) arr.push_back({{"HostIp", b.HostIP}, {"HostPort", b.HostPort}});
      bindings[k] = arr;
    }
    host["PortBindings"] = bindings;
    host["AutoRemove"] = r.AutoRemove;
    cfg["HostConfig"] = host;
    cfg["NetworkingConfig"] = json::object();
    std::string q = "/containers/create";
    std::string sep = "?";
    if (!r.Name.empty()) {
      q += sep + "name=" + Escape(r.Name);
      sep = "&";
    }
    // OS "linux" with architecture "arm64" gives "linux/arm64". An architecture without an OS is
    // not sent.
    if (!r.OS.empty()) q += sep + "platform=" + Escape(r.OS + (r.Architecture.empty() ? "" : "/" + r.Architecture));
    Response resp;
    OSTREL_RETURN_IF_ERROR(Do("POST", q, cfg.dump(), resp));
    if (resp.status / 100 != 2) return Unexpected(EngineError(resp));
    json j = json::parse(resp.body, nullptr, false);
    if (!j.is_object() || !j.contains("Id") || !j["Id"].is_string())
      return Unexpected(Error("unexpected answer to container creation"));
    return j["Id"].get<std::string>();
  }

  // 304 means that the container is already running and counts as success.
  Status StartContainer(const std::string& id) {
    Response r;
    OSTREL_RETURN_IF_ERROR(Do("POST", "/containers/" + Escape(id) + "/start", "", r));
    if (r.status / 100 != 2 && r.status != 304) return Unexpected(EngineError(r));
    return {};
  }

  Endpoint ep_;
  Settings settings_;
  std::string version_ = std::string(kClientAPIVersion);
};

}  // namespace

bool EngineUnreachable(const Error& err) { return As<UnreachableRep>(err) != nullptr; }

Result<std::vector<PortMapping>> ParsePortSpec(const std::string& spec) {
  std::string rest = spec;
  std::string proto = "tcp";
  if (size_t slash = rest.rfind('/'); slash != std::string::npos) {
    proto = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (proto.empty()) return Unexpected(Errorf("invalid proto: %s", spec));
  }
  std::string ip, host_port, container_port;
  // An IPv6 host address is bracketed.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    // A colon must follow the bracket: "[::1]:8080:80" gives address "::1" and leaves "8080:80" to
    // be split below.
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return Unexpected(Errorf("invalid port format: %s", spec));
    }
    ip = rest.substr(1, close - 1);
    rest = rest.substr(close + 2);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t colon = rest.find(':', start);
    // For the last part `colon` is npos, so the count is huge and substr stops at the end of the
    // string.
    parts.push_back(rest.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() == 1) {
    container_port = parts[0];
  } else if (parts.size() == 2) {
    host_port = parts[0];
    // Three parts are accepted only if no bracketed address was taken, since the first part would
    // be a second address.
    container_port = parts[1];
  } else if (parts.size() == 3 && ip.empty()) {
    ip = parts[0];
    host_port = parts[1];
    container_port = parts[2];
  } else {
    return Unexpected(Errorf("invalid port format: %s", spec));
  }
  auto range = [&](const std::string& text) -> Result<std::pair<int, int>> {
    // At most five digits are matched, so stoi cannot overflow, and values such as 70000 are
    // caught by the range check. Empty text does not match, so "8080:" is rejected for lacking a
    // container port.
    static const RE2 re(R"(([0-9]{1,5})(?:-([0-9]{1,5}))?)");
    std::string first, last;
    if (!RE2::FullMatch(text, re, &first, &last)) return Unexpected(Errorf("invalid port: %s", text));
    int a = std::stoi(first);
    int b = last.empty() ? a : std::stoi(last);
    if (a > 65535 || b > 65535 || b < a) return Unexpected(Errorf("invalid port range: %s", text));
    return std::pair(a, b);
  };
  OSTREL_ASSIGN_OR_RETURN(auto cr, range(container_port));
  // A placeholder that is never read while the host port is empty; the mapping then has no host
  // port and the engine picks one.
  std::pair<int, int> hr{0, -1};
  if (!host_port.empty()) {
    OSTREL_ASSIGN_OR_RETURN(hr, range(host_port));
    // Ports are paired by position, so both ranges must be equally long: "8080-8082:80-81" is
    // refused.
    if (hr.second - hr.first != cr.second - cr.first)
      return Unexpected(Errorf("invalid ranges specified for container and host Ports: %s", spec));
  }
  std::vector<PortMapping> out;
  for (int p = cr.first; p <= cr.second; ++p) {
    PortMapping m;
    m.Key = std::to_string(p) + "/" + proto;
    m.Binding.HostIP = ip;
    if (!host_port.empty()) m.Binding.HostPort = std::to_string(hr.first + (p - cr.first));
    out.push_back(std::move(m));
  }
  return out;
}

Status runner::setPorts(const std::vector<std::string>& specs) {
  for (const auto& spec : specs) {
    OSTREL_ASSIGN_OR_RETURN(auto mappings, ParsePortSpec(spec));
    for (auto& m : mappings) {
      // The first mapping for a container port wins: after "8080:80", a later "9090:80" is
      // dropped.
      if (ExposedPorts.count(m.Key) > 0) continue;
      ExposedPorts.insert(m.Key);
      PortBindings[m.Key].push_back(m.Binding);
    }
  }
  return {};
}

// This option and those like it own their value and copy it into the runner, so one option can be
// applied more than once. Applying another of the same kind replaces the value.
Option WithContainerImage(std::string image) {
  return [v = std::move(image)](runner& r) { r.Image = v; };
}
Option WithContainerPlatform(std::string os, std::string arch) {
  return [os = std::move(os), arch = std::move(arch)](runner& r) {
    r.OS = os;
    r.Architecture = arch;
  };
}
Option WithContainerName(std::string name) {
  return [v = std::move(name)](runner& r) { r.Name = v; };
}
Option WithContainerHostname(std::string host) {
  return [v = std::move(host)](runner& r) { r.Hostname = v; };
}
Option WithWorkingDir(std::string dir) {
  return [v = std::move(dir)](runner& r) { r.WorkingDir = v; };
}
Option WithEntrypoint(std::vector<std::string> ep) {
  return [v = std::move(ep)](runner& r) { r.Entrypoint = v; };
}
Option WithCmd(std::vector<std::string> cmd) {
  return [v = std::move(cmd)](runner& r) { r.Cmd = v; };
}
Option WithAutoRemove() {
  return [](runner& r) { r.AutoRemove = true; };
}
// Adds to the environment instead of replacing it, so repeated uses accumulate in order.
Option WithEnvs(std::vector<std::string> envs) {
  return [v = std::move(envs)](runner& r) { r.Env.insert(r.Env.end(), v.begin(), v.end()); };
}
// An option cannot return an error, so the first one is kept in the runner, where Start and Run
// look before contacting the engine.
Option WithPorts(std::vector<std::string> specs) {
  return [v = std::move(specs)](runner& r) {
    if (Status st = r.setPorts(v); !st && !r.err) r.err = st.error();
  };
}
Option WithVolumes(std::vector<std::string> binds) {
  return [v = std::move(binds)](runner& r) { r.Binds.insert(r.Binds.end(), v.begin(), v.end()); };
}

// On success exactly one of Socket and Address is filled, and Do picks its transport by whether
// Socket is empty.
Result<Endpoint> EngineEndpoint(const Settings& settings) {
  Endpoint ep;
  ep.Host = settings.Env("DOCKER_HOST").value_or("unix:///var/run/docker.sock");
  constexpr std::string_view kUnix = "unix://", kTCP = "tcp://";
  if (ep.Host.rfind(kUnix, 0) == 0) {
    ep.Socket = ep.Host.substr(kUnix.size());
    if (ep.Socket.empty()) return Unexpected(Errorf("invalid DOCKER_HOST %q: no socket path", ep.Host));
  } else if (ep.Host.rfind(kTCP, 0) == 0) {
    std::string rest = ep.Host.substr(kTCP.size());
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The address is pasted into the request URL, so characters that would begin a path, query,
    // fragment or user part are refused.
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos) {
      return Unexpected(Errorf("invalid DOCKER_HOST %q: want tcp://host[:port]", ep.Host));
    }
    ep.Address = rest;
  } else {
    return Unexpected(Errorf("unsupported DOCKER_HOST %q: use unix:///path or tcp://host[:port]", ep.Host));
  }
  const auto cert_path = settings.Env("DOCKER_CERT_PATH");
  const auto verify = settings.Env("DOCKER_TLS_VERIFY");
  // Presence decides, not the value: DOCKER_TLS_VERIFY=0 also switches TLS on. A Unix socket never
  // uses it.
  ep.TLS = !ep.Address.empty() && (cert_path.has_value() || verify.has_value());
  if (!ep.Address.empty()) {
    // The engine's usual ports: 2376 with TLS, 2375 without.
    const size_t colon = ep.Address.rfind(':');
    const size_t bracket = ep.Address.rfind(']');
    // A colon inside the brackets of an IPv6 address is not a port separator, so "[::1]" becomes
    // "[::1]:2375" without TLS, while "host:99" stays as it is.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
      ep.Address += ep.TLS ? ":2376" : ":2375";
    }
  }
  if (ep.TLS) {
    std::string dir = cert_path.value_or(xdg::JoinPath({xdg::Home(), ".docker"}));
    ep.CAFile = xdg::JoinPath({dir, "ca.pem"});
    ep.CertFile = xdg::JoinPath({dir, "cert.pem"});
    ep.KeyFile = xdg::JoinPath({dir, "key.pem"});
    // Checked up front so that the error names the file, instead of surfacing later as a failed
    // connection.
    for (const std::string* f : {&ep.CAFile, &ep.CertFile, &ep.KeyFile}) {
      struct stat st {};
      if (::stat(f->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Unexpected(Errorf("could not read TLS file %s: %s", *f, std::strerror(errno ? errno : ENOENT)));
      }
    }
  }
  return ep;
}

// Without a fixed version this contacts the engine, so an unreachable one fails here; with
// DOCKER_API_VERSION set, the failure appears at the first request.
Result<std::unique_ptr<DockerClient>> New(const Settings& settings) {
  static std::once_flag once;
  // libcurl's global setup must precede the first handle and run once, even if several threads
  // create clients at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  OSTREL_ASSIGN_OR_RETURN(Endpoint ep, EngineEndpoint(settings));
  auto c = std::make_unique<EngineClient>(std::move(ep), settings);
  if (auto v = settings.Env("DOCKER_API_VERSION")) {
    // A fixed version switches negotiation off.
    c->SetVersion(*v);
  } else {
    OSTREL_RETURN_IF_ERROR(c->Negotiate());
  }
  return std::unique_ptr<DockerClient>(std::move(c));
}

// Gives the policy directory, or an empty string if there is none. A POLICY_FILE_STORE_ROOT that
// is not a directory also gives an empty string; the home directory is not tried instead.
std::string PolicyRoot(const Settings& settings) {
  std::string root;
  if (auto v = settings.Env("POLICY_FILE_STORE_ROOT")) {
    root = *v;
  } else {
    std::string home = xdg::Home();
    if (home.empty()) return "";
    root = xdg::JoinPath({home, ".policy"});
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return root;
}

}  // namespace ostrel::docker
