// net.lookup_ip_addr (the system resolver, under the network allow list, with a per-query cache)
// and the URI built-ins uri.parse and uri.is_valid (RFC 3986 syntax with a lenient reader).
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/builtins/http.h"
#include "pexo/topdown/errors.h"

namespace pexo::topdown::builtins {
namespace {

using ostrel::Errorf;

// ParseURI fills these parts as owned strings, and an empty string stands for an absent part.
// Host, path and fragment are stored percent-decoded, while query stays as written. URIParse turns
// the parts into an object for the query, whereas URIIsValid keeps just the fact that parsing
// succeeded. LookupIPAddr does not use this type: it takes a host name, not a URI, and hands its
// work to a helper thread.
struct URI {
  std::string scheme, host, port, path, raw_path, query, fragment;
};

bool IsHex(char c) { return ostrel::IsHexDigit(c); }

// Decodes percent escapes: "%2F" becomes 2 * 16 + 15 = 47, the slash. url is passed along just for
// the error text, which quotes the whole input.
ostrel::Result<std::string> Unescape(std::string_view s, const std::string& url) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        // The min keeps a cut-off escape at the end of the text, such as "%4", within bounds.
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return ostrel::Unexpected(Errorf("parse %q: invalid URL escape %q", url, bad));
      }
      out.push_back(static_cast<char>(ostrel::HexDigitValue(s[i + 1]) * 16 + ostrel::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The default encoding of a decoded path.
std::string EscapePath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      ostrel::AppendHexByte(out, c, true);
    }
  }
  return out;
}

ostrel::Result<URI> ParseURI(const std::string& text) {
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up are not taken for negative
  // values below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return ostrel::Unexpected(Errorf("parse %q: net/url: invalid control character in URL", text));
  }
  URI u;
  std::string_view rest = text;
  // The fragment goes first, so a '?' or ':' after '#' cannot be read as a query or scheme mark.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    OSTREL_ASSIGN_OR_RETURN(u.fragment, Unescape(rest.substr(h + 1), text));
    rest = rest.substr(0, h);
  }
  // scheme
  size_t i = 0;
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    while (i < rest.size() &&
           (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // Without a colon the scanned letters are no scheme and rest is left untouched, so "word" ends
    // up as a path.
    if (i < rest.size() && rest[i] == ':') {
      u.scheme = ostrel::ASCIILower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  } else if (!rest.empty() && rest[0] == ':') {
    return ostrel::Unexpected(Errorf("parse %q: missing protocol scheme", text));
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.starts_with("/")) return u;  // opaque: not reported
  if (u.scheme.empty()) {
    size_t colon = rest.find(':'), slash = rest.find('/');
    // Reached for text such as "1a:b", where the part before the colon is not a valid scheme. In
    // "a/b:c" the slash comes first, so the colon is plain path text.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return ostrel::Unexpected(Errorf("parse %q: first path segment in URL cannot contain colon", text));
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User information is dropped before the port is split off. Otherwise the colon in "user:pw@h"
    // would cut the host to "user".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view hostport = authority;
    // Brackets protect the colons of an IPv6 address: "[2001:db8::1]:80" gives the host
    // "2001:db8::1" and leaves ":80" for the port check.
    if (hostport.starts_with("[")) {
      size_t close = hostport.find(']');
      if (close == std::string_view::npos) return ostrel::Unexpected(Errorf("parse %q: missing ']' in host", text));
      u.host = std::string(hostport.substr(1, close - 1));
      hostport.remove_prefix(close + 1);
      if (!hostport.empty() && hostport[0] != ':') {
        return ostrel::Unexpected(Errorf("parse %q: invalid port %q after host", text, std::string(hostport)));
      }
    } else {
      size_t colon = hostport.rfind(':');
      u.host = std::string(hostport.substr(0, colon));
      hostport = colon == std::string_view::npos ? std::string_view() : hostport.substr(colon);
    }
    // hostport still starts with its colon here, which is why errors quote ":x". A lone colon
    // passes and leaves the port empty.
    if (!hostport.empty()) {
      std::string_view port = hostport.substr(1);
      for (char c : port) {
        if (c < '0' || c > '9')
          return ostrel::Unexpected(Errorf("parse %q: invalid port %q after host", text, std::string(hostport)));
      }
      u.port = std::string(port);
    }
    OSTREL_ASSIGN_OR_RETURN(u.host, Unescape(u.host, text));
  }
  OSTREL_ASSIGN_OR_RETURN(u.path, Unescape(rest, text));
  // The written spelling is kept only when re-encoding the decoded path does not give it back.
  // "/a%20b" round-trips, so raw_path is "/a b"; "/a%2Fb" decodes to "/a/b", which re-encodes
  // differently, so raw_path stays "/a%2Fb".
  u.raw_path = EscapePath(u.path) == rest ? u.path : std::string(rest);
  return u;
}

Status URIParse(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(URI u, ParseURI(std::string(text)));
  std::vector<ast::TermPair> pairs;
  // Absent parts get no key, so the empty text parses to an empty object.
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) pairs.emplace_back(ast::StringTerm(k), ast::StringTerm(v));
  };
  add("scheme", u.scheme);
  add("hostname", u.host);
  add("port", u.port);
  add("path", u.path);
  if (!u.path.empty()) add("raw_path", u.raw_path);
  add("raw_query", u.query);
  add("fragment", u.fragment);
  return iter(ast::ObjectTerm(std::span<const ast::TermPair>(pairs)));
}

