// Trust of the router's local certificate authority by this computer: its
// root certificate copied into the system trust store through sudo, under a
// name of this account and data root.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "internal/catalog/sha256.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/web/manager.h"

namespace vqx::web {

namespace {

// The first PEM block of text must be a certificate with nothing but white
// space after it; it is returned parsed.
Result<std::unique_ptr<X509, decltype(&X509_free)>> onePemCertificate(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  bool read = bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
  std::string type = read ? name : "";
  std::string der = read ? std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length)) : "";
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  bool rest = true;
  if (read) {
    char* tail = nullptr;
    long n = BIO_get_mem_data(bio.get(), &tail);
    rest = !core::trimSpace(std::string_view(tail, static_cast<std::size_t>(n))).empty();
  }
  if (!read || type != "CERTIFICATE" || rest) return core::fail("local CA file is not one PEM certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  return cert;
}

// The links the trust-store update made for an entry in the directory of
// trusted certificates: NAME.pem to the entry, and each hash link (HASH.N)
// to NAME.pem. The update adds them but does not take them away once the
// entry is gone, so a removal that left them would leave two dangling links
// where every TLS client looks. Links of other entries stay.
std::vector<std::string> entryLinks(const std::string& directory, const std::string& entry) {
  namespace fs = std::filesystem;
  const std::string name = fs::path(entry).stem().string() + ".pem";
  const std::string pem = directory + "/" + name;
  std::vector<std::string> links;
  auto names = core::listDirectory(directory);
  if (!names) return links;
  for (const auto& n : *names) {
    const std::string path = directory + "/" + n;
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) continue;
    if (path == pem ? target == entry : target == name || target == pem) links.push_back(path);
  }
  return links;
}

}  // namespace

std::string Manager::trustEntry() const {
  return "/usr/local/share/ca-certificates/vqx-" + uid + "-" + catalog::sha256Hex(root).substr(0, 16) + ".crt";
}

Status Manager::localTrust(const core::Context& ctx, bool install) const {
  std::string source = webDirectory() + "/storage/pki/authorities/local/root.crt";
  if (auto s = ownedPath(source, false, false); !s) {
    return core::fail("local CA is not available; add a --tls local site first: " + s.error().message, s.error().code);
  }
  auto text = core::readFileNoFollow(source, kMaxAuthorityFile);
  if (!text) return std::unexpected(text.error());
  auto cert = onePemCertificate(*text);
  if (!cert) return std::unexpected(cert.error());
  X509* x = cert->get();
  bool authority = x != nullptr && (X509_get_extension_flags(x) & EXFLAG_INVALID) == 0 &&
                   (X509_get_extension_flags(x) & EXFLAG_CA) != 0;
  bool selfSigned = authority && X509_verify(x, X509_get0_pubkey(x)) == 1;
  ERR_clear_error();
  if (!selfSigned) return core::fail("local CA is not a valid self-signed authority");

  std::string entry = trustEntry();
  auto installed = core::readFileNoFollow(entry, kMaxAuthorityFile);
  if (installed && *installed != *text) {
    return core::fail("a different CA occupies this workspace's trust entry; inspect it before replacing it");
  }
  if (!installed && installed.error().code != ENOENT) return std::unexpected(installed.error());
  std::vector<std::string> change = install ? std::vector<std::string>{"/usr/bin/install", "-o", "root", "-g", "root",
                                                                       "-m", "0644", "--", source, entry}
                                            : std::vector<std::string>{"/usr/bin/rm", "-f", "--", entry};
  if (!install) {
    for (auto& link : entryLinks(trustLinks, entry)) change.push_back(std::move(link));
  }
  if (auto r = runCommand(ctx, true, "sudo", change); !r.status) return r.status;
  return runCommand(ctx, true, "sudo", {std::string(kTrustStoreUpdate)}).status;
}

}  // namespace vqx::web
