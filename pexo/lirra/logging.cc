/*
 * Renders log entries and carries them to a text stream, to a record handler or, with a delay, to
 * another logger. An entry reaches a logger's Log as a format and arguments; Message turns these
 * into text, which goes on to TextLogger::Write, Handler::Handle or BufferedLogger::add. Standard
 * loggers over one TextLogger share its level, stream and form, while WithFields builds a new
 * logger with a field map of its own. A buffered logger stores entries under its mutex until Flush
 * supplies a target; from then on add forwards them.
 */
#include "pexo/lirra/logging.h"

#include <iostream>

#include "internal/core/mutex.h"
#include "pexo/util/json_string.h"

namespace pexo::lirra::logging {

namespace {

std::string_view LibLevelName(TextLogger::LibLevel l) {
  switch (l) {
    case TextLogger::LibLevel::kPanic:
      return "panic";
    case TextLogger::LibLevel::kFatal:
      return "fatal";
    case TextLogger::LibLevel::kError:
      return "error";
    case TextLogger::LibLevel::kWarn:
      return "warning";
    case TextLogger::LibLevel::kInfo:
      return "info";
    case TextLogger::LibLevel::kDebug:
      return "debug";
    case TextLogger::LibLevel::kTrace:
      return "trace";
  }
  return "unknown";
}

// Used for both output forms of TextLogger::Write, so a JSON line carries numbers and booleans as
// strings too. A duration of 1500 nanoseconds reads "1500ns"; a time point becomes the bare count
// of nanoseconds since the clock's epoch, so one second past it is 1000000000.
std::string FieldText(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          return ostrel::FormatFloat(x);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return std::to_string(x.count()) + "ns";
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(x.time_since_epoch()).count());
        } else {
          return std::to_string(x);
        }
      },
      v);
}

// Sends text that is already formatted. It travels as the value of "%s" and not as the format, so
// a percent sign in "100% done" is not read as a verb a second time.
void Dispatch(Logger& l, Level lvl, const std::string& msg) {
  const ostrel::FormatArg arg = ostrel::MakeFormatArg(msg);
  l.Log(lvl, "%s", &arg, 1);
}

}  // namespace

std::string Message(std::string_view fmt, const ostrel::FormatArg* args, size_t n) {
  // args may be null when n is 0, which is what Logger::Emit passes for a call without values.
  if (n == 0) return std::string(fmt);
  return ostrel::FormatList(fmt, args, n);
}

TextLogger::TextLogger() : level_(static_cast<int>(LibLevel::kInfo)), out_(&std::cerr) {}

// The stream is not owned, so it has to outlive its use here or be replaced first. Null turns
// output off, because Write tests for it.
void TextLogger::SetOutput(std::ostream* out) {
  ostrel::MutexLock l(mu_);
  out_ = out;
}

void TextLogger::SetFormatter(Form f) {
  ostrel::MutexLock l(mu_);
  form_ = f;
}

void TextLogger::Write(LibLevel l, const std::string& msg, const Fields* fields) {
  // A larger number is less severe: at kInfo (4) a kDebug entry (5) is dropped and a kWarn entry
  // (3) is written. The level is atomic, so dropped entries do not take the mutex.
  if (static_cast<int>(l) > level_.load()) return;
  std::string line;
  // Held from the choice of form to the flush, so that lines written by several threads through
  // this logger do not mix.
  ostrel::MutexLock g(mu_);
  if (form_ == Form::kJSON) {
    line = "{\"level\":";
    util::AppendJSONString(line, LibLevelName(l));
    line += ",\"msg\":";
    util::AppendJSONString(line, msg);
    if (fields != nullptr) {
      for (const auto& [k, v] : *fields) {
        line += ',';
        util::AppendJSONString(line, k);
        line += ':';
        util::AppendJSONString(line, FieldText(v));
      }
    }
    line += "}\n";
  } else {
    line = "level=" + std::string(LibLevelName(l)) + " msg=" + ostrel::Quote(msg);
    if (fields != nullptr) {
      for (const auto& [k, v] : *fields) line += " " + k + "=" + ostrel::Quote(FieldText(v));
    }
    line += '\n';
  }
  if (out_ != nullptr) *out_ << line << std::flush;
}

std::shared_ptr<TextLogger> TextLogger::Default() {
  static auto d = std::make_shared<TextLogger>();
  return d;
}

