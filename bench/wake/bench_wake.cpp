// Load tool: signed wakes per second through a real wakegate to the local push stand-in, and the
// latency percentiles a node sees. Half of the wakes go to FCM, half to APNs; every wake has its
// own device token, as a crowd of phones would.
//
//   bench_wake [-clients N] [-wakes N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/push/wake.h"
#include "platform/encoding/encoding.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "tests/e2e/stand-ins/stand_in.h"
#include "tests/support/process/process.h"

namespace {

using namespace talvenor;
using Clock = std::chrono::steady_clock;

// The body a node sends: keys in alphabetical order, platform and kind only for APNs.
std::string WakeBody(const crypto::PrivateKey& priv, const std::string& pub,
                     const std::string& token, const std::string& platform, int64_t ts) {
  // The signature covers the same token, ts and platform that the caller passes for the body, and
  // the kind "message". Changing one of them on only one side makes the signature and the body
  // disagree.
  std::string sig = crypto::Sign(priv, push::WakeSigningInput(token, ts, platform, "message"));
  platform::json::Writer w;
  bool apns = push::IsApnsPlatform(platform);
  if (apns) w.String("kind", "message").String("platform", platform);
  w.String("relay_pubkey", pub).String("sig", platform::encoding::RawUrlEncode(sig));
  w.String("token", token).Int("ts", ts);
  return w.Text();
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_wake: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 16;
  int wakes = 20000;
  // Arguments are read in pairs, so a last flag without a value is ignored, as is a pair with an
  // unknown flag. atoi gives 0 for text that is not a number, which max then raises to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-clients") clients = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "-wakes") wakes = std::max(1, std::atoi(argv[i + 1]));
  }

  tests::process::TempDir dir;
  auto pki = standin::MakePki(dir.path());
  if (!pki) return Fail(pki.error().message());
  auto stand_in = standin::StandIn::Start(*pki);
  if (!stand_in) return Fail(stand_in.error().message());
  auto sa = standin::WriteServiceAccount(*pki, dir.path(), (*stand_in)->base() + "/token");
  if (!sa) return Fail(sa.error().message());

  crypto::PublicKey pub;
  crypto::PrivateKey priv;
  crypto::GenerateKeyPair(pub, priv);
  std::string node = crypto::EncodePublicKey(pub);
  std::string allow = dir.path() + "/allow.json";
  // The temporary stream closes at the end of this statement, so the list is on disk before the
  // gateway starts. It is a JSON array holding the one key that signs the load.
  std::ofstream(allow) << "[\"" << node << "\"]";

  uint16_t port = static_cast<uint16_t>(tests::process::FreeTcpPort());
  std::string base = (*stand_in)->base();
  std::string error;
  auto gate = tests::process::Process::Start(
      {.binary = TALVENOR_WAKEGATE_BIN,
       .args = {"-listen", "127.0.0.1:" + std::to_string(port), "-fcm-project-id", "bench",
                "-fcm-service-account", *sa, "-apns-key", pki->apns_key, "-apns-key-id", "BENCHKEY",
                "-apns-team-id", "BENCHTEAM", "-apns-topic", "org.talvenor.bench", "-allowlist",
                allow},
       .env = {{"WAKEGATE_TEST_FCM_URL", base},
               {"WAKEGATE_TEST_APNS_URL", base},
               {"WAKEGATE_TEST_APNS_SANDBOX_URL", base},
               {"WAKEGATE_TEST_CA_FILE", pki->ca_cert}}},
      &error);
  if (!gate) return Fail(error);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/wake";

  // Signed before the clock starts: the load is the gateway's work, not the client's.
  int64_t ts = std::time(nullptr);
  std::vector<std::string> bodies;
  bodies.reserve(wakes);
  for (int i = 0; i < wakes; ++i) {
    // Even indexes go to FCM and odd ones to APNs. An odd total gives FCM one more: 5 wakes make 3
    // and 2.
    if (i % 2 == 0) {
      bodies.push_back(WakeBody(priv, node, "fcm-bench-" + std::to_string(i), "fcm-android", ts));
    } else {
      // Room for 64 hex digits and the terminating zero. The index is padded with zeros on the
      // left, so 255 becomes 62 zeros and "ff", and no two wakes share a token.
      char token[65];
      std::snprintf(token, sizeof token, "%064x", i);
      bodies.push_back(WakeBody(priv, node, token, "apns-ios", ts));
    }
  }

