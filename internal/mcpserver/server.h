// The MCP server: JSON-RPC 2.0 over two streams, one message per line. Every
// tool call and resource read becomes one command line run through Call; the
// server itself changes nothing and logs nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/dashboard/call.h"

namespace vqx::mcpserver {

struct Server {
  std::string version;
  bool allowWrites = false;
  dashboard::CallFunc call;

  // Reads messages from the input descriptor and writes answers to the
  // output descriptor until the input ends (no error), reading fails or a
  // line is too long (the read error), a line arrives after the context
  // ended (its error), or an answer whose loss would leave the client
  // without one cannot be written. Returns once every call it started has
  // been answered.
  Status serve(const core::Context& context, int input, int output) const;
};

// The raw text of the last member named key of a JSON object's text (the
// member the JSON library keeps), or nothing. The text must already be known
// to be valid JSON.
std::optional<std::string_view> memberText(std::string_view object, std::string_view key);

}  // namespace vqx::mcpserver
