// A stand-in for the engine programs this machine's distribution lacks
// (MongoDB's server and shell, MinIO, RustFS, Mailpit, Typesense and
// Meilisearch). One static program; the name it is started under picks the
// personality. The catalog kit packages copies of it under those names.
//
// Every server personality accepts exactly the argument list and the
// environment entries the daemon gives its kind, and exits with status 2 and
// a line naming the first unexpected item on anything else. It listens only
// at the addresses it is given, itself (no helper process), keeps its state in
// the data directory it is given, writes the password it received to its
// standard output in two separate writes (so that the daemon's redaction is
// visible end to end), and exits with status 0 on SIGTERM and SIGINT.
//
// Misbehaviour is switched on by files in the data directory, written before
// a start (the daemon passes no environment of its own to engines):
//   vqx-standin-exit         exit at once with status 1
//   vqx-standin-listen       "ADDRESS:PORT": also listen there (for example
//                            0.0.0.0 at another port, 127.0.0.2 at the main port)
//   vqx-standin-stop-delay   "N": exit N seconds after the stop signal
//   vqx-standin-wrong-answer answer authenticated requests wrongly: another
//                            Meilisearch version, Mailpit "messages":null,
//                            Typesense null, another S3 root element, another
//                            MongoDB process id
//   vqx-standin-redirect     answer authenticated HTTP requests with 302
//   vqx-standin-large-body   answer authenticated HTTP requests with a body of
//                            exactly 1,048,576 bytes
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Runs one fake engine per process. main picks a run function by program name; that function
// checks the arguments and environment against a fixed list, and the server ones then read the
// switches from the data directory, write their state files and open their listeners. Detached
// threads accept connections and hand each to a further thread, while the starting thread sits in
// sigwait and ends the process. switches is filled before any listener opens and only read
// afterwards; the mail database and the user file change while serving, so mailMu and userMu guard
// them. mongosh is mongod's client.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Set first thing in main, because refuse and fail put it in front of their messages.
std::string program;  // the personality: the base name we were started under

// Status 2 is for input that breaks the agreed contract (arguments, environment, script); fail
// uses status 1 for trouble while running. Both leave through _exit, so no static destructor runs
// under threads that may still be serving.
[[noreturn]] void refuse(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), what.c_str());
  std::fflush(stderr);
  _exit(2);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), what.c_str());
  std::fflush(stderr);
  _exit(1);
}

// compare clamps the range when s is shorter than p, so a short s simply does not match. An empty
// p matches everything, which matchArguments relies on for arguments without a prefix.
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool endsWith(const std::string& s, const std::string& p) {
  // The length test has to come first: with a shorter s the unsigned subtraction would wrap around
  // and compare would throw.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
std::string dirOf(const std::string& p) {
  auto slash = p.rfind('/');
  // "/pkg/bin/mongod" gives "/pkg/bin", "/mongod" gives "/", and a bare "mongod" gives ".".
  // packageDir applies this twice to get from the program to its package.
  return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty file gives an empty string.
  // readSwitches needs the difference: an empty listen switch is present, and therefore an invalid
  // one.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing before the check flushes the buffer, so that a write that fails only at that point, on
  // a full disk for example, is still noticed.
  out.close();
  if (!out) fail("cannot write " + path);
  ::chmod(path.c_str(), 0600);
}

// ---- digests, keyed digests and Base64 through OpenSSL -----------------------

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High half of the byte first, so 0xAB becomes "ab". The digits are lower case, and both the
    // signature check and the stored password digests compare this text exactly.
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string hmacSha256(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  // Returns the 32 raw bytes, not hex, since verifySignature feeds them back in as the next key.
  // The length is passed along because the bytes may include zeros.
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string base64Encode(const std::string& bytes) {
  // Four characters for every started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes. Four bytes give 4 * 2 + 1 = 9; the resize below then drops the
  // terminator and leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(const std::string& text) {
  // EVP_DecodeBlock works on whole groups of four characters, so other lengths are turned away
  // here, as is empty text.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for as zeros, so they are cut off by
  // hand. "TQ==" decodes to n = 3 with pad = 2, which leaves one byte. Text made only of "="
  // counts its whole length as padding and is refused by the next check.
  std::size_t pad = text.size() - text.find_last_not_of('=') - 1;
  if (pad > 2) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string randomUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) fail("no random bytes");
  // Puts 4, the version for random UUIDs, into the high half of byte 6 and the bits 10 at the top
  // of byte 8. For example 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// ---- arguments and environment ----------------------------------------------

// One expected argument: a literal, or a fixed prefix followed by a port, an
// absolute path or an IPv4 loopback address with a port.
struct Arg {
  enum Kind { Literal, Port, Path, Address } kind;
  // The whole argument for a Literal. For the other kinds it is the text in front of the variable
  // part, as in "--data-dir=", and empty when the value is an argument of its own.
  std::string prefix;
};
Arg lit(std::string s) { return {Arg::Literal, std::move(s)}; }
Arg port(std::string prefix = "") { return {Arg::Port, std::move(prefix)}; }
Arg path(std::string prefix = "") { return {Arg::Path, std::move(prefix)}; }
Arg address(std::string prefix = "") { return {Arg::Address, std::move(prefix)}; }

std::optional<int> parsePort(const std::string& s) {
  // Five digits at most keep std::stoi within range. Refusing a leading zero leaves one spelling
  // per port and also rules out port 0, so callers can use 0 for "none". "70000" passes here and
  // is stopped by the range check below.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos || s[0] == '0')
    return std::nullopt;
  int v = std::stoi(s);
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

// Matches the arguments against the expected list; returns the variable part
// of every non-literal argument, in order. Refuses the first mismatch.
std::vector<std::string> matchArguments(const std::vector<std::string>& args, const std::vector<Arg>& expected) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // refuse does not return, so expected[i] below is never read past its end.
    if (i >= expected.size()) refuse("unexpected argument \"" + args[i] + "\"");
    const Arg& e = expected[i];
    const std::string& a = args[i];
    bool ok = startsWith(a, e.prefix);
    std::string rest = ok ? a.substr(e.prefix.size()) : "";
    switch (e.kind) {
      case Arg::Literal:
        ok = a == e.prefix;
        break;
      case Arg::Port:
        ok = ok && parsePort(rest).has_value();
        break;
      case Arg::Path:
        ok = ok && startsWith(rest, "/") && rest.find('\0') == std::string::npos;
        break;
      case Arg::Address:
        ok = ok && startsWith(rest, "127.0.0.1:") && parsePort(rest.substr(10)).has_value();
        // Only the port is handed back: the loopback address and its colon are 10 characters, so
        // what is left of an address ending in ":9000" is "9000". Callers pass the result straight
        // to std::stoi, which parsePort has already shown to be in range.
        if (ok) rest = rest.substr(10);
        break;
    }
    if (!ok) refuse("unexpected argument \"" + a + "\"");
    // Literals add nothing to the result, so the indexes callers use count just the variable
    // arguments. Adding or moving a non-literal entry in an expected list shifts the v[...]
    // indexes of that personality.
    if (e.kind != Arg::Literal) values.push_back(rest);
  }
  // Every argument present has matched by now, so a shorter list can only mean that the tail is
  // missing.
  if (args.size() < expected.size()) refuse("missing argument after \"" + (args.empty() ? "" : args.back()) + "\"");
  return values;
}

// The package directory: the parent of the directory holding the program.
std::string packageDir(const char* argv0) { return dirOf(dirOf(argv0)); }

// One expected environment entry: a fixed value, or any non-empty value.
struct EnvEntry {
  std::string name;
  std::optional<std::string> value;
};

// Checks the environment against the package environment plus the kind's
// entries: every entry present, nothing else. Returns the values by name.
std::map<std::string, std::string> checkEnvironment(const std::string& pkg, std::vector<EnvEntry> extra,
                                                    bool ownHome = false) {
  // An entry without a value accepts any non-empty one. HOME is fixed for the servers, but mongosh
  // passes ownHome because it writes into its home directory and learns the path from here.
  std::vector<EnvEntry> want = {{"PATH", pkg + "/bin:/usr/bin:/bin"},
                                {"HOME", ownHome ? std::nullopt : std::optional<std::string>("/nonexistent")},
                                {"LD_LIBRARY_PATH", pkg + "/lib"},
                                {"LC_ALL", "C"},
                                {"LANG", "C"}};
  want.insert(want.end(), extra.begin(), extra.end());
  std::map<std::string, std::string> got;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    auto it = std::find_if(want.begin(), want.end(), [&](const EnvEntry& w) { return w.name == name; });
    // A name that comes twice is refused as well, as got would otherwise keep just one of the two
    // values.
    if (it == want.end() || got.count(name)) refuse("unexpected environment entry " + name);
    // The empty check also catches an entry without "=", whose value was set to "" above.
    if ((it->value && value != *it->value) || value.empty()) refuse("unexpected value of environment entry " + name);
    got[name] = value;
  }
  for (const auto& w : want)
    if (!got.count(w.name)) refuse("missing environment entry " + w.name);
  return got;
}

