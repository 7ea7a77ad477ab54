// A service registration as tests write it: package "<kind>-1", version
// 1.0.0 on line 1, everything else as given.
#pragma once

#include <string>

#include "internal/workspace/state.h"

namespace vqx::testing {

// A well-formed service id for records whose id does not matter.
inline const std::string kServiceID = "0123456789abcdef0123456789abcdef";

inline workspace::Service serviceRecord(std::string id, std::string name, std::string kind, int port,
                                        int secondary = 0, bool autoStart = true) {
  workspace::Service s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.kind = std::move(kind);
  s.packageID = s.kind + "-1";
  s.version = "1.0.0";
  s.compatibilityLine = "1";
  s.port = port;
  s.secondaryPort = secondary;
  s.autoStart = autoStart;
  return s;
}

}  // namespace vqx::testing
