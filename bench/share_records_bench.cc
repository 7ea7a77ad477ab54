// Listing shares against the reading it cannot avoid, and listing zones
// against the requests it cannot avoid. Side by side in one run:
// - shareRecords over 1,000 records against reading and decoding the same
//   1,000 share.json files with workspace::read alone into a list of
//   records, as the listing returns them (goal: at most 1.3x; the checks and
//   the sort are all it may add);
// - zones over 20 full pages of the API stand-in against 20 plain GETs of
//   the same pages through the same HTTP client (reported).
// Run as the unprivileged account (the web manager refuses root):
// ninja -C build share_records_bench && build/bench/share_records_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "internal/sharing/shares.h"
#include "internal/web/account.h"
#include "internal/workspace/workspace.h"
#include "tests/support/cloudflare_standin.h"
#include "tests/support/context.h"
#include "tests/support/tempdir.h"

namespace {

using namespace vqx;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000;
constexpr int kRounds = 21;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "share_records_bench: %s\n", text.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double timed(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  testing::TempDir dir;
  auto made = web::newAccount(dir.sub("data"));
  if (!made) die(made.error().message);
  const sharing::Shares shares{*made};
  std::vector<std::string> ids;
  for (int i = 0; i < kRecords; ++i) {
    sharing::Share s{.id = workspace::id(), .siteID = workspace::id(), .domain = "site" + std::to_string(i) + ".test",
                 .packageID = "cloudflared-2024.1.0-linux-amd64", .mode = "quick", .enabled = true,
                 .phase = "active", .unitSHA256 = std::string(64, 'a'),
                 .createdAt = std::chrono::system_clock::now() - std::chrono::seconds(i * 7919 % kRecords)};
    if (!workspace::ensure(shares.shareDirectory(s.id)) || !shares.saveShare(s)) die("cannot write records");
    ids.push_back(s.id);
  }

  std::vector<double> listing, reading;
  for (int round = 0; round < kRounds; ++round) {
    // The two sides take turns going first, so neither always finds the
    // other's files freshly cached.
    if (round % 2 == 0) {
      listing.push_back(timed([&] {
        auto records = shares.shareRecords();
        if (!records || records->size() != kRecords) die("listing failed");
      }));
      reading.push_back(timed([&] {
        std::vector<sharing::Share> decoded;
        for (const auto& id : ids) {
          auto document = workspace::read(shares.shareDirectory(id) + "/share.json");
          auto share = document ? sharing::shareFromJson(*document) : Result<sharing::Share>(std::unexpected(document.error()));
          if (!share) die("reading failed");
          decoded.push_back(std::move(*share));
        }
      }));
    } else {
      reading.push_back(timed([&] {
        std::vector<sharing::Share> decoded;
        for (const auto& id : ids) {
          auto document = workspace::read(shares.shareDirectory(id) + "/share.json");
          auto share = document ? sharing::shareFromJson(*document) : Result<sharing::Share>(std::unexpected(document.error()));
          if (!share) die("reading failed");
          decoded.push_back(std::move(*share));
        }
      }));
      listing.push_back(timed([&] {
        auto records = shares.shareRecords();
        if (!records || records->size() != kRecords) die("listing failed");
      }));
    }
  }
  double l = median(listing), r = median(reading);
  std::printf("shareRecords over %d records: %.2f ms; Read and decode alone: %.2f ms; ratio %.2f (goal <= 1.30)\n",
              kRecords, l, r, l / r);

  testing::CloudflareStandin cf;
  std::string account = cf.addAccount();
  std::vector<std::string> zones;
  for (int i = 0; i < 50 * 20 - 1; ++i) zones.push_back(cf.addZone(account, "z" + std::to_string(i) + ".com"));
  const std::string token = "bench_" + std::string(30, 'b');
  cf.addToken(token, account, zones);
  http::Options options;
  options.timeout = std::chrono::seconds(30);
  options.trustRoots = cf.certificatePem();
  http::Client client(options);
  sharing::CFClient api(token, cf.base(), client);
  std::vector<double> listed, plain;
  for (int round = 0; round < 5; ++round) {
    listed.push_back(timed([&] {
      auto z = api.zones(testing::background());
      if (!z || z->size() != zones.size()) die("zones failed: " + (z ? std::to_string(z->size()) : z.error().message));
    }));
    plain.push_back(timed([&] {
      for (int page = 1; page <= 20; ++page) {
        http::Request request;
        request.url = cf.base() + "/zones?status=active&per_page=50&page=" + std::to_string(page);
        request.headers = {{"Authorization", "Bearer " + token}};
        auto response = client.send(testing::background(), request);
        if (!response || response->status != 200) die("plain GET failed");
      }
    }));
  }
  double z = median(listed), p = median(plain);
  std::printf("zones over 20 full pages: %.2f ms; 20 plain GETs: %.2f ms; ratio %.2f (reported)\n", z, p, z / p);
  return 0;
}
