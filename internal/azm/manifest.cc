/*
 * Turns a YAML text into a model in stages, each of which can end the load. yaml-cpp parses the
 * text, Decode checks its shape and copies it into a Manifest, and ValidateNames checks the
 * identifiers. Load then parses each definition into relations and permissions and, if all of them
 * parsed, validates the model. Shape errors stop at the first one found, while bad names and bad
 * definitions are gathered and reported together.
 */
#include "internal/azm/manifest.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/azm/parser.h"
#include "logger/logger.h"

namespace ostrel::azm {

const errors::CodedError& ErrInvalidSchemaVersion() {
  // Allocated once and never freed, so the reference holds until the process ends, static
  // destructors included.
  static const auto* e =
      new errors::CodedError(errors::NewBrevaneError("E10000", 3, 400, "invalid or unsupported schema version"));
  return *e;
}

void RegisterErrors() { (void)ErrInvalidSchemaVersion(); }

namespace {
// The model's own code is in the process-wide table from start-up on, before any manifest is read.
[[maybe_unused]] const bool kErrorsRegistered = (RegisterErrors(), true);
}  // namespace

bool ValidIdentifier(std::string_view s) {
  // Plain ASCII ranges: the locale plays no part, and bytes of multi-byte UTF-8 characters fail.
  auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto alnum = [&](unsigned char c) { return letter(c) || (c >= '0' && c <= '9'); };
  if (s.size() < 3 || s.size() > 64) return false;
  if (!letter(static_cast<unsigned char>(s.front())) || !alnum(static_cast<unsigned char>(s.back()))) return false;
  // Just the inner characters: the ends were checked above under stricter rules, so "a-b" passes
  // and "ab-" does not.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

namespace {

// The decoded manifest, in document order.
struct TypeBody {
  // False for a type with a null body ("user:"), true for a mapping, even an empty one ("user:
  // {}").
  bool present = false;
  std::vector<std::pair<std::string, std::string>> relations;
  std::vector<std::pair<std::string, std::string>> permissions;
};
struct Manifest {
  std::vector<std::pair<std::string, TypeBody>> types;
};

// yaml-cpp counts lines from zero, hence the + 1.
Error DecodeError(const YAML::Node& node, const std::string& text) {
  const auto mark = node.Mark();
  return Errorf("yaml: line %d: %s", mark.line + 1, text);
}

// Makes decoding strict: a misspelt key such as "relation" is an error at its line instead of
// being ignored. A key that is not a scalar is refused as well.
Status CheckKeys(const YAML::Node& map, std::initializer_list<std::string_view> allowed, std::string_view what) {
  for (const auto& kv : map) {
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return Unexpected(DecodeError(kv.first, "field " + key + " not found in type " + std::string(what)));
    }
  }
  return {};
}

// A missing or null section means no definitions. A name with a null value is kept with an empty
// text, so that Load can report it by type and name along with the other bad definitions.
Result<std::vector<std::pair<std::string, std::string>>> Definitions(const YAML::Node& node) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!node || node.IsNull()) return out;
  if (!node.IsMap()) return Unexpected(DecodeError(node, "cannot unmarshal into a mapping of definitions"));
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) return Unexpected(DecodeError(kv.first, "cannot unmarshal a non-scalar name"));
    if (kv.second.IsNull()) {
      out.emplace_back(kv.first.Scalar(), "");
    } else if (kv.second.IsScalar()) {
      out.emplace_back(kv.first.Scalar(), kv.second.Scalar());
    } else {
      return Unexpected(DecodeError(kv.second, "cannot unmarshal a non-scalar definition into a string"));
    }
  }
  return out;
}

// The schema version: a signed decimal integer that must be 3.
Status DecodeVersion(const YAML::Node& node) {
  if (!node.IsScalar()) return Unexpected(DecodeError(node, "cannot unmarshal the version into an integer"));
  const std::string text = node.Scalar();
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good version.
  errno = 0;
  char* end = nullptr;
  const long long v = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
  // strtoll skips leading blanks and stops at the first character it cannot use, so both are
  // checked: " 3", "3.0" and "3x" are refused, while "+3" and "03" read as 3.
  if (text.empty() || end == nullptr || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) ||
      errno == ERANGE) {
    return Unexpected(DecodeError(node, "parsing \"" + text + "\": invalid syntax"));
  }
  if (v != 3) {
    // A well-formed number other than 3 gets the coded error, with its position in the document;
    // text that is no number got a plain decode error above.
    const auto err = ErrInvalidSchemaVersion().Msgf("%d", static_cast<int64_t>(v));
    const auto mark = node.Mark();
    return Unexpected(Errorf("yaml: line %d column %d: %w", mark.line + 1, mark.column + 1, err.error()));
  }
  return {};
}

