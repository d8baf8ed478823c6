/*
 * Chooses the handler for a request by comparing its path with the registered patterns. Serving,
 * body limits and route names all go through the same Find, so they agree on the chosen entry. The
 * route map has no lock, so calls to Handle must not overlap with requests being served.
 */
#include "ostreld/service/builder/http.h"

#include <algorithm>

namespace ostrel::builder {

namespace {
// The path a request names, "/" for none; a reference, so that no request copies its path.
const std::string& PathOf(const HttpRequest& req) {
  // Never deleted, so the returned reference stays valid even during static destruction.
  static const std::string* const root = new std::string("/");
  return req.path.empty() ? *root : req.path;
}
}  // namespace

void Mux::Handle(std::string pattern, HttpHandler handler, BodyLimitFunc limit, RouteFunc route) {
  // Registering a pattern again replaces its whole entry. The pattern must not be empty, because
  // Find reads its last character.
  routes_.insert_or_assign(std::move(pattern), Entry{std::move(handler), std::move(limit), std::move(route)});
}

const Mux::Entry* Mux::Find(const std::string& path, size_t* len, const std::string** pattern_out) const {
  const Entry* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, route] : routes_) {
    // "/ui/" matches "/ui/" and "/ui/a" but not "/ui"; "/ui" matches only itself.
    bool match = pattern.back() == '/' ? path.compare(0, pattern.size(), pattern) == 0 : path == pattern;
    if (match && pattern.size() >= best_len) {
      best = &route;
      best_len = pattern.size();
      // Points at the map's own key, and is left untouched when nothing matches.
      if (pattern_out != nullptr) *pattern_out = &pattern;
    }
  }
  *len = best_len;
  return best;
}

const std::string* Mux::SubtreeOf(const std::string& path) const {
  // Reusing one buffer per thread spares an allocation on most lookups; the result points into the
  // map, not into this buffer.
  thread_local std::string key;
  key.assign(path).push_back('/');
  auto it = routes_.find(key);
  return it == routes_.end() ? nullptr : &it->first;
}

void Mux::ServeHTTP(HttpRequest& req, HttpResponse& resp) const {
  const std::string& path = PathOf(req);
  size_t best_len = 0;
  const Entry* best = Find(path, &best_len);
  // "/ui" when only "/ui/" exists: send the client to the subtree.
  if (path.back() != '/') {
    if (const std::string* subtree = SubtreeOf(path); subtree != nullptr && subtree->size() > best_len) {
      resp.status = 301;
      // The query survives the redirect: "/ui" with "x=1" gives "/ui/?x=1".
      resp.headers.Set("Location", path + "/" + (req.raw_query.empty() ? "" : "?" + req.raw_query));
      return;
    }
  }
  if (best == nullptr) {
    WriteTextError(resp, 404, "404 page not found");
    return;
  }
  best->handler(req, resp);
}

size_t Mux::BodyLimit(const HttpRequest& head) const {
  const std::string& path = PathOf(head);
  size_t len = 0;
  const Entry* r = Find(path, &len);
  if (r == nullptr || !r->limit) return kNoBodyLimit;
  return r->limit(head);
}

std::string Mux::RouteOf(const HttpRequest& head) const {
  const std::string& path = PathOf(head);
  size_t len = 0;
  const std::string* pattern = nullptr;
  const Entry* r = Find(path, &len, &pattern);
  // The redirect of a subtree's root answers in place of any route.
  if (path.back() != '/') {
    // Same test as in ServeHTTP; the two must change together, or a redirect would be reported
    // under a route.
    if (const std::string* subtree = SubtreeOf(path); subtree != nullptr && subtree->size() > len) return "";
  }
  if (r == nullptr) return "";
  // `pattern` is set whenever `r` is, so the dereference is valid here.
  return r->route ? r->route(head) : *pattern;
}

BodyLimitFunc Mux::AsBodyLimit() const {
  // Holds only the pointer, so patterns added later are seen too.
  return [this](const HttpRequest& head) { return BodyLimit(head); };
}

HttpHandler Mux::AsHandler() const {
  return [this](HttpRequest& req, HttpResponse& resp) { ServeHTTP(req, resp); };
}

}  // namespace ostrel::builder
