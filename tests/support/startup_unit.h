// What boot startup must write and say, as the tests of its unit text and of
// the startup command expect it.
#pragma once

#include <string>

namespace vqx::testing {

// The unit text exactly as the program must write it, for paths that need
// no escaping beyond the quotes.
inline std::string expectedStartupUnit(const std::string& exec, const std::string& dataRoot) {
  return "# Managed by VQX. Configure with vqx startup.\n"
         "[Unit]\n"
         "Description=VQX database and runtime services\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=exec\n"
         "ExecStart=\"" + exec + "\" daemon run\n"
         "Environment=\"VQX_HOME=" + dataRoot + "\"\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "TimeoutStopSec=infinity\n"
         "KillMode=mixed\n"
         "SendSIGKILL=no\n"
         "UMask=0077\n"
         "NoNewPrivileges=true\n"
         "LimitNOFILE=65536\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// The refusal of boot startup for an executable or root in temporary storage.
inline const std::string kStartupNeedsPersistentStorage =
    "boot startup requires the VQX executable, data and configuration in persistent storage outside /tmp, "
    "/var/tmp, /run and shared memory; install VQX in ~/.local/bin and use its default data and configuration "
    "roots";

}  // namespace vqx::testing
