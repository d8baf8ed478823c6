// Costs on the request path of the shared libraries: writing a log record, dropping one below the
// level, and refining a coded error and turning it into a gRPC status.
#include <benchmark/benchmark.h>

#include "errors/errors.h"
#include "errors/grpc_status.h"
#include "logger/logger.h"

namespace {

using namespace ostrel;

// Times the logger and the coded errors with no real output behind them, so the figures show the
// cost of building a record or a status. Both log benchmarks take their logger from ProdLogger,
// which sends records to a writer that discards them; the error benchmark refines one shared
// declared error.
class NullWriter final : public logger::Writer {
 public:
  Status Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return OkStatus();
  }
};

logger::Logger ProdLogger() {
  auto w = std::make_shared<NullWriter>();
  logger::Config cfg;
  cfg.Prod = true;
  // Info is the threshold that makes the Debug chain of BM_LogRecordBelowLevel a dropped record.
  cfg.LogLevelParsed = logger::Level::kInfo;
  return logger::NewLogger(w, w, cfg).With().Str("component", "bench").Logger();
}

void BM_LogRecordJSON(benchmark::State& state) {
  logger::Logger log = ProdLogger();
  for (auto _ : state) {
    log.Info()
        .Str("method", "/brevane.authorizer.v2.Authorizer/Is")
        .Int("status", 0)
        .Dur("duration", std::chrono::microseconds(1234))
        .Msg("request complete");
  }
}
BENCHMARK(BM_LogRecordJSON);

void BM_LogRecordBelowLevel(benchmark::State& state) {
  logger::Logger log = ProdLogger();
  for (auto _ : state) {
    log.Debug().Str("method", "/brevane.authorizer.v2.Authorizer/Is").Int("status", 0).Msg("request complete");
  }
}
BENCHMARK(BM_LogRecordBelowLevel);

void BM_CodedErrorToStatus(benchmark::State& state) {
  // Made once and never freed, so the loop pays for refining the error and not for declaring it.
  static const auto* declared = new errors::CodedError(errors::NewBrevaneError("E20002", 5, 404, "not found"));
  for (auto _ : state) {
    errors::CodedError e = declared->Msgf("object %s:%s", "user", "u1").Str("id", "7");
    grpc::Status st = errors::GRPCStatus(*e);
    benchmark::DoNotOptimize(st.error_details().data());
  }
}
BENCHMARK(BM_CodedErrorToStatus);

}  // namespace
