/*
 * Builds log records and writes them as JSON or console lines. A Logger checks a record's level
 * against its own and the process-wide minimum, then hands out an Event that collects fields;
 * Event::Msg passes these, with the logger's fixed fields, to the shared sink, which formats one
 * line and gives it to a Writer. An Event whose level does not pass has no sink, so its setters
 * and Msg do nothing. The first NewLogger call also sets the process-wide state: minimum level,
 * plain log output, gRPC logger and process logger.
 */
#include "logger/logger.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "internal/core/mutex.h"
#include "internal/core/text.h"
#include "internal/core/timetext.h"
#include "logger/grpc_log.h"
#include "logger/logger_internal.h"
#include "logger/std_log.h"

namespace ostrel::logger {

namespace {

// Read on every level check and compared as a signed number, so the initial trace (-1) lets all
// named levels through.
std::atomic<int8_t> g_min_level{static_cast<int8_t>(Level::kTrace)};
// Set by the first NewLogger, which alone installs the process-wide state; cleared again only by
// the reset for tests.
std::atomic<bool> g_configured{false};

// Writes to a file descriptor, one record per call, never interleaving two records.
class FdWriter final : public Writer {
 public:
  // Keeps the pointer `name` without copying the text, so it must outlive the writer; Stdout and
  // Stderr pass literals.
  FdWriter(int fd, const char* name) : fd_(fd), name_(name) {}
  Status Write(std::string_view bytes) override {
    // Held over the whole loop: a record may need several write calls, and another thread's record
    // must not land between them.
    ostrel::MutexLock lock(mu_);
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        // A signal interrupted the call before any byte was written, so the same bytes are tried
        // again.
        if (errno == EINTR) continue;
        return Unexpected(Errorf("write %s: %s", name_, std::strerror(errno)));
      }
      // write may accept only part of the bytes: if it takes 200 of 300, the next round sends the
      // remaining 100.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return OkStatus();
  }
  bool Colored() const override { return colored_; }

 private:
  // Must stay declared before colored_, whose initializer reads it.
  const int fd_;
  // Decided once: whether a descriptor is a terminal does not change while the process runs.
  const bool colored_ = TerminalColor(fd_);
  const char* const name_;
  ostrel::Mutex mu_;
};

const ContextKey<Logger>& LoggerKey() {
  static const ContextKey<Logger> key{"logger"};
  return key;
}

// Appends one "key":value member. A quoted value is escaped as a JSON string, any other is copied
// as it is and must already be valid JSON: the value 5 gives "n":"5" when quoted and "n":5 when
// not.
void AppendField(std::string& out, const detail::Field& f) {
  AppendJSONString(out, f.key);
  out += ':';
  if (f.quoted) {
    AppendJSONString(out, f.value);
  } else {
    out += f.value;
  }
}

// The texts of the current second, computed once per second and thread: converting to local time
// costs more than the rest of a record.
struct TimeTexts {
  time_t second = -1;
  std::string rfc3339;  // RFC 3339 with the local offset ("Z" when the offset is zero)
  std::string kitchen;  // "6:34PM"
};

// The returned reference points at the calling thread's own cache, so no lock is needed, but the
// texts change with that thread's next call in a later second.
const TimeTexts& Now() {
  thread_local TimeTexts t;
  time_t now = ::time(nullptr);
  if (now == t.second) return t;
  const int32_t offset = timetext::LocalOffset(now);
  t.rfc3339 = timetext::FormatRFC3339(now, 0, offset, timetext::Fraction::kNone);
  // Adding the offset first makes the UTC-style conversion yield local clock fields.
  const timetext::CivilTime local = timetext::CivilFromSeconds(now + offset);
  int h = local.hour % 12;
  // Hours 0 and 12 both leave remainder 0 and must show as 12: 0:05 becomes "12:05AM", 12:05
  // becomes "12:05PM", and 18:34 becomes "6:34PM".
  if (h == 0) h = 12;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d:%02d%s", h, local.minute, local.hour < 12 ? "AM" : "PM");
  t.kitchen = buf;
  // Stored last, so that if building a text throws, the second is not marked as done and the next
  // call tries again.
  t.second = now;
  return t;
}

// Reports straight to the standard error writer instead of through a Logger, so a failing sink
// cannot call itself again. The result of this write is dropped because there is nowhere left to
// report it. Errors about an already closed file are passed over in silence.
void ReportWriteFailure(const Error& err) {
  std::string text = err.message();
  if (text.find("file already closed") != std::string::npos) return;
  std::string line = "logger: event not written: " + text + "\n";
  std::ignore = Stderr()->Write(line);
}

class JSONSink final : public detail::Sink {
 public:
  explicit JSONSink(LevelWriter out) : out_(std::move(out)) {}
  void Write(Level level, const std::vector<detail::Field>* fixed, const std::vector<detail::Field>& fields,
             std::string_view message) const override {
    std::string line;
    line.reserve(256);
    line += '{';
    bool first = true;
    // Puts a comma before every member but the first. It is needed because the level is left out
    // for kNoLevel, so a field or the time may come first.
    auto sep = [&] {
      if (!first) line += ',';
      first = false;
    };
    if (level != Level::kNoLevel) {
      sep();
      line += "\"level\":";
      AppendJSONString(line, LevelName(level));
    }
    detail::VisitFields(fixed, fields, [&](const detail::Field& f) {
      sep();
      AppendField(line, f);
    });
    sep();
    line += "\"time\":";
    AppendJSONString(line, Now().rfc3339);
    // The time member is already written at this point, so the comma can be part of the literal.
    if (!message.empty()) {
      line += ",\"message\":";
      AppendJSONString(line, message);
    }
    line += "}\n";
    if (auto st = out_.WriteLevel(level, line); !st) ReportWriteFailure(st.error());
  }

