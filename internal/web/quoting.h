// The quoting rules of every text the web part generates: router
// configuration, systemd unit values and PHP-FPM pool values.
#pragma once

#include <string>
#include <string_view>

namespace vqx::web {

// Double quotes with C-style escapes for quotes, backslashes, control
// characters, invalid UTF-8 and characters that do not print (the %q form).
std::string quoted(std::string_view text);

// A systemd unit value passed to /usr/bin/env, where systemd expands
// specifiers and variables: "%" and "$" doubled, then quoted.
std::string systemQuote(std::string_view text);

// A systemd unit path value: "%" doubled, then quoted.
std::string pathQuote(std::string_view text);

// A PHP-FPM pool value: backslashes doubled and double quotes escaped, in
// double quotes; nothing else is escaped.
std::string fpmQuote(std::string_view text);

// A quoted token of the router's configuration file. Its parser unescapes
// only \" inside quotes and keeps every other backslash sequence literally,
// so only the double quote is escaped and everything else is written raw.
// Validate refuses backslashes, control characters and braces in every text
// written this way, so the router reads back exactly the validated value.
std::string caddyQuoted(std::string_view text);

}  // namespace vqx::web
