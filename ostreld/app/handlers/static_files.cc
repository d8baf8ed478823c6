// The console's static files: the index page for every page below "/ui/" and the compiled assets
// below "/assets/", each sent in the best encoding the request accepts, with its validators and caching
// rules, answering conditional requests and byte ranges. A handler builds its file index once and then
// only reads it, so one handler serves any number of requests at once.
#include "ostreld/app/handlers/handlers.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "internal/core/civil.h"
#include "internal/core/format.h"
#include "internal/core/text.h"

namespace ostrel::handlers {

namespace {

// Hashed names never change their bytes: a browser may keep them for a year without asking again.
// The index page names the current ones, so it is revalidated on every visit.
constexpr std::string_view kCacheImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kCacheRevalidate = "no-cache";
// A request for more ranges than this, or for ranges that together exceed the file, is refused (416):
// such requests only multiply the answer.
constexpr size_t kMaxRanges = 16;

std::string ContentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {{".html", "text/html; charset=utf-8"},
                                                                         {".js", "text/javascript; charset=utf-8"},
                                                                         {".css", "text/css; charset=utf-8"},
                                                                         {".svg", "image/svg+xml"},
                                                                         {".png", "image/png"},
                                                                         {".ico", "image/vnd.microsoft.icon"},
                                                                         {".json", "application/json"},
                                                                         {".woff2", "font/woff2"}};
  for (const auto& [ext, type] : kTypes) {
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// Cleans a request path lexically, as a rooted path: repeated slashes, "." and ".." resolved, no
// trailing slash.
std::string CleanRequestPath(std::string_view p) { return ostrel::CleanPath("/" + std::string(p)); }

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The entries directly below `dir` (files, and folders with a trailing "/"), in name order; empty
// when no file lies below it.
std::vector<std::string> DirectoryEntries(const ConsoleFiles& files, const std::string& dir) {
  std::vector<std::string> out;
  const std::string prefix = dir + "/";
  for (auto it = files.files.lower_bound(prefix); it != files.files.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    std::string rest = it->first.substr(prefix.size());
    if (size_t slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash + 1);
    if (out.empty() || out.back() != rest) out.push_back(std::move(rest));
  }
  return out;
}

// 64-bit FNV-1a: the validator of a file's bytes (the same bytes give the same tag in every process).
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// --- Dates ------------------------------------------------------------------------------------------

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Sun, 06 Nov 1994 08:49:37 GMT" for the seconds since the epoch.
std::string HTTPDate(int64_t t) {
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  if (secs < 0) secs += 86400, --days;
  const civil::Date d = civil::FromDays(days);
  const int wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[wday], d.day, kMonths[d.month - 1],
                static_cast<long long>(d.year), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

// Reads the three date forms a client may send: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". Anything else is no date.
std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  auto number = [](std::string_view d, int64_t* out) {
    if (!d.empty() && d.front() == ' ') d.remove_prefix(1);  // the day of the third form
    if (d.empty()) return false;
    int64_t v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  auto month = [](std::string_view m) {
    for (int i = 0; i < 12; ++i) {
      if (m == kMonths[i]) return i + 1;
    }
    return 0;
  };
  std::string_view day, mon, year, clock;
  bool two_digit_year = false;
  if (size_t comma = s.find(','); comma != std::string_view::npos) {
    std::string_view rest = s.substr(comma + 1);
    if (comma == 3) {
      if (rest.size() != 25 || rest[0] != ' ' || rest[3] != ' ' || rest[7] != ' ' || rest[12] != ' ' ||
          rest.substr(21) != " GMT") {
        return std::nullopt;
      }
      day = rest.substr(1, 2), mon = rest.substr(4, 3), year = rest.substr(8, 4), clock = rest.substr(13, 8);
    } else {
      if (rest.size() != 23 || rest[0] != ' ' || rest[3] != '-' || rest[7] != '-' || rest[10] != ' ' ||
          rest.substr(19) != " GMT") {
        return std::nullopt;
      }
      day = rest.substr(1, 2), mon = rest.substr(4, 3), year = rest.substr(8, 2), clock = rest.substr(11, 8);
      two_digit_year = true;
    }
  } else {
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return std::nullopt;
    mon = s.substr(4, 3), day = s.substr(8, 2), clock = s.substr(11, 8), year = s.substr(20, 4);
  }
  int64_t y = 0, dd = 0, hh = 0, mm = 0, ss = 0;
  const int m = month(mon);
  if (m == 0 || !number(day, &dd) || !number(year, &y) || clock.size() != 8 || clock[2] != ':' || clock[5] != ':' ||
      !number(clock.substr(0, 2), &hh) || !number(clock.substr(3, 2), &mm) || !number(clock.substr(6, 2), &ss)) {
    return std::nullopt;
  }
  if (two_digit_year) y += y < 70 ? 2000 : 1900;
  if (dd < 1 || dd > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return civil::DaysFrom(y, m, dd) * 86400 + hh * 3600 + mm * 60 + ss;
}

// --- Encodings --------------------------------------------------------------------------------------

enum class Coding { kIdentity, kGzip, kBrotli };

// A weight as the header writes it: "0" to "1" with at most three decimals ("0.5", "1.000").
std::optional<double> QValue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  if (v.size() == 1) return v[0] == '1' ? 1.0 : 0.0;
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  int thousandths = 0;
  for (size_t i = 2; i < 5; ++i) {
    const char c = i < v.size() ? v[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    thousandths = thousandths * 10 + (c - '0');
  }
  if (v[0] == '1' && thousandths != 0) return std::nullopt;
  return v[0] == '1' ? 1.0 : thousandths / 1000.0;
}

// The coding to send: of those the file has, the one "Accept-Encoding" rates highest, brotli before
// gzip before none on a tie. Without the header, or when it accepts nothing the file has, the bytes
// as they are.
Coding Negotiate(std::string_view accept, const ConsoleFile& f) {
  if (TrimOWS(accept).empty()) return Coding::kIdentity;
  double br = -1, gzip = -1, identity = -1, star = -1;
  size_t pos = 0;
  while (pos <= accept.size()) {
    size_t comma = accept.find(',', pos);
    if (comma == std::string_view::npos) comma = accept.size();
    std::string_view item = accept.substr(pos, comma - pos);
    pos = comma + 1;
    const size_t semi = item.find(';');
    const std::string_view coding = TrimOWS(item.substr(0, semi));
    double q = 1;
    if (semi != std::string_view::npos) {
      const std::string_view param = TrimOWS(item.substr(semi + 1));
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
      auto weight = QValue(TrimOWS(param.substr(2)));
      if (!weight) continue;  // not a weight: the element says nothing
      q = *weight;
    }
    if (EqualFold(coding, "br")) br = q;
    if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) gzip = q;
    if (EqualFold(coding, "identity")) identity = q;
    if (coding == "*") star = q;
  }
  auto rated = [&](double named, double otherwise) { return named >= 0 ? named : star >= 0 ? star : otherwise; };
  Coding best = Coding::kIdentity;
  double best_q = rated(identity, 1);
  if (!f.gzip.empty() && rated(gzip, 0) > 0 && rated(gzip, 0) >= best_q) best = Coding::kGzip, best_q = rated(gzip, 0);
  if (!f.brotli.empty() && rated(br, 0) > 0 && rated(br, 0) >= best_q) best = Coding::kBrotli;
  return best;
}

// --- Files ------------------------------------------------------------------------------------------

struct Entry {
  const ConsoleFile* file;
  std::string content_type;
  // The opaque part of the entity tag of each form (empty for a form the file does not have).
  std::string tag_identity, tag_gzip, tag_brotli;

  std::string_view Bytes(Coding c) const {
    return c == Coding::kGzip ? file->gzip : c == Coding::kBrotli ? file->brotli : file->data;
  }
  std::string ETag(Coding c) const {
    return "\"" + (c == Coding::kGzip ? tag_gzip : c == Coding::kBrotli ? tag_brotli : tag_identity) + "\"";
  }
};

// The first entity tag of an "If-None-Match" or "If-Match" list that names a form of this file, as
// this server writes it ("*" names the form about to be sent); none when no tag does. `strong` (for
// "If-Match") lets no weak tag match.
std::optional<std::string> MatchingTag(std::string_view list, const Entry& e, Coding sent, bool strong) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    if (i >= list.size()) break;
    if (list[i] == '*') return e.ETag(sent);
    bool weak = false;
    if (list.substr(i, 2) == "W/") weak = true, i += 2;
    if (i >= list.size() || list[i] != '"') return std::nullopt;  // not a list of entity tags
    const size_t close = list.find('"', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view opaque = list.substr(i + 1, close - i - 1);
    i = close + 1;
    if (weak && strong) continue;
    for (const std::string* t : {&e.tag_identity, &e.tag_gzip, &e.tag_brotli}) {
      if (!t->empty() && opaque == *t) return "\"" + *t + "\"";
    }
  }
  return std::nullopt;
}

struct ByteRange {
  size_t start;
  size_t length;
};

enum class RangeOutcome { kIgnore, kRefuse, kServe };

// Reads "Range: bytes=0-99,200-,-50" against a file of `size` bytes. A unit other than bytes is
// ignored; a malformed list, one no range of which overlaps the file, or one that asks too much is
// refused. Ranges that start past the end are dropped; ends past it are cut to it.
RangeOutcome ParseRanges(std::string_view header, size_t size, std::vector<ByteRange>* out) {
  header = TrimOWS(header);
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos || !EqualFold(TrimOWS(header.substr(0, eq)), "bytes")) return RangeOutcome::kIgnore;
  auto number = [](std::string_view d, uint64_t* v) {
    if (d.empty()) return false;
    *v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      // Past any file's size is as good as infinite.
      *v = *v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : *v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  std::string_view specs = header.substr(eq + 1);
  size_t asked = 0, total = 0, pos = 0;
  while (pos <= specs.size()) {
    size_t comma = specs.find(',', pos);
    if (comma == std::string_view::npos) comma = specs.size();
    const std::string_view spec = TrimOWS(specs.substr(pos, comma - pos));
    pos = comma + 1;
    if (spec.empty()) continue;  // "bytes=0-1, ,2-3" has an empty element, which the list form allows
    if (++asked > kMaxRanges) return RangeOutcome::kRefuse;
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::kRefuse;
    uint64_t first = 0, last = 0;
    if (dash == 0) {  // the last `last` bytes
      if (!number(spec.substr(1), &last)) return RangeOutcome::kRefuse;
      if (last == 0 || size == 0) continue;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(last, size));
      out->push_back({size - n, n});
    } else {
      if (!number(spec.substr(0, dash), &first)) return RangeOutcome::kRefuse;
      const std::string_view end = spec.substr(dash + 1);
      if (end.empty()) {
        last = UINT64_MAX;
      } else if (!number(end, &last) || last < first) {
        return RangeOutcome::kRefuse;
      }
      if (first >= size) continue;
      last = std::min<uint64_t>(last, size - 1);
      out->push_back({static_cast<size_t>(first), static_cast<size_t>(last - first + 1)});
    }
    total += out->back().length;
    if (total > size) return RangeOutcome::kRefuse;
  }
  return out->empty() ? RangeOutcome::kRefuse : RangeOutcome::kServe;
}

// Whether "If-Range" lets the ranges be sent: absent, or naming the plain form's tag exactly, or the
// file's own date. Otherwise the whole file goes out.
bool IfRangeHolds(std::string_view value, const Entry& e, int64_t modified) {
  value = TrimOWS(value);
  if (value.empty()) return true;
  if (value.front() == '"' || value.substr(0, 2) == "W/") return value == e.ETag(Coding::kIdentity);
  const auto t = ParseHTTPDate(value);
  return t && modified > 0 && *t == modified;
}

class FileServer {
 public:
  explicit FileServer(const ConsoleFiles& files)
      : files_(files), last_modified_(files.modified > 0 ? HTTPDate(files.modified) : "") {
    for (const auto& [name, f] : files.files) {
      const std::string tag = Format("%016x", Fnv1a(f.data));
      entries_.emplace(name, Entry{&f, ContentType(name), tag, f.gzip.empty() ? "" : tag + "-gz",
                                   f.brotli.empty() ? "" : tag + "-br"});
    }
  }