 private:
  const LevelWriter out_;
};

// Decides whether a console text needs quotes to stay one readable key=value token: "a b" and the
// empty text do, "a-b" does not. The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up
// do not compare as control characters.
bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
  }
  return false;
}

class ConsoleSink final : public detail::Sink {
 public:
  // The colour test must ask out_, since the parameter has been moved from by then; this relies on
  // out_ being declared before color_.
  ConsoleSink(std::shared_ptr<Writer> out, bool color) : out_(std::move(out)), color_(color && out_->Colored()) {}
  void Write(Level level, const std::vector<detail::Field>* fixed, const std::vector<detail::Field>& fields,
             std::string_view message) const override {
    // Colour codes (SGR attributes) only where the writer shows them; plain text everywhere else.
    auto sgr = [&](std::string_view attrs) { return color_ ? "\x1b[" + std::string(attrs) + "m" : std::string(); };
    std::string line = sgr("90") + Now().kitchen + sgr("0") + " ";
    line += LevelTag(level, sgr);
    if (!message.empty()) {
      line += ' ';
      line += message;
    }
    detail::VisitFields(fixed, fields, [&](const detail::Field& f) {
      bool is_error = f.key == "error";
      line += " " + sgr(is_error ? "31" : "36");
      line += f.key;
      line += "=" + sgr("0");
      if (is_error) line += sgr("31");
      // Numbers and ready JSON are never quoted here; only text fields are checked.
      if (f.quoted && NeedsQuote(f.value)) {
        line += Quote(f.value);
      } else {
        line += f.value;
      }
      if (is_error) line += sgr("0");
    });
    line += '\n';
    if (auto st = out_->Write(line); !st) ReportWriteFailure(st.error());
  }

 private:
  template <class Sgr>
  static std::string LevelTag(Level level, const Sgr& sgr) {
    // Emits one escape sequence per attribute: "1;31" is split at the semicolon into the codes for
    // 1 and for 31. Without colour sgr returns empty texts and just the three-letter tag remains.
    auto tag = [&](std::string_view attrs, std::string_view text) {
      std::string out;
      for (size_t start = 0; start < attrs.size();) {
        size_t end = attrs.find(';', start);
        if (end == std::string_view::npos) end = attrs.size();
        out += sgr(attrs.substr(start, end - start));
        start = end + 1;
      }
      return out + std::string(text) + sgr("0");
    };
    switch (level) {
      case Level::kTrace:
        return tag("35", "TRC");
      case Level::kDebug:
        return tag("33", "DBG");
      case Level::kInfo:
        return tag("32", "INF");
      case Level::kWarn:
        return tag("31", "WRN");
      case Level::kError:
        return tag("1;31", "ERR");
      case Level::kFatal:
        return tag("1;31", "FTL");
      case Level::kPanic:
        return tag("1;31", "PNC");
      default:
        return tag("1", "???");
    }
  }
  const std::shared_ptr<Writer> out_;
  const bool color_;
};

}  // namespace

