#pragma once
// The directory built-ins of policies: ds.identity, ds.user, ds.object, ds.relation, ds.relations,
// ds.graph, ds.check and ds.checks. Each takes one object that mirrors a request of the directory
// reader, sends it over the server's remote-directory connection and turns the answer into a policy
// value; calls with an equal argument within one evaluation reach the directory once.
//
// Arguments are decoded strictly: a member that names no field of the request is an error, and so is
// an argument that carries no information (the error shows how to call the built-in). A misspelt
// member therefore never turns ds.check into a non-false value that would grant access.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brevane/directory/common/v3/common.pb.h"
#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/lirra/function.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace brevane::directory::reader::v3 {
class Reader;
}  // namespace brevane::directory::reader::v3

namespace ostrel::authorizer {

using ConnFunc = std::function<std::shared_ptr<grpc::Channel>()>;

// A built-in's declaration and implementation, for the policy runtime to register.
using BuiltinDef = std::pair<pexo::lirra::Function, pexo::lirra::Builtin1>;

// The eight built-ins in their fixed order; they reach the directory through `conn` (a later call
// replaces the connection source of all of them).
std::vector<BuiltinDef> DirectoryBuiltins(ConnFunc conn);

// The usage text of a ds built-in ("ds.check({...})"), or empty for another name.
std::string DirectoryUsage(std::string_view name);

}  // namespace ostrel::authorizer
