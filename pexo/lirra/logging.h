#pragma once
// How the policy engine logs: the levelled Logger interface with fields, and its implementations: the
// standard logger over a text logger, the no-op logger, the buffering logger (keeps entries until a
// target logger is known, then replays them) and the adapter onto a structured record handler.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/format.h"
#include "internal/core/mutex.h"

namespace pexo::lirra::logging {

enum class Level : int { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

using FieldValue = std::variant<bool, int64_t, uint64_t, double, std::string, std::chrono::nanoseconds,
                                std::chrono::system_clock::time_point>;
using Fields = std::map<std::string, FieldValue>;

class Logger {
 public:
  virtual ~Logger() = default;

  // Formats `fmt` with the values (printf verbs) when there are any; with none the text is the message
  // as it stands, "%" signs included.
  template <class... A>
  void Debug(std::string_view fmt, const A&... a) {
    Emit(Level::kDebug, fmt, a...);
  }
  template <class... A>
  void Error(std::string_view fmt, const A&... a) {
    Emit(Level::kError, fmt, a...);
  }
  template <class... A>
  void Info(std::string_view fmt, const A&... a) {
    Emit(Level::kInfo, fmt, a...);
  }
  template <class... A>
  void Warn(std::string_view fmt, const A&... a) {
    Emit(Level::kWarn, fmt, a...);
  }

  virtual Level GetLevel() const = 0;
  virtual void SetLevel(Level l) = 0;
  // A logger that adds these fields to every entry; this logger is unchanged.
  virtual std::shared_ptr<Logger> WithFields(const Fields& fields) const = 0;

  // One entry: the values already rendered into FormatArgs (n == 0 for none).
  virtual void Log(Level l, std::string_view fmt, const ostrel::FormatArg* args, size_t n) = 0;

 private:
  template <class... A>
  void Emit(Level l, std::string_view fmt, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      Log(l, fmt, nullptr, 0);
    } else {
      const ostrel::FormatArg args[] = {ostrel::MakeFormatArg(a)...};
      Log(l, fmt, args, sizeof...(A));
    }
  }
};

// The message of an entry: formatted when there are values.
std::string Message(std::string_view fmt, const ostrel::FormatArg* args, size_t n);

// A small text logger: level (stored atomically), output and form, safe for concurrent use.
class TextLogger {
 public:
  enum class LibLevel : int { kPanic = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kTrace = 6 };
  enum class Form { kText, kJSON };
  TextLogger();  // standard error, text form, info level
  void SetOutput(std::ostream* out);
  void SetFormatter(Form f);
  void SetLevel(LibLevel l) { level_.store(static_cast<int>(l)); }
  LibLevel GetLevel() const { return static_cast<LibLevel>(level_.load()); }
  void Write(LibLevel l, const std::string& msg, const Fields* fields);
  // The logger of the process.
  static std::shared_ptr<TextLogger> Default();

 private:
  std::atomic<int> level_;
  ostrel::Mutex mu_;
  std::ostream* out_ GUARDED_BY(mu_);
  Form form_ GUARDED_BY(mu_) = Form::kText;
};

class StandardLogger final : public Logger {
 public:
  explicit StandardLogger(std::shared_ptr<TextLogger> lib, std::shared_ptr<const Fields> fields = nullptr)
      : lib_(std::move(lib)), fields_(std::move(fields)) {}
  Level GetLevel() const override;
  void SetLevel(Level l) override;
  std::shared_ptr<Logger> WithFields(const Fields& fields) const override;
  void Log(Level l, std::string_view fmt, const ostrel::FormatArg* args, size_t n) override;
  void SetOutput(std::ostream* out) { lib_->SetOutput(out); }
  void SetFormatter(TextLogger::Form f) { lib_->SetFormatter(f); }