  void ServeHTTP(const builder::HttpRequest& req, builder::HttpResponse& resp) const {
    const std::string name = CleanRequestPath(req.path);
    std::string file = name.rfind("/ui/", 0) == 0 ? "index.html" : name.substr(1);
    if (auto it = entries_.find(file); it != entries_.end()) return ServeFile(req, resp, it->second);
    // A folder: its index page, else a listing of what it holds; asked for without the trailing
    // slash, the usual redirect to the form with it.
    const std::vector<std::string> entries = DirectoryEntries(files_, file);
    if (entries.empty()) return builder::WriteTextError(resp, 404, "404 page not found");
    if (req.path.empty() || req.path.back() != '/') {
      resp.status = 301;
      resp.headers.Set("Location", req.path + "/");
      return;
    }
    if (auto index = entries_.find(file + "/index.html"); index != entries_.end()) {
      return ServeFile(req, resp, index->second);
    }
    std::string body = "<pre>\n";
    for (const std::string& e : entries) body += "<a href=\"" + HTMLEscape(e) + "\">" + HTMLEscape(e) + "</a>\n";
    body += "</pre>\n";
    resp.headers.Set("Content-Type", "text/html; charset=utf-8");
    resp.body = std::move(body);
  }

 private:
  // The validators and caching rules every answer about the file carries.
  void Describe(const Entry& e, std::string_view etag, builder::HttpResponse& resp) const {
    resp.headers.Set("Cache-Control", e.file->immutable ? kCacheImmutable : kCacheRevalidate);
    resp.headers.Set("ETag", etag);
    if (!last_modified_.empty()) resp.headers.Set("Last-Modified", last_modified_);
    if (!e.file->gzip.empty() || !e.file->brotli.empty()) resp.headers.Add("Vary", "Accept-Encoding");
  }

