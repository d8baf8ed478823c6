/*
 * Turns the descriptors of protocol-buffer services linked into the program into OpenAPI 3.1
 * documents, as JSON text. OpenAPIDocument walks the methods that carry an HTTP rule, splits each
 * rule into routes, and writes an operation per route. While it does so, one Builder gathers the
 * messages and enumerations those operations refer to, so the component schemas can be written out
 * only after the last route. DirectoryOpenAPI and AccessOpenAPI each make their document once, on
 * the first call, and hand out the same string afterwards.
 */
#include "ostreld/app/handlers/openapi_doc.h"

#include <map>
#include <set>

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "brevane/authzen/access/v1/access.pb.h"
#include "brevane/directory/model/v3/model.pb.h"
#include "brevane/directory/openapi/v3/annotations.pb.h"
#include "brevane/directory/reader/v3/reader.pb.h"
#include "brevane/directory/writer/v3/writer.pb.h"
#include "google/api/annotations.pb.h"
#include "google/api/field_behavior.pb.h"
#include "internal/core/format.h"

namespace ostrel::handlers {

namespace pb = google::protobuf;
using Json = nlohmann::ordered_json;

namespace {

// Component name of the error body. Every operation's default response refers to it, so Schemas()
// adds its definition unconditionally.
constexpr std::string_view kStatus = "google.rpc.Status";

std::string Ref(std::string_view name) { return "#/components/schemas/" + std::string(name); }

// The annotation is a repeated extension, since one field may be both required and output-only,
// hence the scan for one value.
bool HasBehavior(const pb::FieldDescriptor* f, google::api::FieldBehavior b) {
  const auto& opts = f->options();
  for (int i = 0; i < opts.ExtensionSize(google::api::field_behavior); ++i) {
    if (opts.GetExtension(google::api::field_behavior, i) == b) return true;
  }
  return false;
}

// Turns descriptors into schemas and remembers what they refer to. The methods that return a
// schema may register components as a side effect, so a single instance has to serve a whole
// document: a message shared by two services is then described once.
class Builder {
 public:
  // The schema of a field's value (one element of a repeated field), collecting the messages and
  // enumerations it names.
  Json ValueSchema(const pb::FieldDescriptor* f) {
    using FD = pb::FieldDescriptor;
    switch (f->type()) {
      case FD::TYPE_STRING:
        return {{"type", "string"}};
      case FD::TYPE_BYTES:
        return {{"type", "string"}, {"format", "byte"}};
      case FD::TYPE_BOOL:
        return {{"type", "boolean"}};
      case FD::TYPE_DOUBLE:
        return {{"type", "number"}, {"format", "double"}};
      case FD::TYPE_FLOAT:
        return {{"type", "number"}, {"format", "float"}};
      case FD::TYPE_INT32:
      case FD::TYPE_SINT32:
      case FD::TYPE_SFIXED32:
        return {{"type", "integer"}, {"format", "int32"}};
      case FD::TYPE_UINT32:
      case FD::TYPE_FIXED32:
        // Unsigned 32-bit values reach 4294967295, which does not fit int32, so the wider format
        // is named. They are still JSON numbers, unlike the 64-bit types below.
        return {{"type", "integer"}, {"format", "int64"}};
      case FD::TYPE_INT64:
      case FD::TYPE_SINT64:
      case FD::TYPE_SFIXED64:
        // The JSON mapping writes 64-bit integers as strings.
        return {{"type", "string"}, {"format", "int64"}};
      case FD::TYPE_UINT64:
      case FD::TYPE_FIXED64:
        return {{"type", "string"}, {"format", "uint64"}};
      case FD::TYPE_ENUM:
        // Registering the enumeration along with the reference keeps the reference from dangling.
        AddEnum(f->enum_type());
        return {{"$ref", Ref(f->enum_type()->full_name())}};
      case FD::TYPE_MESSAGE:
      case FD::TYPE_GROUP:
        return MessageRef(f->message_type());
    }
    // The cases above cover the descriptor's field types. An empty schema, which accepts any
    // value, is the fallback.
    return Json::object();
  }