 private:
  std::shared_ptr<TextLogger> lib_;
  std::shared_ptr<const Fields> fields_;
};
// A standard logger over a new text logger, and one over the process's default text logger.
std::shared_ptr<StandardLogger> New();
std::shared_ptr<StandardLogger> Get();

class NoOpLogger final : public Logger {
 public:
  explicit NoOpLogger(Level l = Level::kInfo, Fields fields = {})
      : level_(static_cast<int>(l)), fields_(std::move(fields)) {}
  Level GetLevel() const override { return static_cast<Level>(level_.load()); }
  void SetLevel(Level l) override { level_.store(static_cast<int>(l)); }
  std::shared_ptr<Logger> WithFields(const Fields& fields) const override {
    return std::make_shared<NoOpLogger>(GetLevel(), fields);
  }
  void Log(Level, std::string_view, const ostrel::FormatArg*, size_t) override {}
  const Fields& fields() const { return fields_; }

 private:
  std::atomic<int> level_;
  Fields fields_;
};
std::shared_ptr<NoOpLogger> NewNoOpLogger();

// Keeps up to 1000 entries until Flush gives it a target; afterwards every entry goes straight there.
class BufferedLogger final : public Logger, public std::enable_shared_from_this<BufferedLogger> {
 public:
  static constexpr size_t kMaxEntries = 1000;
  BufferedLogger() = default;
  Level GetLevel() const override;
  void SetLevel(Level l) override;
  std::shared_ptr<Logger> WithFields(const Fields& fields) const override;
  void Log(Level l, std::string_view fmt, const ostrel::FormatArg* args, size_t n) override;
  // Sets the target (nullptr changes nothing), hands it the level and replays the buffered entries.
  void Flush(std::shared_ptr<Logger> target);
  // Drops every buffered entry.
  void Close();
  // An entry from this logger or one of its field loggers.
  void add(Level l, std::string msg, std::shared_ptr<const Fields> fields);

 private:
  struct logEntry {
    Level level;
    std::string message;
    std::shared_ptr<const Fields> fields;
    std::chrono::system_clock::time_point time;
  };
  mutable ostrel::Mutex mu_;
  std::deque<logEntry> buffer_ GUARDED_BY(mu_);
  Level currentLevel_ GUARDED_BY(mu_) = Level::kInfo;
  std::shared_ptr<Logger> target_ GUARDED_BY(mu_);
};
std::shared_ptr<BufferedLogger> NewBufferedLogger();

// A structured log record handler.
class Handler {
 public:
  struct Record {
    std::chrono::system_clock::time_point Time;
    std::string Message;
    int Level = 0;  // -4 debug, 0 info, 4 warn, 8 error
    std::vector<std::pair<std::string, FieldValue>> Attrs;
  };
  virtual ~Handler() = default;
  virtual bool Enabled(const ostrel::Context& ctx, int level) const = 0;
  virtual void Handle(const ostrel::Context& ctx, const Record& r) = 0;
};

class HandlerLogger final : public Logger {
 public:
  HandlerLogger(std::shared_ptr<Handler> h, Level l, Fields fields = {}, ostrel::Context ctx = ostrel::Context())
      : handler_(std::move(h)), level_(static_cast<int>(l)), fields_(std::move(fields)), ctx_(std::move(ctx)) {}
  Level GetLevel() const override { return static_cast<Level>(level_.load()); }
  void SetLevel(Level l) override { level_.store(static_cast<int>(l)); }
  std::shared_ptr<Logger> WithFields(const Fields& fields) const override;
  void Log(Level l, std::string_view fmt, const ostrel::FormatArg* args, size_t n) override;
  std::shared_ptr<HandlerLogger> WithContext(ostrel::Context ctx) const {
    return std::make_shared<HandlerLogger>(handler_, GetLevel(), fields_, std::move(ctx));
  }

 private:
  std::shared_ptr<Handler> handler_;
  std::atomic<int> level_;
  Fields fields_;
  ostrel::Context ctx_;
};

}  // namespace pexo::lirra::logging
