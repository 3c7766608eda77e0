// What an identity check costs: the cache lookup alone, a status check the cache answers, and a
// full check that asks the sandbox identity service over loopback HTTP.
//
//   build/src/auth_status_bench
#include <benchmark/benchmark.h>

#include "auth_status.hpp"
#include "auth_test_support.hpp"

namespace {

using pavo_local_session::testing::IdentitySandbox;
using pavo_local_session::testing::run;
using pavo_local_session::testing::TempSessionFile;

// Every benchmark starts signed in, because the constructor writes the sandbox's own session into
// the temporary session file before any check runs.
struct SignedIn {
  IdentitySandbox sandbox;
  TempSessionFile file;
  pavo_local_session::PavoSession session = sandbox.session();
  SignedIn() { file.write(session); }
};

// A failed check or one that finds nobody marks the run as an error, so timings of a path that
// never produced an identity are not reported as a valid result.
void require_identity(benchmark::State& state, const pavo::Result<std::optional<pavo_session::PavoIdentity>>& r) {
  if (!r || !*r) state.SkipWithError("no identity");
}

// Only the cache lookup is timed: remember stores the identity once before the loop, and the cache
// is emptied afterwards so the next benchmark starts without it.
void BM_CachedIdentityLookup(benchmark::State& state) {
  SignedIn desk;
  pavo_session::PavoIdentity who = pavo_session::identity_of(desk.session);
  if (!pavo_session::remember(desk.session, who)) state.SkipWithError("remember failed");
  for (auto _ : state) benchmark::DoNotOptimize(pavo_session::cached_identity(desk.session));
  pavo_session::clear_cache();
}
BENCHMARK(BM_CachedIdentityLookup);

void BM_StatusCheckFromCache(benchmark::State& state) {
  SignedIn desk;
  auto context = desk.sandbox.context();
  // The first check, outside the timed loop, validates at the sandbox and fills the cache; every
  // timed iteration after it takes the fast path.
  require_identity(state, run(pavo_session::pavo_auth_status(context)));
  for (auto _ : state) require_identity(state, run(pavo_session::pavo_auth_status(context)));
  pavo_session::clear_cache();
}
BENCHMARK(BM_StatusCheckFromCache)->Unit(benchmark::kMicrosecond);

void BM_StatusCheckValidated(benchmark::State& state) {
  SignedIn desk;
  auto context = desk.sandbox.context();
  for (auto _ : state) {
    // Emptying the cache each round forces the full path: a loopback HTTP validation, the recheck
    // of the file under the session lock, and remember.
    pavo_session::clear_cache();
    require_identity(state, run(pavo_session::pavo_auth_status(context)));
  }
  pavo_session::clear_cache();
}
BENCHMARK(BM_StatusCheckValidated)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
