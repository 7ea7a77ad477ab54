// One run of a plan: every service exported, sealed, uploaded and verified in
// plan order, each history entry saved as soon as it exists, then retention,
// then the outcome recorded whatever happened.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/backupplan/opened.h"
#include "internal/backupplan/plans.h"
#include "internal/backupplan/portable.h"
#include "internal/core/private_files.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"

namespace vqx::backupplan {

namespace {

constexpr std::string_view kRunInterrupted =
    "The previous backup attempt was interrupted; all previously verified copies were retained.";
constexpr std::string_view kResultUnsaved =
    "backup result could not be saved; no unrecorded upload is eligible for automatic retention";
// The step of a run that takes over what interrupted runs opened, before
// any service is exported.
constexpr std::string_view kTakeOverStep =
    "the run stopped before its first service, taking over what an interrupted run opened";

// 20261213T030512Z
std::string objectStamp(TimePoint t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date{days};
  std::chrono::hh_mm_ss<std::chrono::seconds> clock{seconds - days};
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::string servicePrefix(const Plan& plan, const std::string& service) {
  return plan.destination.prefix + "/vqx/" + plan.nameSpace + "/" + service + "/";
}

// The key names this very object of this plan and service.
bool keyMatches(const Plan& plan, const Object& o) {
  return core::hasPrefix(o.key, servicePrefix(plan, o.service)) && o.key.ends_with("-" + o.backupID + ".vqxbak");
}

// Removes a tree without following links (a link at the top goes alone).
Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return core::fail("remove " + path + ": " + ec.message(), ec.value());
  return {};
}

// The working directory of one run; removed on every way out.
struct RunDirectory {
  std::string path;
  ~RunDirectory() {
    if (!path.empty()) (void)removeTree(path);
  }
};

TimePoint wall(const Store& store) { return store.clock(); }

struct SealedAndPut {
  Result<Sealed> sealed = core::fail("not sealed");
  Result<S3::Put> put = core::fail("not uploaded");
};

// Seals the portable directory into the bundle file while a second thread
// already uploads what is written of it, so the cipher and the transfer
// overlap. Whichever side fails first stops the other; its error is the one
// reported (an upload error only once the bundle sealed).
SealedAndPut sealAndPut(const core::Context& ctx, const S3& s3, const std::string& portable,
                        const std::string& bundle, const std::string& objectKey, const RecoveryKey& key,
                        const PackHook& hook, const std::function<void()>& sealedStep, const UploadWatch& watch) {
  SealedAndPut out;
  GrowingFile growing;
  auto both = core::Context::withCancel(ctx);
  std::atomic<bool> putFailedFirst = false;
  std::thread uploader;
  if (auto started = core::startThread(uploader, [&] {
        out.put = s3.put(both.context, objectKey, bundle, growing, watch);
        if (!out.put && !growing.failed()) {
          putFailedFirst = true;
          both.cancel();
        }
      });
      !started) {
    out.sealed = std::unexpected(started.error());
    return out;
  }
  out.sealed = seal(both.context, portable, bundle, key, hook, &growing);
  if (out.sealed) sealedStep();
  else both.cancel();
  uploader.join();
  // A seal cut short by the upload's failure is reported as that failure.
  if (!out.sealed && putFailedFirst && !ctx.done()) out.sealed = Sealed{};
  return out;
}

// Local retention: the copies of each service beyond the newest localKeep.
// After a failed run only those that no verified object was made from go:
// every failing run takes a full snapshot, and without this they would pile
// up until the next success.
Status pruneLocal(const Store& store, const core::Context& ctx, PlanStatus& st, bool unverifiedOnly) {
  const Plan& plan = st.plan;
  for (const auto& service : plan.services) {
    std::vector<LocalCopy> mine;
    for (const auto& c : st.localCopies)
      if (c.service == service) mine.push_back(c);
    std::stable_sort(mine.begin(), mine.end(),
                     [](const LocalCopy& a, const LocalCopy& b) { return a.createdAt > b.createdAt; });
    for (std::size_t i = static_cast<std::size_t>(plan.localKeep); i < mine.size(); ++i) {
      const std::string& id = mine[i].backupID;
      if (unverifiedOnly && std::any_of(st.objects.begin(), st.objects.end(), [&](const Object& o) {
            return o.service == service && o.backupID == id;
          }))
        continue;
      store.step("prune");
      auto deleted = store.prune(ctx, service, id);
      if (!deleted)
        return std::unexpected(core::wrap("offsite copies verified, but local retention failed", deleted.error()));
      if (!*deleted) continue;
      std::erase_if(st.localCopies, [&](const LocalCopy& c) { return c.service == service && c.backupID == id; });
      if (auto s = store.save(st); !s) return s;
      store.step("pruned");
    }
  }
  return {};
}

// Aborts the uploads the record holds; those the storage still has stay
// recorded for the next time.
Status abortRecorded(const S3& s3, OpenedRecord& record) {
  for (const auto& u : record.uploads()) {
    // Its own limit, as every abort: a cancelled caller still sends it.
    auto limited = core::Context::withTimeout(core::Context::background(), std::chrono::seconds(30));
    if (!s3.abortUpload(limited.context, u.key, u.uploadId)) continue;
    if (auto s = record.dropUpload(u.key, u.uploadId); !s) return s;
  }
  return {};
}

// Everything between the first save and the finaliser.
Status runSteps(const Store& store, const core::Context& ctx, PlanStatus& st, OpenedRecord& record) {
  const Plan& plan = st.plan;
  auto made = store.client(plan);
  if (!made) return std::unexpected(made.error());
  const S3& s3 = made->first;
  const RecoveryKey& key = made->second;
  store.step("client");
  // What a killed run left open is given up before this one opens more.
  if (auto s = abortRecorded(s3, record); !s) return s;
  const std::string id = destinationID(plan, key);

  RunDirectory work;
  std::string workRoot = store.root + "/" + std::string(kPlanDirectory) + "/" + std::string(kWorkDirectory);
  if (auto s = privateDirectory(workRoot); !s) return s;
  // A killed run's leftover may hold a plaintext export.
  if (auto s = removeTree(store.workDirectory(plan.name)); !s) return s;
  if (auto s = core::makePrivateDirectory(store.workDirectory(plan.name)); !s) return s;
  work.path = store.workDirectory(plan.name);

  std::set<std::string> verifiedNow;
  for (const auto& service : plan.services) {
    if (ctx.done()) return std::unexpected(ctx.err());
    std::string dir = work.path + "/" + service;
    if (auto s = core::makePrivateDirectory(dir); !s) return s;
    std::string portable = dir + "/portable";
    Exported exported = store.exportHook(ctx, service, portable, [&](const std::string& named) -> Status {
      if (!core::isLowerHex(named, 32)) return core::fail("exporter returned an invalid backup identity");
      auto s = record.addSnapshot(service, named, wall(store));
      store.step("snapshot-named");
      return s;
    });
    bool validID = core::isLowerHex(exported.backupID, 32);
    if (validID) {
      st.localCopies.push_back(LocalCopy{service, exported.backupID, wall(store)});
      if (auto s = store.save(st); !s) return s;
      store.step("local-copy");
    }
    // Tracked in the history now, or never made (the hook hands back the id
    // of every snapshot that exists).
    if (auto s = record.dropSnapshots(); !s) return s;
    if (!exported.result) return std::unexpected(core::wrap(service + ": consistent snapshot failed", exported.result.error()));
    if (!validID) return core::fail("exporter returned an invalid backup identity");
    std::string bundle = dir + "/backup.vqxbak";
    std::string objectKey = servicePrefix(plan, service) + objectStamp(wall(store)) + "-" + exported.backupID + ".vqxbak";
    UploadWatch watch{[&](const std::string& k, const std::string& uploadId) -> Status {
                        auto s = record.addUpload(k, uploadId);
                        store.step("upload-opened");
                        return s;
                      },
                      [&](const std::string& k, const std::string& uploadId) { (void)record.dropUpload(k, uploadId); }};
    auto sent = sealAndPut(ctx, s3, portable, bundle, objectKey, key, [&](const std::string&) { store.step("sealing"); },
                           [&] { store.step("sealed"); }, watch);
    if (!sent.sealed) return std::unexpected(core::wrap(service + ": encryption failed", sent.sealed.error()));
    if (!sent.put) return std::unexpected(core::wrap(service, sent.put.error()));
    const Sealed& sealed = *sent.sealed;
    // The read-back can only follow: the object exists once the upload
    // completed (unless the upload already read it back).
    if (!sent.put->readBack)
      if (auto s = s3.readBack(ctx, objectKey, sent.put->size, sealed.sha256); !s)
        return std::unexpected(core::wrap(service, s.error()));
    st.objects.push_back(Object{service, exported.backupID, objectKey, sealed.sha256, sealed.size, wall(store), id});
    if (auto s = store.save(st); !s) return s;
    verifiedNow.insert(objectKey);
    store.step("object");
    if (auto s = removeTree(dir); !s) return s;
    store.step("service-done");
  }

  // Offsite retention: the objects beyond keep, newest first, under this
  // destination only. An object this run verified always counts among the
  // newest, whatever a clock that moved back wrote into verifiedAt.
  std::vector<Object> doomed;
  for (const auto& service : plan.services) {
    std::vector<Object> mine;
    for (const auto& o : st.objects)
      if (o.service == service && o.destinationID == id) mine.push_back(o);
    std::stable_sort(mine.begin(), mine.end(), [&](const Object& a, const Object& b) {
      bool an = verifiedNow.contains(a.key), bn = verifiedNow.contains(b.key);
      if (an != bn) return an;
      return a.verifiedAt > b.verifiedAt;
    });
    for (std::size_t i = static_cast<std::size_t>(plan.keep); i < mine.size(); ++i) doomed.push_back(mine[i]);
  }
  // Every key is checked before the first DELETE, and again before its own.
  for (const auto& o : doomed)
    if (!keyMatches(plan, o)) return core::fail("retention history identity differs; no unrelated object was deleted");
  for (const auto& o : doomed) {
    if (!keyMatches(plan, o)) return core::fail("retention history identity differs; no unrelated object was deleted");
    store.step("retention-delete");
    if (auto s = s3.remove(ctx, o.key); !s)
      return std::unexpected(core::wrap("new backups verified, but retention failed", s.error()));
    std::erase_if(st.objects, [&](const Object& x) { return x.key == o.key && x.destinationID == id; });
    if (auto s = store.save(st); !s) return s;
    store.step("retention-saved");
  }

  if (!store.prune) return {};
  return pruneLocal(store, ctx, st, false);
}

}  // namespace

PlanOutcome Store::run(const core::Context& ctx, const std::string& name) const {
  PlanOutcome out;
  auto held = lock(name);
  if (!held) {
    out.result = std::unexpected(held.error());
    return out;
  }
  auto stored = read(name);
  if (!stored) {
    out.result = std::unexpected(stored.error());
    return out;
  }
  out.status = *stored;
  if (!exportHook) {
    out.result = core::fail("backup export is unavailable");
    return out;
  }
  // A record that does not read back fails the run, as recorded in the
  // status, and stays as it is: what it names is not known.
  auto opened = readOpened(*this, name);
  PlanStatus st = *stored;
  if (st.running) st.lastError = std::string(kRunInterrupted);
  // Snapshots a killed run had named join the history before anything else.
  if (opened) adoptSnapshots(st, *opened);
  st.running = true;
  st.startedAt = st.lastAttempt = wall(*this);
  if (auto s = save(st); !s) {
    out.result = s;
    return out;
  }
  OpenedRecord record(*this, name, opened ? std::move(*opened) : Opened{});
  step("running");

  Status result = opened ? record.dropSnapshots() : Status(std::unexpected(opened.error()));
  if (!result) result = std::unexpected(core::wrap(kTakeOverStep, result.error()));
  else result = runSteps(*this, ctx, st, record);
  // A failed run still removes the snapshots of earlier failed runs beyond
  // the plan's local count; its own error stays the run's.
  if (!result && prune && !ctx.done()) (void)pruneLocal(*this, ctx, st, true);

  st.running = false;
  if (!result) {
    st.failures += 1;
    st.lastError = result.error().message;
    st.nextRetry = wall(*this) + retryDelay(st.failures);
  } else {
    st.failures = 0;
    st.lastError.clear();
    st.nextRetry = TimePoint{};
    st.lastSuccess = wall(*this);
  }
  step("finishing");
  if (auto s = save(st); !s) {
    Error unsaved{std::string(kResultUnsaved), 0};
    result = std::unexpected(result ? unsaved : core::join(result.error(), unsaved));
  }
  step("finished");
  out.status = std::move(st);
  out.result = std::move(result);
  return out;
}

namespace {

void closeInterrupted(const Store& store, PlanStatus& st) {
  st.running = false;
  st.failures += 1;
  st.lastError = std::string(kInterruptedNotice);
  st.nextRetry = wall(store) + retryDelay(st.failures);
}

// The plan's lock and its status read under it; none while a run or a
// change holds the lock, which then settles the plan itself.
struct LockedPlan {
  core::FileLock lock;
  PlanStatus status;
};

Result<std::optional<LockedPlan>> lockUnlessBusy(const Store& store, const std::string& name) {
  auto held = store.lock(name);
  if (!held) {
    if (held.error().message == kPlanBusy) return std::optional<LockedPlan>{};
    return std::unexpected(held.error());
  }
  auto st = store.read(name);
  if (!st) return std::unexpected(st.error());
  return std::optional<LockedPlan>{LockedPlan{std::move(*held), std::move(*st)}};
}

Status recoverPlan(const Store& store, const std::string& name) {
  auto locked = lockUnlessBusy(store, name);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return {};
  PlanStatus& st = (*locked)->status;
  // The dead run's working directory may hold a plaintext export.
  if (auto s = removeTree(store.workDirectory(name)); !s) return s;
  auto opened = readOpened(store, name);
  if (!opened) {
    // The record stays as it is, for inspection: what it names is not
    // known. A run cut off is still closed, its status naming the record
    // as the reason its snapshots were not taken over; the plan's next run
    // fails on the record the same way.
    if (!st.running) return std::unexpected(opened.error());
    closeInterrupted(store, st);
    st.lastError += "\n" + opened.error().message;
    if (auto s = store.save(st); !s) return std::unexpected(core::join(opened.error(), s.error()));
    return std::unexpected(opened.error());
  }
  bool adopted = adoptSnapshots(st, *opened);
  if (!adopted && !st.running) return {};
  if (st.running) closeInterrupted(store, st);
  if (auto s = store.save(st); !s) return s;
  opened->snapshots.clear();
  return writeOpened(store, name, *opened);
}

Status abortPlanUploads(const Store& store, const std::string& name) {
  auto opened = readOpened(store, name);
  if (!opened) return std::unexpected(opened.error());
  if (opened->uploads.empty()) return {};
  auto locked = lockUnlessBusy(store, name);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return {};
  // Read again under the lock: a run may have settled them meanwhile.
  opened = readOpened(store, name);
  if (!opened) return std::unexpected(opened.error());
  auto made = store.client((*locked)->status.plan);
  if (!made) return std::unexpected(made.error());
  OpenedRecord record(store, name, std::move(*opened));
  return abortRecorded(made->first, record);
}

}  // namespace

Status Store::recoverInterrupted() const {
  // Whatever the plans hold, what killed downloads left goes.
  removeDownloadLeftovers();
  auto plans = names();
  if (!plans) return std::unexpected(plans.error());
  PlanFailures failed;
  for (const auto& name : *plans)
    if (auto s = recoverPlan(*this, name); !s) failed.add(name, s.error());
  return failed.result();
}

Status Store::abortOpenedUploads(const core::Context& ctx) const {
  auto plans = names();
  if (!plans) return std::unexpected(plans.error());
  PlanFailures failed;
  for (const auto& name : *plans) {
    if (ctx.done()) return std::unexpected(ctx.err());
    if (auto s = abortPlanUploads(*this, name); !s) failed.add(name, s.error());
  }
  return failed.result();
}

}  // namespace vqx::backupplan
