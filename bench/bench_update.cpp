// The update path's two bulk steps: hashing an installer (SHA-256 in 64 KiB blocks, from the
// page cache) and downloading one over loopback through the real HTTP client.
//
// The download needs a running stand-in that serves the file:
//   TALVEN_BENCH_DOWNLOAD_URL=http://127.0.0.1:8768/download/big.bin talven_bench_update
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/curl/curl_http.h"
#include "update/signature.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) { return fs::temp_directory_path() / name; }

void BM_Sha256File(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const fs::path file = scratch("talven-bench-hash.bin");
  {
    std::string block(1 << 20, '\0');
    std::mt19937_64 random(7);
    for (char& c : block) c = static_cast<char>(random());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < bytes >> 20; ++i) out << block;
  }
  for (auto _ : state) {
    const auto digest = talven::update::sha256_file_hex(file.string());
    if (!digest.hex) state.SkipWithError(digest.error.c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  fs::remove(file);
}
BENCHMARK(BM_Sha256File)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download(benchmark::State& state) {
  const char* url = std::getenv("TALVEN_BENCH_DOWNLOAD_URL");
  if (url == nullptr) {
    state.SkipWithError("TALVEN_BENCH_DOWNLOAD_URL is not set");
    for (auto _ : state) {
    }
    return;
  }
  talven::curl_adapter::CurlHttp http;
  const fs::path file = scratch("talven-bench-download.bin");
  std::uint64_t total = 0;
  for (auto _ : state) {
    const auto result = http.download(url, {{"Cache-Control", "no-store"}}, file,
                                      419'430'400, {}, {});
    if (result.error) state.SkipWithError(result.error->c_str());
    total += result.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  fs::remove(file);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
