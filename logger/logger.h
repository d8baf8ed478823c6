#pragma once
// The process's structured, levelled logger. A record has a level, a message and named fields; the
// production sink writes one JSON object per line and splits the lines by level between two writers,
// the console sink writes coloured one-line text. Loggers are cheap immutable values and safe to use
// from any number of threads; an Event belongs to the thread that made it.
//
//   log.Info().Str("service", name).Msg("gRPC certs configured");
//   auto child = log.With().Str("component", "cert-generator").Logger();
//
// Secrets stay out of records by construction: there is no field that serialises a request or any
// other message wholesale, and tokens, API keys and passwords go through Event::Secret (or the Secret
// type), which writes "[REDACTED]" in place of the value. Log a request body only by naming the few
// fields that are safe to show.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/format.h"
#include "internal/core/result.h"
#include "internal/core/text.h"

namespace ostrel::logger {

// Levels; the numbers are those of the configuration's "log_level" texts.
enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,
  kDisabled = 7,
};

// "trace", "debug", "info", "warn", "error", "fatal", "panic", "" (no level), "disabled"; other
// numbers print as their decimal text.
std::string LevelName(Level level);

// The level rule: a name in any case (trace … panic, disabled), or a decimal number from -128 to 127.
// Fails with "Out-Of-Bounds Level: '%d', defaulting to NoLevel" for other integers and "Unknown Level
// String: '%s', defaulting to NoLevel" for other texts.
[[nodiscard]] Result<Level> ParseLevel(std::string_view text);

// The "logging" section of the configuration.
struct Config {
  // Production mode: JSON lines split by level; otherwise console lines.
  bool Prod = false;
  // The parsed minimum level (not serialised); set by ParseLogLevel or by the configuration loader.
  Level LogLevelParsed = Level::kInfo;
  // Key "log_level": a level name; empty means the caller's default.
  std::string LogLevel;
  // Key "grpc_log_level": level of the gRPC runtime's own records; empty or unparsable means warn.
  std::string GrpcLogLevel;
  // Console lines without colour codes even on a terminal (a program's own no-colour switch; not
  // serialised). Colour needs a writer that shows it (Writer::Colored) in any case.
  bool NoColor = false;

  // Sets LogLevelParsed from LogLevel, or to `default_level` when LogLevel is empty. Fails with
  // "logging.log_level failed to parse: <reason>" (LogLevelParsed is then kNoLevel).
  [[nodiscard]] Status ParseLogLevel(Level default_level);
};

// A byte sink. Write is called with one whole record at a time, from any thread.
class Writer {
 public:
  virtual ~Writer();
  [[nodiscard]] virtual Status Write(std::string_view bytes) = 0;
  // True when the bytes reach a terminal that shows colour (TerminalColor): only then does the console
  // form colour its records. A file, a pipe or a capture gets plain text.
  virtual bool Colored() const { return false; }
};

// Whether colour codes may be written to the file descriptor: it is a terminal and the NO_COLOR
// environment variable is unset or empty (the common convention for switching colours off).
bool TerminalColor(int fd);

// The process's standard output and standard error streams (file descriptors 1 and 2). Writes are
// serialised, so records never interleave. Never destroyed.
const std::shared_ptr<Writer>& Stdout();
const std::shared_ptr<Writer>& Stderr();

// Splits records by level: trace, debug and info go to `writer`, every other level (warn and above,
// no level, disabled) to `error_writer`.
struct LevelWriter {
  std::shared_ptr<Writer> writer;
  std::shared_ptr<Writer> error_writer;

  [[nodiscard]] Status WriteLevel(Level level, std::string_view bytes) const;
  [[nodiscard]] Status Write(std::string_view bytes) const { return writer->Write(bytes); }
};

namespace detail {
// One named field. `value` is a text when `quoted`, otherwise ready JSON (number, bool, object…).
struct Field {
  std::string key;
  std::string value;
  bool quoted = true;
};
class Sink;
}  // namespace detail

class Event;
class ContextBuilder;

// A value that must never reach a record: its text form is "[REDACTED]" (also through Format's %v and
// %s), and Reveal gives the value to the code that needs it.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};
void AppendFormatValue(std::string& out, const Secret& s);
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Fields of a nested object. A type that writes itself into records as an object (a coded error does)
// implements LogObjectMarshaler; Event::Err uses it for errors whose representation implements it.
class ObjectEncoder {
 public:
  ObjectEncoder& Str(std::string_view key, std::string_view value);
  ObjectEncoder& Int(std::string_view key, int64_t value);
  ObjectEncoder& Bool(std::string_view key, bool value);
  const std::vector<detail::Field>& fields() const { return fields_; }