namespace detail {
Sink::~Sink() = default;

// The linear scan can stop at the first match because keys in a list built this way are unique. A
// match is changed in place, so the field keeps its position. Components are joined only when both
// values are texts; otherwise the new value and its quoted flag replace the old ones.
void AddField(std::vector<Field>& fields, std::string_view key, std::string value, bool quoted) {
  for (Field& f : fields) {
    if (f.key != key) continue;
    if (key == kComponentKey && f.quoted && quoted) {
      f.value += '/';
      f.value += value;
    } else {
      f.value = std::move(value);
      f.quoted = quoted;
    }
    return;
  }
  fields.push_back(Field{std::string(key), std::move(value), quoted});
}

// Runs the record's fields through AddField on a copy of the fixed ones, so a component set on the
// event is joined to the logger's and other repeated keys take the event's value.
std::vector<Field> MergedFields(const std::vector<Field>& fixed, const std::vector<Field>& fields) {
  std::vector<Field> out = fixed;
  for (const Field& f : fields) AddField(out, f.key, f.value, f.quoted);
  return out;
}

std::string EncodeObject(const std::vector<Field>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    AppendField(out, fields[i]);
  }
  out += '}';
  return out;
}

// The result goes into the record unquoted, so the special values carry their own quote marks.
std::string FormatFloatField(double v) {
  // JSON has no NaN or infinities: write them as texts.
  if (v != v) return "\"NaN\"";
  if (v > 1.7976931348623157e308) return "\"+Inf\"";
  if (v < -1.7976931348623157e308) return "\"-Inf\"";
  char buf[64];
  // Gives the shortest text that reads back as the same double, such as 0.1, which fits easily in
  // the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Returns an encoded object and clears `quoted` when the error's representation can marshal
// itself; otherwise returns the plain message and sets `quoted`, leaving the escaping to the sink.
std::string ErrorFieldJSON(const Error& err, bool* quoted) {
  if (const auto* m = dynamic_cast<const LogObjectMarshaler*>(&err.rep()); m != nullptr) {
    ObjectEncoder enc;
    m->MarshalLogObject(enc);
    *quoted = false;
    return EncodeObject(enc.fields());
  }
  *quoted = true;
  return err.message();
}
}  // namespace detail

std::string LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
    case Level::kNoLevel:
      return "";
    case Level::kDisabled:
      return "disabled";
  }
  // Reached for numbers without a name, which ParseLevel accepts: level 42 prints as "42".
  return std::to_string(static_cast<int>(level));
}

Result<Level> ParseLevel(std::string_view text) {
  const std::string lower = ASCIILower(text);
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug}, {"info", Level::kInfo},   {"warn", Level::kWarn},
      {"error", Level::kError}, {"fatal", Level::kFatal}, {"panic", Level::kPanic}, {"disabled", Level::kDisabled},
  };
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  // A decimal integer; anything else (including an empty text) is an unknown level.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // A lone sign leaves no digits and is therefore not a number.
  bool numeric = !digits.empty();
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  if (numeric) {
    // from_chars accepts a minus sign but not a plus, so a leading plus is skipped. text.front()
    // is valid here because a numeric text has at least one digit.
    const char* b = text.data() + (text.front() == '+' ? 1 : 0);
    int64_t v = 0;
    auto r = std::from_chars(b, text.data() + text.size(), v);
    // Level has 8 bits, so the range is checked before the cast: "1" becomes info, while "200"
    // goes on to the out-of-bounds error.
    if (r.ec == std::errc() && r.ptr == text.data() + text.size() && v >= -128 && v <= 127) {
      return static_cast<Level>(static_cast<int8_t>(v));
    }
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      return Unexpected(Errorf("Out-Of-Bounds Level: '%d', defaulting to NoLevel", v));
    }
  }
  return Unexpected(Errorf("Unknown Level String: '%s', defaulting to NoLevel", text));
}

