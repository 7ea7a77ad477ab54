// The template builder: turns one set of template inputs into a new private
// project directory. It checks the inputs, creates the destination, prepares
// a private work directory under the data root (removed again on every way
// out), runs the template's recipe with the shared download and
// program-running steps below, and finally writes the project's record
// .vqx-template.json. It never touches the web configuration or the
// workspace state and takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/http/client.h"

namespace vqx::templates {

// Every template download's time limit, body included.
inline constexpr std::chrono::seconds kRequestTimeout{180};
// Every template program's time limit, and its grace after SIGTERM.
inline constexpr std::chrono::minutes kProgramTimeout{20};
inline constexpr std::chrono::seconds kProgramGrace{5};
// The combined output kept of one program.
inline constexpr std::size_t kMaxProgramOutput = 1 << 20;
// The private input files are read this far at most.
inline constexpr std::size_t kMaxPrivateJSON = 16 * 1024;

inline constexpr std::string_view kRecordName = ".vqx-template.json";

// What site create asks for; all text.
struct Options {
  std::string templateName;     // "laravel", "wordpress" or "phpmyadmin"
  std::string domain;       // the new site's host name
  std::string destination;  // absolute path of the new project directory
  std::string tls;          // "auto", "local" or "off"
  std::string php;          // the managed PHP command-line program
  std::string phpVersion;   // its full version, two or three dotted numbers
  std::string node;         // the managed node program (Laravel)
  std::string npm;          // the managed npm program (Laravel)
  std::string composer;     // the verified Composer phar (Laravel)
  std::string databaseFile; // WordPress's database input file
  std::string adminFile;    // WordPress's administrator input file
};

// One verified download kept in the project: "url", "sha256".
struct Source {
  std::string url;
  std::string sha256;
  bool operator==(const Source&) const = default;
};

// The template record, written once as .vqx-template.json: "template",
// "version", "directory", "documentRoot", "initialized" and "sources" (left
// out when empty).
struct Record {
  std::string templateName;
  std::string version;
  std::string directory;
  std::string documentRoot;
  bool initialized = false;
  std::vector<Source> sources;
};

// WordPress's database input file: "host", "port", "name", "username",
// "password".
struct Database {
  std::string host;
  std::int64_t port = 0;
  std::string name;
  std::string username;
  std::string password;
};

// WordPress's administrator input file: "username", "password", "email",
// "title".
struct Admin {
  std::string username;
  std::string password;
  std::string email;
  std::string title;
};

// Where the templates come from: https origins without a final slash.
struct Origins {
  std::string phpMyAdminWebsite;
  std::string phpMyAdminFiles;
  std::string wordPressAPI;
  std::string wordPressDownload;
  std::string codeHost;   // publishes WP-CLI; may redirect to CodeAsset
  std::string codeAsset;  // that code host's release-asset host
};

// The origins this program was built with.
Origins builtOrigins();
// The WP-CLI digest this program was built with.
std::string builtWPCLIDigest();

using FetchFunc = std::function<core::Result<std::string>(const core::Context&, const std::string& url,
                                                        std::uint64_t limit)>;
using RunFunc = std::function<core::Result<std::string>(
    const core::Context&, const std::string& program, const std::vector<std::string>& args, const std::string& dir,
    const std::vector<std::string>& env, const std::string& input)>;

class Builder {
 public:
  std::string root;         // the data root
  http::Client httpClient;  // 180 s per request; the template redirect policy
  FetchFunc fetcher;        // when set, fetch asks it instead of the network
  RunFunc runner;           // when set, run asks it instead of starting a process
  Origins origins = builtOrigins();
  // The SHA-256 the WP-CLI release file must have.
  std::string pinnedWPCLI = builtWPCLIDigest();

  core::Result<Record> create(const core::Context& ctx, const Options& options) const;

  // The recipes' shared steps.
  core::Result<std::string> fetch(const core::Context& ctx, const std::string& url, std::uint64_t limit) const;
  core::Result<std::string> run(const core::Context& ctx, const std::string& workDir, const std::string& label,
                                const std::string& program, const Options& options,
                                const std::vector<std::string>& args, const std::string& input = "") const;

  // The recipes. Each fills the record's version (and its document root or
  // sources where the template has them).
  Status laravel(const core::Context& ctx, const std::string& workDir, Record& record, const Options& options) const;
  Status phpmyadmin(const core::Context& ctx, Record& record, const Options& options) const;
  Status wordpress(const core::Context& ctx, const std::string& workDir, Record& record, const Options& options,
                   const Database& database, const Admin& admin) const;
};

// A builder for the data root with the template client of the built origins.
Builder newBuilder(const std::string& dataRoot);

// The template client's settings for these origins: 180 s per request, and
// only the code host's redirects to its asset host followed, at most three.
http::Options clientOptions(const Origins& origins);

// The template client's redirect rule for these origins.
Status templateRedirect(const Origins& origins, const std::string& first, const std::string& next, int requests);

// The checks of the inputs that need nothing on disk.
Status validate(const Options& options);

// One private JSON value of a file of this account, with no key the record
// does not define.
Status privateJSON(const std::string& path, Database& target);
Status privateJSON(const std::string& path, Admin& target);

// Both WordPress input files, loaded and within their limits.
core::Result<std::pair<Database, Admin>> loadWordPress(const Options& options);

// The complete environment of every template program: 13 entries, nothing
// inherited.
std::vector<std::string> environment(const std::string& workDir, const Options& options);

// 64 lowercase hexadecimal characters from 32 random bytes; ends the process
// when the system has no randomness to give.
std::string randomString();
// A single-quoted PHP string literal of the text.
std::string phpString(std::string_view text);
// SHA-256 as 64 lowercase hexadecimal characters.
std::string digest(std::string_view bytes);

// The version pattern of template releases: two or three dotted numbers.
bool isTemplateVersion(std::string_view text);

// The record's JSON text, as written.
std::string recordText(const Record& record);

}  // namespace vqx::templates
