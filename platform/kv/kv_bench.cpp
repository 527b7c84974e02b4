// Cost of the store's basic operations: a one-put write transaction (each commit is synced to
// disk), a batch of puts in one transaction, and a point read.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/kv/kv.h"

namespace talvenor::platform::kv {
namespace {

using namespace std::chrono_literals;

struct TempDb {
  TempDb() {
    char tmpl[] = "/tmp/kv_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    auto opened = Db::Open(dir + "/b.db", 0600, 1s, {"b"});
    if (opened) db = std::move(*opened);
  }
  // The body of a destructor runs before members are destroyed, so without this reset the
  // directory would be removed while the database is still open in it.
  ~TempDb() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<Db> db;
};

// Adding 100000000 keeps the number at nine digits for i below 900000000, so byte order matches
// numeric order: Key(42) ends in 100000042 and sorts right after Key(41).
std::string Key(int64_t i) { return "user/device/C/" + std::to_string(100000000 + i); }

void BM_PutOnePerTransaction(benchmark::State& state) {
  TempDb t;
  const std::string value(state.range(0), 'v');
  // Runs on across iterations, so each put adds a new key instead of replacing one.
  int64_t i = 0;
  for (auto _ : state) {
    Status st = t.db->Update([&](Txn& txn) { return txn.Put("b", Key(i++), value); });
    if (!st) state.SkipWithError(st.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutOnePerTransaction)->Arg(256)->Arg(4096);

void BM_PutBatchOf500(benchmark::State& state) {
  TempDb t;
  const std::string value(256, 'v');
  int64_t i = 0;
  for (auto _ : state) {
    Status st = t.db->Update([&](Txn& txn) -> Status {
      for (int n = 0; n < 500; ++n) {
        if (auto s = txn.Put("b", Key(i++), value); !s) return s;
      }
      return Ok();
    });
    if (!st) state.SkipWithError(st.error().c_str());
  }
  // One iteration is 500 puts, so the rate is per put and compares directly with
  // BM_PutOnePerTransaction.
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_PutBatchOf500);

void BM_GetInView(benchmark::State& state) {
  TempDb t;
  const std::string value(256, 'v');
  constexpr int kKeys = 100000;
  Status filled = t.db->Update([&](Txn& txn) -> Status {
    // n restarts at 0 whenever the function is called, so a repeated run writes the same keys
    // again.
    for (int n = 0; n < kKeys; ++n) {
      if (auto s = txn.Put("b", Key(n), value); !s) return s;
    }
    return Ok();
  });
  if (!filled) state.SkipWithError(filled.error().c_str());
  int64_t i = 0;
  for (auto _ : state) {
    Status st = t.db->View([&](Txn& txn) -> Status {
      // 7919 shares no factor with 100000, so the reads jump about yet touch each key once before
      // repeating: i = 1 reads key 7919, i = 13 reads key 2947.
      auto v = txn.Get("b", Key((i++ * 7919) % kKeys));
      if (!v) return v.error();
      benchmark::DoNotOptimize(v->has_value());
      return Ok();
    });
    if (!st) state.SkipWithError(st.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetInView);

}  // namespace
}  // namespace talvenor::platform::kv

BENCHMARK_MAIN();
