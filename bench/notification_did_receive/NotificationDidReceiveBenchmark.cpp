// didReceive to content handler for payloads that carry no downloadable artwork:
// the whole path the system waits on when nothing is fetched. One iteration is one
// request.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "notification_service/NotificationService.h"

namespace {

using nlohmann::json;

std::shared_ptr<const platform::UNNotificationRequest> requestWith(const json& payload) {
  platform::UNMutableNotificationContent content;
  content.setTitle("New episode");
  content.setBody("Season 2 is out now");
  content.setSound("default");
  content.setUserInfo(payload);
  return std::make_shared<platform::UNNotificationRequest>("bench", content.copy());
}

void run(benchmark::State& state, const json& payload) {
  auto service = std::make_shared<NotificationService>();
  const auto request = requestWith(payload);
  std::int64_t delivered = 0;
  const platform::UNNotificationContentHandler handler =
      [&delivered](std::shared_ptr<platform::UNNotificationContent> content) {
        benchmark::DoNotOptimize(content);
        ++delivered;
      };
  for (auto _ : state) service->didReceive(request, handler);
  if (delivered != state.iterations()) {
    state.SkipWithError("a request was not delivered before didReceive returned");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["per_request"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DidReceiveWithoutTavroSection(benchmark::State& state) {
  run(state, {{"aps",
               {{"alert", {{"title", "New episode"}, {"body", "Season 2 is out now"}}},
                {"sound", "default"}}}});
}

void BM_DidReceiveWithSectionAndNoArtwork(benchmark::State& state) {
  run(state,
      {{"aps", {{"alert", "Season 2 is out now"}, {"badge", 1}}},
       {"tavro", {{"campaign", "spring"}, {"episode", 12}, {"deepLink", "tavro://show/12"}}}});
}

// The artwork keys are there but the URL fails the checks, so the keys are taken
// out and the URL parsed before the immediate delivery.
void BM_DidReceiveWithArtworkThatIsNotFetched(benchmark::State& state) {
  run(state, {{"aps", {{"alert", "Season 2 is out now"}}},
              {"tavro",
               {{"artworkUrl", "http://cdn.example.com/art/12.png"},
                {"artworkType", "public.png"},
                {"campaign", "spring"}}}});
}

}  // namespace

BENCHMARK(BM_DidReceiveWithoutTavroSection);
BENCHMARK(BM_DidReceiveWithSectionAndNoArtwork);
BENCHMARK(BM_DidReceiveWithArtworkThatIsNotFetched);
BENCHMARK_MAIN();
