#include "cmd/vqx/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cmd/vqx/grammar.h"
#include "cmd/vqx/help.h"

namespace vqx::cli {
namespace {

std::string shown(const Words& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(CommandTable, RoutesEachInvocationToOneFamily) {
  struct Case {
    Words words;
    std::string_view family;  // empty: no family runs these words
  } cases[] = {
      {{"php", "settings"}, "php settings"},
      {{"php", "extensions", "list"}, "php settings"},
      {{"php", "list"}, "php"},
      {{"php", "use", "8.3"}, "php"},
      {{"service", "detect"}, "import"},
      {{"service", "import", "mysql"}, "import"},
      {{"service", "start", "db"}, "service"},
      {{"service"}, "service"},
      {{"services"}, "services"},
      {{"site", "info", "a.test"}, "web"},
      {{"sites"}, "web"},
      {{"tinker", "a.test"}, "tasks"},
      {{"park", "list"}, "parking"},
      {{"update"}, "updates"},
      {{"bun", "install"}, "bun"},
      {{"daemon", "status"}, "daemon"},
      {{"legacy", "inspect"}, "legacy"},
      // Tools alone never run as commands; unknown words have no family.
      {{"debug"}, ""},
      {{"npm", "install"}, ""},
      {{"frobnicate"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const auto* family = commandFor(c.words);
    EXPECT_EQ(family ? family->name : std::string_view(), c.family) << shown(c.words);
  }
}

// The commands that run the guarded web apply are cancelled, not ended, by
// Ctrl-C, SIGTERM and a closed terminal alike: an apply cancelled before its
// commit stops its new workers (and a PHP settings change puts the previous
// settings back) instead of the process ending half way.
TEST(CommandTable, WebAppliesAreCancelledByEveryEndingSignal) {
  for (const Words& words : {Words{"site", "add", "a.test"}, Words{"web", "reload"}, Words{"php", "settings"},
                             Words{"php", "extensions", "enable", "xdebug"}}) {
    const auto* family = commandFor(words);
    ASSERT_NE(family, nullptr) << shown(words);
    EXPECT_EQ(family->cancellation, Cancellation::interruptTerminateOrHangUp) << shown(words);
  }
}

// Every family can be reached, judged and found on the help page, and a
// word belongs to two families only when second words tell them apart.
TEST(CommandTable, EveryFamilyIsComplete) {
  std::map<std::string_view, std::vector<const CommandFamily*>> byWord;
  for (const auto& family : commandTable()) {
    SCOPED_TRACE(family.name);
    EXPECT_FALSE(family.words.empty());
    EXPECT_TRUE(family.run != nullptr || family.tool != nullptr) << "neither a command nor a tool";
    if (family.run != nullptr) {
      EXPECT_TRUE(static_cast<bool>(family.validate) != (family.rule != nullptr))
          << "a command needs exactly one of a validator and a core rule";
    }
    EXPECT_FALSE(family.help.empty()) << "missing from the help page";
    for (const auto& line : family.help) {
      // The form's command word, or one of its alternatives, is the family's.
      bool own = false;
      const auto first = line.form.substr(0, line.form.find(' '));
      for (std::size_t at = 0; at <= first.size();) {
        auto end = std::min(first.find('|', at), first.size());
        own = own || std::ranges::find(family.words, first.substr(at, end - at)) != family.words.end();
        at = end + 1;
      }
      EXPECT_TRUE(own) << line.form;
    }
    if (family.tool == nullptr) {
      EXPECT_TRUE(family.managementWords.empty());
    }
    for (auto word : family.words) {
      if (family.run != nullptr) byWord[word].push_back(&family);
    }
  }
  for (const auto& [word, families] : byWord) {
    int general = 0;
    for (const auto* f : families) general += f->actions.empty() ? 1 : 0;
    EXPECT_LE(general, 1) << word << " has two families without second words";
  }
  // The management words of a tool are its families' second words.
  for (const auto* family : byWord["php"]) {
    for (auto action : family->actions) {
      EXPECT_EQ(toolFor({"php", std::string(action)}), nullptr) << action;
    }
  }
}

TEST(CommandTable, HelpPageListsTheFormsInPlaceOrder) {
  const auto page = helpPage();
  ASSERT_TRUE(page.starts_with("VQX for Linux\n\n  vqx setup [--mode production|development] [--yes]\n" +
                               std::string(52, ' ') + "Prepare this machine in one guided run\n"));
  std::size_t at = 0;
  for (std::string_view line : {"  vqx doctor                                        Describe",
                                "  vqx debug [PHP ARGUMENTS...]                      Run this command with Xdebug on "
                                "localhost:9003\n"
                                "  vqx coverage [PHP ARGUMENTS...]                   Run this command with Xdebug "
                                "coverage enabled\n",
                                "  vqx bun [BUN ARGUMENTS...]                        Run the selected Bun\n"
                                "  vqx bunx [ARGUMENTS...]",
                                "  vqx node unisolate|which", "  vqx node|npm|npx [ARGUMENTS...]",
                                "  vqx composer [ARGUMENTS...]                       Run verified Composer with "
                                "selected PHP\n"
                                "  vqx composer setup|check-update|self-update|which\n",
                                "  vqx service detect", "  vqx services ", "  vqx service start|stop|restart SERVICE",
                                "  vqx backup key FILE", "  vqx service update-check SERVICE", "  vqx tinker DOMAIN",
                                "\n\n--json gives scriptable output"}) {
    auto found = page.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
    at = found + line.size();
  }
  EXPECT_TRUE(page.ends_with("Services bind to loopback and run as the unprivileged account.\n"));
}

}  // namespace
}  // namespace vqx::cli
