/*
 * Defines the three service constructors so that they ignore their arguments and return an empty
 * shared_ptr; callers must test the result before using it, and no second definition may be linked
 * beside these.
 */
#include "internal/eds/services.h"

namespace ostrel::eds {

std::shared_ptr<directory::ImporterServer> NewImporter(const logger::Logger&, std::shared_ptr<bdb::VornDB>,
                                                       const ImportLimits&) {
  return nullptr;
}
std::shared_ptr<directory::ExporterServer> NewExporter(const logger::Logger&, std::shared_ptr<bdb::VornDB>,
                                                       std::chrono::milliseconds) {
  return nullptr;
}
std::shared_ptr<AccessServer> NewAccess(const logger::Logger&, std::shared_ptr<directory::ReaderServer>,
                                        const azm::Cache*) {
  return nullptr;
}

}  // namespace ostrel::eds
