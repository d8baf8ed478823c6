// ostrel-engine: a stand-in container engine for machines without one. It serves the engine API the
// client uses on a unix socket or a TCP address (optionally TLS) and runs each container as a local
// process of the server program.
//
//   ostrel-engine --socket /tmp/engine.sock --server build/default/ostreld/ostreld --root /tmp/engine
//   DOCKER_HOST=unix:///tmp/engine.sock ostrel start --wait
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ostrel/engine/engine.h"
#include "ostreld/version/cli.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  CLI::App app("stand-in container engine for ostrel", "ostrel-engine");
  ostrel::engine::Options opts;
  opts.Pullable.clear();
  app.add_option("--socket", opts.Socket, "unix socket to serve on");
  app.add_option("--tcp", opts.TCPAddress, "TCP address (host:port) to serve on");
  app.add_option("--tls-cert", opts.TLSCert, "certificate (PEM) of the TCP address: it then speaks TLS");
  app.add_option("--tls-key", opts.TLSKey, "private key (PEM) of that certificate");
  app.add_option("--tls-ca", opts.TLSCA, "authority (PEM) that client certificates must be signed by");
  app.add_option("--server", opts.ServerBinary, "the ostreld program containers run")->required();
  app.add_option("--root", opts.Root, "folder for the engine's state and the containers' files")->required();
  app.add_option("--pullable", opts.Pullable, "image names a pull can fetch (default: all)");
  app.add_option("--image", opts.Preloaded, "images present from the start");
  ostrel::version::AddVersionFlag(app, "ostrel-engine");
  CLI11_PARSE(app, argc, argv);
  if (opts.Pullable.empty()) opts.Pullable = {"*"};

  auto engine = ostrel::engine::Serve(opts);
  if (!engine) {
    std::cerr << engine.error().message() << "\n";
    return 1;
  }
  if (!opts.Socket.empty()) std::cerr << "ostrel-engine: serving on unix://" << opts.Socket << "\n";
  if (!opts.TCPAddress.empty()) std::cerr << "ostrel-engine: serving on tcp://" << opts.TCPAddress << "\n";
  int sig = 0;
  sigwait(&set, &sig);
  (*engine)->Shutdown();
  return 0;
}