// Each engine level maps to the text logger's level of the same name, so that a level set reads back
// unchanged.
void StandardLogger::SetLevel(Level l) {
  switch (l) {
    case Level::kError:
      lib_->SetLevel(TextLogger::LibLevel::kError);
      return;
    case Level::kWarn:
      lib_->SetLevel(TextLogger::LibLevel::kWarn);
      return;
    case Level::kInfo:
      lib_->SetLevel(TextLogger::LibLevel::kInfo);
      return;
    case Level::kDebug:
      lib_->SetLevel(TextLogger::LibLevel::kDebug);
      return;
  }
  // Reached only by a value cast from outside the enumeration. The warning is logged under the old
  // level, before info is set, so it shows only if that level lets warnings through.
  Warn("unknown log level %v", static_cast<int>(l));
  lib_->SetLevel(TextLogger::LibLevel::kInfo);
}

Level StandardLogger::GetLevel() const {
  switch (lib_->GetLevel()) {
    case TextLogger::LibLevel::kError:
      return Level::kError;
    case TextLogger::LibLevel::kWarn:
      return Level::kWarn;
    case TextLogger::LibLevel::kInfo:
      return Level::kInfo;
    case TextLogger::LibLevel::kDebug:
      return Level::kDebug;
    // Panic, fatal and trace have no engine level of their own and read back as info. The warning
    // below appears at trace, but Write filters it out at panic and fatal.
    default:
      break;
  }
  const_cast<StandardLogger*>(this)->Warn("unknown log level %v", static_cast<int>(lib_->GetLevel()));
  return Level::kInfo;
}

std::shared_ptr<Logger> StandardLogger::WithFields(const Fields& fields) const {
  // The existing map is shared and const, so the merge works on a copy. A repeated key takes the
  // new value: {a:1} with {a:2, b:3} gives {a:2, b:3}.
  auto f = std::make_shared<Fields>(fields_ ? *fields_ : Fields{});
  for (const auto& [k, v] : fields) (*f)[k] = v;
  return std::make_shared<StandardLogger>(lib_, std::move(f));
}

void StandardLogger::Log(Level l, std::string_view fmt, const ostrel::FormatArg* args, size_t n) {
  TextLogger::LibLevel ll;
  switch (l) {
    case Level::kError:
      ll = TextLogger::LibLevel::kError;
      break;
    case Level::kWarn:
      ll = TextLogger::LibLevel::kWarn;
      break;
    case Level::kInfo:
      ll = TextLogger::LibLevel::kInfo;
      break;
    case Level::kDebug:
      ll = TextLogger::LibLevel::kDebug;
      break;
    default:
      return;
  }
  lib_->Write(ll, Message(fmt, args, n), fields_.get());
}

std::shared_ptr<StandardLogger> New() { return std::make_shared<StandardLogger>(std::make_shared<TextLogger>()); }
// Each call returns a new wrapper around the same text logger, so a level, stream or form set
// through one is seen through the others; loggers from New share nothing.
std::shared_ptr<StandardLogger> Get() { return std::make_shared<StandardLogger>(TextLogger::Default()); }
std::shared_ptr<NoOpLogger> NewNoOpLogger() { return std::make_shared<NoOpLogger>(Level::kInfo); }
std::shared_ptr<BufferedLogger> NewBufferedLogger() { return std::make_shared<BufferedLogger>(); }

namespace {

// A view of a BufferedLogger that attaches fields to entries. Level and storage stay with the
// parent, which the view keeps alive, so setting the level here changes it for the parent as well.
// fields_ is dereferenced in WithFields and must not be null.
class bufferedLoggerWithFields final : public Logger {
 public:
  bufferedLoggerWithFields(std::shared_ptr<BufferedLogger> parent, std::shared_ptr<const Fields> fields)
      : parent_(std::move(parent)), fields_(std::move(fields)) {}
  Level GetLevel() const override { return parent_->GetLevel(); }
  void SetLevel(Level l) override { parent_->SetLevel(l); }
  std::shared_ptr<Logger> WithFields(const Fields& fields) const override {
    auto f = std::make_shared<Fields>(*fields_);
    for (const auto& [k, v] : fields) (*f)[k] = v;
    return std::make_shared<bufferedLoggerWithFields>(parent_, std::move(f));
  }
  void Log(Level l, std::string_view fmt, const ostrel::FormatArg* args, size_t n) override {
    parent_->add(l, Message(fmt, args, n), fields_);
  }

