#include "ostreld/app/directory.h"

#include "brevane/directory/pkg/host/host.h"
#include "ostreld/app/app.h"

namespace ostrel::app {

void RegisterDirectoryServices() {
  RegisterServiceType(
      "edge",
      [](const Context&, config::Config&, const logger::Logger&) -> Result<std::shared_ptr<builder::ServiceTypes>> {
        // The directory's store is not part of the program yet: every method
        // answers UNIMPLEMENTED.
        return std::shared_ptr<builder::ServiceTypes>(std::make_shared<directory::DirectoryServices>());
      });
}

}  // namespace ostrel::app
