#pragma once
// The local directory's services ("reader", "writer", "model", "importer", "exporter") as the
// service type "edge" of the host.

namespace ostrel::app {

// Registers the "edge" service type; call once at process start, before the configuration is read.
void RegisterDirectoryServices();

}  // namespace ostrel::app
