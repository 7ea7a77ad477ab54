/*
 * Pins, mostly byte for byte, the text generated for the router and PHP-FPM, and the rules for
 * reading a site's environment file. The router tests assemble their expected text from shared
 * fragments in the order render writes them, so a changed directive is corrected in its fragment
 * and a changed order in the test. The fragments spell out the render root literally and have to
 * change together with it. Refusals are checked by their full message, which makes the wording
 * part of what is tested.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/web/caddyfile.h"
#include "internal/web/fpm_pool.h"
#include "internal/web/quoting.h"
#include "tests/support/tempdir.h"

namespace vqx::web {
namespace {

// Also written out inside kGlobal, siteLog and the expected bind lines, so changing it here alone
// breaks the comparisons.
const std::string kRenderRoot = "/home/ann/vqx";
const std::string kRenderWorker = std::string(32, 'c');

// What render gives for a state with a package and no sites. Nested lines are indented by one
// space whatever their depth, and the " log default" line is the mark before which the first
// render test inserts the optional settings.
const char* kGlobal = R"({
 admin "unix//home/ann/vqx/web/admin.sock|0600"
 persist_config off
 skip_install_trust
 grace_period 120s
 storage file_system {
 root "/home/ann/vqx/web/storage"
 }
 log default {
 output file "/home/ann/vqx/web/logs/router.json" {
 roll_size 10MiB
 roll_keep 5
 }
 format json
 }
}
)";

// The closing part of a site block: the last brace ends the site itself, not the log, so nothing
// of the same site can follow it. A site's public and share blocks expect the same log file.
std::string siteLog(const std::string& id) {
  return " log {\n output file \"/home/ann/vqx/web/logs/" + id +
         ".json\" {\n roll_size 10MiB\n roll_keep 5\n }\n format json\n }\n}\n";
}

// Every header whose name holds anything but letters, digits and hyphens,
// which an upstream reading headers the CGI way could take for another.
const char* kUnusualNames =
    " header_up -*!*\n header_up -*#*\n header_up -*$*\n header_up -*%*\n header_up -*&*\n header_up -*'*\n"
    " header_up -***\n header_up -*+*\n header_up -*.*\n header_up -*^*\n header_up -*_*\n header_up -*`*\n"
    " header_up -*|*\n header_up -*~*\n";

// Expected in every site block, public or share, ahead of the handlers of its kind. The expression
// matches whole path segments: "/.env" and "/sub/package-lock.json" get a 404, while "/my.env"
// does not match because the dot has to start the segment.
const char* kCommon =
    " @private path_regexp private (^|/)(\\.[^/]+|composer\\.(json|lock)|package(-lock)?\\.json|yarn\\.lock|"
    "pnpm-lock\\.yaml|artisan|Dockerfile)(/|$)\n"
    " respond @private 404\n"
    " header -Server\n"
    " encode zstd gzip\n"
    " @artifact path *.php.* *.phtml *.phar *.sql *.sqlite *.sqlite3 *.db *~\n"
    " respond @artifact 404\n";

// Each input goes through all five functions. The rows cover plain text, the doubled characters,
// quotes with backslashes, control characters, non-ASCII text with an unprintable joiner (U+200D),
// and a byte that is not valid UTF-8. The last three show the split: the first three functions
// escape such characters, while the PHP-FPM and router forms pass them through raw.
TEST(Quoting, FourRules) {
  struct Case {
    std::string in, quoted, system, path, fpm, caddy;
  } cases[] = {
      {"plain", "\"plain\"", "\"plain\"", "\"plain\"", "\"plain\"", "\"plain\""},
      {"50%$HOME", "\"50%$HOME\"", "\"50%%$$HOME\"", "\"50%%$HOME\"", "\"50%$HOME\"", "\"50%$HOME\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\"", "\"a\\\"b\\c\""},
      {"t\tn\n\x01\x7f", "\"t\\tn\\n\\x01\\x7f\"", "\"t\\tn\\n\\x01\\x7f\"", "\"t\\tn\\n\\x01\\x7f\"",
       "\"t\tn\n\x01\x7f\"", "\"t\tn\n\x01\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\x8d", "\"caf\xc3\xa9 \\u200d\"", "\"caf\xc3\xa9 \\u200d\"", "\"caf\xc3\xa9 \\u200d\"",
       "\"caf\xc3\xa9 \xe2\x80\x8d\"", "\"caf\xc3\xa9 \xe2\x80\x8d\""},
      {"bad\xff", "\"bad\\xff\"", "\"bad\\xff\"", "\"bad\\xff\"", "\"bad\xff\"", "\"bad\xff\""},
  };
  for (const auto& c : cases) {
    // Qualified to keep std::quoted out of overload resolution for a std::string argument.
    EXPECT_EQ(web::quoted(c.in), c.quoted) << c.in;
    EXPECT_EQ(systemQuote(c.in), c.system) << c.in;
    EXPECT_EQ(pathQuote(c.in), c.path) << c.in;
    EXPECT_EQ(fpmQuote(c.in), c.fpm) << c.in;
    EXPECT_EQ(caddyQuoted(c.in), c.caddy) << c.in;
  }
}

// Compares whole rendered configurations: first the global block alone, then with its optional
// settings, then one site of each kind plus a disabled one.
TEST(RenderCaddyfile, GlobalBlockAndEachKind) {
  State state{.caddyPackageID = "caddy-2.6.2-linux-amd64"};
  EXPECT_EQ(*render(kRenderRoot, state), kGlobal);

  state.email = "ops@example.com";
  state.acmeCA = "https://ca.internal:14000/dir";
  state.acmeRoot = "/etc/ssl/ca root.pem";
  // Adds nothing to the expected text below; the renewal interval reaches the router through
  // adjustJSON, which has its own test.
  state.renewInterval = "90s";
  std::string global = kGlobal;
  // The optional lines belong between the storage block and the default log, and their values are
  // quoted, so the space in the root certificate's path is kept.
  global.insert(global.find(" log default"),
                " email \"ops@example.com\"\n acme_ca \"https://ca.internal:14000/dir\"\n"
                " acme_ca_root \"/etc/ssl/ca root.pem\"\n");
  EXPECT_EQ(*render(kRenderRoot, state), global);

  // A fresh state drops the optional settings, so the expected text can start from the unchanged
  // kGlobal.
  state = State{.caddyPackageID = "caddy"};
  // The quotes in the root exercise the escaping, "local" gives the "tls internal" line, and
  // localOnly gives the guard that answers 404 to addresses outside loopback.
  Site staticSite{.id = std::string(32, '1'), .domain = "blog.test", .kind = "static", .root = "/srv/my \"blog\"",
                  .tls = "local", .enabled = true, .localOnly = true};
  // Of the PHP settings only the socket and the timeout show up in the router's text; the memory
  // limit, upload limit and worker count belong to the pool file.
  Site php{.id = std::string(32, '2'), .domain = "shop.example.com", .aliases = {"www.shop.example.com"},
           .kind = "php", .root = "/srv/shop/public", .tls = "auto", .enabled = true, .packageID = "php",
           .worker = kRenderWorker, .socket = kRenderRoot + "/web/run/" + kRenderWorker + ".sock", .memoryLimit = "256M",
           .uploadLimit = "64M", .timeoutSeconds = 75, .workers = 8};
  Site node{.id = std::string(32, '3'), .domain = "app.test", .aliases = {"a.app.test", "b.app.test"},
            .kind = "node", .root = "/srv/app", .tls = "off", .enabled = true, .packageID = "node",
            .worker = std::string(32, 'd'), .port = 3005, .entry = "server.js", .timeoutSeconds = 60, .workers = 1};
  Site proxy{.id = std::string(32, '4'), .domain = "api.example.com", .kind = "proxy", .tls = "auto",
             .enabled = true, .upstream = "http://[::1]:8080"};
  // Differs from the proxy site only in id, domain and enabled, so its absence from the output can
  // come only from being disabled.
  Site disabled = proxy;
  disabled.id = std::string(32, '5');
  disabled.domain = "off.example.com";
  disabled.enabled = false;
  // The expected blocks follow this order, with the disabled site leaving no trace between the
  // static and PHP ones.
  state.sites = {staticSite, disabled, php, node, proxy};

  // Each site's block is followed by its share listener's: the domain
  // alone on the share socket of its scheme, no local-only guard, and the
  // share proxy's forwarding headers passed to an upstream.
  const std::string staticHandlers = " root * \"/srv/my \\\"blog\\\"\"\n"
                                     " @source path *.php *.phtml *.phar *.php.bak *.sql *.sqlite *.sqlite3 *.db\n"
                                     " respond @source 404\n file_server\n";
  const std::string keep = " header_up X-Forwarded-Host {http.request.header.X-Forwarded-Host}\n"
                           " header_up X-Forwarded-Proto {http.request.header.X-Forwarded-Proto}\n"
                           " header_up X-Forwarded-Port {http.request.header.X-Forwarded-Port}\n" +
                           std::string(kUnusualNames);
  // Left open on purpose: the header lines of the listener come next, then the brace that closes
  // the block. The site's 75 seconds set both the read and the write timeout, while the dial
  // timeout stays at 5.
  const std::string fastcgi = " root * \"/srv/shop/public\"\n php_fastcgi \"unix//home/ann/vqx/web/run/" +
                              kRenderWorker + ".sock\" {\n dial_timeout 5s\n read_timeout 75s\n write_timeout 75s\n";
  const std::string https = " bind \"unix//home/ann/vqx/web/run/share-https\"\n";
  // The header lines of a public listener, where the port is a fixed number: 443 for a site with
  // TLS, 80 without.
  const auto pub = [](const char* port) {
    return " header_up X-Forwarded-Port " + std::string(port) + "\n header_up -Forwarded\n" + kUnusualNames;
  };
  // Each site contributes its public block and then its share block. Aliases appear only in the
  // public address, and a site with tls "auto" gets no tls line in either block.
  std::string expected = std::string(kGlobal) + "\nblog.test {\n tls internal\n" +
                         " @notLocal not remote_ip 127.0.0.0/8 ::1\n respond @notLocal 404\n" + kCommon +
                         staticHandlers + siteLog(staticSite.id) +  //
                         "\nhttps://blog.test {\n" + https + " tls internal\n" + kCommon + staticHandlers +
                         siteLog(staticSite.id) +  //
                         "\nshop.example.com, www.shop.example.com {\n" + kCommon + fastcgi + pub("443") +
                         " }\n file_server\n" +
                         siteLog(php.id) +  //
                         "\nhttps://shop.example.com {\n" + https + kCommon + fastcgi + keep + " }\n file_server\n" +
                         siteLog(php.id) +  //
                         "\nhttp://app.test, http://a.app.test, http://b.app.test {\n" + kCommon +
                         " reverse_proxy 127.0.0.1:3005 {\n" + pub("80") + " }\n" + siteLog(node.id) +  //
                         "\nhttp://app.test {\n bind \"unix//home/ann/vqx/web/run/share-http\"\n" + kCommon +
                         " reverse_proxy 127.0.0.1:3005 {\n" + keep + " }\n" + siteLog(node.id) +  //
                         "\napi.example.com {\n" + kCommon + " reverse_proxy \"http://[::1]:8080\" {\n" + pub("443") + " }\n" +
                         siteLog(proxy.id) +  //
                         "\nhttps://api.example.com {\n" + https + kCommon + " reverse_proxy \"http://[::1]:8080\" {\n" +
                         keep + " }\n" + siteLog(proxy.id);
  auto rendered = render(kRenderRoot, state);
  ASSERT_TRUE(rendered) << rendered.error().message;
  EXPECT_EQ(*rendered, expected);

  // Index 0 is the static site. caddyQuoted writes backslashes raw, so render has to refuse such a
  // root instead of escaping it.
  state.sites[0].root = "/srv/a\\b";
  EXPECT_EQ(render(kRenderRoot, state).error().message, "site root cannot contain backslashes or control characters");
}

// What an upstream learns of the visitor's port and of a Forwarded header:
// on a public listener the listener's port whatever the client claims, and
// no Forwarded; on a share listener the share proxy's values. On both, no
// header whose name holds anything but letters, digits and hyphens.
TEST(RenderCaddyfile, UpstreamForwardingByListener) {
  const std::string share = " header_up X-Forwarded-Host {http.request.header.X-Forwarded-Host}\n"
                            " header_up X-Forwarded-Proto {http.request.header.X-Forwarded-Proto}\n"
                            " header_up X-Forwarded-Port {http.request.header.X-Forwarded-Port}\n" +
                            std::string(kUnusualNames);
  const std::string http = " header_up X-Forwarded-Port 80\n header_up -Forwarded\n" + std::string(kUnusualNames);
  const std::string https = " header_up X-Forwarded-Port 443\n header_up -Forwarded\n" + std::string(kUnusualNames);
  // One row per combination of kind, TLS mode and listener. upstreamOpen is the text that starts
  // the upstream block, and headers is the exact run of header lines expected in it.
  struct Case {
    std::string kind, tls;
    bool shareListener;
    std::string upstreamOpen, headers;  // empty: no upstream block
  } cases[] = {
      {"php", "off", false, " php_fastcgi ", http},
      {"php", "local", false, " php_fastcgi ", https},
      {"php", "auto", false, " php_fastcgi ", https},
      {"php", "local", true, " php_fastcgi ", share},
      {"node", "off", false, " reverse_proxy 127.0.0.1:3005 {\n", http},
      {"node", "local", false, " reverse_proxy 127.0.0.1:3005 {\n", https},
      {"node", "off", true, " reverse_proxy 127.0.0.1:3005 {\n", share},
      {"proxy", "off", false, " reverse_proxy \"http://127.0.0.1:8080\" {\n", http},
      {"proxy", "auto", false, " reverse_proxy \"http://127.0.0.1:8080\" {\n", https},
      {"proxy", "auto", true, " reverse_proxy \"http://127.0.0.1:8080\" {\n", share},
      {"static", "off", false, "", ""},
      {"static", "local", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.tls + (c.shareListener ? " share" : " public"));
    // Carries the fields of every kind at once, so that the rows differ only in kind, TLS mode and
    // listener.
    Site site{.id = std::string(32, '1'), .domain = "app.test", .kind = c.kind, .root = "/srv/app", .tls = c.tls,
              .enabled = true, .socket = "/run/app.sock", .port = 3005, .upstream = "http://127.0.0.1:8080",
              .timeoutSeconds = 30};
    std::string out;
    renderSiteHandlers(out, site, c.shareListener);
    // A static site has no upstream, so neither a forwarding header nor a proxy directive may
    // appear anywhere in its handlers.
    if (c.upstreamOpen.empty()) {
      EXPECT_EQ(out.find("header_up"), std::string::npos) << out;
      EXPECT_EQ(out.find("reverse_proxy"), std::string::npos) << out;
      continue;
    }
    auto open = out.find(c.upstreamOpen);
    ASSERT_NE(open, std::string::npos) << out;
    // Searching from the block's opening skips whatever precedes it. The comparison then runs to
    // the closing brace, so an extra, missing or reordered line in between fails the test.
    auto first = out.find(" header_up ", open);
    ASSERT_NE(first, std::string::npos) << out;
    // The forwarding lines are the last of the upstream block, which they close.
    EXPECT_EQ(out.substr(first, out.find(" }\n", first) - first), c.headers) << out;
  }
}

// The result is a two-space indented document with sorted keys: "admin" comes out before "apps"
// although the input has them the other way round.
TEST(RenderCaddyfile, AdjustJSONSortsIndentsAndSetsTheRenewal) {
  // "tls" is a plain string here to show both treatments: it is kept when no renewal interval is
  // set, and replaced by an object when one is.
  const char* adapted = R"({"apps":{"http":{"servers":{"srv0":{"listen":[":443"]}}},"tls":"x"},"admin":{"listen":"unix//a"}})";
  State state{.caddyPackageID = "caddy"};
  EXPECT_EQ(*adjustJSON(adapted, state),
            "{\n  \"admin\": {\n    \"listen\": \"unix//a\"\n  },\n  \"apps\": {\n    \"http\": {\n      \"servers\": {\n"
            "        \"srv0\": {\n          \"listen\": [\n            \":443\"\n          ]\n        }\n      }\n"
            "    },\n    \"tls\": \"x\"\n  }\n}");
  state.renewInterval = "90s";
  EXPECT_EQ(*adjustJSON(adapted, state),
            "{\n  \"admin\": {\n    \"listen\": \"unix//a\"\n  },\n  \"apps\": {\n    \"http\": {\n      \"servers\": {\n"
            "        \"srv0\": {\n          \"listen\": [\n            \":443\"\n          ]\n        }\n      }\n"
            "    },\n    \"tls\": {\n      \"automation\": {\n        \"renew_interval\": \"90s\"\n      }\n    }\n  }\n}");
  // Missing levels are created, so even an empty document ends up with apps, tls and automation.
  EXPECT_EQ(*adjustJSON("{}", state),
            "{\n  \"apps\": {\n    \"tls\": {\n      \"automation\": {\n        \"renew_interval\": \"90s\"\n"
            "      }\n    }\n  }\n}");
  // Truncated JSON fails, and so does valid JSON whose top level is an array, since the settings
  // need an object to go into.
  EXPECT_FALSE(adjustJSON("{\"a\":", state));
  EXPECT_FALSE(adjustJSON("[1]", state));
}

// A valid PHP site that the pool test copies and then spoils one field at a time. Its root holds a
// quote and a backslash, so the chdir line shows both escapes of fpmQuote.
Site poolSite() {
  return Site{.id = std::string(32, '2'), .domain = "shop.test", .kind = "php", .root = "/srv/sh\"op\\x",
              .tls = "local", .enabled = true, .packageID = "php", .worker = kRenderWorker,
              .socket = kRenderRoot + "/web/run/" + kRenderWorker + ".sock", .memoryLimit = "256M", .uploadLimit = "64M",
              .timeoutSeconds = 60, .workers = 8};
}

// The variables are passed with Z_LAST first and expected in name order, which keeps the file the
// same whatever order they were given in.
TEST(FpmPool, ExactLinesAndEnvironment) {
  auto pool = fpm({{"Z_LAST", "a \"q\" \\ b"}, {"APP_ENV", "local"}}, poolSite());
  ASSERT_TRUE(pool) << pool.error().message;
  // Several site fields show up more than once: the upload limit of 64M also sets post_max_size,
  // and the 60 second timeout sets both request_terminate_timeout and max_execution_time. The 8
  // workers become pm.max_children.
  EXPECT_EQ(*pool,
            "[global]\ndaemonize = no\nerror_log = syslog\nsyslog.ident = vqx-site-" + kRenderWorker +
                "\n[site]\nlisten = \"/home/ann/vqx/web/run/" + kRenderWorker +
                ".sock\"\nlisten.mode = 0600\npm = ondemand\npm.max_children = 8\npm.process_idle_timeout = 30s\n"
                "pm.max_requests = 500\nchdir = \"/srv/sh\\\"op\\\\x\"\nclear_env = yes\ncatch_workers_output = yes\n"
                "decorate_workers_output = no\nsecurity.limit_extensions = .php\nrequest_terminate_timeout = 60s\n"
                "php_admin_value[memory_limit] = 256M\nphp_admin_value[upload_max_filesize] = 64M\n"
                "php_admin_value[post_max_size] = 64M\nphp_admin_value[max_execution_time] = 60\n"
                "php_admin_flag[display_errors] = off\nphp_admin_flag[log_errors] = on\n"
                "env[APP_ENV] = \"local\"\nenv[Z_LAST] = \"a \\\"q\\\" \\\\ b\"\n");
  const std::string refused =
      "PHP environment values cannot contain dollar signs or semicolons; load complex secrets in the application "
      "instead";
  EXPECT_EQ(fpm({{"A", "x$y"}}, poolSite()).error().message, refused);
  // One bad value refuses the whole pool, even after a good one.
  EXPECT_EQ(fpm({{"A", "ok"}, {"B", "x;y"}}, poolSite()).error().message, refused);
  Site noWorker = poolSite();
  noWorker.worker.clear();
  EXPECT_EQ(fpm({}, noWorker).error().message, "invalid PHP site");
  // The pool file is line based, so a line break in the root could start a directive of its own;
  // the site is refused.
  Site lineBreak = poolSite();
  lineBreak.root = "/srv/a\nb";
  EXPECT_EQ(fpm({}, lineBreak).error().message, "invalid PHP site");
}

// Values are taken literally: quotes, "$", ";", "#", later "=" signs and trailing spaces all stay.
// A carriage return is dropped only as part of a CRLF line end and refused elsewhere. Indented
// comments and blank lines are skipped, but an indented assignment is an error, and the last line
// needs no line break.
TEST(EnvironmentFile, LiteralLinesOnly) {
  testing::TempDir dir;
  const std::string syntax = "environment file must contain one literal NAME=value per line; no shell syntax";
  // An empty error means that the file must be accepted and give exactly want; otherwise only the
  // message is compared.
  struct Case {
    const char* name;
    std::string text;
    Environment want;
    std::string error;
  } cases[] = {
      {"lf", "A=1\nB=two words \n", {{"A", "1"}, {"B", "two words "}}, ""},
      {"crlf", "A=1\r\nB=two words \r\n", {{"A", "1"}, {"B", "two words "}}, ""},
      {"comments", "# A=commented\n  # indented\n\n   \nA=\"quoted\"\nEMPTY=\nC=a=b#c\n",
       {{"A", "\"quoted\""}, {"EMPTY", ""}, {"C", "a=b#c"}}, ""},
      {"dollar kept", "SECRET=$x;y\nNODE_ENV=production", {{"NODE_ENV", "production"}, {"SECRET", "$x;y"}}, ""},
      {"cr inside", "A=x\ry\n", {}, syntax},
      {"export", "export A=1\n", {}, syntax},
      {"leading space", " A=1\n", {}, syntax},
      {"no equals", "A\n", {}, syntax},
      {"bad name", "1A=x\n", {}, syntax},
      {"quoted name", "\"A\"=x\n", {}, syntax},
      {"duplicate", "A=1\nA=2\n", {}, "duplicate environment variable"},
      {"path", "PATH=/bin\n", {}, "PATH is managed by VQX and cannot be overridden in a site environment"},
      {"ld", "LD_PRELOAD=x\n", {}, "LD_PRELOAD is managed by VQX and cannot be overridden in a site environment"},
      {"vqx home", "VQX_HOME=x\n", {}, "VQX_HOME is managed by VQX and cannot be overridden in a site environment"},
      {"node options", "NODE_OPTIONS=x\n", {}, "NODE_OPTIONS is managed by VQX and cannot be overridden in a site environment"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case a file of its own, and mode 0600 keeps the privacy check from
    // hiding the parsing result.
    std::string path = dir.sub("env" + std::to_string(n++));
    testing::writeFile(path, c.text, 0600);
    auto env = readEnvironment(path);
    EXPECT_EQ(env ? "" : env.error().message, c.error) << c.name;
    if (env) {
      EXPECT_EQ(*env, c.want) << c.name;
    }
  }
  // An empty path stands for no environment file and gives an empty environment, not an error.
  EXPECT_EQ(readEnvironment("")->size(), 0u);

  // 2 bytes for "A=", 1048573 for the value and 1 for the line break make 1048576, the largest
  // size accepted.
  std::string line = "A=" + std::string((1 << 20) - 3, 'x') + "\n";  // exactly 1 MiB
  testing::writeFile(dir.sub("max"), line, 0600);
  auto max = readEnvironment(dir.sub("max"));
  ASSERT_TRUE(max) << max.error().message;
  EXPECT_EQ(max->at("A").size(), (1u << 20) - 3);
  // The extra byte is only a blank line, which the syntax allows, so the size alone is what
  // refuses the file.
  testing::writeFile(dir.sub("over"), line + "\n", 0600);
  EXPECT_EQ(readEnvironment(dir.sub("over")).error().message, "environment file exceeds 1 MiB");

  // 0640 lets the group read: 0640 & 077 is 040, not zero, which is what the secret check in
  // ownedPath refuses.
  testing::writeFile(dir.sub("shared"), "A=1\n", 0640);
  EXPECT_EQ(readEnvironment(dir.sub("shared")).error().message,
            "secret files must be private to this account (mode 0600)");
}

}  // namespace
}  // namespace vqx::web
