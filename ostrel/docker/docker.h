#pragma once
// Container control: a small client of the container engine's HTTP API (the Docker Engine API) over
// the engine's socket. It pulls, tests and removes images, creates and starts the server
// container detached or in the foreground with its output followed, stops containers by name and lists
// the running server containers.
//
// The engine is found from DOCKER_HOST: a unix socket (the default unix:///var/run/docker.sock) or a
// tcp address, plain or with TLS (see EngineEndpoint). The API version is negotiated once per client
// with the engine's ping.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"

namespace ostrel::docker {

struct PortBinding {
  std::string HostIP;
  std::string HostPort;
};

// The settings of one container to create.
struct runner {
  // container settings
  std::string Hostname;
  bool AttachStdin = false, AttachStdout = false, AttachStderr = false;
  std::set<std::string> ExposedPorts;  // "8080/tcp"
  bool Tty = false, OpenStdin = false, StdinOnce = false;
  std::vector<std::string> Env;
  std::vector<std::string> Cmd;
  std::string Image;
  std::string WorkingDir;
  std::vector<std::string> Entrypoint;
  // host settings
  std::vector<std::string> Binds;
  std::map<std::string, std::vector<PortBinding>> PortBindings;
  bool AutoRemove = false;
  // platform
  std::string OS, Architecture;
  std::string Name;
  // The first failure of an option (a port mapping that does not parse).
  std::optional<Error> err;

  // Adds the exposed ports and bindings of the specifications whose keys are not present yet.
  [[nodiscard]] Status setPorts(const std::vector<std::string>& specs);
};

using Option = std::function<void(runner&)>;
Option WithContainerImage(std::string image);
Option WithContainerPlatform(std::string os, std::string arch);
Option WithContainerName(std::string name);
Option WithContainerHostname(std::string host);
Option WithWorkingDir(std::string dir);
Option WithEntrypoint(std::vector<std::string> ep);
Option WithCmd(std::vector<std::string> cmd);
Option WithAutoRemove();
Option WithEnvs(std::vector<std::string> envs);
Option WithPorts(std::vector<std::string> specs);
Option WithVolumes(std::vector<std::string> binds);

// A running container as the engine lists it.
struct ContainerSummary {
  std::string ID;
  std::vector<std::string> Names;
  std::string Image;
  std::string State;
};

// How port mappings parse: "[ip:][hostPort:]containerPort[/proto]", ranges "a-b".
struct PortMapping {
  std::string Key;  // "8080/tcp"
  PortBinding Binding;
};
[[nodiscard]] Result<std::vector<PortMapping>> ParsePortSpec(const std::string& spec);

class DockerClient {
 public:
  virtual ~DockerClient() = default;

  [[nodiscard]] virtual Status PullImage(const std::string& image, const std::string& platform) = 0;
  virtual bool ImageExists(const std::string& image) = 0;
  [[nodiscard]] virtual Status RemoveImage(const std::string& image) = 0;
  [[nodiscard]] virtual Result<bool> IsRunning(const std::string& name) = 0;
  // Stops the running containers of exactly this name and removes them.
  [[nodiscard]] virtual Status Stop(const std::string& name) = 0;
  [[nodiscard]] virtual Result<std::vector<ContainerSummary>> GetRunningOstrelContainers() = 0;
  // A container of exactly this name that has ended and was not removed (a server that died): its
  // exit code and the last `lines` lines of its output; nullopt when there is none.
  struct Ended {
    std::string ID;
    int64_t ExitCode = 0;
    std::string Tail;
  };
  [[nodiscard]] virtual Result<std::optional<Ended>> EndedContainer(const std::string& name, int lines) = 0;
  // The container of exactly this name, running or ended (the running one when there are several):
  // whether it runs, its exit code once it has ended, and its whole output so far, handed line by line
  // (without the line end) to `on_line`; nullopt when there is none. The state is read before the
  // output, so the output of an ended container is complete.
  struct Observed {
    std::string ID;
    bool Running = false;
    int64_t ExitCode = 0;
  };
  [[nodiscard]] virtual Result<std::optional<Observed>> Observe(
      const std::string& name, const std::function<void(std::string_view line)>& on_line) = 0;
  // Removes the ended containers of exactly this name, so that the name can be used again.
  [[nodiscard]] virtual Status RemoveEnded(const std::string& name) = 0;
  [[nodiscard]] virtual Status Start(const std::vector<Option>& opts) = 0;
  // Runs in the foreground until the container stops; returns the container's exit code.
  [[nodiscard]] virtual Result<int64_t> Run(const std::vector<Option>& opts) = 0;
};

// What the engine client takes from the program that uses it: how it reads its environment settings
// (DOCKER_HOST, DOCKER_CERT_PATH, DOCKER_TLS_VERIFY, DOCKER_API_VERSION, POLICY_FILE_STORE_ROOT; none
// for a variable that is unset or empty), the registry whose images are the server's
// (GetRunningOstrelContainers), and the context whose end stops a container that Run started (the
// process's interrupt).
struct Settings {
  std::function<std::optional<std::string>(const char* name)> Env;
  std::string Registry;
  Context Interrupt;
};

// Whether err says that the engine could not be reached at all (as opposed to an answer it gave).
bool EngineUnreachable(const Error& err);

// The client for the engine that the settings' environment names.
[[nodiscard]] Result<std::unique_ptr<DockerClient>> New(const Settings& settings);

// Where the engine listens and how it is spoken to, from the standard client environment:
// DOCKER_HOST ("unix:///path", the default unix:///var/run/docker.sock, or "tcp://host[:port]"),
// DOCKER_CERT_PATH (a folder with "ca.pem", "cert.pem" and "key.pem") and DOCKER_TLS_VERIFY. A tcp
// address speaks TLS when either TLS variable is set, presenting the client certificate and checking
// the engine's certificate against "ca.pem"; without them it speaks plain HTTP.
struct Endpoint {
  std::string Host;     // DOCKER_HOST as given (or the default)
  std::string Socket;   // the unix socket path, or empty
  std::string Address;  // "host:port" of a tcp address
  bool TLS = false;
  std::string CAFile, CertFile, KeyFile;
};
[[nodiscard]] Result<Endpoint> EngineEndpoint(const Settings& settings);

// The local policy image store, or "" when it is not a directory.
std::string PolicyRoot(const Settings& settings);

}  // namespace ostrel::docker
