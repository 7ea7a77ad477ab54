// libFuzzer harness for the responder's message rules, built and run by hand
// (see build.sh): no input may crash Response or make a reply longer than
// 12 + 259 + 16 bytes, and a reply always echoes the request's ID with QR
// and AA set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/localdns/response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view request(reinterpret_cast<const char*>(data), size);
  auto reply = vqx::localdns::response(request);
  if (reply.size() > 287) std::abort();
  if (!reply.empty()) {
    if (reply.size() < 12 || reply[0] != request[0] || reply[1] != request[1]) std::abort();
    if ((static_cast<std::uint8_t>(reply[2]) & 0xfe) != 0x84) std::abort();
  }
  return 0;
}