Status Config::ParseLogLevel(Level default_level) {
  if (LogLevel.empty()) {
    LogLevelParsed = default_level;
    return OkStatus();
  }
  auto parsed = ParseLevel(LogLevel);
  if (!parsed) {
    // kNoLevel is 6, so as a process-wide minimum it would drop everything from trace to panic.
    LogLevelParsed = Level::kNoLevel;
    return Unexpected(Wrap(parsed.error(), "logging.log_level failed to parse"));
  }
  LogLevelParsed = *parsed;
  return OkStatus();
}

Writer::~Writer() = default;
LogObjectMarshaler::~LogObjectMarshaler() = default;

bool TerminalColor(int fd) {
  if (::isatty(fd) != 1) return false;
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

const std::shared_ptr<Writer>& Stdout() {
  // One writer, and so one mutex, serves all users of the descriptor. The pointer is never
  // deleted, which keeps logging usable during static destruction.
  static const auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(1, "/dev/stdout"));
  return *w;
}

const std::shared_ptr<Writer>& Stderr() {
  static const auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(2, "/dev/stderr"));
  return *w;
}

Status LevelWriter::WriteLevel(Level level, std::string_view bytes) const {
  // The comparison is signed, so trace (-1) counts as below info (1), and kNoLevel (6) goes to the
  // error writer.
  if (static_cast<int8_t>(level) <= static_cast<int8_t>(Level::kInfo)) return writer->Write(bytes);
  return error_writer->Write(bytes);
}

void AppendFormatValue(std::string& out, const Secret&) { out += kRedacted; }

// Appends directly instead of using AddField, so a marshaler has to use each key once for the
// object's keys to be unique.
ObjectEncoder& ObjectEncoder::Str(std::string_view key, std::string_view value) {
  fields_.push_back(detail::Field{std::string(key), std::string(value), true});
  return *this;
}

ObjectEncoder& ObjectEncoder::Int(std::string_view key, int64_t value) {
  fields_.push_back(detail::Field{std::string(key), std::to_string(value), false});
  return *this;
}

ObjectEncoder& ObjectEncoder::Bool(std::string_view key, bool value) {
  fields_.push_back(detail::Field{std::string(key), value ? "true" : "false", false});
  return *this;
}

// The copy shares the sink and the fixed fields with this logger; only the level differs.
Logger Logger::WithLevel(Level level) const {
  Logger copy = *this;
  copy.level_ = level;
  return copy;
}

ContextBuilder Logger::With() const { return ContextBuilder(*this); }

// The stricter of the two minimums decides: with a logger at trace and a process minimum of warn
// (2), info (1) is dropped and error (3) passes. Relaxed order is enough because the number guards
// no other data.
bool Logger::Passes(Level level) const {
  if (!Enabled()) return false;
  auto l = static_cast<int8_t>(level);
  return l >= static_cast<int8_t>(level_) && l >= g_min_level.load(std::memory_order_relaxed);
}

Event Logger::NewEvent(Level level) const {
  if (!Passes(level)) return Event();
  return Event(sink_, level, fixed_);
}

Event Logger::Trace() const { return NewEvent(Level::kTrace); }
Event Logger::Debug() const { return NewEvent(Level::kDebug); }
Event Logger::Info() const { return NewEvent(Level::kInfo); }
Event Logger::Warn() const { return NewEvent(Level::kWarn); }
Event Logger::Error() const { return NewEvent(Level::kError); }
Event Logger::Fatal() const { return NewEvent(Level::kFatal); }
Event Logger::Panic() const { return NewEvent(Level::kPanic); }
Event Logger::Log() const { return NewEvent(Level::kNoLevel); }

Event::Event(std::shared_ptr<const detail::Sink> sink, Level level,
             std::shared_ptr<const std::vector<detail::Field>> fixed)
    : sink_(std::move(sink)), level_(level), fixed_(std::move(fixed)) {}

Event::~Event() = default;