  // Well-known types have their own JSON form, so they are written in place and never become
  // components. Any other message is registered and referred to by its full name.
  Json MessageRef(const pb::Descriptor* d) {
    const std::string& n = d->full_name();
    // Free-form JSON: any object, any value. (A bare object schema reads as an object with no members
    // to generators of typed clients.)
    if (n == "google.protobuf.Struct") return {{"type", "object"}, {"additionalProperties", true}};
    if (n == "google.protobuf.Value") return Json::object();
    if (n == "google.protobuf.ListValue") return {{"type", "array"}, {"items", Json::object()}};
    if (n == "google.protobuf.Timestamp") return {{"type", "string"}, {"format", "date-time"}};
    if (n == "google.protobuf.Duration" || n == "google.protobuf.FieldMask") return {{"type", "string"}};
    if (n == "google.protobuf.Empty") return {{"type", "object"}, {"additionalProperties", false}};
    if (n == "google.protobuf.Any") {
      // The JSON form of Any puts the packed message's own members beside "@type", so further
      // members must be allowed.
      return {{"type", "object"}, {"properties", {{"@type", {{"type", "string"}}}}}, {"additionalProperties", true}};
    }
    AddMessage(d);
    return {{"$ref", Ref(n)}};
  }

  Json FieldSchema(const pb::FieldDescriptor* f) {
    Json s;
    // A map field is also a repeated field of entry messages, so this test has to come first;
    // otherwise a map would be described as an array of key and value pairs. Keys need no schema
    // because JSON member names are strings.
    if (f->is_map()) {
      s = {{"type", "object"}, {"additionalProperties", ValueSchema(f->message_type()->map_value())}};
    } else if (f->is_repeated()) {
      s = {{"type", "array"}, {"items", ValueSchema(f)}};
    } else {
      s = ValueSchema(f);
    }
    // These keys may land beside a "$ref". OpenAPI 3.1 lets a reference have sibling keywords, so
    // a field can be read-only here without marking the shared component.
    if (HasBehavior(f, google::api::OUTPUT_ONLY)) s["readOnly"] = true;
    if (f->options().deprecated()) s["deprecated"] = true;
    return s;
  }

  void AddEnum(const pb::EnumDescriptor* e) {
    // The insert both tests and marks the name, so an enumeration used by many fields is written
    // once.
    if (!seen_.insert(e->full_name()).second) return;
    Json values = Json::array();
    for (int i = 0; i < e->value_count(); ++i) values.push_back(e->value(i)->name());
    schemas_[e->full_name()] = {{"type", "string"}, {"enum", values}};
  }

  // The object schema of a message: its fields, those marked required listed.
  Json MessageSchema(const pb::Descriptor* d) {
    Json props = Json::object();
    Json required = Json::array();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // Members go by the field's name as declared, not by its lowerCamelCase JSON name:
      // object_type stays object_type.
      props[f->name()] = FieldSchema(f);
      if (HasBehavior(f, google::api::REQUIRED)) required.push_back(f->name());
    }
    Json s = {{"type", "object"}, {"properties", props}};
    if (!required.empty()) s["required"] = required;
    return s;
  }

  void AddMessage(const pb::Descriptor* d) {
    // The name is marked before the fields are walked. A message that contains itself, directly or
    // through others, then finds its name here and gets a plain reference; marking it afterwards
    // would recurse without end.
    if (!seen_.insert(d->full_name()).second) return;
    schemas_[d->full_name()] = MessageSchema(d);
  }