  void ServeFile(const builder::HttpRequest& req, builder::HttpResponse& resp, const Entry& e) const {
    const auto& h = req.headers;
    const bool get = req.method == "GET" || req.method == "HEAD";
    const int64_t modified = files_.modified;
    const Coding coding = Negotiate(h.Get("Accept-Encoding"), *e.file);
    auto fail_precondition = [&] {
      builder::WriteTextError(resp, 412, "412 precondition failed");
      Describe(e, e.ETag(coding), resp);
    };
    // The preconditions in their standard order: If-Match, else If-Unmodified-Since; then
    // If-None-Match, else If-Modified-Since.
    if (h.Has("If-Match")) {
      if (!MatchingTag(h.Get("If-Match"), e, coding, /*strong=*/true)) return fail_precondition();
    } else if (const auto since = ParseHTTPDate(TrimOWS(h.Get("If-Unmodified-Since"))); since && modified > 0) {
      if (modified > *since) return fail_precondition();
    }
    auto not_modified = [&](std::string_view etag) {
      resp.status = 304;
      Describe(e, etag, resp);
    };
    if (h.Has("If-None-Match")) {
      if (auto tag = MatchingTag(h.Get("If-None-Match"), e, coding, /*strong=*/false)) {
        if (!get) return fail_precondition();
        return not_modified(*tag);
      }
    } else if (const auto since = ParseHTTPDate(TrimOWS(h.Get("If-Modified-Since"))); get && since && modified > 0) {
      if (modified <= *since) return not_modified(e.ETag(coding));
    }
    resp.headers.Set("Accept-Ranges", "bytes");
    // Ranges are of the plain bytes, so that they mean the same whatever the client accepts.
    if (get && h.Has("Range") && IfRangeHolds(h.Get("If-Range"), e, modified)) {
      std::vector<ByteRange> ranges;
      const std::string_view data = e.file->data;
      switch (ParseRanges(h.Get("Range"), data.size(), &ranges)) {
        case RangeOutcome::kIgnore:
          break;
        case RangeOutcome::kRefuse:
          // An empty file has no range to send: it goes out whole, as to a client that asked for none.
          if (data.empty()) break;
          builder::WriteTextError(resp, 416, "416 requested range not satisfiable");
          resp.headers.Set("Content-Range", Format("bytes */%d", data.size()));
          Describe(e, e.ETag(Coding::kIdentity), resp);
          return;
        case RangeOutcome::kServe:
          resp.status = 206;
          Describe(e, e.ETag(Coding::kIdentity), resp);
          if (ranges.size() == 1) {
            const ByteRange& r = ranges.front();
            resp.headers.Set("Content-Type", e.content_type);
            resp.headers.Set("Content-Range", Format("bytes %d-%d/%d", r.start, r.start + r.length - 1, data.size()));
            resp.body.assign(data.substr(r.start, r.length));
            return;
          }
          // The boundary comes from the file's tag, so no byte of this file is likely to repeat it.
          const std::string boundary = "ostrel-" + e.tag_identity;
          resp.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
          for (const ByteRange& r : ranges) {
            if (!resp.body.empty()) resp.body += "\r\n";
            resp.body +=
                "--" + boundary + "\r\nContent-Type: " + e.content_type +
                Format("\r\nContent-Range: bytes %d-%d/%d\r\n\r\n", r.start, r.start + r.length - 1, data.size());
            resp.body.append(data.substr(r.start, r.length));
          }
          resp.body += "\r\n--" + boundary + "--\r\n";
          return;
      }
    }
    resp.status = 200;
    resp.headers.Set("Content-Type", e.content_type);
    if (coding != Coding::kIdentity) resp.headers.Set("Content-Encoding", coding == Coding::kGzip ? "gzip" : "br");
    Describe(e, e.ETag(coding), resp);
    resp.body.assign(e.Bytes(coding));
  }

  const ConsoleFiles& files_;
  const std::string last_modified_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace

builder::HttpHandler ConsoleFileHandler(const ConsoleFiles& files) {
  auto server = std::make_shared<const FileServer>(files);
  return [server](builder::HttpRequest& req, builder::HttpResponse& resp) { server->ServeHTTP(req, resp); };
}

}  // namespace ostrel::handlers
