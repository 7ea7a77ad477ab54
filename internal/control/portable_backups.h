// Portable service backups: a private directory outside the data root, laid
// out as a small data root of its own, that holds one local backup with the
// engine package it was made with:
//
//   bundle.json                          the record below, written last
//   packages/<package id>/               the verified engine package
//   backups/<service id>/<backup id>/    data/, credentials.json,
//                                        manifest.json, summary.json
//
// The package store and the backup reader run on it unchanged. A directory
// without bundle.json is never imported, and an import never writes into it.
#pragma once

#include <string>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::control {

inline constexpr std::string_view kPortableFormat = "vqx-private-service-backup";
inline constexpr std::string_view kBundleFile = "bundle.json";

// bundle.json, members in this order.
struct PortableBackup {
  int schemaVersion = 1;
  std::string format{kPortableFormat};
  std::string serviceID;
  std::string backupID;
  std::string kind;
  // The package the backup was made with (after an update it can differ
  // from the service's current one).
  std::string packageID;
  std::string architecture = "amd64";
  // Lowercase hexadecimal SHA-256 of manifest.json's bytes.
  std::string manifestSHA256;

  bool operator==(const PortableBackup&) const = default;
};

core::Json toJson(const PortableBackup& bundle);
// The record when it is one this build can import: schema 1, the format,
// service and package ids that are valid names, a 32-hex backup id and
// amd64; anything else, a member of another type included, is "invalid
// backup bundle or different CPU architecture".
Result<PortableBackup> portableBackupFromJson(const core::Json& value);

// Whether destination may become a new portable directory for the data root
// root: a clean absolute path other than "/" that neither is, lies inside
// nor contains the data root ("choose a new absolute export directory
// outside VQX's data root"); nothing there yet, not even a dangling link
// ("export destination already exists; it was left untouched"); every
// ancestor up to "/", looked at without following links, a real directory
// ("export destination may not traverse symbolic links") that is sticky if
// others may write to it ("export parent is writable by another account");
// the parent this account's own unless sticky ("export parent must belong to
// this account"). An ancestor that cannot be looked at gives lstat's error.
Status exportDestination(const std::string& destination, const std::string& root);

}  // namespace vqx::control