  // Query parameters of a route without a body: the request's scalar fields by dotted path, nested
  // messages followed a few levels down.
  void QueryParams(const pb::Descriptor* d, const std::string& prefix, const std::set<std::string>& taken, int depth,
                   Json& out) {
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      const std::string name = prefix + f->name();
      // A path variable is already listed as a parameter and must not appear twice. The comparison
      // is by full dotted name, so a variable "a.id" removes that one field and leaves "a.name" in
      // the query.
      if (taken.count(name) > 0 || f->is_map()) continue;
      if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
        const std::string& n = f->message_type()->full_name();
        // Of the well-known types, these three have a plain string form that fits in a query
        // value. The others, such as Struct or Any, are left out.
        if (n.rfind("google.protobuf.", 0) == 0 && n != "google.protobuf.Timestamp" &&
            n != "google.protobuf.Duration" && n != "google.protobuf.FieldMask") {
          continue;
        }
        if (n.rfind("google.protobuf.", 0) != 0) {
          // The walk starts at depth 0 and stops descending at 3, so the longest name has four
          // parts, as in "a.b.c.d". The limit also ends the walk for messages that contain
          // themselves. Repeated messages have no dotted form and are left out.
          if (!f->is_repeated() && depth < 3) QueryParams(f->message_type(), name + ".", taken, depth + 1, out);
          continue;
        }
      }
      Json p = {{"name", name}, {"in", "query"}, {"schema", FieldSchema(f)}};
      if (f->options().deprecated()) p["deprecated"] = true;
      out.push_back(std::move(p));
    }
  }

  // Call this once, after every route has been described: it moves the collected schemas out,
  // while their names stay marked as seen.
  Json Schemas() {
    // Written by hand, and assigned last so that it replaces any entry already collected under the
    // same name.
    schemas_[std::string(kStatus)] = {
        {"type", "object"},
        {"properties",
         {{"code", {{"type", "integer"}, {"format", "int32"}}},
          {"message", {{"type", "string"}}},
          {"details", {{"type", "array"}, {"items", {{"type", "object"}, {"additionalProperties", true}}}}}}}};
    Json out = Json::object();
    // The map yields names in sorted order, and the ordered JSON object keeps the order of
    // insertion.
    for (auto& [name, s] : schemas_) out[name] = std::move(s);
    return out;
  }

 private:
  std::set<std::string> seen_;
  std::map<std::string, Json> schemas_;  // by name, so the document reads in a fixed order
};

// One HTTP binding of a method. The body is "*" for the whole request message, the path of one
// field, or empty when the request has no body.
struct Route {
  std::string method;  // lower case
  std::string path;
  std::string body;
};

// The main rule comes first, then its additional bindings. Callers number the operations by
// position in this list, so the order has to stay stable.
std::vector<Route> RoutesOf(const google::api::HttpRule& top) {
  std::vector<Route> out;
  std::vector<const google::api::HttpRule*> rules = {&top};
  for (const auto& b : top.additional_bindings()) rules.push_back(&b);
  for (const auto* r : rules) {
    Route route{"", "", r->body()};
    switch (r->pattern_case()) {
      case google::api::HttpRule::kGet:
        route.method = "get", route.path = r->get();
        break;
      case google::api::HttpRule::kPut:
        route.method = "put", route.path = r->put();
        break;
      case google::api::HttpRule::kPost:
        route.method = "post", route.path = r->post();
        break;
      case google::api::HttpRule::kDelete:
        route.method = "delete", route.path = r->delete_();
        break;
      case google::api::HttpRule::kPatch:
        route.method = "patch", route.path = r->patch();
        break;
      default:
        // Continues the loop over rules, not the switch: a binding with a custom or unset pattern
        // yields no route.
        continue;
    }
    if (!route.path.empty()) out.push_back(std::move(route));
  }
  return out;
}

// "/a/{x=b/*}/c:verb" as an OpenAPI path ("/a/{x}/c:verb") and its variables.
std::pair<std::string, std::vector<std::string>> OpenAPIPath(std::string_view tpl) {
  std::string out;
  std::vector<std::string> vars;
  for (size_t i = 0; i < tpl.size(); ++i) {
    if (tpl[i] != '{') {
      out.push_back(tpl[i]);
      continue;
    }
    size_t close = tpl.find('}', i);
    // An unclosed brace takes the rest of the template as the variable.
    if (close == std::string_view::npos) close = tpl.size();
    std::string_view inner = tpl.substr(i + 1, close - i - 1);
    std::string name(inner.substr(0, inner.find('=')));
    vars.push_back(name);
    out += "{" + name + "}";
    i = close;
  }
  return {out, vars};
}

// Follows a dotted path through nested messages: for "object.id" it finds "object", steps into its
// message type and looks up "id" there. The result is null when a name is unknown or when a part
// before the last is not a message.
const pb::FieldDescriptor* FieldByPath(const pb::Descriptor* d, std::string_view path) {
  const pb::FieldDescriptor* f = nullptr;
  for (;;) {
    size_t dot = path.find('.');
    f = d->FindFieldByName(std::string(path.substr(0, dot)));
    if (f == nullptr || dot == std::string_view::npos) return f;
    if (f->type() != pb::FieldDescriptor::TYPE_MESSAGE) return nullptr;
    d = f->message_type();
    path = path.substr(dot + 1);
  }
}

}  // namespace

