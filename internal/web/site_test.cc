/*
 * Pins the web state's JSON form, its validation messages, the host-name rules, the site lookup
 * and the trust check on paths. Four sample sites, one per kind, make up a state that validates
 * cleanly; the table tests break one thing in a fresh copy and compare the exact message, where an
 * empty text stands for success. The rows reach the samples by index, so the order of the sites in
 * that state is part of the tests. The path tests work on real files with chosen permissions and
 * links, while the state tests only look at text and need no file to exist.
 */
#include "internal/web/site.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/web/manager.h"
#include "tests/support/result_text.h"
#include "tests/support/tempdir.h"

namespace vqx::web {
namespace {

// Nothing has to exist here, since validation reads the path as text. At 33 bytes it leaves the
// PHP sample's socket at 79 bytes, well under the limit of 100.
const std::string kRoot = "/home/ann/.local/share/vqx-server";
// The letters a and b are hexadecimal digits, so these pass as worker ids. They differ because two
// sites may not share a worker.
const std::string kWorkerA = std::string(32, 'a');
const std::string kWorkerB = std::string(32, 'b');

// Repeats one character to the full 32 of an id. The character must be a lowercase hexadecimal
// digit wherever the id is meant to be valid.
std::string id(char c) { return std::string(32, c); }

// The one sample with automatic TLS, so its domain must be a public name: adding the alias
// blog.test is enough to have the state refused.
Site staticSite() {
  return Site{.id = id('1'), .domain = "blog.example.com", .kind = "static", .root = "/srv/blog", .tls = "auto",
              .enabled = true};
}

// The socket is spelled out under kRoot instead of being built with workerSocket, so the valid
// state also checks the expected path by hand. Validating this site against another data root
// needs a new socket.
Site phpSite() {
  return Site{.id = id('2'), .domain = "shop.test", .aliases = {"www.shop.test"}, .kind = "php",
              .root = "/srv/shop/public", .tls = "local", .enabled = true, .packageID = "php-8.2.1-linux-amd64",
              .worker = kWorkerA, .socket = kRoot + "/web/run/" + kWorkerA + ".sock", .memoryLimit = "256M",
              .uploadLimit = "64M", .timeoutSeconds = 60, .workers = 8};
}

// The entry is relative to the root. Port 3000 is the value that the duplicate-port row and the
// PHP port row below reuse.
Site nodeSite() {
  return Site{.id = id('3'), .domain = "app.test", .kind = "node", .root = "/srv/app", .tls = "local",
              .enabled = true, .packageID = "node-20.1.0-linux-amd64", .worker = kWorkerB, .port = 3000,
              .entry = "server.js", .timeoutSeconds = 60, .workers = 1};
}

// Has no root, package or worker, which shows that a proxy needs none of them. The upstream must
// be a literal loopback address with a port.
Site proxySite() {
  return Site{.id = id('4'), .domain = "api.localhost", .kind = "proxy", .tls = "off", .enabled = true,
              .upstream = "http://127.0.0.1:8080"};
}

// Index 0 is static, 1 PHP, 2 Node and 3 proxy. The rule table changes sites by these numbers, so
// a new sample belongs at the end. Validation must accept this state as it stands, or a row could
// fail for a reason other than its own.
State validState() {
  return State{.caddyPackageID = "caddy-2.6.2-linux-amd64", .sites = {staticSite(), phpSite(), nodeSite(), proxySite()}};
}

using testing::message;

// Compares the text itself for one small site, which fixes key order as well as content, and then
// sends a fuller state through JSON and back.
TEST(SiteJson, WritesRequiredKeysAndLeavesOutEmptyOnes) {
  // enabled is not set here, yet the expected text holds "enabled":false, because that key is
  // required. The empty root and the zero port leave no trace.
  Site s{.id = id('1'), .domain = "a.example.com", .kind = "proxy", .tls = "off", .upstream = "http://[::1]:9"};
  EXPECT_EQ(toJson(s).dump(),
            R"({"id":"11111111111111111111111111111111","domain":"a.example.com","kind":"proxy","tls":"off",)"
            R"("enabled":false,"upstream":"http://[::1]:9"})");

  // Fills optional fields of several types, a string, integers and booleans, so that the round
  // trip covers more than the required keys.
  State state = validState();
  state.email = "ops@example.com";
  state.sites[0].healthPath = "/up";
  state.sites[0].healthStatus = 204;
  state.sites[0].healthTimeout = 5;
  state.sites[1].capture = true;
  state.sites[1].localOnly = true;
  core::Json j = toJson(state);
  EXPECT_EQ(j["email"], "ops@example.com");
  // Asks with contains because indexing a mutable JSON object with an absent key would insert that
  // key as null and change what is decoded below.
  EXPECT_FALSE(j.contains("acmeCA"));
  // An empty revision is still written: it is a required key, unlike the empty acmeCA.
  EXPECT_EQ(j["revision"], "");
  // The key differs from the member's name: healthTimeout is stored as healthTimeoutSeconds.
  EXPECT_EQ(j["sites"][0]["healthTimeoutSeconds"], 5);
  auto back = stateFromJson(j);
  ASSERT_TRUE(back) << back.error().message;
  // Equality covers every member of the state and its sites, so a field that is written but not
  // read back, or the reverse, shows up here if the sample sets it.
  EXPECT_EQ(*back, state);
}

TEST(SiteJson, IgnoresUnknownKeysAndRefusesWrongTypes) {
  auto read = [](const char* text) { return stateFromJson(core::Json::parse(text)); };
  // An unknown key stands at both levels, "future" in the state and "novel" in the site. Keys such
  // as caddyPackageID are missing altogether, which decoding accepts because judging the values is
  // left to validate.
  auto ok = read(R"({"schemaVersion":1,"future":{"x":1},"sites":[{"id":"x","domain":"a.b","novel":true,"port":8080}]})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->sites.at(0).port, 8080);
  // A number given as text is refused, not converted, although "8080" would parse.
  EXPECT_FALSE(read(R"({"sites":[{"port":"8080"}]})"));
  EXPECT_FALSE(read(R"({"sites":{"id":"x"}})"));
  // The wrong type sits inside a list: the first alias is fine and the second is a number, so the
  // elements have to be checked one by one.
  EXPECT_FALSE(read(R"({"sites":[{"aliases":["a.b",3]}]})"));
  EXPECT_FALSE(read(R"([1])"));
}

// Fixes the order state, applied, message, warnings, and that the warnings key is absent when the
// list is empty.
TEST(ApplyResultJson, StateFirstAndWarningsOnlyWhenThere) {
  State state;
  state.revision = std::string(32, 'c');
  state.caddyPackageID = "caddy-2.8.4-linux-amd64";
  // The expected texts below embed this string, so they test only what the result adds around the
  // state. The state's own text is pinned separately after the table.
  const std::string stateJson = core::dumpCompact(toJson(state));
  struct Case {
    std::string name;
    // The second row leaves applied unset, and its expected text still carries "applied":false: a
    // rollback is stated, not implied by a missing key.
    ApplyResult result;
    std::string want;
  } cases[] = {
      {"applied", {.state = state, .applied = true, .message = "Applied"},
       R"({"state":)" + stateJson + R"(,"applied":true,"message":"Applied"})"},
      {"with warnings", {.state = state, .message = "Rolled back", .warnings = {"one", "two"}},
       R"({"state":)" + stateJson + R"(,"applied":false,"message":"Rolled back","warnings":["one","two"]})"},
  };
  EXPECT_EQ(stateJson, R"({"schemaVersion":1,"revision":")" + state.revision +
                           R"(","caddyPackageID":"caddy-2.8.4-linux-amd64","sites":[]})");
  for (const auto& c : cases) EXPECT_EQ(core::dumpCompact(toJson(c.result)), c.want) << c.name;
}

// Each input must give either the normalised name or one of three messages, so the table also
// shows which rule speaks first. For example, "::1" is turned away as an address, but "[::1]" only
// as an incomplete name.
TEST(DomainRules, NormaliseAndRefuse) {
  const std::string dns = "use a DNS hostname, without a scheme, path, port or wildcard";
  const std::string label = "invalid hostname; use ASCII or an IDNA punycode hostname";
  const std::string incomplete = "use a complete DNS hostname such as app.example.com";
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253. Adding one more
  // "d" gives a last label of 62, still a legal length, so that row is refused for the total
  // alone.
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                        std::string(61, 'd');  // 253 bytes
  // A row has either out or error filled; the empty input has the error. The literal with the
  // two-byte letter is split in two because a hexadecimal escape would otherwise swallow the "c"
  // that follows it.
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"Shop.Example.COM", "shop.example.com", ""},
      {"localhost", "localhost", ""},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", ""},
      {longest, longest, ""},
      {longest + "d", "", dns},
      {"127.0.0.1", "", dns},
      {"::1", "", dns},
      {"fe80::1%eth0", "", dns},
      {" shop.test", "", dns},
      {"shop.test\n", "", dns},
      {"shop", "", incomplete},
      {"", "", incomplete},
      {"shop.test.", "", label},
      {".shop.test", "", label},
      {"a..test", "", label},
      {"*.example.com", "", label},
      {"my_site.test", "", label},
      {"-a.test", "", label},
      {"a-.test", "", label},
      {"http://a.test", "", label},
      {"a.test:8080", "", label},
      {"[::1]", "", incomplete},
      {"b\xc3\xbc" "cher.example", "", label},
      {std::string(64, 'a') + ".test", "", label},
  };
  for (const auto& c : cases) {
    auto got = domain(c.in);
    // On failure the name is compared as empty and on success the message is, so a row fails if
    // the result falls on the wrong side.
    EXPECT_EQ(got ? *got : "", c.out) << c.in;
    EXPECT_EQ(got ? "" : got.error().message, c.error) << c.in;
  }

