#pragma once
// The local directory's services ("reader", "writer", "model", "importer", "exporter", and the access
// service beside the reader) as the service type "edge" of the host, built over the database file
// that directory.db_path names.

namespace ostrel::app {

// Registers the "edge" service type; call once at process start, before the configuration is read.
void RegisterDirectoryServices();

}  // namespace ostrel::app