 private:
  std::vector<detail::Field> fields_;
};

class LogObjectMarshaler {
 public:
  virtual ~LogObjectMarshaler();
  virtual void MarshalLogObject(ObjectEncoder& enc) const = 0;
};

// Copyable value. The default-constructed Logger is the disabled logger: it writes nothing.
class Logger {
 public:
  Logger() = default;

  // The level below which this logger drops records (the process-wide minimum applies as well).
  Level GetLevel() const { return level_; }
  // False for the disabled logger: no sink, or level kDisabled.
  bool Enabled() const { return sink_ != nullptr && level_ != Level::kDisabled; }
  // A copy with its own minimum level.
  Logger WithLevel(Level level) const;
  // Starts a child logger that carries fixed fields in every record.
  ContextBuilder With() const;

  // Starts a record. The event does nothing when the level does not pass.
  Event Trace() const;
  Event Debug() const;
  Event Info() const;
  Event Warn() const;
  Event Error() const;
  // Fatal and Panic records are written like the others; ending the process is the caller's choice.
  Event Fatal() const;
  Event Panic() const;
  // A record without a level (no "level" member).
  Event Log() const;
  Event NewEvent(Level level) const;

  // True when a record of `level` would be written.
  bool Passes(Level level) const;

 private:
  friend class ContextBuilder;
  friend class Event;
  friend Logger NewLogger(std::shared_ptr<Writer>, std::shared_ptr<Writer>, const Config&);

  std::shared_ptr<const detail::Sink> sink_;
  Level level_ = Level::kTrace;
  std::shared_ptr<const std::vector<detail::Field>> fixed_;
};

namespace detail {
// The field setters shared by Event and ContextBuilder; each returns the derived object for chaining.
// Values are recorded only while `active()`.
template <class D>
class FieldSetters {
 public:
  D& Str(std::string_view key, std::string_view value) { return on() ? Add(key, std::string(value), true) : self(); }
  D& Strs(std::string_view key, const std::vector<std::string>& values);
  D& Int(std::string_view key, int64_t value) { return on() ? Add(key, std::to_string(value), false) : self(); }
  D& Uint(std::string_view key, uint64_t value) { return on() ? Add(key, std::to_string(value), false) : self(); }
  D& Bool(std::string_view key, bool value) { return on() ? Add(key, value ? "true" : "false", false) : self(); }
  D& Float(std::string_view key, double value);
  // A duration in milliseconds, as a number.
  D& Dur(std::string_view key, std::chrono::nanoseconds value);
  // Writes "[REDACTED]" under key; the value is never looked at.
  D& Secret(std::string_view key, std::string_view /*value*/) {
    return on() ? Add(key, std::string(kRedacted), true) : self();
  }
  D& Secret(std::string_view key, const logger::Secret& /*value*/) {
    return on() ? Add(key, std::string(kRedacted), true) : self();
  }
  // Already valid JSON written as is. The caller answers for what it holds.
  D& RawJSON(std::string_view key, std::string_view json) { return on() ? Add(key, std::string(json), false) : self(); }
  // An error under "error": its text, or a nested object when it writes itself as one (coded errors).
  D& Err(const Error& err) { return AnErr("error", err); }
  D& AnErr(std::string_view key, const Error& err);
  D& Object(std::string_view key, const LogObjectMarshaler& obj);

 protected:
  D& self() { return static_cast<D&>(*this); }
  bool on() { return self().active(); }
  D& Add(std::string_view key, std::string value, bool quoted) {
    if (on()) AddField(self().fields_, key, std::move(value), quoted);
    return self();
  }
};
// Adds a field so that the keys stay unique: a second "component" is joined to the first with "/"
// (a child's component nested in its parent's, "edge-ds/directory"), any other repeated key takes the
// new value in the old one's place.
void AddField(std::vector<Field>& fields, std::string_view key, std::string value, bool quoted);
inline constexpr std::string_view kComponentKey = "component";
// The record's text and the field name of a detail that continues it (see Event::Msg).
inline constexpr std::string_view kMessageKey = "message";
inline constexpr std::string_view kDetailKey = "msg";
std::string EncodeObject(const std::vector<Field>& fields);
std::string FormatFloatField(double v);
std::string ErrorFieldJSON(const Error& err, bool* quoted);
}  // namespace detail