  // The bare suffix ".test" counts as local too, since only the ending is compared.
  for (std::string name : {"localhost", "a.localhost", "shop.test", ".test", "x.internal", "printer.local",
                           "nas.home.arpa"}) {
    EXPECT_TRUE(localDomain(name)) << name;
  }
  // These are near misses: "test" has no dot, "latest" and "mytest.com" contain the letters
  // without forming the suffix, "Shop.TEST" has the wrong case, and "home.arpa.example" has the
  // suffix in the middle.
  for (std::string name : {"test", "shop.example.com", "Shop.TEST", "latest", "mytest.com", "home.arpa.example"}) {
    EXPECT_FALSE(localDomain(name)) << name;
  }
}

// A row changes one aspect of the valid state and names the message it must produce, or an empty
// text if the change is allowed. Allowed neighbours stand beside refused ones, such as a root next
// to the data root with "-www" added against one inside it, so a rule that grows too strict is
// noticed as well.
TEST(ValidateState, OneRowPerRule) {
  using Change = std::function<void(State&)>;
  // Some messages serve several rules, so a matching text does not say which of them fired: a bad
  // memory limit and a misplaced socket read alike. A row should therefore break just one. In the
  // C1 row the bytes c2 85 are the UTF-8 form of the control character U+0085.
  struct Case {
    const char* name;
    Change change;
    std::string error;
  } cases[] = {
      {"valid", [](State&) {}, ""},
      {"schema", [](State& s) { s.schemaVersion = 2; }, "invalid web configuration identity"},
      {"revision", [](State& s) { s.revision = "ABC"; }, "invalid web configuration identity"},
      {"revision ok", [](State& s) { s.revision = id('f'); }, ""},
      {"caddy id", [](State& s) { s.caddyPackageID = ""; }, "invalid web configuration identity"},
      {"email ok", [](State& s) { s.email = "ops+web@mail.example.com"; }, ""},
      {"email display", [](State& s) { s.email = "Ops <ops@example.com>"; },
       "use a plain valid ACME contact email address"},
      {"email angle", [](State& s) { s.email = "<ops@example.com>"; }, "use a plain valid ACME contact email address"},
      {"email two", [](State& s) { s.email = "a@example.com, b@example.com"; },
       "use a plain valid ACME contact email address"},
      {"email brace", [](State& s) { s.email = "a{b}@example.com"; }, "use a plain valid ACME contact email address"},
      {"email no at", [](State& s) { s.email = "ops.example.com"; }, "use a plain valid ACME contact email address"},
      {"acme ok", [](State& s) { s.acmeCA = "https://ca.internal:14000/dir"; }, ""},
      {"acme http", [](State& s) { s.acmeCA = "http://ca.internal/dir"; }, "the ACME directory must be an HTTPS URL"},
      {"acme user", [](State& s) { s.acmeCA = "https://u:p@ca.internal/dir"; },
       "the ACME directory must be an HTTPS URL"},
      {"acme fragment", [](State& s) { s.acmeCA = "https://ca.internal/dir#x"; },
       "the ACME directory must be an HTTPS URL"},
      {"acme no host", [](State& s) { s.acmeCA = "https:///dir"; }, "the ACME directory must be an HTTPS URL"},
      {"acme brace", [](State& s) { s.acmeCA = "https://ca.internal/{env.X}"; },
       "the ACME directory must be an HTTPS URL"},
      {"acme backslash", [](State& s) { s.acmeCA = "https://ca.internal/a\\b"; },
       "the ACME directory cannot contain backslashes or control characters"},
      {"root without ca", [](State& s) { s.acmeRoot = "/etc/ca.pem"; },
       "an ACME root certificate requires a custom HTTPS ACME directory"},
      {"root relative",
       [](State& s) {
         // The CA is valid here so that the relative certificate path is the only thing left to
         // refuse. Without it the row would get the same message for the missing CA.
         s.acmeCA = "https://ca.internal/dir";
         s.acmeRoot = "ca.pem";
       },
       "an ACME root certificate requires a custom HTTPS ACME directory"},
      {"root backslash",
       [](State& s) {
         // The path is absolute and has a CA, so it passes the earlier rule and reaches the one
         // about backslashes, which has a message of its own.
         s.acmeCA = "https://ca.internal/dir";
         s.acmeRoot = "/etc/c\\a.pem";
       },
       "the ACME root certificate path cannot contain backslashes or control characters"},
      {"renew ok",
       [](State& s) {
         // An interval is accepted only beside a custom CA, so the rows on its length set one
         // first. Here 1m30s is 90 seconds, between 5s and 1h.
         s.acmeCA = "https://ca.internal/dir";
         s.renewInterval = "1m30s";
       },
       ""},
      {"renew bounds",
       [](State& s) {
         s.acmeCA = "https://ca.internal/dir";
         s.renewInterval = "5s";
         s.renewInterval = "1h";
       },
       ""},
      {"renew short",
       [](State& s) {
         s.acmeCA = "https://ca.internal/dir";
         // One millisecond under the lower bound: a check that rounded to whole seconds could let
         // it pass as 5.
         s.renewInterval = "4999ms";
       },
       "a custom CA renewal interval must be between 5s and 1h"},
      {"renew long",
       [](State& s) {
         s.acmeCA = "https://ca.internal/dir";
         // Half a second over the upper bound, written with a fraction, so the comparison must be
         // finer than whole seconds.
         s.renewInterval = "1h0.5s";
       },
       "a custom CA renewal interval must be between 5s and 1h"},
      {"renew text",
       [](State& s) {
         s.acmeCA = "https://ca.internal/dir";
         // A bare number has no unit and is refused, not read as 90 seconds, which would lie
         // within the bounds.
         s.renewInterval = "90";
       },
       "a custom CA renewal interval must be between 5s and 1h"},
      {"renew without ca", [](State& s) { s.renewInterval = "90s"; },
       "a custom CA renewal interval must be between 5s and 1h"},
      {"data root", [](State&) {}, ""},
      {"capture", [](State& s) { s.sites[0].capture = true; }, "automatic diagnostics require a PHP site"},
      {"capture php", [](State& s) { s.sites[1].capture = true; }, ""},
      {"health", [](State& s) { s.sites[0].healthStatus = 200; }, "health status and timeout require a health path"},
      {"id", [](State& s) { s.sites[0].id = "x"; }, "invalid or duplicate site ID"},
      {"duplicate id", [](State& s) { s.sites[1].id = s.sites[0].id; }, "invalid or duplicate site ID"},
      {"upper-case domain", [](State& s) { s.sites[0].domain = "Blog.example.com"; },
       "invalid or duplicate site hostname"},
      {"alias = other domain", [](State& s) { s.sites[2].aliases = {"shop.test"}; },
       "invalid or duplicate site hostname"},
      {"alias twice", [](State& s) { s.sites[2].aliases = {"www.shop.test"}; }, "invalid or duplicate site hostname"},
      {"bad alias", [](State& s) { s.sites[0].aliases = {"*.example.com"}; }, "invalid or duplicate site hostname"},
      {"auto local alias", [](State& s) { s.sites[0].aliases = {"blog.test"}; },
       "local names require --tls local, not public ACME"},
      {"tls", [](State& s) { s.sites[0].tls = "on"; }, "TLS must be auto, local or off"},
      {"kind", [](State& s) { s.sites[0].kind = "python"; }, "site type must be static, php, node or proxy"},
      {"root relative", [](State& s) { s.sites[0].root = "srv/blog"; }, "site root must be a clean absolute directory"},
      {"root unclean", [](State& s) { s.sites[0].root = "/srv/blog/"; }, "site root must be a clean absolute directory"},
      {"root brace", [](State& s) { s.sites[0].root = "/srv/{blog}"; }, "site root must be a clean absolute directory"},
      {"root empty", [](State& s) { s.sites[1].root = ""; }, "site root must be a clean absolute directory"},
      {"root backslash", [](State& s) { s.sites[0].root = "/srv/a\\b"; },
       "site root cannot contain backslashes or control characters"},
      {"root tab", [](State& s) { s.sites[0].root = "/srv/a\tb"; },
       "site root cannot contain backslashes or control characters"},
      {"root C1", [](State& s) { s.sites[0].root = "/srv/a\xc2\x85" "b"; },
       "site root cannot contain backslashes or control characters"},
      {"root quote and space", [](State& s) { s.sites[0].root = "/srv/a \"b\""; }, ""},
      {"root slash", [](State& s) { s.sites[0].root = "/"; }, "site root must not expose VQX data or its ancestors"},
      {"root data", [](State& s) { s.sites[0].root = kRoot; }, "site root must not expose VQX data or its ancestors"},
      {"root parent", [](State& s) { s.sites[0].root = "/home/ann/.local/share"; },
       "site root must not expose VQX data or its ancestors"},
      {"root inside", [](State& s) { s.sites[0].root = kRoot + "/web"; },
       "site root must not expose VQX data or its ancestors"},
      {"root sibling", [](State& s) { s.sites[0].root = kRoot + "-www"; }, ""},
      {"proxy v6", [](State& s) { s.sites[3].upstream = "http://[::1]:8080"; }, ""},
      {"proxy 127/8", [](State& s) { s.sites[3].upstream = "http://127.3.4.5:80"; }, ""},
      {"proxy name", [](State& s) { s.sites[3].upstream = "http://localhost:8080"; },
       "proxy upstream must be an HTTP loopback address with an explicit port"},
      {"proxy no port", [](State& s) { s.sites[3].upstream = "http://127.0.0.1"; },
       "proxy upstream must be an HTTP loopback address with an explicit port"},
      {"proxy empty port", [](State& s) { s.sites[3].upstream = "http://127.0.0.1:"; },
       "proxy upstream must be an HTTP loopback address with an explicit port"},
      {"proxy path", [](State& s) { s.sites[3].upstream = "http://127.0.0.1:8080/api"; },
       "proxy upstream must be an HTTP loopback address with an explicit port"},
      {"proxy query", [](State& s) { s.sites[3].upstream = "http://127.0.0.1:8080?"; },
       "proxy upstream must be an HTTP loopback address with an explicit port"},
      {"proxy https", [](State& s) { s.sites[3].upstream = "https://127.0.0.1:8080"; },
       "proxy upstream must be an HTTP loopback address with an explicit port"},
      {"proxy remote", [](State& s) { s.sites[3].upstream = "http://10.0.0.1:8080"; },
       "proxy upstream must be an HTTP loopback address with an explicit port"},
      {"proxy mapped", [](State& s) { s.sites[3].upstream = "http://[::ffff:127.0.0.1]:8080"; },
       "proxy upstream must be an HTTP loopback address with an explicit port"},
      {"proxy user", [](State& s) { s.sites[3].upstream = "http://u@127.0.0.1:8080"; },
       "proxy upstream must be an HTTP loopback address with an explicit port"},
      {"proxy port 0", [](State& s) { s.sites[3].upstream = "http://127.0.0.1:0"; }, "invalid proxy port"},
      {"proxy port big", [](State& s) { s.sites[3].upstream = "http://127.0.0.1:65536"; }, "invalid proxy port"},
      {"proxy no root needed", [](State& s) { s.sites[3].root = ""; }, ""},
      {"package", [](State& s) { s.sites[1].packageID = ""; }, "invalid worker or authenticated runtime selection"},
      {"worker", [](State& s) { s.sites[1].worker = "w"; }, "invalid worker or authenticated runtime selection"},
      {"worker twice", [](State& s) { s.sites[2].worker = kWorkerA; },
       "invalid worker or authenticated runtime selection"},
      {"env relative", [](State& s) { s.sites[2].environmentFile = "app.env"; },
       "environment file must be an absolute private file"},
      {"timeout", [](State& s) { s.sites[1].timeoutSeconds = 601; },
       "timeout must be 1..600 seconds and worker count 1..128"},
      {"workers", [](State& s) { s.sites[2].workers = 0; }, "timeout must be 1..600 seconds and worker count 1..128"},
      {"memory", [](State& s) { s.sites[1].memoryLimit = "1024k"; },
       "invalid PHP limits or socket path; use a shorter persistent VQX_HOME"},
      {"upload", [](State& s) { s.sites[1].uploadLimit = "-1"; },
       "invalid PHP limits or socket path; use a shorter persistent VQX_HOME"},
      {"socket elsewhere", [](State& s) { s.sites[1].socket = "/tmp/php.sock"; },
       "invalid PHP limits or socket path; use a shorter persistent VQX_HOME"},
      {"entry subdir", [](State& s) { s.sites[2].entry = "dist/server.js"; }, ""},
      {"entry absolute", [](State& s) { s.sites[2].entry = "/srv/app/server.js"; },
       "invalid Node entry or duplicate private port"},
      {"entry up", [](State& s) { s.sites[2].entry = "../server.js"; }, "invalid Node entry or duplicate private port"},
      {"entry dot slash", [](State& s) { s.sites[2].entry = "./server.js"; },
       "invalid Node entry or duplicate private port"},
      {"entry dot", [](State& s) { s.sites[2].entry = "."; }, "invalid Node entry or duplicate private port"},
      {"entry empty", [](State& s) { s.sites[2].entry = ""; }, "invalid Node entry or duplicate private port"},
      {"port low", [](State& s) { s.sites[2].port = 1023; }, "invalid Node entry or duplicate private port"},
      {"port twice",
       [](State& s) {
         // Starts from a copy of the Node sample and replaces the id, domain and worker, as a
         // clash in one of those would be reported first or under another message. What remains in
         // common is port 3000.
         Site other = nodeSite();
         other.id = id('5');
         other.domain = "two.test";
         other.worker = id('c');
         s.sites.push_back(other);
       },
       "invalid Node entry or duplicate private port"},
      {"php has no port",
       [](State& s) {
         // This is the Node sample's port, yet the state stays valid: the port of a PHP site is
         // neither checked nor counted as taken.
         s.sites[1].port = 3000;
       },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh state for each row keeps one row's change from leaking into the next.
    State state = validState();
    c.change(state);
    EXPECT_EQ(message(validate(kRoot, state)), c.error) << c.name;
  }
}

// Covers the rules that depend on the data root argument, which the table above keeps fixed at
// kRoot.
TEST(ValidateState, DataRootAndSocketLength) {
  // The PHP sample's socket still lies under kRoot and so does not fit this root either. Getting
  // the data root's message shows that the root is judged before the sites.
  EXPECT_EQ(message(validate("/home/ann/v\\x", validState())),
            "the VQX data root cannot contain braces, line breaks, backslashes or control characters");
  EXPECT_EQ(message(validate("/home/ann/{x}", validState())),
            "the VQX data root cannot contain braces, line breaks, backslashes or control characters");

  // /web/run/ + 32 + .sock is 46 bytes: a 54-byte root fits, 55 does not.
  for (auto [length, error] : {std::pair{54, ""}, std::pair{55, "invalid PHP limits or socket path; use a shorter persistent VQX_HOME"}}) {
    // The slash counts towards the length, hence one letter fewer. A root of 54 gives a socket of
    // 54 + 46 = 100 bytes, the limit itself, and 55 gives 101.
    std::string root = "/" + std::string(length - 1, 'r');
    State state{.caddyPackageID = "caddy", .sites = {phpSite()}};
    // The socket must be rebuilt for the new root. A stale one would be refused with the very
    // message that the 55-byte case expects, and the length would go untested.
    state.sites[0].socket = workerSocket(root, kWorkerA);
    EXPECT_EQ(message(validate(root, state)), error) << length;
  }
}

// Checks the limit on both sides and its place in the order: the count is judged before the sites
// are looked at.
TEST(ValidateState, SiteLimitComesBeforeAnySite) {
  // Builds n proxy sites that differ in id, domain and upstream port, so that no duplicate rule
  // interferes with the count.
  auto many = [](std::size_t n) {
    State state{.caddyPackageID = "caddy"};
    for (std::size_t i = 0; i < n; i++) {
      // Room for 32 digits and the final NUL. The format pads with zeros, so site 10 gets 31 zeros
      // and an "a", a valid lowercase id.
      char hex[33];
      std::snprintf(hex, sizeof hex, "%032zx", i);
      // The domains are public names because tls is "auto", which local names may not use. Ports
      // run from 1000 for the first site to 2000 for the last of 1001, all within the valid range.
      state.sites.push_back(Site{.id = hex, .domain = "s" + std::to_string(i) + ".example.com", .kind = "proxy",
                                 .tls = "auto", .upstream = "http://127.0.0.1:" + std::to_string(1000 + i)});
    }
    return state;
  };
  EXPECT_EQ(message(validate(kRoot, many(1000))), "");
  EXPECT_EQ(message(validate(kRoot, many(1001))), "this workspace supports at most 1000 sites");
  State bad = many(1001);
  // This value would earn the TLS message by itself. Getting the limit's message instead proves
  // the order.
  bad.sites[0].tls = "maybe";
  EXPECT_EQ(message(validate(kRoot, bad)), "this workspace supports at most 1000 sites");
}

// Covers both ways to find a site and two near misses, an alias and a name in the wrong case.
TEST(FindSite, ByDomainOrIDOnly) {
  State state = validState();
  EXPECT_EQ(find(state, "shop.test")->id, id('2'));
  EXPECT_EQ(find(state, id('3'))->domain, "app.test");
  // The alias belongs to the PHP sample but is not searched, and the message repeats the requested
  // name in quotes.
  EXPECT_EQ(find(state, "www.shop.test").error().message, "site \"www.shop.test\" does not exist");
  // The name is compared as given, so a caller holding mixed-case input has to normalise it first.
  EXPECT_FALSE(find(state, "SHOP.test"));
  EXPECT_EQ(routerUnit(), "vqx-web-" + std::to_string(::geteuid()) + ".service");
}

// Builds one small tree in which each file or link isolates a single condition, then checks it
// with the directory and secret flags. The temporary directory's own parents must pass the check
// too, because the walk goes on up to "/".
TEST(OwnedPathCheck, WalksEveryElementUpToTheRoot) {
  testing::TempDir dir;
  const std::string notClean = "use a clean absolute path without line breaks, placeholders or symbolic links";
  const std::string wrongType =
      "path must belong to this account and have the expected regular file or directory type";
  const std::string writable = "path is writable by another account";
  testing::writeFile(dir.sub("app.env"), "A=1\n", 0600);
  // Readable by the group but not writable: accepted as an ordinary file and refused as a secret.
  testing::writeFile(dir.sub("shared.env"), "A=1\n", 0640);
  // Write permission for the group is refused even without the secret flag, since another account
  // could change the content.
  testing::writeFile(dir.sub("open.env"), "A=1\n", 0620);
  ASSERT_EQ(::mkdir(dir.sub("group").c_str(), 0700), 0);
  // The mode given to mkdir is reduced by the process's umask, and a common 022 would turn 0770
  // into 0750. chmod sets the group's write bit regardless.
  ASSERT_EQ(::chmod(dir.sub("group").c_str(), 0770), 0);
  // The file itself is private, so the refusal can only come from the directory above it, where a
  // group member could replace the file.
  testing::writeFile(dir.sub("group/app.env"), "A=1\n", 0600);
  // The link is the last element of the path here; the "via" link further down stands in the
  // middle, with a private file behind it. Both must be refused, though their targets would pass.
  ASSERT_EQ(::symlink(dir.sub("app.env").c_str(), dir.sub("link.env").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.sub("real").c_str(), 0700), 0);
  testing::writeFile(dir.sub("real/app.env"), "A=1\n", 0600);
  ASSERT_EQ(::symlink(dir.sub("real").c_str(), dir.sub("via").c_str()), 0);
  testing::writeFile(dir.sub("one.env"), "A=1\n", 0600);
  // A second name raises the file's link count to 2, which breaks the rule of one link although
  // owner and mode are right.
  ASSERT_EQ(::link(dir.sub("one.env").c_str(), dir.sub("two.env").c_str()), 0);

  // /tmp is root-owned and sticky: a private file below it may be trusted.
  char tmpl[] = "/tmp/vqx-owned-XXXXXX";
  // mkstemp writes the chosen name into the array, so the array must be writable and is copied to
  // inTmp only after the call. The file is created with mode 0600, as the secret check needs.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string inTmp = tmpl;

  // The flags decide as much as the path: app.env passes as a secret file and fails when a
  // directory is asked for. The /etc/passwd row needs an ordinary account, because root owns that
  // file and would pass the owner check.
  struct Case {
    std::string path;
    bool directory, secret;
    std::string error;
  } cases[] = {
      {dir.sub("app.env"), false, true, ""},
      {inTmp, false, true, ""},
      {dir.path(), true, false, ""},
      {dir.sub("app.env"), true, false, wrongType},
      {dir.path(), false, false, wrongType},
      {dir.sub("shared.env"), false, false, ""},
      {dir.sub("shared.env"), false, true, "secret files must be private to this account (mode 0600)"},
      {dir.sub("open.env"), false, false, writable},
      {dir.sub("group/app.env"), false, true, writable},
      {dir.sub("link.env"), false, true, "path traverses a symbolic link"},
      {dir.sub("via/app.env"), false, true, "path traverses a symbolic link"},
      {dir.sub("two.env"), false, true, wrongType},
      {"/etc/passwd", false, false, wrongType},
      {"relative/app.env", false, true, notClean},
      {dir.path() + "/./app.env", false, true, notClean},
      {dir.path() + "/app.env/", false, true, notClean},
      {dir.path() + "/{x}.env", false, true, notClean},
      {"", false, true, notClean},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(ownedPath(c.path, c.directory, c.secret)), c.error) << c.path;
  }
  auto missing = ownedPath(dir.sub("missing.env"), false, true);
  ASSERT_FALSE(missing);
  // The system's error code must come through, so that a caller can tell an absent file from one
  // that is refused.
  EXPECT_EQ(missing.error().code, ENOENT);
  ::unlink(inTmp.c_str());
}

}  // namespace
}  // namespace vqx::web