void Event::Msg(std::string_view message) {
  if (sink_ == nullptr) return;
  // Moving the sink out leaves the event inactive, so a second Msg writes nothing.
  auto sink = std::move(sink_);
  // A record's text has one member, "message": a text field under that name or under "msg" (the
  // detail a coded error adds to its data) continues the message instead of standing beside it.
  std::string joined;
  bool folded = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (it->quoted && (it->key == detail::kMessageKey || it->key == detail::kDetailKey)) {
      // The message is copied only at the first folded field; later ones extend the same text.
      if (!folded) joined = std::string(message);
      // Message "read failed" with a "msg" field "timeout" becomes "read failed: timeout". With an
      // empty message the detail stands alone, and an empty detail is removed without adding a
      // separator.
      if (!it->value.empty()) joined += (joined.empty() ? "" : ": ") + it->value;
      folded = true;
      it = fields_.erase(it);
    } else {
      ++it;
    }
  }
  sink->Write(level_, fixed_.get(), fields_, folded ? std::string_view(joined) : message);
}

ContextBuilder::ContextBuilder(const logger::Logger& parent) : parent_(parent) {
  // Starting from a copy of the parent's fields lets AddField see them, so a child's component is
  // joined to the parent's. The pointer is null for a logger that was never given fixed fields.
  if (parent_.fixed_ != nullptr) fields_ = *parent_.fixed_;
}

Logger ContextBuilder::Logger() const& {
  logger::Logger child = parent_;
  // The new list already contains the parent's fields and replaces the parent's list. It is const,
  // so copies of the child can share it between threads.
  child.fixed_ = std::make_shared<const std::vector<detail::Field>>(fields_);
  return child;
}

Logger ContextBuilder::Logger() && {
  logger::Logger child = std::move(parent_);
  child.fixed_ = std::make_shared<const std::vector<detail::Field>>(std::move(fields_));
  return child;
}

Logger NewLogger(std::shared_ptr<Writer> writer, std::shared_ptr<Writer> error_writer, const Config& config) {
  Logger log;
  if (config.Prod) {
    log.sink_ = std::make_shared<JSONSink>(LevelWriter{std::move(writer), std::move(error_writer)});
  } else {
    // The console form does not use error_writer.
    log.sink_ = std::make_shared<ConsoleSink>(std::move(writer), !config.NoColor);
  }
  log.level_ = Level::kTrace;

  bool expected = false;
  // When several threads make the first call at once, the exchange lets exactly one of them in.
  if (g_configured.compare_exchange_strong(expected, true)) {
    // Set before the gRPC logger, whose setup writes a debug record through `log`; that record
    // thus already obeys the configured minimum.
    SetGlobalLevel(config.LogLevelParsed);
    SetPlainLogOutput(std::make_shared<StdLogWriter>(log.With().Str("log-source", "std").Logger(), Level::kInfo));
    Level grpc_level = Level::kWarn;
    if (!config.GrpcLogLevel.empty()) {
      // A level that fails to parse is not reported; warn stays in force.
      if (auto parsed = ParseLevel(config.GrpcLogLevel); parsed) grpc_level = *parsed;
    }
    SetGRPCLogger(log, grpc_level);
    SetProcess(log);
  }
  return log;
}

namespace {
ostrel::Mutex g_process_mu;
Logger& ProcessSlot() {
  static auto* slot = new Logger();
  return *slot;
}
}  // namespace

void SetProcess(const Logger& log) {
  ostrel::MutexLock lock(g_process_mu);
  ProcessSlot() = log;
}

// Returns a copy made under the mutex, so a later SetProcess does not affect a logger already
// handed out.
Logger Process() {
  ostrel::MutexLock lock(g_process_mu);
  return ProcessSlot();
}

Level GlobalLevel() { return static_cast<Level>(g_min_level.load(std::memory_order_relaxed)); }

void SetGlobalLevel(Level level) { g_min_level.store(static_cast<int8_t>(level), std::memory_order_relaxed); }

Context WithContext(const Context& ctx, const Logger& log) { return WithValue(ctx, LoggerKey(), log); }

const Logger* FromContext(const Context& ctx) { return ctx.Value(LoggerKey()); }

// Never fails: without a bound logger the caller gets the disabled one and can log without a null
// check.
Logger Ctx(const Context& ctx) {
  const Logger* log = FromContext(ctx);
  return log != nullptr ? *log : Logger();
}

void ResetProcessStateForTesting() {
  SetGlobalLevel(Level::kTrace);
  SetPlainLogOutput(nullptr);
  detail::ClearGRPCLoggerForTesting();
  // Lets the next NewLogger install the process-wide state again.
  g_configured.store(false);
  SetProcess(Logger());
}

}  // namespace ostrel::logger
