// Serving from the compiled-in catalogue against plain Brotli decompression of the same bytes.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kestrelon/context.hpp"
#include "shell/assets.hpp"

namespace {
// Counts every call to the replacement operator new below, across the whole program. BM_Lookup
// reads it before and after each batch of lookups to get allocations per lookup.
std::atomic<long> g_allocations{0};
}
// Each allocation bumps the counter before calling malloc. A zero-size request asks for one byte
// so a non-null pointer comes back, and a failed malloc throws bad_alloc like the standard
// operator.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both the plain and the sized delete free through the same heap that the malloc-based new uses.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Built once, on first use, from the embedded assets. Every benchmark shares this context, so
// building it stays outside all timed loops.
const shell::AppContext& context() {
  static const shell::AppContext ctx = kestrelon_desktop_lib::run_inner(kestrelon_desktop_lib::embedded_assets());
  return ctx;
}

// A script of about 1.2 MB in the shape of a bundler's output, stored the way the generator stores files.
struct LargeScript {
  std::string path = "/_next/static/chunks/large.js";
  std::string text;
  std::string compressed;
  shell::PerfectHashLayout layout;
  std::vector<shell::AssetEntry> entries;
  shell::AssetCatalogue catalogue;

  LargeScript() {
    // A fixed seed makes the linear congruential sequence, and so the text, the same on every run.
    // Lines differ only in numbers taken from state, which gives the repeated structure of a
    // minified bundle. The loop stops once the size reaches 1,200,000, so the text ends slightly
    // past it.
    std::uint32_t state = 12345;
    while (text.size() < 1'200'000) {
      state = state * 1664525u + 1013904223u;
      text += "function f" + std::to_string(state % 100000) + "(e,t,n){var r=n(" + std::to_string(state % 977) +
              "),o=t.exports;return r.default?r.default(e,\"k" + std::to_string(state % 31) +
              "\"):o.call(this,e,[" + std::to_string(state >> 20) + "])}\n";
    }
    // The buffer is sized at Brotli's worst-case bound so one-shot compression cannot run out of
    // room. It is then shrunk to the length written back into size.
    compressed.resize(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = compressed.size();
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                          reinterpret_cast<std::uint8_t*>(compressed.data()));
    compressed.resize(size);
    // The hash gives each key its slot: slot_of_key[0] for the script and slot_of_key[1] for
    // "/index.html". So entries is sized to two and filled by slot, not by key order.
    layout = *shell::build_perfect_hash({path, "/index.html"});
    entries.resize(2);
    // The real index page entry sits beside the script, so this catalogue serves a page as well.
    const auto* page = context().assets.find("/index.html");
    entries[layout.slot_of_key[0]] = shell::AssetEntry{path, compressed, text.size()};
    entries[layout.slot_of_key[1]] = *page;
    shell::AssetTables tables;
    // The index is rebuilt from the hash's seed and displacements, plus the number of entries.
    tables.file_index = {layout.seed, layout.displacements, entries.size()};
    tables.files = entries;
    tables.global_hashes = context().assets.global_script_hashes();
    catalogue = shell::AssetCatalogue(tables);
  }
};

const LargeScript& large_script() {
  static const LargeScript script;
  return script;
}

// The output buffer is sized once to the uncompressed length. Each iteration resets size to that
// capacity, because BrotliDecoderDecompress overwrites it with the decoded length.
void raw_decompress(benchmark::State& state, const shell::AssetEntry& entry) {
  std::vector<std::uint8_t> out(entry.size);
  for (auto _ : state) {
    std::size_t size = out.size();
    const auto result = BrotliDecoderDecompress(entry.compressed.size(),
                                                reinterpret_cast<const std::uint8_t*>(entry.compressed.data()), &size,
                                                out.data());
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts uncompressed bytes, so it compares directly with the serving benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * entry.size));
}

