// One attribute change fanned out to many registrations (target: 1,000
// registrations within 10 ms).
#include <benchmark/benchmark.h>

#include <tarn/EventEngine.h>

namespace {

// Handles differ only in n, so rh(1) made anew at definition, registration and change names the
// same resource.
qn_resource_handle rh(std::uint32_t n) {
  qn_resource_handle h{};
  cu_mk_resource_handle_1(5, 1, 0, n, 0, &h);
  return h;
}

// OpState starts at 1, the value changeLoop counts up from; ResourceType 1 and the rsrc name
// prefix are what the selection string below matches.
tarn::Attributes resourceAttrs(std::uint32_t n) {
  return {{"Name", tarn::Value::text("rsrc" + std::to_string(n))},
          {"ResourceType", tarn::Value::u32(1)},
          {"NodeIDs", tarn::Value::u64(n)},
          {"OpState", tarn::Value::u32(1)}};
}

tarn::RegistrationRequest request() {
  tarn::RegistrationRequest r;
  r.attributeNames = {"Name", "ResourceType", "NodeIDs"};
  r.expression = "OpState!=OpState@P";
  return r;
}

void changeLoop(benchmark::State& state, tarn::EventEngine& engine, std::size_t expected) {
  std::uint32_t v = 1;
  for (auto _ : state) {
    // The increment comes first, so the first pass sends 2 against the defined 1; sending 1 would
    // leave OpState unchanged and the expression comparing equal values.
    tarn::Outcome o = engine.attributesChanged(rh(1), {{"OpState", tarn::Value::u32(++v)}});
    if (o.events.size() != expected) state.SkipWithError("unexpected number of events");
    benchmark::DoNotOptimize(o);
  }
  state.counters["events"] = static_cast<double>(expected);
}

// N registrations by handle on the one resource that changes.
void BM_FanOutByHandle(benchmark::State& state) {
  tarn::EventEngine engine;
  engine.resourceDefined("Quor.Test", rh(1), resourceAttrs(1));
  for (int i = 0; i < state.range(0); ++i) engine.registerHandle(rh(1), request());
  changeLoop(state, engine, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_FanOutByHandle)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// N selection registrations over a class of 100 resources; one resource changes.
void BM_FanOutBySelection(benchmark::State& state) {
  tarn::EventEngine engine;
  for (std::uint32_t n = 1; n <= 100; ++n) engine.resourceDefined("Quor.Test", rh(n), resourceAttrs(n));
  // Each selection covers all 100 resources, yet only rh(1) changes, so 1000 registrations must
  // give 1000 events, not 100,000.
  for (int i = 0; i < state.range(0); ++i)
    engine.registerSelection("Quor.Test", "ResourceType=1 && Name like 'rsrc%'", request());
  changeLoop(state, engine, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_FanOutBySelection)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same through a sink that queues the events, as the server does.
void BM_FanOutToSink(benchmark::State& state) {
  // Declared before the engine, so it is destroyed after it: the sink holds this vector by
  // reference.
  std::vector<tarn::Event> queue;
  tarn::EventEngine engine([&](std::vector<tarn::Event>&& events) {
    for (auto& e : events) queue.push_back(std::move(e));
  });
  engine.resourceDefined("Quor.Test", rh(1), resourceAttrs(1));
  for (int i = 0; i < state.range(0); ++i) engine.registerHandle(rh(1), request());
  std::uint32_t v = 1;
  for (auto _ : state) {
    engine.attributesChanged(rh(1), {{"OpState", tarn::Value::u32(++v)}});
    // Counts right after the call, so the sink must have run before attributesChanged returns.
    if (queue.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("lost events");
    // Without this the second pass would find 2000 events for 1000 registrations; the vector keeps
    // its capacity, so later passes need not grow it again.
    queue.clear();
  }
}
BENCHMARK(BM_FanOutToSink)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
