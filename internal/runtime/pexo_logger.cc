/*
 * Adapts the engine's logging calls to a structured logger that is replaced, not modified. Each
 * call loads its own snapshot through Current, so a record in progress keeps its logger while
 * SetLevel publishes another. A child from WithFields holds its own pointer, so later level
 * changes on the parent do not reach it.
 */
#include "internal/runtime/pexo_logger.h"

#include "internal/core/mutex.h"
#include "pexo/util/json.h"

namespace ostrel::runtime {

namespace logging = pexo::plugins::logging;
namespace util = pexo::util;

namespace {

// Adds one engine field to a structured record or context under construction.
template <class B>
void AddField(B& b, const std::string& key, const util::Native& v) {
  switch (v.kind()) {
    case util::Native::Kind::kString:
      b.Str(key, v.text());
      return;
    case util::Native::Kind::kBool:
      b.Bool(key, v.bool_value());
      return;
    // Other kinds go in as raw JSON, or as their plain text when they cannot be marshalled.
    default: {
      auto text = util::MarshalJSON(v);
      if (text) {
        b.RawJSON(key, *text);
      } else {
        b.Str(key, v.String());
      }
    }
  }
}

}  // namespace

logging::LoggerPtr PexoLogger::WithFields(logging::Fields fields) {
  auto cur = Current();
  auto b = cur->With();
  for (const auto& [k, v] : fields) AddField(b, k, v);
  auto child = std::make_shared<PexoLogger>(b.Logger());
  logging::Fields merged = fields_.value_or(logging::Fields{});
  // Runs after the AddField loop because it moves the values out. On a repeated key the new value
  // wins: {a:1} extended with {a:2} records {a:2}.
  for (auto& [k, v] : fields) merged[k] = std::move(v);
  child->fields_ = std::move(merged);
  return child;
}

logging::Level PexoLogger::GetLevel() const {
  switch (Current()->GetLevel()) {
    case logger::Level::kDebug:
      return logging::Level::kDebug;
    case logger::Level::kInfo:
      return logging::Level::kInfo;
    case logger::Level::kWarn:
      return logging::Level::kWarn;
    default:
      return logging::Level::kError;
  }
}

void PexoLogger::SetLevel(logging::Level l) {
  // Makes load, derive and store one step among concurrent setters; readers rely on the atomic
  // pointer and take no lock.
  ostrel::MutexLock lock(level_mu_);
  logger::Level to = logger::Level::kDebug;
  switch (l) {
    case logging::Level::kError:
      to = logger::Level::kError;
      break;
    case logging::Level::kWarn:
      to = logger::Level::kWarn;
      break;
    case logging::Level::kInfo:
      to = logger::Level::kInfo;
      break;
    default:
      to = logger::Level::kDebug;
  }
  std::atomic_store(&log_, std::make_shared<const logger::Logger>(Current()->WithLevel(to)));
}

void PexoLogger::Emit(logging::Level l, std::string message) {
  auto cur = Current();
  switch (l) {
    case logging::Level::kError:
      cur->Error().Msg(message);
      return;
    case logging::Level::kWarn:
      cur->Warn().Msg(message);
      return;
    case logging::Level::kInfo:
      cur->Info().Msg(message);
      return;
    // Levels outside the three cases are written as debug, matching the default in SetLevel.
    default:
      cur->Debug().Msg(message);
  }
}

}  // namespace ostrel::runtime
