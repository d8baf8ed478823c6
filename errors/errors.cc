/*
 * Implements coded error records, the process-wide registry of declared codes, and the searches
 * that find a coded error, a received status or a logger inside an error chain. A refinement
 * clones a record, changes the clone and only then shares it as const, so records can be read by
 * many threads without a lock. The searches walk causes(), while the text and log fields come from
 * wrapped_, so the two must be set together. Only the registry is mutable shared state, and its
 * mutex guards it.
 */
#include "errors/errors.h"

#include <algorithm>

#include "errors/errors_internal.h"
#include "internal/core/mutex.h"

namespace ostrel::errors {

namespace {

struct Registry {
  ostrel::SharedMutex mu;
  // The transparent comparator lets a lookup use a string_view without building a string first.
  std::map<std::string, std::shared_ptr<const BrevaneError>, std::less<>> by_code GUARDED_BY(mu);
};

// Created on first use, so declarations made during static initialisation work, and never
// destroyed, so lookups at process exit do too.
Registry& TheRegistry() {
  static auto* r = new Registry;
  return *r;
}

// Deep enough for any real chain; bounds the walk over hostile or accidental cycles of wrapping.
constexpr int kMaxChainDepth = 10000;

// Visits a node before its causes. A match for which fn returns false does not end the walk: its
// own causes are searched as well. `stop` is shared by the whole recursion, so one true also ends
// the sibling branches.
template <class T, class Fn>
void WalkReps(const std::shared_ptr<const ErrorRep>& rep, Fn& fn, int depth, bool& stop) {
  if (rep == nullptr || stop || depth > kMaxChainDepth) return;
  if (auto t = std::dynamic_pointer_cast<const T>(rep); t != nullptr) {
    if (fn(t)) {
      stop = true;
      return;
    }
  }
  for (const auto& c : rep->causes()) WalkReps<T>(c, fn, depth + 1, stop);
}

// Calls fn for every representation of kind T in err's chain, depth first, until it returns true.
template <class T, class Fn>
void ForEachRep(const Error& err, Fn fn) {
  bool stop = false;
  WalkReps<T>(err.rep_ptr(), fn, 0, stop);
}

}  // namespace

BrevaneError::BrevaneError(std::string code, uint32_t grpc_code, int http_code, std::string description)
    : grpc_code_(grpc_code), http_code_(http_code), description_(std::move(description)) {
  // code_ is inherited from ErrorRep, so it cannot stand in the initialiser list.
  code_ = std::move(code);
}

std::map<std::string, std::string> BrevaneError::Data() const {
  return std::map<std::string, std::string>(data_.begin(), data_.end());
}

// Built from the inside out: with cause "x" and msg "a: b", text goes from "x" to "a: b: x", and
// the result is "E20002 not found: a: b: x". Other data keys show up only in Fields.
std::string BrevaneError::Message() const {
  std::string text = wrapped_.has_value() ? wrapped_->message() : std::string();
  for (const auto& [k, v] : data_) {
    if (k != kMsgKey) continue;
    text = text.empty() ? v : v + ": " + text;
  }
  std::string out = code_ + " " + description_;
  if (!text.empty()) out += ": " + text;
  return out;
}

std::map<std::string, std::string> BrevaneError::Fields() const {
  std::map<std::string, std::string> fields;
  if (wrapped_.has_value()) {
    // The inner call recurses in the same way, so for a key set at several levels the outermost
    // value wins.
    if (const auto* inner = As<BrevaneError>(*wrapped_); inner != nullptr) fields = inner->Fields();
  }
  for (const auto& [k, v] : data_) fields[k] = v;
  return fields;
}

void BrevaneError::MarshalLogObject(logger::ObjectEncoder& enc) const {
  enc.Str("error", Message());
  for (const auto& [k, v] : Fields()) enc.Str(k, v);
}

std::shared_ptr<BrevaneError> BrevaneError::Clone() const {
  auto copy = std::make_shared<BrevaneError>(code_, grpc_code_, http_code_, description_);
  copy->data_ = data_;
  copy->wrapped_ = wrapped_;
  copy->causes_ = causes_;
  return copy;
}

// Keeps data_ sorted by key and free of duplicates, which the binary search relies on.
void BrevaneError::SetData(std::string_view key, std::string value) {
  auto it = std::lower_bound(data_.begin(), data_.end(), key,
                             [](const auto& kv, std::string_view k) { return kv.first < k; });
  if (it != data_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    data_.insert(it, {std::string(key), std::move(value)});
  }
}

CodedError BrevaneError::Copy() const { return CodedError(Clone()); }

// With msg "a", adding "b" gives "a: b". An empty text leaves "a" when keep_empty is false and
// gives "a: " when it is true; either way the result is a new record.
CodedError BrevaneError::MsgImpl(std::string_view text, bool keep_empty) const {
  auto copy = Clone();
  if (text.empty() && !keep_empty) return CodedError(copy);
  auto data = copy->Data();
  auto it = data.find(std::string(kMsgKey));
  copy->SetData(kMsgKey, it != data.end() ? it->second + ": " + std::string(text) : std::string(text));
  return CodedError(copy);
}

CodedError BrevaneError::Msg(std::string_view text) const { return MsgImpl(text, /*keep_empty=*/false); }

CodedError BrevaneError::Str(std::string_view key, std::string_view value) const {
  auto copy = Clone();
  copy->SetData(key, std::string(value));
  return CodedError(copy);
}

CodedError BrevaneError::Err(const Error& cause) const {
  auto copy = Clone();
  copy->wrapped_ = cause;
  // Makes the cause visible to the chain searches, which never look at wrapped_.
  copy->causes_ = {cause.rep_ptr()};
  return CodedError(copy);
}

CodedError BrevaneError::Err(const std::optional<Error>& cause) const {
  // shared_from_this requires that a shared_ptr already owns the record, so records must not be
  // created on the stack.
  if (!cause.has_value()) return CodedError(shared_from_this());
  return Err(*cause);
}

Error BrevaneError::Ctx(const Context& ctx) const {
  return Error(std::make_shared<ContextError>(Error(shared_from_this()), ctx));
}

CodedError::CodedError(std::shared_ptr<const BrevaneError> rep) : rep_(std::move(rep)) {}

CodedError NewBrevaneError(std::string code, uint32_t grpc_code, int http_code, std::string description) {
  std::shared_ptr<const BrevaneError> rec =
      std::make_shared<BrevaneError>(code, grpc_code, http_code, std::move(description));
  Registry& r = TheRegistry();
  ostrel::MutexLock lock(r.mu);
  r.by_code[std::move(code)] = rec;
  return CodedError(rec);
}

const CodedError& ErrUnknown() {
  static const auto* e = new CodedError(NewBrevaneError("E00000", 13, 500, "an unknown error has occurred"));
  return *e;
}

std::optional<CodedError> LookupBrevaneError(std::string_view code) {
  // Must come before the lock: the first call declares the code and takes the same mutex
  // exclusively, which would deadlock under the shared lock.
  ErrUnknown();  // this library's own code is always declared
  Registry& r = TheRegistry();
  ostrel::SharedLock lock(r.mu);
  auto it = r.by_code.find(code);
  if (it == r.by_code.end()) return std::nullopt;
  return CodedError(it->second);
}

ContextError::ContextError(Error err, Context ctx) : err_(std::move(err)), ctx_(std::move(ctx)) {
  // Takes over the inner code, so adding a context does not change what code() reports. Reads
  // err_, since the parameter has been moved from.
  code_ = err_.code();
  causes_ = {err_.rep_ptr()};
}

std::optional<Error> ContextError::Cause() const {
  Error cur = err_;
  for (int depth = 0; depth < kMaxChainDepth; ++depth) {
    if (const auto* b = dynamic_cast<const BrevaneError*>(&cur.rep()); b != nullptr) {
      if (!b->Cause().has_value()) return std::nullopt;
      cur = *b->Cause();
    } else if (const auto* c = dynamic_cast<const ContextError*>(&cur.rep()); c != nullptr) {
      cur = c->Err();
    } else {
      // Any other kind of error ends the search and is returned whole, even if it has causes of
      // its own.
      return cur;
    }
  }
  return cur;
}

StatusError::StatusError(uint32_t code, std::string message, std::string details)
    : grpc_code_(code), status_message_(std::move(message)), details_(std::move(details)) {}

std::string StatusError::Message() const {
  return Format("rpc error: code = %s desc = %s", GRPCCodeName(grpc_code_), status_message_);
}

std::string GRPCCodeName(uint32_t code) {
  // Indexed by the numeric status code, so the order is fixed: 5 gives "NotFound", 16
  // "Unauthenticated", and 17 falls through to "Code(17)".
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  if (code < std::size(kNames)) return std::string(kNames[code]);
  return Format("Code(%d)", code);
}

// Two separate passes, so a coded error anywhere in the chain is preferred to a received status,
// even one nearer the top.
std::optional<CodedError> UnwrapBrevaneError(const Error& err) {
  std::optional<CodedError> found;
  ForEachRep<BrevaneError>(err, [&](const std::shared_ptr<const BrevaneError>& b) {
    found.emplace(b);
    return true;
  });
  if (found.has_value()) return found;
  // A status received from another service becomes the declared error again, with the sender's detail.
  ForEachRep<StatusError>(err, [&](const std::shared_ptr<const StatusError>& s) {
    found = detail::FromStatusParts(s->GRPCCode(), s->StatusMessage(), s->Details());
    return true;
  });
  return found;
}

std::optional<CodedError> UnwrapBrevaneError(const std::optional<Error>& err) {
  if (!err.has_value()) return std::nullopt;
  return UnwrapBrevaneError(*err);
}

std::optional<logger::Logger> Logger(const Error& err) {
  std::optional<logger::Logger> found;
  ForEachRep<ContextError>(err, [&](const std::shared_ptr<const ContextError>& c) {
    const logger::Logger* log = logger::FromContext(c->Ctx());
    // Each later hit overwrites the earlier one, and causes are visited after the error that holds
    // them. A context with no logger or a disabled one leaves the previous hit in place.
    if (log != nullptr && log->Enabled()) found = *log;
    return false;  // keep going: the innermost one wins
  });
  return found;
}

}  // namespace ostrel::errors
