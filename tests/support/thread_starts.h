// Finds the places in C++ sources that start a thread without core's
// helpers, whatever shape the code gives them: a thread type built with
// arguments (as a temporary, a variable, a member's initialiser, through
// make_unique, construct_at or an alias), a holder of threads filled in
// place, the threading calls and pools, and a refusal caught by hand.
// Comments, string and character literals and included header names are
// not code and never count. A thread default-built and handed to
// core::startThread does not count either.
#pragma once

#include <string>
#include <vector>

namespace vqx::testing {

struct SourceText {
  std::string path;  // a header and a source of one stem share their names
  std::string text;
};

struct ThreadStart {
  std::string path;
  int line = 0;
  // "thread built by hand", "thread started by a threading call" or
  // "refusal caught by hand".
  std::string what;
  std::string code;  // the line as written

  bool operator==(const ThreadStart&) const = default;
};

// Every place in the sources, in order of path and line. Aliases of the
// thread types and the names of holders of threads hold across all of them;
// the names of thread variables and members hold within a stem (x.h and
// x.cc), where a class builds its members.
std::vector<ThreadStart> threadStarts(const std::vector<SourceText>& sources);

}  // namespace vqx::testing
