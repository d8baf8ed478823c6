#include "brevane/directory/pkg/derr/derr.h"

#include <map>
#include <mutex>
#include <string>

#include "internal/core/fatal.h"

namespace ostrel::directory::derr {

const std::vector<Row>& Table() {
  // gRPC codes: 3 INVALID_ARGUMENT, 5 NOT_FOUND, 6 ALREADY_EXISTS, 7 PERMISSION_DENIED,
  // 8 RESOURCE_EXHAUSTED, 9 FAILED_PRECONDITION, 10 ABORTED, 12 UNIMPLEMENTED, 13 INTERNAL. Each pair stands as given,
  // also where it departs from the usual mapping.
  static const auto* rows = new std::vector<Row>{
      {"E20000", 13, 500, "an unknown error has occurred"},
      {"E20001", 13, 500, "invalid json"},
      {"E20002", 5, 404, "not found"},
      {"E20003", 6, 409, "already exists"},
      {"E20004", 3, 400, "invalid object type"},
      {"E20005", 9, 412, "in use"},
      {"E20006", 12, 501, "deprecated"},
      {"E20007", 3, 400, "invalid relation type"},
      {"E20008", 3, 400, "invalid permission"},
      {"E20009", 3, 400, "invalid object"},
      {"E20010", 3, 400, "invalid relation"},
      {"E20013", 9, 412, "etag mismatch"},
      {"E20015", 3, 400, "invalid argument"},
      {"E20016", 3, 400, "invalid ID"},
      {"E20017", 9, 401, "authentication failed"},
      {"E20018", 7, 401, "authorization failed"},
      {"E20019", 3, 400, "invalid decision"},
      {"E20024", 10, 500, "graph depth exceeded"},
      {"E20025", 5, 404, "object not found"},
      {"E20026", 3, 404, "object type not found"},
      {"E20027", 6, 409, "object type already exists"},
      {"E20028", 9, 412, "object type in use"},
      {"E20029", 9, 412, "object is in use by one or more relations"},
      {"E20034", 9, 412, "relation type in use"},
      {"E20035", 5, 404, "relation not found"},
      {"E20036", 3, 404, "relation type not found"},
      {"E20039", 3, 404, "permission not found"},
      {"E20040", 3, 400, "invalid request instance"},
      {"E20041", 3, 400, "invalid argument pagination cursor"},
      {"E20046", 3, 400, "invalid argument object identifier"},
      {"E20047", 3, 400, "invalid argument object selector"},
      {"E20052", 3, 412, "unable to determine graph directionality"},
      {"E20053", 3, 412, "unknown import OpCode value"},
      {"E20054", 12, 501, "not implemented"},
      {"E20055", 9, 412, "cycle detected"},
      {"E20056", 3, 412, "invalid import OpCode value"},
      // The server cannot take the call on now (its memory for searches is spent): retry later.
      {"E20057", 8, 503, "server busy"},
      // A directory kept in step with a remote one: its writes go to the remote directory, and until
      // its first whole copy it answers no read.
      {"E20060", 9, 409, "directory is a copy of a remote directory"},
      {"E20061", 14, 503, "directory copy not complete"},
      {"E20100", 3, 400, ""},
      {"E20101", 3, 400, ""},
      {"E20110", 3, 400, ""},
      {"E20111", 3, 400, ""},
      {"E20120", 3, 400, ""},
      {"E20130", 3, 400, ""},
      {"E20131", 3, 400, ""},
      {"E20140", 3, 400, ""},
      {"E20141", 3, 400, ""},
  };
  return *rows;
}

namespace {
using Declared = std::map<std::string, errors::CodedError, std::less<>>;

const Declared& Rows() {
  static const Declared* declared = [] {
    auto* m = new Declared();
    for (const Row& r : Table()) {
      m->emplace(std::string(r.code),
                 errors::NewBrevaneError(std::string(r.code), r.grpc_code, r.http_code, std::string(r.message)));
    }
    return m;
  }();
  return *declared;
}
}  // namespace

void Register() { (void)Rows(); }

const errors::CodedError& Get(std::string_view code) {
  const Declared& rows = Rows();
  auto it = rows.find(code);
  if (it == rows.end()) Fatal("fatal: directory error code outside the table: " + std::string(code));
  return it->second;
}

}  // namespace ostrel::directory::derr
