#pragma once
// Validation wrappers of incoming requests and records: presence rules and, with a model holder, the
// model's rules, each failing with one coded error; and the FNV-1a etags of objects and relations.

#include <optional>
#include <string>
#include <vector>

#include "brevane/directory/common/v3/common.pb.h"
#include "internal/azm/cache.h"

namespace ostrel::azm::safe {

using ObjectIdentifier = brevane::directory::common::v3::ObjectIdentifier;
using ObjectMsg = brevane::directory::common::v3::Object;
using RelationMsg = brevane::directory::common::v3::Relation;
using ChecksRequest = brevane::directory::reader::v3::ChecksRequest;
using GetRelationsRequest = brevane::directory::reader::v3::GetRelationsRequest;

enum RelationScope : int { RelationOnly = 0, PermissionOnly = 1, RelationOrPermission = 2 };

// Empty once leading and trailing white space is removed.
bool IsNotSet(std::string_view s);
inline bool IsSet(std::string_view s) { return !IsNotSet(s); }

Status ValidateObjectIdentifier(const ObjectIdentifier* id, const Cache* holder);
Status ValidateObjectSelector(const ObjectIdentifier* id, const Cache* holder);
Status ValidateRelationIdentifier(const RelationRef* ref, int scope, const Cache* holder);
Status ValidateCheck(const graph::CheckRequest* req, const Cache* holder);
Status ValidateGetGraph(const graph::GetGraphRequest* req, const Cache* holder);
// Fills in empty properties (the message changes) before the model test.
Status ValidateObject(ObjectMsg* obj, const Cache* holder);
// A relation to be written or deleted.
Status ValidateRelation(const mempool::RelationIdentifier* rel, const Cache* holder);
// A relation query (filter).
Status ValidateRelations(const mempool::RelationIdentifier* rel, const Cache* holder);

// The checks of a batch with the default's fields filling the empty ones; trace is never set.
std::vector<graph::CheckRequest> CheckRequests(const ChecksRequest& req);
// Whether the subject relation takes part in the filter of a relations query.
bool HasSubjectRelation(const GetRelationsRequest& req);

// Etags: FNV-1a 64 as unsigned decimal text.
std::string ObjectHash(const ObjectMsg& obj);
std::string RelationHash(const mempool::RelationIdentifier& rel);

}  // namespace ostrel::azm::safe
