/*
 * Turns records into text lines on standard error, discards them, or keeps them in memory, behind
 * one interface. Loggers made by WithFields share the state of the one they came from, so a level
 * set on either applies to both. The level is tested by the formatting helpers and by Flush, not
 * by Emit, which takes whatever it is given. Records held by BufferedLogger wait until Flush names
 * a target; from then on new ones pass straight through with their fields attached.
 */
#include "pexo/plugins/logging/logging.h"

#include <atomic>
#include <cstdio>

#include "internal/core/mutex.h"
#include "pexo/util/json.h"

namespace pexo::plugins::logging {
namespace {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "info";
}

// Later fields win: base a=1, b=2 with add b=3 gives a=1, b=3.
Fields Merge(const Fields& base, Fields add) {
  Fields out = base;
  for (auto& [k, v] : add) out[k] = std::move(v);
  return out;
}

class StandardLogger final : public Logger {
 public:
  struct Shared {
    explicit Shared(Level l) : level(l) {}
    ostrel::Mutex mu;
    Level level GUARDED_BY(mu);
  };
  StandardLogger(std::shared_ptr<Shared> s, Fields f) : shared_(std::move(s)), fields_(std::move(f)) {}
  LoggerPtr WithFields(Fields fields) override {
    return std::make_shared<StandardLogger>(shared_, Merge(fields_, std::move(fields)));
  }
  Level GetLevel() const override {
    ostrel::MutexLock l(shared_->mu);
    return shared_->level;
  }
  void SetLevel(Level lv) override {
    ostrel::MutexLock l(shared_->mu);
    shared_->level = lv;
  }
  void Emit(Level lv, std::string message) override {
    std::string line = "level=" + std::string(LevelName(lv)) + " msg=" + ostrel::Quote(message);
    for (const auto& [k, v] : fields_) {
      auto text = v.is_string() ? ostrel::Quote(v.text()) : util::MarshalJSON(v).value_or(v.String());
      line += " " + k + "=" + text;
    }
    line += "\n";
    ostrel::MutexLock l(shared_->mu);
    // The line is built whole and written in one call under the shared lock, so lines from loggers
    // sharing this state do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::shared_ptr<Shared> shared_;
  Fields fields_;
};

class NoOpLogger final : public Logger {
 public:
  explicit NoOpLogger(Level l) : level_(std::make_shared<std::atomic<int>>(static_cast<int>(l))) {}
  // The copy shares the level pointer, so the level stays common to both.
  LoggerPtr WithFields(Fields) override { return std::make_shared<NoOpLogger>(*this); }
  Level GetLevel() const override { return static_cast<Level>(level_->load()); }
  void SetLevel(Level l) override { level_->store(static_cast<int>(l)); }
  void Emit(Level, std::string) override {}

 private:
  std::shared_ptr<std::atomic<int>> level_;
};

// A field-adding view over a buffered logger.
class BufferedView final : public Logger {
 public:
  BufferedView(std::shared_ptr<BufferedLogger> b, Fields f) : b_(std::move(b)), fields_(std::move(f)) {}
  LoggerPtr WithFields(Fields fields) override {
    return std::make_shared<BufferedView>(b_, Merge(fields_, std::move(fields)));
  }
  Level GetLevel() const override { return b_->GetLevel(); }
  void SetLevel(Level l) override { b_->SetLevel(l); }
  void Emit(Level l, std::string message) override { b_->EmitWith(l, std::move(message), fields_); }

 private:
  std::shared_ptr<BufferedLogger> b_;
  Fields fields_;
};

}  // namespace

LoggerPtr NewStandardLogger(Level level) {
  return std::make_shared<StandardLogger>(std::make_shared<StandardLogger::Shared>(level), Fields{});
}

LoggerPtr Get() {
  // Never deleted, so it can still be used while other static objects are destroyed.
  static LoggerPtr* l = new LoggerPtr(NewStandardLogger(Level::kInfo));
  return *l;
}

LoggerPtr NewNoOpLogger(Level level) { return std::make_shared<NoOpLogger>(level); }

BufferedLogger::BufferedLogger(size_t max_entries, Level level) : max_(max_entries), level_(level) {}

LoggerPtr BufferedLogger::WithFields(Fields fields) {
  // shared_from_this needs the buffer to be owned by a shared_ptr already; the view then keeps it
  // alive.
  return std::make_shared<BufferedView>(shared_from_this(), std::move(fields));
}

Level BufferedLogger::GetLevel() const {
  ostrel::MutexLock l(mu_);
  return target_ ? target_->GetLevel() : level_;
}

void BufferedLogger::SetLevel(Level lv) {
  ostrel::MutexLock l(mu_);
  level_ = lv;
}

void BufferedLogger::Emit(Level l, std::string message) { EmitWith(l, std::move(message), {}); }

void BufferedLogger::EmitWith(Level l, std::string message, const Fields& fields) {
  LoggerPtr target;
  {
    ostrel::MutexLock lock(mu_);
    if (!target_) {
      // Once full, new records are dropped and the oldest stay: with a maximum of 2, the third is
      // lost.
      if (entries_.size() < max_) entries_.push_back(Entry{l, std::move(message), fields});
      return;
    }
    target = target_;
  }
  (fields.empty() ? target : target->WithFields(fields))->Emit(l, std::move(message));
}

// Sets the target and takes the records in one locked step, so none is added to the buffer after
// the swap. Replay runs unlocked and applies the target's level: a kept debug record (3) is
// skipped by an info target (2).
void BufferedLogger::Flush(LoggerPtr target) {
  std::vector<Entry> entries;
  {
    ostrel::MutexLock lock(mu_);
    target_ = target;
    entries.swap(entries_);
  }
  for (auto& e : entries) {
    if (target->Enabled(e.level)) (e.fields.empty() ? target : target->WithFields(e.fields))->Emit(e.level, e.message);
  }
}

void BufferedLogger::Close() {
  ostrel::MutexLock lock(mu_);
  entries_.clear();
}

RecordingLogger::RecordingLogger(Level level) : shared_(std::make_shared<Shared>()) { shared_->level = level; }

LoggerPtr RecordingLogger::WithFields(Fields fields) {
  // make_shared cannot reach the private constructor.
  return LoggerPtr(new RecordingLogger(shared_, Merge(fields_, std::move(fields))));
}

Level RecordingLogger::GetLevel() const {
  ostrel::MutexLock l(shared_->mu);
  return shared_->level;
}

void RecordingLogger::SetLevel(Level lv) {
  ostrel::MutexLock l(shared_->mu);
  shared_->level = lv;
}

void RecordingLogger::Emit(Level lv, std::string message) {
  ostrel::MutexLock l(shared_->mu);
  shared_->entries.push_back(Entry{lv, std::move(message), fields_});
}

std::vector<Entry> RecordingLogger::Entries() const {
  ostrel::MutexLock l(shared_->mu);
  return shared_->entries;
}

std::string RecordingLogger::Dump() const {
  std::string out;
  // Entries returns a copy, so nothing is locked while values are marshalled.
  for (const Entry& e : Entries()) {
    out += e.message;
    for (const auto& [k, v] : e.fields) out += " " + k + "=" + util::MarshalJSON(v).value_or(v.String());
    out += "\n";
  }
  return out;
}

}  // namespace pexo::plugins::logging