void BM_Lookup(benchmark::State& state) {
  const auto& assets = context().assets;
  std::vector<std::string> probes;
  // Each path is probed as-is, a hit, and with "x" appended, a miss, e.g. "/index.html" and
  // "/index.htmlx". Half of all probes miss.
  for (const auto& e : assets.entries()) probes.emplace_back(e.path), probes.push_back(std::string(e.path) + "x");
  long allocations = 0;
  std::size_t lookups = 0;
  for (auto _ : state) {
    // The probe strings are built before the loop, so their own allocations never reach this
    // difference.
    const long before = g_allocations.load(std::memory_order_relaxed);
    for (const auto& p : probes) benchmark::DoNotOptimize(assets.find(p));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    lookups += probes.size();
  }
  // For example, 0 allocations over 2,000 lookups reports 0.
  state.counters["allocations_per_lookup"] = static_cast<double>(allocations) / static_cast<double>(lookups);
  state.SetItemsProcessed(static_cast<std::int64_t>(lookups));
}
BENCHMARK(BM_Lookup);

// Built once, holding a pointer to the static context's CSP, which outlives it.
const shell::AssetServer& server() {
  static const shell::AssetServer instance(
      context().assets, shell::PagePolicy{&context().config.security.csp, context().config.security.csp_modification_exempt});
  return instance;
}

void BM_ServePage(benchmark::State& state) {
  const auto& ctx = context();
  for (auto _ : state) benchmark::DoNotOptimize(server().serve("/"));
  // Bytes are counted as the uncompressed size of "/index.html" for each request for "/".
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ctx.assets.find("/index.html")->size));
}
BENCHMARK(BM_ServePage);

// The entry page served against the raw decompression of its bytes, taking turns in one loop.
void BM_ServePageAgainstDecode(benchmark::State& state) {
  const auto& entry = *context().assets.find("/index.html");
  std::vector<std::uint8_t> out(entry.size);
  using clock = std::chrono::steady_clock;
  // The serving and decoding times are accumulated separately within the same iteration, so both
  // see the same machine state.
  clock::duration serving{}, decoding{};
  for (auto _ : state) {
    const auto start = clock::now();
    benchmark::DoNotOptimize(server().serve("/"));
    const auto served = clock::now();
    std::size_t size = out.size();
    benchmark::DoNotOptimize(BrotliDecoderDecompress(
        entry.compressed.size(), reinterpret_cast<const std::uint8_t*>(entry.compressed.data()), &size, out.data()));
    benchmark::DoNotOptimize(out.data());
    decoding += clock::now() - served;
    serving += served - start;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["serve_us"] = std::chrono::duration<double, std::micro>(serving).count() / iterations;
  state.counters["decode_us"] = std::chrono::duration<double, std::micro>(decoding).count() / iterations;
  // Serving time over decoding time; for example, 2 µs serving against 10 µs decoding gives 0.2.
  state.counters["x_decode"] = std::chrono::duration<double>(serving) / std::chrono::duration<double>(decoding);
}
BENCHMARK(BM_ServePageAgainstDecode);

void BM_RawDecompressPage(benchmark::State& state) { raw_decompress(state, *context().assets.find("/index.html")); }
BENCHMARK(BM_RawDecompressPage);

void BM_ServeLargeScript(benchmark::State& state) {
  const auto& script = large_script();
  const auto& security = context().config.security;
  const shell::PagePolicy policy{&security.csp, security.csp_modification_exempt};
  // Uses the hand-built catalogue with a policy taken from the context's security settings. Bytes
  // are counted as the uncompressed text size.
  for (auto _ : state) benchmark::DoNotOptimize(shell::serve_asset(script.catalogue, policy, script.path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.text.size()));
}
BENCHMARK(BM_ServeLargeScript)->Unit(benchmark::kMicrosecond);

void BM_RawDecompressLargeScript(benchmark::State& state) {
  // Looks the script up in its own catalogue, so it decodes exactly the bytes that
  // BM_ServeLargeScript serves.
  raw_decompress(state, *large_script().catalogue.find(large_script().path));
}
BENCHMARK(BM_RawDecompressLargeScript)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
