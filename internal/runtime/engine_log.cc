/*
 * Turns the policy engine's text log into structured records through an output stream with its own
 * buffer class. The engine's logger is set to write JSON, the buffer collects the bytes into
 * lines, and each complete line is parsed and logged. One buffer and one stream serve the whole
 * process, so routing again only swaps the target logger.
 */
#include "internal/runtime/engine_log.h"

#include <algorithm>
#include <vector>
#include <ostream>
#include <streambuf>
#include <string>

#include "internal/core/mutex.h"
#include "pexo/lirra/logging.h"
#include "pexo/util/json.h"

namespace ostrel::runtime {

namespace util = pexo::util;

namespace {

// Takes the engine's JSON lines ({"level":..,"msg":..,<fields>}) and writes them as records.
class RecordBuf final : public std::streambuf {
 public:
  // Shares the lock with Put, so the target cannot change while a line is being written.
  void SetTarget(const logger::Logger& log) {
    ostrel::MutexLock lock(mu_);
    log_ = log.With().Str("log-source", "pexo").Logger();
  }

 protected:
  // The buffer sets up no put area, so single characters arrive here and blocks in xsputn; nothing
  // waits for a flush.
  int overflow(int c) override {
    if (c != traits_type::eof()) Put(std::string(1, static_cast<char>(c)));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Put(std::string(s, static_cast<size_t>(n)));
    return n;
  }

 private:
  void Put(const std::string& bytes) {
    ostrel::MutexLock lock(mu_);
    line_ += bytes;
    size_t nl;
    // A write may hold part of a line or several. After "{}\n{" one line is emitted and "{" waits
    // for the rest.
    while ((nl = line_.find('\n')) != std::string::npos) {
      Emit(line_.substr(0, nl));
      line_.erase(0, nl + 1);
    }
  }
  void Emit(const std::string& line) {
    util::Native n;
    // A line that is not a JSON object is kept whole as an info message instead of being lost.
    if (!util::UnmarshalJSON(line, &n) || n.map() == nullptr) {
      log_.Info().Msg(line);
      return;
    }
    std::string level = "info", msg;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& e : *n.map()) {
      const std::string text = e.value.kind() == util::Native::Kind::kString ? e.value.text() : e.value.String();
      if (e.key == "level") {
        level = text;
      } else if (e.key == "msg") {
        msg = text;
      } else {
        fields.emplace_back(std::string(e.key), text);
      }
    }
    // Sorting by name gives the record a field order that does not depend on the engine's.
    std::sort(fields.begin(), fields.end());
    // An absent or unknown level stays at info.
    logger::Level l = logger::Level::kInfo;
    if (level == "trace") l = logger::Level::kTrace;
    if (level == "debug") l = logger::Level::kDebug;
    if (level == "warning" || level == "warn") l = logger::Level::kWarn;
    if (level == "error") l = logger::Level::kError;
    // Fatal and panic entries are written as errors: an engine message must not end the server.
    if (level == "fatal" || level == "panic") l = logger::Level::kError;
    auto ev = log_.NewEvent(l);
    for (const auto& [k, v] : fields) ev.Str(k, v);
    ev.Msg(msg);
  }

  ostrel::Mutex mu_;
  logger::Logger log_;
  std::string line_ GUARDED_BY(mu_);
};

RecordBuf& Buf() {
  // Never deleted, so the engine can still log while static objects are destroyed at exit.
  static auto* b = new RecordBuf();
  return *b;
}

std::ostream& Stream() {
  static auto* s = new std::ostream(&Buf());
  return *s;
}

}  // namespace

void RouteEngineLog(const logger::Logger& log) {
  // The target is set before the stream is installed, so the first routed entry already finds its
  // logger.
  Buf().SetTarget(log);
  auto text = pexo::lirra::logging::TextLogger::Default();
  // Emit needs JSON to find the level, message and fields.
  text->SetFormatter(pexo::lirra::logging::TextLogger::Form::kJSON);
  text->SetLevel(pexo::lirra::logging::TextLogger::LibLevel::kTrace);
  text->SetOutput(&Stream());
}

logger::Logger NewLogger(std::shared_ptr<logger::Writer> out, std::shared_ptr<logger::Writer> err,
                         const logger::Config& cfg) {
  logger::Logger log = logger::NewLogger(std::move(out), std::move(err), cfg);
  RouteEngineLog(log);
  return log;
}

}  // namespace ostrel::runtime