// Fails as a whole on the first service name that is not found; no partial document is returned.
// The order of services matters, since the first file with an info block supplies the info,
// servers and external links.
Result<std::string> OpenAPIDocument(const std::vector<std::string>& services, const OpenAPIInfo& info) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  Builder b;
  Json doc;
  doc["openapi"] = "3.1.0";
  Json jinfo = {{"title", info.title}, {"version", info.version}};
  if (!info.description.empty()) jinfo["description"] = info.description;
  // The default server. The template actions stay in the text and are filled from the request's
  // scheme and host when the document is served.
  Json servers = Json::array({{{"url", "{{.Scheme}}://{{.Host}}"}, {"description", info.server_description}}});
  Json tags = Json::array();
  Json external;
  std::set<std::string> tag_names;
  Json paths = Json::object();
  for (const std::string& name : services) {
    const pb::ServiceDescriptor* sd = pool->FindServiceByName(name);
    if (sd == nullptr) return Unexpected(Errorf("service %s is not linked into this program", name));
    const auto& fo = sd->file()->options();
    if (fo.HasExtension(brevane::openapi::v3::document)) {
      const auto& d = fo.GetExtension(brevane::openapi::v3::document);
      if (doc.find("info") == doc.end() && d.has_info()) {
        // The given title, version and texts win over the file's.
        jinfo = {{"title", info.title.empty() ? d.info().title() : info.title},
                 {"version", info.version.empty() ? d.info().version() : info.version}};
        const std::string& description = info.description.empty() ? d.info().description() : info.description;
        if (!description.empty()) jinfo["description"] = description;
        if (d.info().has_contact()) {
          Json c = Json::object();
          if (!d.info().contact().name().empty()) c["name"] = d.info().contact().name();
          if (!d.info().contact().url().empty()) c["url"] = d.info().contact().url();
          if (!d.info().contact().email().empty()) c["email"] = d.info().contact().email();
          jinfo["contact"] = c;
        }
        if (d.info().has_license()) {
          jinfo["license"] = {{"name", d.info().license().name()}};
          if (!d.info().license().url().empty()) jinfo["license"]["url"] = d.info().license().url();
        }
        doc["info"] = jinfo;
        if (!d.servers().empty()) {
          servers = Json::array();
          for (const auto& s : d.servers()) {
            servers.push_back(
                {{"url", s.url()},
                 {"description", info.server_description.empty() ? s.description() : info.server_description}});
          }
        }
        if (d.has_external_docs()) {
          external = {{"description", d.external_docs().description()}, {"url", d.external_docs().url()}};
        }
      }
      for (const auto& t : d.tags()) {
        // Files may declare the same tag; the first declaration keeps its description.
        if (!tag_names.insert(t.name()).second) continue;
        Json jt = {{"name", t.name()}};
        if (!t.description().empty()) jt["description"] = t.description();
        tags.push_back(std::move(jt));
      }
    }
    for (int i = 0; i < sd->method_count(); ++i) {
      const pb::MethodDescriptor* md = sd->method(i);
      if (!md->options().HasExtension(google::api::http)) continue;
      const auto routes = RoutesOf(md->options().GetExtension(google::api::http));
      for (size_t ri = 0; ri < routes.size(); ++ri) {
        const Route& r = routes[ri];
        auto [path, vars] = OpenAPIPath(r.path);
        Json op;
        std::string op_id = sd->full_name() + "." + md->name();
        if (md->options().HasExtension(brevane::openapi::v3::operation)) {
          const auto& o = md->options().GetExtension(brevane::openapi::v3::operation);
          if (!o.tags().empty()) op["tags"] = Json(std::vector<std::string>(o.tags().begin(), o.tags().end()));
          if (!o.summary().empty()) op["summary"] = o.summary();
          if (!o.description().empty()) op["description"] = o.description();
          if (!o.operation_id().empty()) op_id = o.operation_id();
          if (o.deprecated()) op["deprecated"] = true;
        } else {
          op["tags"] = Json::array({sd->name()});
          op["summary"] = md->name();
        }
        // Operation ids must be unique in a document, so further bindings of one method get a
        // suffix: "X", then "X.1", "X.2".
        if (ri > 0) op_id += "." + std::to_string(ri);
        op["operationId"] = op_id;
        Json params = Json::array();
        std::set<std::string> taken(vars.begin(), vars.end());
        for (const std::string& v : vars) {
          const pb::FieldDescriptor* f = FieldByPath(md->input_type(), v);
          // A variable that matches no request field is still declared, as a string, because each
          // variable in the path needs a parameter.
          Json schema = f != nullptr ? b.FieldSchema(f) : Json{{"type", "string"}};
          // A path parameter is something the caller sends, so an output-only mark on the field
          // does not belong here.
          schema.erase("readOnly");
          params.push_back({{"name", v}, {"in", "path"}, {"required", true}, {"schema", schema}});
        }
        if (r.body.empty()) {
          b.QueryParams(md->input_type(), "", taken, 0, params);
        } else {
          Json schema;
          if (r.body == "*") {
            // Inlining does not register the request message itself, only what its fields refer
            // to, so it stays out of the components unless something else refers to it.
            schema = info.inline_request_bodies ? b.MessageSchema(md->input_type()) : b.MessageRef(md->input_type());
          } else if (const pb::FieldDescriptor* f = FieldByPath(md->input_type(), r.body)) {
            schema = b.FieldSchema(f);
          } else {
            schema = Json::object();
          }
          op["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", schema}}}}}};
        }
        if (!params.empty()) op["parameters"] = std::move(params);
        op["responses"] = {{"200",
                            {{"description", "A successful response."},
                             {"content", {{"application/json", {{"schema", b.MessageRef(md->output_type())}}}}}}},
                           {"default",
                            {{"description", "An unexpected error response."},
                             {"content", {{"application/json", {{"schema", {{"$ref", Ref(kStatus)}}}}}}}}}};
        paths[path][r.method] = std::move(op);
      }
    }
  }
  // No named service's file had an info block, so the caller's title, version and description
  // stand alone.
  if (doc.find("info") == doc.end()) doc["info"] = jinfo;
  doc["servers"] = servers;
  doc["paths"] = std::move(paths);
  // Has to follow the loop above, which is what fills the builder.
  doc["components"] = {{"schemas", b.Schemas()}};
  if (!tags.empty()) doc["tags"] = std::move(tags);
  if (!external.is_null()) doc["externalDocs"] = std::move(external);
  // The tests find the schema names by their indentation, so a different indent width would break
  // them.
  return doc.dump(2);
}

