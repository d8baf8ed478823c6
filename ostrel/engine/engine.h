#pragma once
// A small stand-in for a container engine, for tests and local use on machines without one. It serves
// the part of the engine's HTTP API that the client uses (ping, image pull/list/remove, container
// create/start/stop/wait/logs/list/inspect/remove) on a unix socket or a TCP address (plain or TLS with
// client certificates), and runs a container as a local
// process of the server program: the container's working directory, entry point, arguments and
// environment are mapped onto host paths through its bind mounts, and every other absolute path lands in
// the container's own scratch folder, which is deleted with the container.
//
// The process listens on the host directly, so a port published on one host address (127.0.0.1, as the
// client publishes them) must be bound there by the server itself: the listen addresses of the server's
// configuration file that are on every interface are moved onto the published address through the
// server's environment overrides, and a start whose listener could not be reached where its port is
// published (another specific address, several published addresses) is refused.
//
// What it does not do: isolation of any kind (no namespaces, no cgroups, no network of its own), real
// images (an image is a name the engine "has"; every image runs the one server program it was given),
// port remapping (a published port must keep its number), host names, attached standard input, and
// restart policies.

#include <memory>
#include <string>
#include <vector>

#include "internal/core/result.h"

namespace ostrel::engine {

struct Options {
  // The unix socket to serve on (replaced when it exists).
  std::string Socket;
  // The server program every container runs; it appears as /app/ostreld in the container.
  std::string ServerBinary;
  // Scratch space for the engine's state and the containers' folders.
  std::string Root;
  // Image references (name without tag, or name:tag) that a pull can fetch; "*" allows all. Others
  // fail as a registry would ("pull access denied").
  std::vector<std::string> Pullable = {"*"};
  // Images present from the start.
  std::vector<std::string> Preloaded;
  // Also (or only, without a socket) serve on this TCP address, "host:port".
  std::string TCPAddress;
  // With these PEM files the TCP address speaks TLS and accepts only clients whose certificate the
  // authority in TLSCA signed.
  std::string TLSCert, TLSKey, TLSCA;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Stops serving, ends every running container and removes their folders.
  virtual void Shutdown() = 0;
};

[[nodiscard]] Result<std::unique_ptr<Engine>> Serve(Options opts);

}  // namespace ostrel::engine
