// What identifies one version of a file's content without reading it, for
// readers that keep something derived from a file (a digest, a parsed
// document) and must know it still describes the file.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

namespace vqx::core {

// Any write moves the change time, and so does every way of setting the
// other times back; owner, mode and link count are part of it because
// readers check them too.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  nlink_t links = 0;
  std::int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;

  static FileIdentity of(const struct stat& st) {
    return FileIdentity{st.st_dev,         st.st_ino,          st.st_size,        st.st_mode,
                        st.st_uid,         st.st_nlink,        st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                        st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  bool operator==(const FileIdentity&) const = default;
};

// The moment a read begins, on the clock file times are taken from.
inline struct timespec fileClockNow() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// File times come from a coarse clock that lags the real one by up to a
// tick. True when both times lie more than a safe margin before began, so
// that any write from began on leaves different times behind.
inline bool settledBefore(const struct stat& st, const struct timespec& began) {
  constexpr std::int64_t kMarginNanos = 50'000'000;
  auto nanos = [](std::int64_t sec, std::int64_t nsec) { return sec * 1'000'000'000 + nsec; };
  std::int64_t limit = nanos(began.tv_sec, began.tv_nsec) - kMarginNanos;
  return nanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) <= limit && nanos(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) <= limit;
}

}  // namespace vqx::core
