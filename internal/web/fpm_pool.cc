#include "internal/web/fpm_pool.h"

#include "internal/web/quoting.h"

namespace vqx::web {

Result<std::string> fpm(const Environment& environment, const Site& site) {
  if (site.root.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos || site.worker.empty()) {
    return core::fail("invalid PHP site");
  }
  std::string timeout = std::to_string(site.timeoutSeconds);
  std::string out;
  for (const std::string& l : {
           std::string("[global]"),
           std::string("daemonize = no"),
           std::string("error_log = syslog"),
           "syslog.ident = vqx-site-" + site.worker,
           std::string("[site]"),
           "listen = " + fpmQuote(site.socket),
           std::string("listen.mode = 0600"),
           std::string("pm = ondemand"),
           "pm.max_children = " + std::to_string(site.workers),
           std::string("pm.process_idle_timeout = 30s"),
           std::string("pm.max_requests = 500"),
           "chdir = " + fpmQuote(site.root),
           std::string("clear_env = yes"),
           std::string("catch_workers_output = yes"),
           std::string("decorate_workers_output = no"),
           std::string("security.limit_extensions = .php"),
           "request_terminate_timeout = " + timeout + "s",
           "php_admin_value[memory_limit] = " + site.memoryLimit,
           "php_admin_value[upload_max_filesize] = " + site.uploadLimit,
           "php_admin_value[post_max_size] = " + site.uploadLimit,
           "php_admin_value[max_execution_time] = " + timeout,
           std::string("php_admin_flag[display_errors] = off"),
           std::string("php_admin_flag[log_errors] = on"),
       }) {
    out += l + "\n";
  }
  for (const auto& [name, value] : environment) {  // std::map: byte order
    if (value.find_first_of("$;") != std::string::npos) {
      return core::fail(
          "PHP environment values cannot contain dollar signs or semicolons; load complex secrets in the "
          "application instead");
    }
    // PHP-FPM refuses an empty value ("empty value") and the worker could
    // never start. A value written as $NAME is read from the master's own
    // environment, where an unset name gives the empty text; the site
    // worker starts the master with a fixed environment that never holds
    // this name, so PHP sees NAME as the empty text, as a Node site does.
    if (value.empty()) {
      out += "env[" + name + "] = $" + std::string(kUnsetMasterVariable) + "\n";
      continue;
    }
    out += "env[" + name + "] = " + fpmQuote(value) + "\n";
  }
  return out;
}

}  // namespace vqx::web