 private:
  std::shared_ptr<BufferedLogger> parent_;
  std::shared_ptr<const Fields> fields_;
};

}  // namespace

void BufferedLogger::add(Level l, std::string msg, std::shared_ptr<const Fields> fields) {
  ostrel::UniqueLock g(mu_);
  if (target_) {
    std::shared_ptr<Logger> t = target_;
    // The copied pointer keeps the target alive, and the unlock lets it do its own logging without
    // holding up other users of this buffer.
    g.unlock();
    std::shared_ptr<Logger> dst = fields && !fields->empty() ? t->WithFields(*fields) : t;
    // Levels outside 0 to 3 are dropped here and in the replay, although the buffer itself accepts
    // them.
    if (static_cast<int>(l) >= 0 && static_cast<int>(l) <= 3) Dispatch(*dst, l, msg);
    return;
  }
  // When full, the oldest entry makes room: the 1001st pushes out the first.
  if (buffer_.size() >= kMaxEntries) buffer_.pop_front();
  buffer_.push_back(logEntry{l, std::move(msg), std::move(fields), std::chrono::system_clock::now()});
}

void BufferedLogger::Log(Level l, std::string_view fmt, const ostrel::FormatArg* args, size_t n) {
  add(l, Message(fmt, args, n), nullptr);
}

Level BufferedLogger::GetLevel() const {
  ostrel::MutexLock g(mu_);
  return target_ ? target_->GetLevel() : currentLevel_;
}

void BufferedLogger::SetLevel(Level l) {
  ostrel::MutexLock g(mu_);
  currentLevel_ = l;
  if (target_) target_->SetLevel(l);
}

std::shared_ptr<Logger> BufferedLogger::WithFields(const Fields& fields) const {
  // shared_from_this needs this object to be owned by a shared_ptr already and throws
  // std::bad_weak_ptr otherwise. The cast drops const because the field logger has to add entries
  // to this one.
  auto self = std::const_pointer_cast<BufferedLogger>(shared_from_this());
  return std::make_shared<bufferedLoggerWithFields>(self, std::make_shared<const Fields>(fields));
}

void BufferedLogger::Close() {
  ostrel::MutexLock g(mu_);
  buffer_.clear();
}

void BufferedLogger::Flush(std::shared_ptr<Logger> target) {
  if (!target) return;
  std::deque<logEntry> entries;
  {
    ostrel::MutexLock g(mu_);
    // Setting the target and emptying the buffer under one lock means a concurrent add either gets
    // its entry into this swap or forwards it itself. The target's own level is replaced by the
    // buffer's.
    target_ = target;
    target_->SetLevel(currentLevel_);
    entries.swap(buffer_);
  }
  for (auto& e : entries) {
    Fields f = e.fields ? *e.fields : Fields{};
    // Records when the entry was logged, since the replay comes later. It replaces a field already
    // named "time".
    f["time"] = e.time;
    std::shared_ptr<Logger> dst = target->WithFields(f);
    if (static_cast<int>(e.level) >= 0 && static_cast<int>(e.level) <= 3) Dispatch(*dst, e.level, e.message);
  }
}

std::shared_ptr<Logger> HandlerLogger::WithFields(const Fields& fields) const {
  Fields f = fields_;
  for (const auto& [k, v] : fields) f[k] = v;
  return std::make_shared<HandlerLogger>(handler_, GetLevel(), std::move(f), ctx_);
}

void HandlerLogger::Log(Level l, std::string_view fmt, const ostrel::FormatArg* args, size_t n) {
  int hl;
  switch (l) {
    case Level::kDebug:
      hl = -4;
      break;
    case Level::kInfo:
      hl = 0;
      break;
    case Level::kWarn:
      hl = 4;
      break;
    case Level::kError:
      hl = 8;
      break;
    default:
      return;
  }
  // The handler alone decides what is logged; level_ is not consulted. Asking first spares the
  // formatting and the copying of fields for a refused entry.
  if (!handler_->Enabled(ctx_, hl)) return;
  Handler::Record r;
  r.Time = std::chrono::system_clock::now();
  r.Message = Message(fmt, args, n);
  r.Level = hl;
  for (const auto& [k, v] : fields_) r.Attrs.emplace_back(k, v);
  handler_->Handle(ctx_, r);
}

}  // namespace pexo::lirra::logging