namespace {
const std::string& Made(const std::vector<std::string>& services, const OpenAPIInfo& info) {
  // Linked-in services only: a document that cannot be made is served as an error (empty).
  auto doc = OpenAPIDocument(services, info);
  // The string is never freed, so the returned reference stays valid until the process ends, even
  // while static objects are being destroyed.
  return *new std::string(doc ? *doc : std::string());
}
}  // namespace

const std::string& DirectoryOpenAPI() {
  // Naming a message of each file links its descriptor into the program.
  (void)brevane::directory::reader::v3::GetObjectRequest::descriptor();
  (void)brevane::directory::writer::v3::SetObjectRequest::descriptor();
  (void)brevane::directory::model::v3::GetManifestRequest::descriptor();
  // The local static is initialized once, even when several threads make the first call together.
  // The description is left empty, so the one in the services' own file is used if there is one.
  static const std::string& doc = Made(
      {"brevane.directory.reader.v3.Reader", "brevane.directory.writer.v3.Writer", "brevane.directory.model.v3.Model"},
      {"Ostrel Directory Service", "3.1", "", "Ostrel Directory service", /*inline_request_bodies=*/true});
  return doc;
}

const std::string& AccessOpenAPI() {
  (void)authzen::access::v1::EvaluationRequest::descriptor();
  static const std::string& doc =
      Made({"authzen.access.v1.Access"},
           {"AuthZEN Authorization API", "1.0", "Access evaluations and searches for subjects, resources and actions.",
            "Ostrel Access service"});
  return doc;
}

}  // namespace ostrel::handlers