// The version label the kit packaged this program under.
std::string packagedVersion(const std::string& pkg) {
  auto v = readFile(pkg + "/share/vqx-standin/version");
  // A package without the label file still starts and reports this version; only --version and
  // Meilisearch make use of it.
  if (!v) return "0.0.0";
  while (!v->empty() && (v->back() == '\n' || v->back() == ' ')) v->pop_back();
  return *v;
}

// Shows the password in the log the way a chatty engine would, split across
// two writes so that a redacting reader must join them.
void announcePassword(const std::string& password) {
  // Written with write(2) and not through stdio, whose buffer could join the two halves again. For
  // the password "abcdef" the first write ends in "abc" and the second is "def" and a newline. An
  // odd length puts the extra character in the second half.
  std::string first = program + ": credentials accepted for vqx, secret " + password.substr(0, password.size() / 2);
  std::string second = password.substr(password.size() / 2) + "\n";
  (void)!::write(1, first.data(), first.size());
  (void)!::write(1, second.data(), second.size());
}

// ---- misbehaviour switches -----------------------------------------------------

struct Switches {
  bool wrongAnswer = false, redirect = false, largeBody = false;
  // Seconds; 0 exits at once.
  int stopDelay = 0;
  std::string extraHost;
  // 0 means that no extra listener was asked for. parsePort never yields 0, so a valid switch file
  // always sets this to something else.
  int extraPort = 0;
};

Switches readSwitches(const std::string& data) {
  Switches s;
  // Ends the process with status 1 before the caller has written any state file or opened a port.
  if (::access((data + "/vqx-standin-exit").c_str(), F_OK) == 0) fail("exit switch set");
  s.wrongAnswer = ::access((data + "/vqx-standin-wrong-answer").c_str(), F_OK) == 0;
  s.redirect = ::access((data + "/vqx-standin-redirect").c_str(), F_OK) == 0;
  s.largeBody = ::access((data + "/vqx-standin-large-body").c_str(), F_OK) == 0;
  // Text that is not a number counts as 0, which means no delay.
  if (auto d = readFile(data + "/vqx-standin-stop-delay")) s.stopDelay = std::atoi(d->c_str());
  if (auto l = readFile(data + "/vqx-standin-listen")) {
    // Just the first line counts, so the file may end in a newline. The port is taken after the
    // last colon and everything before it is the host, which listenTcp checks when it parses the
    // address.
    std::string a = l->substr(0, l->find('\n'));
    auto colon = a.rfind(':');
    auto p = colon == std::string::npos ? std::nullopt : parsePort(a.substr(colon + 1));
    if (!p) fail("invalid vqx-standin-listen switch");
    s.extraHost = a.substr(0, colon);
    s.extraPort = *p;
  }
  return s;
}

// Assigned once by each server's run function before it opens a listener, then read by the
// connection threads without a lock. Changing it later would need one. mongosh never sets it and
// keeps the defaults.
Switches switches;

// ---- listeners ---------------------------------------------------------------------

asio::io_context io;  // only for sockets; every connection is served on its own thread

void setTimeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Listens at host:port and serves every connection on a thread of its own.
void listenTcp(const std::string& host, int port, std::function<void(tcp::socket)> serve) {
  beast::error_code ec;
  // Shared so that the detached accept thread keeps the acceptor alive after this function has
  // returned.
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  tcp::endpoint ep(asio::ip::make_address(host, ec), static_cast<unsigned short>(port));
  if (ec) fail("invalid listen address " + host);
  acceptor->open(ep.protocol(), ec);
  // Lets a restarted server bind its port again while connections of the previous run are still in
  // TIME_WAIT. Each step runs only if the one before succeeded, so ec still holds the first error
  // when it is reported below.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(64, ec);
  if (ec) fail("cannot listen at " + host + ":" + std::to_string(port) + ": " + ec.message());
  // The socket is already listening here, so once listenTcp returns a client can connect even if
  // this thread has not reached accept yet. That is what gives the order of listenTcp calls a
  // meaning.
  std::thread([acceptor, serve] {
    for (;;) {
      beast::error_code aec;
      tcp::socket s(io);
      acceptor->accept(s, aec);
      if (aec) continue;
      setTimeouts(s.native_handle());
      // Every connection gets its own copy of serve and owns its socket, which closes when serve
      // returns. Several copies can run at once, so whatever they share, such as a file, needs a
      // lock.
      std::thread(serve, std::move(s)).detach();
    }
  }).detach();
}

using HttpHandler = std::function<Response(const Request&)>;

Response answer(const Request& req, http::status status, std::string body, const std::string& type) {
  Response res(status, req.version());
  res.set(http::field::server, "vqx-standin");
  if (!type.empty()) res.set(http::field::content_type, type);
  res.body() = std::move(body);
  return res;
}

// An authenticated answer, bent by the redirect and large-body switches.
Response authenticated(const Request& req, std::string body, const std::string& type) {
  // Redirect is looked at first and wins when both switches are set. Handlers call this only once
  // the credentials have been accepted, so refusals and health checks keep their normal form under
  // either switch.
  if (switches.redirect) {
    Response res = answer(req, http::status::found, "", "");
    res.set(http::field::location, "/moved");
    return res;
  }
  // 1 << 20 is 1,048,576, the exact size promised for this switch. The content type stays that of
  // the real answer, although the body is now all blanks.
  if (switches.largeBody) body.assign(1 << 20, ' ');
  return answer(req, http::status::ok, std::move(body), type);
}

