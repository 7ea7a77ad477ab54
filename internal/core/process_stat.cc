/*
 * Splits a stat line into strings up front and parses numbers only when asked. readProcessStat
 * fails on a failed read or a missing ')'; a short or odd field shows up later, in the accessor
 * that needs it, as an empty view, '\0' or nullopt. The accessors reach the vector through
 * field().
 */
#include "internal/core/process_stat.h"

#include <charconv>
#include <limits>

#include "internal/core/files.h"

namespace vqx::core {

namespace {

// A kernel line is about a kilobyte; this leaves room for any future field.
constexpr std::size_t kMaxStatLine = 64 << 10;

template <class Number>
std::optional<Number> decimal(std::string_view text) {
  Number n{};
  // from_chars would take a leading minus for a signed type such as pid_t, so anything but digits
  // is refused first.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string_view ProcessStat::field(std::size_t n) const {
  // n is unsigned, so without the first test n = 2 would wrap. Field 22 is fields[19].
  if (n < 3 || n - 3 >= fields.size()) return {};
  return fields[n - 3];
}

char ProcessStat::state() const {
  auto s = field(3);
  return s.size() == 1 ? s[0] : '\0';
}

std::optional<pid_t> ProcessStat::parent() const { return decimal<pid_t>(field(4)); }

std::optional<std::uint64_t> ProcessStat::startTicks() const { return decimal<std::uint64_t>(field(22)); }

Result<ProcessStat> readProcessStat(pid_t pid, const std::string& procRoot) {
  auto text = readFileNoFollow(procRoot + "/" + std::to_string(pid) + "/stat", kMaxStatLine);
  if (!text) return std::unexpected(text.error());
  auto close = text->rfind(')');
  if (close == std::string::npos) {
    Error e{std::string(kMalformedProcessStat.name)};
    e.kind = &kMalformedProcessStat;
    return std::unexpected(std::move(e));
  }
  ProcessStat stat;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  constexpr std::string_view kSpace = " \t\n";
  for (std::size_t i = rest.find_first_not_of(kSpace); i != std::string_view::npos;
       i = rest.find_first_not_of(kSpace, i)) {
    auto end = rest.find_first_of(kSpace, i);
    if (end == std::string_view::npos) end = rest.size();
    stat.fields.emplace_back(rest.substr(i, end - i));
    // Resuming on the separator lets the next search skip a whole run of blanks, so no empty field
    // is stored.
    i = end;
  }
  return stat;
}

}  // namespace vqx::core