  {
    platform::http::Client probe(platform::http::ClientOptions{});
    // Polls until the gateway answers 200. The deadline is looked at only after a failed try, so a
    // slow request can run past the 20 seconds.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      platform::http::Request req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
      auto r = probe.Do(req);
      if (r && r->status == 200) break;
      if (Clock::now() > deadline) return Fail("wakegate did not start: " + gate->Stderr());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One wake of each kind first, so the OAuth token and the provider token exist.
    for (int i = 0; i < 2; ++i) {
      platform::http::Request req;
      req.url = url;
      // These tokens do not occur in the load: its FCM tokens start with "fcm-bench-", and its
      // APNs tokens are a small number behind many zeros, never 64 times "e".
      req.body = WakeBody(priv, node, i == 0 ? "warm-fcm" : std::string(64, 'e'),
                          i == 0 ? "fcm-android" : "apns-ios", ts);
      auto r = probe.Do(req);
      if (!r || r->status != 202) return Fail("warm-up wake was not accepted");
    }
  }

  // Shared by all client threads, which draw their work from it, so a fast client sends more wakes
  // than a slow one.
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  // One list per thread, so recording a latency needs no lock. The outer vector gets its full size
  // here and must not grow while the threads run.
  std::vector<std::vector<double>> latencies(clients);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // c is copied because the loop changes it while the threads run. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, c] {
      platform::http::Client client(platform::http::ClientOptions{});
      // The atomic increment hands out each index once. Every thread draws one index too many
      // before it stops, so with 16 clients the counter ends at wakes + 16.
      for (int i = next++; i < wakes; i = next++) {
        platform::http::Request req;
        req.url = url;
        req.body = bodies[i];
        req.headers = {{"Content-Type", "application/json"}};
        auto t0 = Clock::now();
        auto r = client.Do(req);
        auto t1 = Clock::now();
        if (!r || r->status != 202) {
          // The increment returns the old count, so the first three failures across all threads
          // are printed and the later ones only counted.
          if (failures++ < 3) {
            std::fprintf(
                stderr, "bench_wake: wake %d: %s\n", i,
                r ? (std::to_string(r->status) + " " + r->body).c_str() : r.error().c_str());
          }
        }
        // Kept in microseconds and divided by 1000 when printed. Failed wakes are recorded too, so
        // they are part of the percentiles.
        latencies[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    // Takes the element at p times the size, rounded down: with 20000 samples p50 reads index
    // 10000. The clamp keeps a p close to 1 inside the list.
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf("wakes: %d (half FCM, half APNs), clients: %d, failed: %d\n", wakes, clients,
              failures.load());
  std::printf("throughput: %.0f wakes/s\n", wakes / seconds);
  std::printf("latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.50) / 1000,
              pct(0.99) / 1000, all.empty() ? 0.0 : all.back() / 1000);

  // The same load straight at the stand-in (no gateway) bounds what the gateway can show here.
  {
    std::atomic<int> direct_next{0};
    platform::http::ClientOptions o;
    o.ca_file = pki->ca_cert;
    o.force_http2 = true;
    // At most 10000 requests, which is half of the default load.
    int n = std::min(wakes, 10000);
    auto t0 = Clock::now();
    std::vector<std::thread> direct;
    for (int c = 0; c < clients; ++c) {
      direct.emplace_back([&] {
        platform::http::Client client(o);
        for (int i = direct_next++; i < n; i = direct_next++) {
          platform::http::Request req;
          req.url = base + "/3/device/" + std::string(64, 'd');
          req.body = R"({"aps":{"content-available":1},"type":"wake"})";
          client.Do(req);
        }
      });
    }
    for (auto& t : direct) t.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("stand-in alone (same clients straight over HTTP/2, no gateway): %.0f requests/s\n",
                n / s);
  }
  gate->Stop(std::chrono::seconds(5));
  if (failures.load() > 0) {
    std::string log = gate->Stderr();
    size_t at = log.find("send failed");
    if (at != std::string::npos) {
      // On the first line rfind finds nothing and returns npos, and npos + 1 wraps to 0, the start
      // of the log. Otherwise, with newlines at 9 and 30, substr(10, 20) yields the line without
      // either. If no newline follows, the length becomes huge and substr stops at the end of the
      // log.
      size_t start_of_line = log.rfind('\n', at);
      std::fprintf(stderr, "bench_wake: first gateway failure: %s\n",
                   log.substr(start_of_line + 1, log.find('\n', at) - start_of_line - 1).c_str());
    }
  }
  return failures.load() == 0 ? 0 : 1;
}
