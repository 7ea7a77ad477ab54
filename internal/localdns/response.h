// The answers of the .test responder, one message at a time: every name
// whose last label is "test" is 127.0.0.1, every other name does not exist.
// Kept apart from the listeners so that it needs nothing but strings.
#pragma once

#include <string>
#include <string_view>

namespace vqx::localdns {

// The reply to one DNS message, or an empty string when nothing is to be
// sent. Keeps no state; safe to call from many threads at once.
std::string response(std::string_view request);

}  // namespace vqx::localdns