Result<Manifest> Decode(const YAML::Node& root) {
  Manifest m;
  if (!root.IsMap()) return Unexpected(DecodeError(root, "cannot unmarshal the document into a manifest"));
  OSTREL_RETURN_IF_ERROR(CheckKeys(root, {"model", "types"}, "v3.Manifest"));
  // The model section and its version may both be absent or null; the version is checked just when
  // given.
  if (auto info = root["model"]; info && !info.IsNull()) {
    if (!info.IsMap()) return Unexpected(DecodeError(info, "cannot unmarshal the model section"));
    OSTREL_RETURN_IF_ERROR(CheckKeys(info, {"version"}, "v3.ModelInfo"));
    if (auto v = info["version"]; v && !v.IsNull()) OSTREL_RETURN_IF_ERROR(DecodeVersion(v));
  }
  if (auto types = root["types"]; types && !types.IsNull()) {
    if (!types.IsMap()) return Unexpected(DecodeError(types, "cannot unmarshal the types section"));
    for (const auto& kv : types) {
      if (!kv.first.IsScalar()) return Unexpected(DecodeError(kv.first, "cannot unmarshal a non-scalar name"));
      TypeBody body;
      const YAML::Node b = kv.second;
      if (!b.IsNull()) {
        if (!b.IsMap()) return Unexpected(DecodeError(b, "cannot unmarshal the body of a type"));
        body.present = true;
        OSTREL_RETURN_IF_ERROR(CheckKeys(b, {"relations", "permissions"}, "v3.ObjectType"));
        // An absent key yields an undefined node, which Definitions reads as an empty section.
        auto rels = Definitions(b["relations"]);
        if (!rels) return Unexpected(rels.error());
        auto perms = Definitions(b["permissions"]);
        if (!perms) return Unexpected(perms.error());
        body.relations = std::move(*rels);
        body.permissions = std::move(*perms);
      }
      m.types.emplace_back(kv.first.Scalar(), std::move(body));
    }
  }
  return m;
}

// Gathers every bad name before failing, so one load shows them all, in document order, under a
// single invalid-argument error.
Status ValidateNames(const Manifest& m) {
  ErrorList errs;
  for (const auto& [t, body] : m.types) {
    if (!ValidIdentifier(t)) errs.Add(directory::derr::ErrInvalidObjectType().Msgf("invalid name '%s'", t));
    if (!body.present) continue;
    for (const auto& [r, _] : body.relations) {
      if (!ValidIdentifier(r)) {
        errs.Add(directory::derr::ErrInvalidRelationType().Msgf("invalid name '%s:%s'", t, r));
      }
    }
    for (const auto& [p, _] : body.permissions) {
      if (!ValidIdentifier(p)) {
        errs.Add(directory::derr::ErrInvalidPermission().Msgf("invalid name '%s:%s'", t, p));
      }
    }
  }
  if (errs.empty()) return {};
  return Unexpected(directory::derr::ErrInvalidArgument().Err(errs.Join()));
}

}  // namespace

LoadResult Load(std::string_view document) {
  LoadResult out;
  YAML::Node root;
  // yaml-cpp reports syntax errors by throwing; they become an ordinary LoadResult error here.
  try {
    root = YAML::Load(std::string(document));
  } catch (const YAML::Exception& e) {
    out.error = Errorf("yaml: %s", std::string(e.what()));
    return out;
  }
  // An empty document is a valid, empty model and not an error.
  if (!root.IsDefined() || root.IsNull()) {
    out.model = Model{};
    return out;
  }
  auto manifest = Decode(root);
  if (!manifest) {
    out.error = manifest.error();
    return out;
  }
  if (auto st = ValidateNames(*manifest); !st) {
    out.error = st.error();
    return out;
  }
  Model model;
  // Failures of single definitions collect here while the loop goes on to the next one.
  ErrorList errs;
  const logger::Logger log = logger::Process();
  for (const auto& [t, body] : manifest->types) {
    log.Debug().Str("object", t).Msg("loading object");
    Object obj;
    for (const auto& [r, x] : body.relations) {
      log.Debug().Str("object", t).Str("relation", r).Msg("loading relation");
      Relation rel;
      if (x.empty()) {
        errs.Add(directory::derr::ErrInvalidRelationType().Msgf("relation '%s:%s' has empty definition", t, r));
      } else if (auto refs = ParseRelation(x); !refs) {
        errs.Add(directory::derr::ErrInvalidRelationType().Msgf("'%s:%s'", t, r).Err(refs.error()));
      } else {
        rel.union_ = std::move(*refs);
      }
      // Stored even when its definition failed, with an empty union, so the name conflict check
      // below still sees the relation.
      obj.relations[r] = std::move(rel);
    }
    // Needs all relations of the type in obj already, since a permission may not share a name with
    // one of them.
    for (const auto& [p, x] : body.permissions) {
      log.Debug().Str("object", t).Str("permission", p).Msg("loading permission");
      const auto& perm_err = directory::derr::ErrInvalidPermission();
      // No early exit: the definition is still parsed, so its own errors are reported along with
      // the conflict.
      if (obj.HasRelation(p)) {
        errs.Add(perm_err.Msgf("permission name '%s:%s' conflicts with relation '%s:%s'", t, p, t, p));
      }
      if (x.empty()) {
        errs.Add(perm_err.Msgf("permission '%s:%s' has empty definition", t, p));
        obj.permissions[p] = Permission{};
      } else if (auto perm = ParsePermission(x); !perm) {
        errs.Add(perm_err.Msgf("%s:%s", t, p).Err(perm.error()));
        obj.permissions[p] = Permission{};
      } else {
        obj.permissions[p] = std::move(*perm);
      }
    }
    // Plain assignment: should a type name come up twice, the later body replaces the earlier one.
    model.objects[t] = std::move(obj);
  }
  // Validate is skipped here, as it would run over the empty placeholders left by failed
  // definitions.
  if (!errs.empty()) {
    out.model = std::move(model);
    out.error = directory::derr::ErrInvalidArgument().Err(errs.Join()).error();
    return out;
  }
  // A validation failure sets the error and still hands over the model, so a caller must test
  // error and not the presence of model.
  if (auto st = model.Validate(); !st) out.error = st.error();
  out.model = std::move(model);
  return out;
}

}  // namespace ostrel::azm
