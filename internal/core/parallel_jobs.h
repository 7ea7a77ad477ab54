// Independent jobs spread over several threads, the caller's among them,
// stopped together at the first failure.
#pragma once

#include <cstddef>
#include <functional>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::core {

// One job: the context it is to watch, its index and the worker running it.
using Job = std::function<Status(const Context& ctx, std::size_t index, unsigned worker)>;

// Runs job for every index from 0 to count - 1, started in ascending order
// (a caller that wants its biggest jobs done first sorts them first), on at
// most `threads` threads: the calling one and threads - 1 started here (fewer
// when the system cannot make more, at worst the caller alone). worker is
// below threads and no two jobs running at once share it, so a worker's own
// state (a buffer) can be indexed by it. Returns once every job started has
// returned.
//
// The first job to fail wins: its error is returned, no job starts after it,
// and the context given to the jobs still running ends, so a job that reads
// its context stops early; what they return then is not looked at. The
// jobs' context also ends with ctx; a job is started only while ctx has not
// ended, else ctx's error is returned. A job that throws std::bad_alloc
// fails with outOfMemory(). job is called from several threads at once.
Status runJobs(const Context& ctx, std::size_t count, unsigned threads, const Job& job);

}  // namespace vqx::core
