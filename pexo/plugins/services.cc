// The service clients of the engine configuration and environment references in configuration text.

#include <cstdlib>

#include "internal/core/error.h"
#include "pexo/plugins/plugins.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::plugins {

// Two shapes are accepted. In a list, each client is filed under the name it reports through
// Service(); in an object, the member key is the name. Empty text and JSON null give an empty map,
// and the first entry that fails ends the parse with its error.
ostrel::Result<std::map<std::string, rest::Client>> ParseServicesConfig(const ServiceOptions& opts) {
  std::map<std::string, rest::Client> out;
  if (opts.Raw.empty()) return out;
  util::Native doc;
  OSTREL_RETURN_IF_ERROR(util::Unmarshal(opts.Raw, &doc));
  if (doc.is_null()) return out;
  // Builds a new vector per call, so the Name pushed for one object member does not carry over to
  // the next.
  auto base = [&]() {
    return std::vector<rest::ClientOption>{rest::AuthPluginLookup(opts.AuthPlugin), rest::Logger(opts.Logger),
                                           rest::DistributedTracingOpts(opts.DistributedTacingOpts),
                                           rest::MinTLSVersion(opts.MinTLSVersion),
                                           rest::CipherSuites(opts.CipherSuites)};
  };
  if (doc.is_list()) {
    if (doc.list() == nullptr) return out;
    for (const util::Native& entry : *doc.list()) {
      OSTREL_ASSIGN_OR_RETURN(std::string text, util::MarshalJSON(entry));
      OSTREL_ASSIGN_OR_RETURN(rest::Client c, rest::New(text, opts.Keys, base()));
      // When two list entries report the same name, the later one replaces the earlier.
      out.insert_or_assign(c.Service(), c);
    }
    return out;
  }
  if (doc.is_map() && doc.map() != nullptr) {
    for (const auto& e : *doc.map()) {
      OSTREL_ASSIGN_OR_RETURN(std::string text, util::MarshalJSON(e.value));
      auto o = base();
      o.push_back(rest::Name(e.key));
      OSTREL_ASSIGN_OR_RETURN(rest::Client c, rest::New(text, opts.Keys, o));
      out.insert_or_assign(e.key, c);
    }
    return out;
  }
  return ostrel::Unexpected(
      ostrel::Errorf("json: cannot unmarshal %s into a list of service configurations", util::FormatTypeName(doc)));
}

// With HOME set to /root, "a${HOME}b" becomes "a/rootb". An unset variable leaves its reference as
// written, while one set to nothing vanishes. Inserted values are not scanned again, because i
// moves past the closing brace.
std::string SubEnvVars(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = s.find("${", i);
    if (start == std::string_view::npos) break;
    size_t end = std::string_view::npos;
    // Stops at a line end, so an unclosed "${" cannot pair with a brace on a later line.
    for (size_t j = start + 2; j < s.size(); ++j) {
      if (s[j] == '\n' || s[j] == '\r') break;
      if (s[j] == '}') {
        end = j;
        break;
      }
    }
    // Copies the text up to and including the unclosed "${" and resumes behind it, so later
    // references are still found.
    if (end == std::string_view::npos) {
      out.append(s.substr(i, start + 2 - i));
      i = start + 2;
      continue;
    }
    out.append(s.substr(i, start - i));
    std::string name(s.substr(start + 2, end - start - 2));
    if (name.empty()) {
      // "${}" stands for nothing.
    } else if (const char* v = std::getenv(name.c_str())) {
      out.append(v);
    } else {
      out.append(s.substr(start, end + 1 - start));
    }
    i = end + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

}  // namespace pexo::plugins