// One record being built. Move-only; written by Msg, Msgf or Send, dropped unwritten otherwise.
class Event : public detail::FieldSetters<Event> {
 public:
  Event(Event&&) noexcept = default;
  Event& operator=(Event&&) noexcept = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // Writes the record with `message` (omitted from the record when empty). The message is not a format.
  void Msg(std::string_view message);
  template <class... Args>
  void Msgf(std::string_view fmt, const Args&... args) {
    if (active()) Msg(Format(fmt, args...));
  }
  void Send() { Msg(""); }

  bool active() const { return sink_ != nullptr; }

 private:
  friend class Logger;
  friend class detail::FieldSetters<Event>;
  Event() = default;
  Event(std::shared_ptr<const detail::Sink> sink, Level level, std::shared_ptr<const std::vector<detail::Field>> fixed);

  std::shared_ptr<const detail::Sink> sink_;  // null when the record does not pass
  Level level_ = Level::kNoLevel;
  std::shared_ptr<const std::vector<detail::Field>> fixed_;
  std::vector<detail::Field> fields_;
};

// Builds a child logger: the parent's fixed fields, then these.
class ContextBuilder : public detail::FieldSetters<ContextBuilder> {
 public:
  explicit ContextBuilder(const logger::Logger& parent);
  logger::Logger Logger() const&;
  // The same, handing the fields over instead of copying them (a builder that is used up).
  logger::Logger Logger() &&;
  bool active() const { return true; }

 private:
  friend class detail::FieldSetters<ContextBuilder>;
  logger::Logger parent_;
  std::vector<detail::Field> fields_;
};

// Builds a logger over `writer` and `error_writer` (production: JSON lines split by level; console:
// everything to `writer`). The logger itself filters nothing (its level is trace) and every record gets
// a "time" member. The first call in the process also sets the process-wide state from `config`: the
// minimum level (LogLevelParsed), the plain text log routed into the new logger ("log-source" "std",
// level info), the gRPC runtime's log ("log-source" "grpc", level from GrpcLogLevel, warn when empty or
// unparsable) and the handler of failed writes. Later calls leave that state alone.
Logger NewLogger(std::shared_ptr<Writer> writer, std::shared_ptr<Writer> error_writer, const Config& config);

// The process-wide logger, for code that is handed no logger of its own (the model's manifest loader,
// the directory store's scans): the logger of the first NewLogger in the process, or one set with
// SetProcess; the disabled logger until then.
Logger Process();
void SetProcess(const Logger& log);

// The process-wide minimum level; records below it are dropped by every logger.
Level GlobalLevel();
void SetGlobalLevel(Level level);

// Binds a logger to a context (a request's logger) and reads it back; a context without one yields the
// disabled logger.
Context WithContext(const Context& ctx, const Logger& log);
Logger Ctx(const Context& ctx);
// The logger bound to ctx, or nullptr.
const Logger* FromContext(const Context& ctx);

// Restores the state before the first NewLogger (minimum level trace, plain log to standard error, no
// gRPC logger). Tests only.
void ResetProcessStateForTesting();

// Inline definitions.

namespace detail {
template <class D>
D& FieldSetters<D>::Strs(std::string_view key, const std::vector<std::string>& values) {
  if (!static_cast<D&>(*this).active()) return static_cast<D&>(*this);
  std::string json = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) json += ',';
    ostrel::AppendJSONString(json, values[i]);
  }
  json += ']';
  return Add(key, std::move(json), false);
}

template <class D>
D& FieldSetters<D>::Float(std::string_view key, double value) {
  return on() ? Add(key, FormatFloatField(value), false) : self();
}

template <class D>
D& FieldSetters<D>::Dur(std::string_view key, std::chrono::nanoseconds value) {
  return on() ? Add(key, FormatFloatField(static_cast<double>(value.count()) / 1e6), false) : self();
}

template <class D>
D& FieldSetters<D>::AnErr(std::string_view key, const Error& err) {
  if (!static_cast<D&>(*this).active()) return static_cast<D&>(*this);
  bool quoted = true;
  std::string v = ErrorFieldJSON(err, &quoted);
  return Add(key, std::move(v), quoted);
}

template <class D>
D& FieldSetters<D>::Object(std::string_view key, const LogObjectMarshaler& obj) {
  if (!static_cast<D&>(*this).active()) return static_cast<D&>(*this);
  ObjectEncoder enc;
  obj.MarshalLogObject(enc);
  return Add(key, EncodeObject(enc.fields()), false);
}
}  // namespace detail

}  // namespace ostrel::logger