// Answers false, never an error, for a non-string, an empty string or a text that ParseURI
// rejects. The empty string is where it differs from uri.parse, which accepts it.
Status URIIsValid(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const auto* s = ops[0]->get()->As<ast::StringValue>();
  bool ok = s != nullptr && !s->text().empty() && ParseURI(std::string(s->text())).has_value();
  return iter(ast::BooleanTerm(ok));
}

// A lookup on a helper thread, so that the evaluation can stop waiting when it is cancelled.
struct Lookup {
  ostrel::Mutex mu;
  ostrel::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  std::set<std::string> addrs GUARDED_BY(mu);
};

Status LookupIPAddr(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view name, StringOperand(*ops[0]->get(), 1));
  // The allow list is checked before the cache, so a cached answer is not returned for a refused
  // host.
  OSTREL_RETURN_IF_ERROR(VerifyNetHost(bctx, name));
  std::string cache_key = "net.lookup_ip_addr/" + std::string(name);
  if (bctx.Cache != nullptr) {
    if (auto hit = bctx.Cache->Get(cache_key)) return iter(*static_cast<TermPtr*>(hit.get()));
  }
  // Shared ownership lets the detached thread finish and write its result even after the waiting
  // call has returned on cancellation.
  auto l = std::make_shared<Lookup>();
  std::string host(name);
  std::thread([l, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing one socket type stops getaddrinfo from listing an address once per type; the set
    // removes remaining duplicates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::set<std::string> out;
    for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
      char buf[NI_MAXHOST];
      if (getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) out.insert(buf);
    }
    if (res != nullptr) freeaddrinfo(res);
    // The lock is taken after the slow resolver calls, so the waiter can keep polling for
    // cancellation meanwhile.
    ostrel::MutexLock g(l->mu);
    l->rc = rc;
    l->addrs = std::move(out);
    l->done = true;
    l->cv.notify_all();
  }).detach();
  ostrel::UniqueLock g(l->mu);
  while (!l->done) {
    // Waking every 10 ms is what notices a cancellation, since nothing signals cv for it. A result
    // that is already there wins over a cancellation seen in the same round.
    l->cv.wait_for(g, std::chrono::milliseconds(10));
    bool cancelled = (bctx.Cancel != nullptr && bctx.Cancel->Cancelled()) || bctx.Context.Done();
    if (!l->done && cancelled) {
      return Fail(NewHalt(
          NewError(CancelErr, bctx.Location, "net.lookup_ip_addr: lookup " + host + ": operation was canceled")));
    }
  }
  // Failures return before the cache write, so a later call with the same name asks the resolver
  // again.
  if (l->rc != 0) return Fail(Errorf("lookup %s: %s", host, std::string(gai_strerror(l->rc))));
  std::vector<TermPtr> members;
  for (const auto& a : l->addrs) members.push_back(ast::StringTerm(a));
  TermPtr result = ast::SetTerm(std::span<const TermPtr>(members));
  if (bctx.Cache != nullptr) bctx.Cache->Put(cache_key, std::make_shared<TermPtr>(result));
  return iter(result);
}

}  // namespace

void RegisterURIBuiltins() {
  RegisterBuiltinFunc("uri.parse", URIParse);
  RegisterBuiltinFunc("uri.is_valid", URIIsValid);
  RegisterBuiltinFunc("net.lookup_ip_addr", LookupIPAddr);
}

}  // namespace pexo::topdown::builtins