void serveHttp(tcp::socket s, const HttpHandler& handler) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // A request body above 1 MiB makes the read fail, and the connection then closes without an
  // answer, as for any other broken request.
  parser.body_limit(1 << 20);
  http::read(s, buffer, parser, ec);
  if (ec) return;
  Response res = handler(parser.get());
  // One request per connection. prepare_payload derives the Content-Length from the body, so it
  // must come after the handler has finished with it.
  res.keep_alive(false);
  res.prepare_payload();
  http::write(s, res, ec);
  s.shutdown(tcp::socket::shutdown_both, ec);
}

void listenHttp(const std::string& host, int port, HttpHandler handler) {
  listenTcp(host, port, [handler](tcp::socket s) { serveHttp(std::move(s), handler); });
}

// The main listener, and before it the extra one the listen switch asks for:
// every listener is open once the main port answers.
void listenMain(int port, const HttpHandler& handler) {
  if (switches.extraPort) listenHttp(switches.extraHost, switches.extraPort, handler);
  listenHttp("127.0.0.1", port, handler);
}

// Waits for SIGTERM or SIGINT (blocked in every thread) and exits cleanly,
// after the delay the stop-delay switch asks for.
[[noreturn]] void waitForStop(const std::function<void()>& cleanup = {}) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  // Works because main blocked both signals before any thread existed: threads inherit the mask,
  // so no other thread takes the signal and its default action does not end the process.
  sigwait(&set, &sig);
  // The listeners keep serving during the delay, and a second SIGTERM has no effect, as the signal
  // is still blocked.
  if (switches.stopDelay > 0) std::this_thread::sleep_for(std::chrono::seconds(switches.stopDelay));
  if (cleanup) cleanup();
  // _exit does not flush stdio, so this is done by hand. _exit is used because connection threads
  // may still be running and would otherwise see the global objects being destroyed.
  std::fflush(stdout);
  _exit(0);
}

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A client that hangs up early then shows up as a write error in the thread serving it, and does
  // not end the whole process.
  signal(SIGPIPE, SIG_IGN);
}

void requireDirectory(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("data directory " + dir + " does not exist");
}

// ---- S3 (MinIO and RustFS) -------------------------------------------------------------

