#include "brevane/authorizer/pkg/aerr/aerr.h"

#include <map>
#include <string>

#include "internal/core/fatal.h"

namespace ostrel::authorizer::aerr {

const std::vector<Row>& Table() {
  // Each pair stands as given, also where it departs from the usual mapping (425 for a runtime that
  // has not loaded, 401 beside PermissionDenied, 500 beside an invalid policy, 503 beside
  // ResourceExhausted for a busy server).
  static const auto* rows = new std::vector<Row>{
      {"E30003", 14, 425, "runtime has not yet loaded"},
      {"E10004", 5, 404, "policy not found"},
      {"E30005", 3, 400, "invalid policy id"},
      {"E30006", 6, 409, "user already exists"},
      {"E30007", 16, 401, "authentication failed"},
      {"E30008", 3, 400, "invalid argument"},
      {"E30009", 5, 404, "user not found"},
      {"E30010", 3, 400, "invalid query"},
      {"E30011", 3, 400, "invalid decision"},
      {"E30012", 14, 503, "runtime loading failed"},
      {"E30013", 5, 404, "directory object not found"},
      {"E30014", 13, 500, "invalid policy"},
      {"E30015", 7, 401, "authorization failed"},
      {"E30016", 5, 404, "failed to resolve subject from identity context"},
      {"E30017", 5, 404, "failed to resolve user from subject"},
      // The server cannot take the call on now (its memory for evaluations is spent, or a slow
      // evaluation could not be given a processor within its deadline): retry later.
      {"E30018", 8, 503, "server busy"},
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
  if (it == rows.end()) Fatal("fatal: authorizer error code outside the table: " + std::string(code));
  return it->second;
}

}  // namespace ostrel::authorizer::aerr
