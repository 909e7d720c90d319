// The log is written from every thread, the audio and detector threads included: one line costs
// a clock read, a short lock, a size query and an open-append-close.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "diag/diag.h"
#include "diag/report.h"
#include "prefs/preferences.h"

namespace {

void BM_LogLine(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "talven-bench-log";
  std::filesystem::create_directories(dir);
  talven::diag::Diagnostics diag(talven::system_clock(), dir, "0.4.6");
  for (auto _ : state) diag.log("call audio on: 2 devices (Speakers, Headset)");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogLine);

void BM_ReportBody(benchmark::State& state) {
  std::vector<std::string> lines(60, std::string(290, 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(talven::diag::report_body("hang", lines, "0.4.6"));
}
BENCHMARK(BM_ReportBody);

void BM_PrefsRoundTrip(benchmark::State& state) {
  talven::prefs::Prefs p;
  p.overlay_bounds = talven::prefs::Bounds{-1200, 80, 420, 640};
  p.ui_lang = "de";
  for (auto _ : state) benchmark::DoNotOptimize(talven::prefs::parse(talven::prefs::serialize(p)));
}
BENCHMARK(BM_PrefsRoundTrip);

}  // namespace