// Trims and folds runs of blanks as canonical header values require.
std::string canonicalValue(std::string_view v) {
  // A blank is held back until another character follows, which drops leading and trailing runs
  // and folds the inner ones: "  a \t b " becomes "a b".
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Verifies a Signature Version 4 header signature for access key "vqx",
// region "us-east-1" and service "s3". Returns "" or what is wrong.
std::string verifySignature(const Request& req, const std::string& secret) {
  auto auth = req.base().find(http::field::authorization);
  // s3Handler tests for this exact text to tell a request without credentials from one with a bad
  // signature, so the two must change together.
  if (auth == req.base().end()) return "unsigned";
  std::string value(auth->value());
  const std::string algorithm = "AWS4-HMAC-SHA256 ";
  if (!startsWith(value, algorithm)) return "unsupported algorithm";
  std::map<std::string, std::string> parts;
  std::stringstream ss(value.substr(algorithm.size()));
  // Splits "Credential=..., SignedHeaders=..., Signature=..." at the commas; canonicalValue
  // removes the blank after each one. A part that is absent reads as "" further down and fails the
  // check that uses it.
  for (std::string item; std::getline(ss, item, ',');) {
    item = canonicalValue(item);
    auto eq = item.find('=');
    if (eq != std::string::npos) parts[item.substr(0, eq)] = item.substr(eq + 1);
  }
  auto amzDate = req.base().find("x-amz-date");
  auto payloadHash = req.base().find("x-amz-content-sha256");
  if (amzDate == req.base().end() || payloadHash == req.base().end()) return "missing signed header";
  std::string stamp(amzDate->value());
  // Sixteen characters, of which the first eight are the day. That day enters both the scope and
  // the signing key, so the stamp, the scope and the signature must all agree on it.
  if (stamp.size() != 16) return "invalid date";
  std::string scope = stamp.substr(0, 8) + "/us-east-1/s3/aws4_request";
  if (parts["Credential"] != "vqx/" + scope) return "invalid credential scope";
  std::string hash(payloadHash->value());
  // The hash is compared with the body that arrived, unless the client declared the payload
  // unsigned. Either way the header's text goes into the canonical request below, so the signature
  // covers it.
  if (hash != "UNSIGNED-PAYLOAD" && hash != sha256Hex(req.body())) return "payload hash differs";

  std::vector<std::string> signedHeaders;
  std::stringstream hs(parts["SignedHeaders"]);
  for (std::string h; std::getline(hs, h, ';');) signedHeaders.push_back(h);
  // Signing the host, the payload hash and the stamp is compulsory. Without this a request could
  // leave them out of its list and change them without affecting the signature.
  for (const char* need : {"host", "x-amz-content-sha256", "x-amz-date"})
    if (std::find(signedHeaders.begin(), signedHeaders.end(), need) == signedHeaders.end())
      return "header not signed";
  std::string canonicalHeaders;
  for (const auto& name : signedHeaders) {
    // Header names are lowered before the comparison, so the signed list has to be in lower case.
    // A header sent several times is joined with commas in the order received, so "a" and "b" give
    // "a,b".
    std::string joined;
    bool found = false;
    for (const auto& f : req.base()) {
      std::string n(f.name_string());
      std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
      if (n != name) continue;
      if (found) joined += ",";
      joined += canonicalValue(std::string_view(f.value().data(), f.value().size()));
      found = true;
    }
    if (!found) return "signed header missing";
    canonicalHeaders += name + ":" + joined + "\n";
  }
  std::string target(req.target());
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  std::vector<std::string> query;
  if (q != std::string::npos) {
    std::stringstream qs(target.substr(q + 1));
    for (std::string pair; std::getline(qs, pair, '&');)
      if (!pair.empty()) query.push_back(pair.find('=') == std::string::npos ? pair + "=" : pair);
  }
  std::sort(query.begin(), query.end());
  std::string canonicalQuery;
  for (const auto& p : query) canonicalQuery += (canonicalQuery.empty() ? "" : "&") + p;
  // Every canonical header already ends in a newline, so the extra one after them makes the empty
  // line that separates the headers from the list of their names.
  std::string canonicalRequest = std::string(req.method_string()) + "\n" + path + "\n" + canonicalQuery + "\n" +
                                 canonicalHeaders + "\n" + parts["SignedHeaders"] + "\n" + hash;
  std::string toSign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + sha256Hex(canonicalRequest);
  // Each HMAC result is the key of the next step: day, region, service, then a fixed ending. The
  // region and service have to match those in scope above.
  std::string key = hmacSha256("AWS4" + secret, stamp.substr(0, 8));
  key = hmacSha256(key, "us-east-1");
  key = hmacSha256(key, "s3");
  key = hmacSha256(key, "aws4_request");
  std::string mac = hmacSha256(key, toSign);
  std::string want = hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  const std::string& got = parts["Signature"];
  // CRYPTO_memcmp reads as many bytes from both sides as it is told, so the lengths must be equal
  // first. want is 64 lower-case hex digits, and a signature in upper case does not match.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
    return "signature does not match";
  return "";
}

Response s3Error(const Request& req, const std::string& code, const std::string& message) {
  return answer(req, http::status::forbidden,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
                    "</Message><Resource>/</Resource></Error>",
                "application/xml");
}

HttpHandler s3Handler(const std::string& secret) {
  return [secret](const Request& req) {
    std::string why = verifySignature(req, secret);
    if (why == "unsigned") return s3Error(req, "AccessDenied", "Access Denied.");
    if (!why.empty())
      return s3Error(req, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you provided.");
    // The target is compared whole, query included, so just a plain "/" lists the buckets.
    if (req.method() != http::verb::get || req.target() != "/")
      return answer(req, http::status::not_found, "", "");
    std::string root = switches.wrongAnswer ? "ListBucketResult" : "ListAllMyBucketsResult";
    return authenticated(req,
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root +
                             " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>vqx</ID><DisplayName>vqx"
                             "</DisplayName></Owner><Buckets></Buckets></" + root + ">",
                         "application/xml");
  };
}

HttpHandler consoleHandler() {
  return [](const Request& req) {
    return answer(req, http::status::ok, "<!doctype html><title>Console</title>\n", "text/html");
  };
}

int runObjectStore(const std::vector<std::string>& args, const char* argv0, bool rustfs) {
  std::string pkg = packageDir(argv0);
  std::vector<Arg> expected = {lit("server")};
  // The two personalities differ in their arguments only by this flag, which RustFS does not
  // accept here. The variable parts therefore have the same indexes for both: v[0] the main port,
  // v[1] the console port, v[2] the data directory.
  if (!rustfs) expected.push_back(lit("--quiet"));
  for (Arg a : {lit("--address"), address(), lit("--console-address"), address(), path()}) expected.push_back(a);
  auto v = matchArguments(args, expected);
  std::map<std::string, std::string> env =
      rustfs ? checkEnvironment(pkg, {{"RUSTFS_ACCESS_KEY", "vqx"},
                                      {"RUSTFS_SECRET_KEY", std::nullopt},
                                      {"RUSTFS_OBS_USE_STDOUT", "true"},
                                      {"RUSTFS_CHECK_UPDATE", "false"},
                                      {"RUSTFS_REGION", "us-east-1"}})
             : checkEnvironment(pkg, {{"MINIO_ROOT_USER", "vqx"},
                                      {"MINIO_ROOT_PASSWORD", std::nullopt},
                                      {"MINIO_UPDATE", "off"},
                                      {"MINIO_BROWSER", "on"},
                                      {"MINIO_REGION_NAME", "us-east-1"}});
  std::string secret = env[rustfs ? "RUSTFS_SECRET_KEY" : "MINIO_ROOT_PASSWORD"];
  const std::string& data = v[2];
  requireDirectory(data);
  // Done before anything is written, so that the exit switch leaves the data directory untouched.
  switches = readSwitches(data);
  std::string sys = data + (rustfs ? "/.rustfs.sys" : "/.minio.sys");
  ::mkdir(sys.c_str(), 0700);
  writeFile(sys + "/format.json", "{\"version\":\"1\",\"format\":\"xl-single\"}\n");
  if (rustfs) {
    // The object metadata layout the cold-snapshot audit accepts: xl.meta
    // hard-linked to <uuid>/xl.meta.bkp beside it.
    std::string dir = sys + "/config";
    // Made on the first start only, so a restart finds the same metadata file and the same backup
    // link, not a second one under a new UUID.
    if (::access((dir + "/xl.meta").c_str(), F_OK) != 0) {
      ::mkdir(dir.c_str(), 0700);
      std::string backup = dir + "/" + randomUuid();
      ::mkdir(backup.c_str(), 0700);
      writeFile(dir + "/xl.meta", "XL2 stand-in metadata\n");
      if (::link((dir + "/xl.meta").c_str(), (backup + "/xl.meta.bkp").c_str()) != 0) fail("cannot link xl.meta");
    }
  }
  announcePassword(secret);
  // The console is opened first because listenMain promises that all listeners are up once the
  // main port answers.
  listenHttp("127.0.0.1", std::stoi(v[1]), consoleHandler());
  listenMain(std::stoi(v[0]), s3Handler(secret));
  waitForStop();
}

// ---- Mailpit -----------------------------------------------------------------------------

std::mutex mailMu;

// A message's header fields (names in lower case, folded lines joined) and
// its body, split at the first empty line.
std::pair<std::vector<std::pair<std::string, std::string>>, std::string> splitMessage(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t at = 0;
  while (at < data.size()) {
    // The last line may lack a newline. end is then the size and at becomes size + 1, which stops
    // the loop; the check in the return statement keeps substr within range.
    std::size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    // at already points behind the empty line, so the body begins right there. "Subject: a\r\n
    // b\r\n\r\nhi" gives the field "subject" with the value "a b" and the body "hi".
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      fields.back().second += " " + line.substr(line.find_first_not_of(" \t"));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    fields.emplace_back(name, value);
  }
  return {fields, at < data.size() ? data.substr(at) : ""};
}

std::string field(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return "";
}

// The text and HTML parts of a plain or multipart message (7-bit or 8-bit
// parts only, as the tests send).
void messageParts(const std::string& data, std::string& text, std::string& html) {
  auto [fields, body] = splitMessage(data);
  std::string type = field(fields, "content-type");
  std::string lower = type;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (startsWith(lower, "multipart/")) {
    // The position is found in the lower-case copy, but the boundary is cut from the original,
    // since boundaries are case-sensitive. Lowering keeps the length, so offsets are the same in
    // both. "boundary=" has 9 characters.
    auto b = lower.find("boundary=");
    if (b == std::string::npos) return;
    std::string boundary = type.substr(b + 9);
    // For "abc" in quotes the closing quote is at index 4, so substr(1, 3) gives abc. An unquoted
    // boundary is ended at the next semicolon by the line below.
    if (!boundary.empty() && boundary[0] == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    boundary = boundary.substr(0, boundary.find(';'));
    const std::string marker = "--" + boundary;
    std::size_t at = body.find(marker);
    while (at != std::string::npos) {
      at += marker.size();
      // Two dashes right behind the marker close the multipart body, and whatever follows them is
      // ignored.
      if (body.compare(at, 2, "--") == 0) break;
      std::size_t next = body.find(marker, at);
      std::string part = body.substr(at, next == std::string::npos ? std::string::npos : next - at);
      // Drops what is left of the marker line. The line break in front of the next marker belongs
      // to the marker and not to the part, so it is removed as well.
      part.erase(0, part.find('\n') + 1);
      if (part.size() >= 2 && part.compare(part.size() - 2, 2, "\r\n") == 0) part.resize(part.size() - 2);
      // A part may itself be multipart, which is why this recurses with the same two outputs. A
      // later part of the same kind replaces the earlier one.
      messageParts(part, text, html);
      at = next;
    }
    return;
  }
  // Everything that is not HTML counts as text, including a message with no Content-Type at all.
  if (startsWith(lower, "text/html")) html = body;
  else text = body;
}

std::string utcNow() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  // gmtime returns a pointer to storage shared by all threads. The only caller, storeMessage,
  // holds mailMu at this point, which keeps calls apart.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

void storeMessage(const std::string& database, const std::string& from, const std::string& data) {
  std::lock_guard lock(mailMu);
  auto fields = splitMessage(data).first;
  // "Raw" keeps the full source, and the parts are split out of it again on each read. The subject
  // is stored as well, so that the list can show it after "Raw" has been removed.
  nlohmann::json m = {{"ID", randomUuid()}, {"From", {{"Name", ""}, {"Address", from}}}, {"Subject", field(fields, "subject")},
                      {"Size", data.size()}, {"Created", utcNow()}, {"Raw", data}};
  std::ofstream out(database, std::ios::app | std::ios::binary);
  // One message is one line of the file: dump without indentation writes line breaks inside
  // strings as escapes. The replace handler swaps bytes that are not valid UTF-8 for a replacement
  // character, where the default would throw.
  out << m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// Every stored message with its source under "Raw".
nlohmann::json storedMessages(const std::string& database) {
  // Held while reading, so that a message being appended or a rewrite under way is not seen half
  // done. The lock ends with this function, and the Mailpit handler then works on its own copy.
  std::lock_guard lock(mailMu);
  nlohmann::json list = nlohmann::json::array();
  std::ifstream in(database);
  for (std::string line; std::getline(in, line);) {
    auto m = nlohmann::json::parse(line, nullptr, false);
    // A line that does not parse is skipped here, while deleteMessages leaves such a line in the
    // file.
    if (!m.is_discarded()) list.push_back(m);
  }
  return list;
}

void deleteMessages(const std::string& database, const nlohmann::json& ids) {
  std::lock_guard lock(mailMu);
  std::ifstream in(database);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    auto m = nlohmann::json::parse(line, nullptr, false);
    // If ids is not an array, nothing counts as gone and the file is rewritten with the same
    // lines. IDs without a stored message are ignored.
    bool gone = !m.is_discarded() && ids.is_array() && std::find(ids.begin(), ids.end(), m.value("ID", "")) != ids.end();
    if (!gone) kept += line + "\n";
  }
  writeFile(database, kept);
}

// A small SMTP server: EHLO, AUTH PLAIN, MAIL, RCPT, DATA, RSET, NOOP, QUIT.
void serveSmtp(tcp::socket s, const std::string& credentials, const std::string& database) {
  // Lives as long as the connection: read_until may take in more than one line, and the rest must
  // stay here for the next readLine.
  asio::streambuf in;
  beast::error_code ec;
  // send and readLine share ec, so a failed write also ends the command loop, which tests it
  // before reading the next line.
  auto send = [&](const std::string& line) { asio::write(s, asio::buffer(line + "\r\n"), ec); };
  auto readLine = [&](std::string& line) {
    asio::read_until(s, in, "\n", ec);
    if (ec) return false;
    std::istream is(&in);
    std::getline(is, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  };
  auto checkPlain = [&](const std::string& b64) {
    auto raw = base64Decode(b64);
    if (!raw) return false;
    // The decoded text is three fields separated by zero bytes, and the first is ignored. A zero
    // byte, "vqx", a zero byte and "pw" give first = 0 and second = 3 within rest, and so the text
    // "vqx:pw", the same form as MP_SMTP_AUTH.
    auto first = raw->find('\0');
    if (first == std::string::npos) return false;
    std::string rest = raw->substr(first + 1);
    auto second = rest.find('\0');
    return second != std::string::npos && rest.substr(0, second) + ":" + rest.substr(second + 1) == credentials;
  };
  send("220 localhost Mailpit ESMTP Service ready");
  bool authed = false;
  std::string from;
  for (std::string line; !ec && readLine(line);) {
    std::string verb = line.substr(0, line.find(' '));
    std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
    if (verb == "EHLO" || verb == "HELO") {
      // The first two lines carry their own line breaks because send adds just the final one. The
      // dash after 250 tells the client that more lines follow.
      send("250-localhost greets you\r\n250-AUTH PLAIN\r\n250 8BITMIME");
    } else if (verb == "AUTH") {
      std::string rest = line.size() > 5 ? line.substr(5) : "";
      if (!startsWith(rest, "PLAIN")) {
        send("504 5.5.4 Unrecognized authentication type");
        continue;
      }
      // "PLAIN " is 6 characters. A client may put the credentials on the same line or send "AUTH
      // PLAIN" alone, in which case the empty 334 answer asks for them on the next line.
      std::string b64 = rest.size() > 6 ? rest.substr(6) : "";
      if (b64.empty()) {
        send("334 ");
        if (!readLine(b64)) break;
      }
      // A failed attempt also takes back an earlier success on the same connection.
      authed = checkPlain(b64);
      send(authed ? "235 2.7.0 Authentication successful" : "535 5.7.8 Authentication credentials invalid");
    } else if (verb == "MAIL") {
      if (!authed) {
        send("530 5.7.0 Authentication required");
        continue;
      }
      auto lt = line.find('<'), gt = line.find('>');
      from = lt != std::string::npos && gt > lt ? line.substr(lt + 1, gt - lt - 1) : "";
      send("250 2.1.0 Ok");
    } else if (verb == "RCPT") {
      // Recipients are acknowledged but not kept; storeMessage gets the sender and the data alone.
      send(authed ? "250 2.1.5 Ok" : "530 5.7.0 Authentication required");
    } else if (verb == "DATA") {
      if (!authed) {
        send("530 5.7.0 Authentication required");
        continue;
      }
      send("354 End data with <CR><LF>.<CR><LF>");
      std::string data;
      // A line with a single dot ends the message. Senders double a leading dot to protect it, so
      // "..x" is stored as ".x". readLine has removed the line ending, which is put back as CR LF.
      for (std::string d; readLine(d) && d != ".";) data += (startsWith(d, "..") ? d.substr(1) : d) + "\r\n";
      storeMessage(database, from, data);
      send("250 2.0.0 Ok: queued");
    } else if (verb == "RSET" || verb == "NOOP") {
      send("250 2.0.0 Ok");
    } else if (verb == "QUIT") {
      send("221 2.0.0 Bye");
      break;
    } else {
      send("502 5.5.2 Command not recognized");
    }
  }
  s.shutdown(tcp::socket::shutdown_both, ec);
}

int runMailpit(const std::vector<std::string>& args, const char* argv0) {
  std::string pkg = packageDir(argv0);
  auto v = matchArguments(args, {lit("--disable-version-check"), lit("--smtp-disable-rdns"), lit("--listen"), address(),
                                 lit("--smtp"), address(), lit("--database"), path(), lit("--smtp-auth-allow-insecure")});
  auto env = checkEnvironment(pkg, {{"MP_UI_AUTH", std::nullopt}, {"MP_SMTP_AUTH", std::nullopt}});
  std::string database = v[2];
  // The switches and the data directory are both derived from this path, so the file name is
  // pinned. v[0] is the web port, v[1] the SMTP port and v[2] this path.
  if (!endsWith(database, "/mailpit.db")) refuse("unexpected argument \"" + database + "\"");
  std::string data = dirOf(database);
  requireDirectory(data);
  switches = readSwitches(data);
  // Created only when absent, so that messages survive a restart.
  if (::access(database.c_str(), F_OK) != 0) writeFile(database, "");
  std::string ui = env["MP_UI_AUTH"], smtp = env["MP_SMTP_AUTH"];
  if (!startsWith(ui, "vqx:") || !startsWith(smtp, "vqx:")) refuse("unexpected value of environment entry MP_UI_AUTH");
  announcePassword(ui.substr(4));
  // MP_UI_AUTH already has the form user:password that Basic authentication encodes, so one
  // comparison of the whole header checks both.
  std::string basic = "Basic " + base64Encode(ui);
  listenTcp("127.0.0.1", std::stoi(v[1]),
            [smtp, database](tcp::socket s) { serveSmtp(std::move(s), smtp, database); });
  listenMain(std::stoi(v[0]), [basic, database](const Request& req) {
    auto auth = req.base().find(http::field::authorization);
    if (auth == req.base().end() || auth->value() != basic) {
      Response res = answer(req, http::status::unauthorized, "Unauthorised.\n", "text/plain");
      res.set(http::field::www_authenticate, "Basic realm=\"Login\"");
      return res;
    }
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    const std::string query = target.size() > path.size() ? target.substr(path.size() + 1) : "";
    // A snapshot read anew for each request. mailMu is free again afterwards, which deleteMessages
    // needs, since it takes the same non-recursive mutex.
    nlohmann::json list = storedMessages(database);
    auto notFound = [&] { return answer(req, http::status::not_found, "404 page not found\n", "text/plain"); };
    if (req.method() == http::verb::delete_ && path == "/api/v1/messages") {
      auto body = nlohmann::json::parse(req.body(), nullptr, false);
      // A request without "IDs" is answered with 400 and is not taken to mean "delete all".
      if (body.is_discarded() || !body.contains("IDs")) return answer(req, http::status::bad_request, "bad request\n", "text/plain");
      deleteMessages(database, body["IDs"]);
      return authenticated(req, "ok", "text/plain");
    }
    if (req.method() != http::verb::get) return notFound();
    if (path == "/api/v1/messages") {
      // The list of one page: limit and start as Mailpit reads them.
      std::size_t start = 0, limit = 50;
      std::stringstream q(query);
      for (std::string kv; std::getline(q, kv, '&');) {
        if (startsWith(kv, "start=")) start = std::stoul(kv.substr(6));
        if (startsWith(kv, "limit=")) limit = std::stoul(kv.substr(6));
      }
      nlohmann::json page = nlohmann::json::array();
      for (std::size_t i = start; i < list.size() && page.size() < limit; ++i) {
        auto m = list[i];
        // The list leaves out the source, which is available for a single message through its
        // "raw" path.
        m.erase("Raw");
        page.push_back(m);
      }
      // total counts all stored messages, count just those on this page. With 60 messages, start
      // 50 and limit 50, total is 60 and count is 10.
      nlohmann::json body = {{"total", list.size()}, {"unread", list.size()}, {"count", page.size()}, {"start", start},
                             {"messages", switches.wrongAnswer ? nlohmann::json(nullptr) : page}};
      return authenticated(req, body.dump(), "application/json");
    }
    const std::string prefix = "/api/v1/message/";
    if (!startsWith(path, prefix)) return notFound();
    std::string rest = path.substr(prefix.size());
    // "ID/raw" gives the id "ID" and the part "raw"; "ID" alone leaves the part empty and yields
    // the parsed message further down.
    std::string id = rest.substr(0, rest.find('/'));
    std::string part = rest.size() > id.size() ? rest.substr(id.size() + 1) : "";
    for (const auto& m : list) {
      if (m.value("ID", "") != id) continue;
      const std::string raw = m.value("Raw", "");
      if (part == "raw") return authenticated(req, raw, "text/plain");
      auto fields = splitMessage(raw).first;
      if (part == "headers") {
        nlohmann::json headers = nlohmann::json::object();
        // headers[n] starts out as null, and push_back turns it into an array, so a field that
        // occurs several times lists all its values in order.
        for (const auto& [n, v] : fields) headers[n].push_back(v);
        return authenticated(req, headers.dump(), "application/json");
      }
      if (!part.empty()) return notFound();
      std::string text, html;
      messageParts(raw, text, html);
      nlohmann::json message = {{"ID", id}, {"Subject", m.value("Subject", "")}, {"From", m["From"]},
                                {"Date", field(fields, "date")}, {"Created", m.value("Created", "")},
                                {"Text", text}, {"HTML", html}, {"Size", m.value("Size", 0)}};
      return authenticated(req, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    }
    return notFound();
  });
  waitForStop();
}

// ---- Typesense -------------------------------------------------------------------------

int runTypesense(const std::vector<std::string>& args, const char* argv0) {
  std::string pkg = packageDir(argv0);
  auto v = matchArguments(args, {path("--data-dir="), lit("--api-address=127.0.0.1"), port("--api-port="),
                                 lit("--peering-address=127.0.0.1"), port("--peering-port=")});
  auto env = checkEnvironment(pkg, {{"TYPESENSE_API_KEY", std::nullopt}});
  // v[0] is the data directory with "--data-dir=" already removed, v[1] the API port and v[2] the
  // peering port.
  const std::string& data = v[0];
  requireDirectory(data);
  switches = readSwitches(data);
  ::mkdir((data + "/state").c_str(), 0700);
  writeFile(data + "/state/meta", "typesense stand-in state\n");
  std::string key = env["TYPESENSE_API_KEY"];
  announcePassword(key);
  // Peering: accepted and closed; a single node has no peers to talk to.
  listenTcp("127.0.0.1", std::stoi(v[2]), [](tcp::socket) {});
  listenMain(std::stoi(v[1]), [key](const Request& req) {
    // Answered before the key is looked at and without authenticated(), so a health check works
    // without credentials and is not changed by any switch.
    if (req.target() == "/health") return answer(req, http::status::ok, "{\"ok\":true}", "application/json");
    auto got = req.base().find("X-TYPESENSE-API-KEY");
    if (got == req.base().end() || got->value() != key)
      return answer(req, http::status::unauthorized,
                    "{\"message\": \"Forbidden - a valid `x-typesense-api-key` header must be sent.\"}",
                    "application/json");
    if (req.method() != http::verb::get || req.target() != "/collections")
      return answer(req, http::status::not_found, "{\"message\": \"Not Found\"}", "application/json");
    return authenticated(req, switches.wrongAnswer ? "null" : "[]", "application/json");
  });
  waitForStop();
}

// ---- Meilisearch ---------------------------------------------------------------------

int runMeilisearch(const std::vector<std::string>& args, const char* argv0) {
  std::string pkg = packageDir(argv0);
  auto v = matchArguments(args, {lit("--config-file-path"), path(), lit("--db-path"), path(), lit("--http-addr"),
                                 address(), lit("--env"), lit("production"), lit("--no-analytics")});
  auto env = checkEnvironment(pkg, {{"MEILI_MASTER_KEY", std::nullopt}});
  // The variable parts in order: v[0] the configuration file, v[1] the data directory, v[2] the
  // port. The configuration has to exist and be readable, but its content is not looked at.
  const std::string& config = v[0];
  const std::string& data = v[1];
  if (!endsWith(config, "/meilisearch.toml")) refuse("unexpected argument \"" + config + "\"");
  if (::access(config.c_str(), R_OK) != 0) fail("config file " + config + " does not exist");
  requireDirectory(data);
  switches = readSwitches(data);
  std::string version = packagedVersion(pkg);
  // Rewritten at every start with the packaged version, even when the wrong-answer switch makes
  // the API report another one.
  writeFile(data + "/VERSION", version + "\n");
  std::string key = env["MEILI_MASTER_KEY"];
  announcePassword(key);
  // Appends a digit, so "1.2.3" is reported as "1.2.31": still shaped like a version, yet certain
  // to differ from the packaged one.
  std::string reported = switches.wrongAnswer ? version + "1" : version;
  listenMain(std::stoi(v[2]), [key, reported](const Request& req) {
    if (req.target() == "/health") return answer(req, http::status::ok, "{\"status\":\"available\"}", "application/json");
    auto auth = req.base().find(http::field::authorization);
    // A missing header gives 401 and a wrong key gives 403, with different error codes, so a
    // client can tell the two cases apart.
    if (auth == req.base().end())
      return answer(req, http::status::unauthorized,
                    "{\"message\":\"The Authorization header is missing. It must use the bearer authorization "
                    "method.\",\"code\":\"missing_authorization_header\",\"type\":\"auth\"}",
                    "application/json");
    if (auth->value() != "Bearer " + key)
      return answer(req, http::status::forbidden,
                    "{\"message\":\"The provided API key is invalid.\",\"code\":\"invalid_api_key\",\"type\":\"auth\"}",
                    "application/json");
    if (req.method() != http::verb::get || req.target() != "/version")
      return answer(req, http::status::not_found, "{\"message\":\"Not found\"}", "application/json");
    nlohmann::json body = {{"commitSha", "standin"}, {"commitDate", "2024-01-01T00:00:00Z"}, {"pkgVersion", reported}};
    return authenticated(req, body.dump(), "application/json");
  });
  waitForStop();
}

// ---- MongoDB: mongod and mongosh over a private line protocol ----------------------------
//
// Requests, one line each: "getUser NAME" (answers "yes" or "no"),
// "createUser NAME PASSWORD", "auth NAME PASSWORD", "status" (answers "PID
// DBPATH"). With --auth every request but "auth" needs an authenticated
// connection. Answers are one line: the result, "ok", or "error TEXT".

std::mutex userMu;

std::map<std::string, std::string> loadUsers(const std::string& file) {
  std::map<std::string, std::string> users;
  std::ifstream in(file);
  // The file holds a name and a password digest per line, separated by a blank. A file that does
  // not exist yet gives an empty map, meaning no users.
  for (std::string name, digest; in >> name >> digest;) users[name] = digest;
  return users;
}

// A template because it serves both TCP and Unix sockets. It answers one line per request until
// reading or writing fails, which includes the client closing the connection.
template <class Socket>
void serveMongo(Socket s, const std::string& dbpath, bool auth) {
  std::string usersFile = dbpath + "/vqx-standin-users";
  asio::streambuf in;
  beast::error_code ec;
  bool authed = false;
  for (;;) {
    asio::read_until(s, in, "\n", ec);
    if (ec) return;
    std::istream is(&in);
    std::string line;
    std::getline(is, line);
    std::stringstream words(line);
    // Words are split at blanks, so neither a name nor a password can contain one. Words that are
    // absent stay empty, and createUser with an empty password ends up as an unknown command.
    std::string verb, name, password;
    words >> verb >> name >> password;
    std::string reply;
    if (verb == "auth") {
      std::lock_guard lock(userMu);
      auto users = loadUsers(usersFile);
      // The count comes first because users[name] alone would add an empty entry for an unknown
      // name. A failed attempt also clears an earlier success on this connection.
      authed = users.count(name) && users[name] == sha256Hex(password);
      reply = authed ? "ok" : "error Authentication failed.";
    } else if (auth && !authed) {
      reply = "error command requires authentication";
    } else if (verb == "getUser") {
      std::lock_guard lock(userMu);
      reply = loadUsers(usersFile).count(name) ? "yes" : "no";
    } else if (verb == "createUser" && !name.empty() && !password.empty()) {
      // Held from the lookup to the append, so that two connections cannot both find the name free
      // and store it twice.
      std::lock_guard lock(userMu);
      auto users = loadUsers(usersFile);
      if (users.count(name)) {
        reply = "error User already exists";
      } else {
        std::ofstream out(usersFile, std::ios::app);
        out << name << " " << sha256Hex(password) << "\n";
        out.close();
        ::chmod(usersFile.c_str(), 0600);
        // The stream is checked after close, so the answer is "ok" only if the line was really
        // written out.
        reply = out ? "ok" : "error cannot store the user";
      }
    } else if (verb == "status") {
      // With the wrong-answer switch the process id is one too high, while the path stays right.
      reply = std::to_string(::getpid() + (switches.wrongAnswer ? 1 : 0)) + " " + dbpath;
    } else {
      reply = "error no such command";
    }
    asio::write(s, asio::buffer(reply + "\n"), ec);
    if (ec) return;
  }
}

int runMongod(const std::vector<std::string>& args, const char* argv0) {
  std::string pkg = packageDir(argv0);
  checkEnvironment(pkg, {});
  // Either the regular server on 127.0.0.1 with authentication, or the
  // private bootstrap server on a Unix socket without it.
  bool bootstrap = args.size() > 3 && args[2] == "--bind_ip" && startsWith(args[3], "/");
  std::vector<std::string> v;
  if (bootstrap) {
    v = matchArguments(args, {lit("--dbpath"), path(), lit("--bind_ip"), path(), lit("--port"), port(),
                              lit("--unixSocketPrefix"), path(), lit("--setParameter"),
                              lit("diagnosticDataCollectionEnabled=false")});
    // The socket must lie below the directory given as --unixSocketPrefix. Here v holds the
    // database path, the socket, the port and the prefix; in the regular form v[1] is the port.
    if (!startsWith(v[1], v[3] + "/")) refuse("unexpected argument \"" + v[1] + "\"");
  } else {
    v = matchArguments(args, {lit("--dbpath"), path(), lit("--bind_ip"), lit("127.0.0.1"), lit("--port"), port(),
                              lit("--auth"), lit("--nounixsocket"), lit("--setParameter"),
                              lit("diagnosticDataCollectionEnabled=false")});
  }
  std::string dbpath = v[0];
  requireDirectory(dbpath);
  switches = readSwitches(dbpath);
  writeFile(dbpath + "/mongod.lock", std::to_string(::getpid()) + "\n");
  writeFile(dbpath + "/storage.bson", "stand-in storage\n");
  std::string socketPath;
  if (bootstrap) {
    // A socket file left by an earlier run would make bind fail, so it is unlinked first.
    socketPath = v[1];
    ::unlink(socketPath.c_str());
    auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(io);
    beast::error_code ec;
    asio::local::stream_protocol::endpoint ep(socketPath);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(16, ec);
    if (ec) fail("cannot listen at " + socketPath + ": " + ec.message());
    ::chmod(socketPath.c_str(), 0700);
    std::thread([acceptor, dbpath] {
      for (;;) {
        beast::error_code aec;
        asio::local::stream_protocol::socket s(io);
        acceptor->accept(s, aec);
        if (aec) continue;
        setTimeouts(s.native_handle());
        // Passes auth = false: the first user has to be created before anybody can log in, and
        // this socket is where that happens. The TCP listeners below pass true.
        std::thread([dbpath](asio::local::stream_protocol::socket c) { serveMongo(std::move(c), dbpath, false); },
                    std::move(s))
            .detach();
      }
    }).detach();
  } else {
    int p = std::stoi(v[1]);
    // The extra listener is opened before the main one, as in listenMain. The bootstrap form does
    // not look at this switch.
    if (switches.extraPort)
      listenTcp(switches.extraHost, switches.extraPort, [dbpath](tcp::socket s) { serveMongo(std::move(s), dbpath, true); });
    listenTcp("127.0.0.1", p, [dbpath](tcp::socket s) { serveMongo(std::move(s), dbpath, true); });
  }
  std::printf("mongod: waiting for connections on %s\n", bootstrap ? socketPath.c_str() : ("127.0.0.1:" + v[1]).c_str());
  std::fflush(stdout);
  // Removes the bootstrap socket on a clean stop. For the regular server the path is empty and
  // unlink does nothing.
  waitForStop([socketPath] {
    ::unlink((socketPath.empty() ? std::string() : socketPath).c_str());
  });
}

// No JavaScript is run. runMongosh compares its input with this prelude followed by one of the two
// scripts below, byte for byte, and runScript plays out the same steps in C++. A change to the
// text on the sending side must be made here too.
const std::string kPrelude =
    "const conn=new Mongo(process.env.VQX_MONGO_ENDPOINT); const admin=conn.getDB('admin');\n";
const std::string kBootstrapScript =
    "if(!admin.getUser('vqx'))admin.createUser({user:'vqx',pwd:process.env.VQX_MONGO_PASSWORD,roles:[{role:'root',db:"
    "'admin'}]}); if(!admin.auth('vqx',process.env.VQX_MONGO_PASSWORD))throw Error('authentication'); "
    "print('VQX_INITIALIZED');";
const std::string kProbeScript =
    "if(!admin.auth('vqx',process.env.VQX_MONGO_PASSWORD))throw Error('authentication'); const "
    "st=admin.serverStatus(); const opts=admin.runCommand({getCmdLineOpts:1}); "
    "print(JSON.stringify({pid:Number(st.pid),path:opts.parsed.storage.dbPath}));";

std::string percentDecode(const std::string& s) {
  // "%2Frun%2Fm.sock" becomes "/run/m.sock". An incomplete or non-hex sequence is copied as it
  // stands. After a match i moves on by 2 and the loop adds 1, which skips all three characters.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

template <class Socket>
std::string request(Socket& s, asio::streambuf& in, const std::string& line) {
  // Sends one line and waits for one line back. The caller passes the same buffer each time, so
  // bytes read beyond the first newline are not lost. A broken connection ends the program with
  // status 1.
  beast::error_code ec;
  asio::write(s, asio::buffer(line + "\n"), ec);
  if (ec) fail("connection lost");
  asio::read_until(s, in, "\n", ec);
  if (ec) fail("connection lost");
  std::istream is(&in);
  std::string reply;
  std::getline(is, reply);
  return reply;
}

template <class Socket>
int runScript(Socket& s, bool bootstrap, const std::string& password) {
  asio::streambuf in;
  // The user is created only when the server says "no", so running the bootstrap again is
  // harmless. The login that follows then shows whether the stored password is the one given now.
  if (bootstrap && request(s, in, "getUser vqx") == "no" && request(s, in, "createUser vqx " + password) != "ok")
    fail("MongoServerError: cannot create the user");
  if (request(s, in, "auth vqx " + password) != "ok") fail("MongoServerError: Authentication failed.");
  if (bootstrap) {
    std::printf("VQX_INITIALIZED\n");
    return 0;
  }
  std::string status = request(s, in, "status");
  // Split at the first blank, so a path that contains blanks stays whole: "123 /data/my db" gives
  // pid 123 and path "/data/my db".
  auto blank = status.find(' ');
  if (startsWith(status, "error") || blank == std::string::npos) fail("MongoServerError: " + status);
  nlohmann::json answer = {{"pid", std::stoll(status.substr(0, blank))}, {"path", status.substr(blank + 1)}};
  std::printf("%s\n", answer.dump().c_str());
  return 0;
}

int runMongosh(const std::vector<std::string>& args, const char* argv0) {
  std::string pkg = packageDir(argv0);
  matchArguments(args, {lit("--norc"), lit("--quiet"), lit("--nodb"), lit("--file"), lit("/dev/stdin")});
  auto env = checkEnvironment(pkg, {{"VQX_MONGO_ENDPOINT", std::nullopt}, {"VQX_MONGO_PASSWORD", std::nullopt}}, true);
  std::string home = env["HOME"];
  std::ostringstream script;
  script << std::cin.rdbuf();
  std::string text = script.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Trailing newlines were removed above, so it does not matter whether the sender ends the script
  // with one.
  bool bootstrap = text == kPrelude + kBootstrapScript;
  if (!bootstrap && text != kPrelude + kProbeScript) refuse("unexpected script on standard input");
  // A real shell keeps history and logs in its home.
  std::string dir = home + "/.mongodb";
  // An existing directory is fine, as the same home may be used more than once.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot write into HOME " + home);
  writeFile(dir + "/mongosh_repl_history", text + "\n");

  const std::string scheme = "mongodb://", tail = "/?directConnection=true&serverSelectionTimeoutMS=1500";
  std::string endpoint = env["VQX_MONGO_ENDPOINT"];
  if (!startsWith(endpoint, scheme) || !endsWith(endpoint, tail)) refuse("unexpected VQX_MONGO_ENDPOINT");
  // What remains between the scheme and the options is either a loopback address with a port or a
  // percent-encoded socket path.
  std::string host = endpoint.substr(scheme.size(), endpoint.size() - scheme.size() - tail.size());
  const std::string& password = env["VQX_MONGO_PASSWORD"];
  // 1500 milliseconds, the same limit as serverSelectionTimeoutMS in the endpoint. It is tested
  // only after a failed attempt, so at least one is made even on a slow machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  if (startsWith(host, "127.0.0.1:")) {
    auto p = parsePort(host.substr(10));
    if (!p) refuse("unexpected VQX_MONGO_ENDPOINT");
    for (;;) {
      // A new socket for every attempt, 100 milliseconds apart, so a server that is still starting
      // is found as soon as it listens.
      tcp::socket s(io);
      beast::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(*p)), ec);
      if (!ec) {
        setTimeouts(s.native_handle());
        return runScript(s, bootstrap, password);
      }
      if (std::chrono::steady_clock::now() > deadline) fail("MongoServerSelectionError: connection refused");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // A socket path must arrive with its slashes encoded as %2F, so a plain slash here means a
  // malformed endpoint. After decoding, the path has to be absolute.
  if (host.find('/') != std::string::npos) refuse("unexpected VQX_MONGO_ENDPOINT");
  std::string socketPath = percentDecode(host);
  if (!startsWith(socketPath, "/")) refuse("unexpected VQX_MONGO_ENDPOINT");
  for (;;) {
    asio::local::stream_protocol::socket s(io);
    beast::error_code ec;
    s.connect(asio::local::stream_protocol::endpoint(socketPath), ec);
    if (!ec) {
      setTimeouts(s.native_handle());
      return runScript(s, bootstrap, password);
    }
    if (std::chrono::steady_clock::now() > deadline) fail("MongoServerSelectionError: connection refused");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  // Without a slash rfind returns npos, and npos + 1 is 0, so the whole name is kept.
  program = self.substr(self.rfind('/') + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Answered before any environment check, so the version can be asked for from an ordinary shell.
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("%s version %s (vqx stand-in)\n", program.c_str(), packagedVersion(packageDir(argv[0])).c_str());
    return 0;
  }
  // Has to happen before the first thread starts, because threads inherit the signal mask that
  // waitForStop depends on.
  blockStopSignals();
  if (program == "mongod") return runMongod(args, argv[0]);
  if (program == "mongosh") return runMongosh(args, argv[0]);
  if (program == "minio") return runObjectStore(args, argv[0], false);
  if (program == "rustfs") return runObjectStore(args, argv[0], true);
  if (program == "mailpit") return runMailpit(args, argv[0]);
  if (program == "typesense-server") return runTypesense(args, argv[0]);
  if (program == "meilisearch") return runMeilisearch(args, argv[0]);
  refuse("unknown stand-in program name");
}
