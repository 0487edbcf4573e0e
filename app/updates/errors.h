// Failures of the update check and install, and the one sentence each becomes for the user.
#pragma once
#include <string>

namespace zd::updates {

struct UpdateError {
  enum class Kind {
    Io,             // a file-system step failed, or no temporary folder lies on the app's volume
    NoManifest,     // the manifest could not be read or parsed, or names no archive for this system
    Network,        // the server could not be reached, or answered with a failure status
    NotPublished,   // nothing is published at the address: its host name is unknown, or its server has no
                    // such file (404, 410); to the user the same as Network
    Signature,      // the signature is invalid, undecodable, for another version or names none
    RestoreFailed,  // the install failed and the previous app could not be put back (text: where it is)
    Refused,        // an administrator's permission was refused
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;  // the failure's own text

  static UpdateError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static UpdateError no_manifest(std::string t) { return {Kind::NoManifest, std::move(t)}; }
  static UpdateError network(std::string t) { return {Kind::Network, std::move(t)}; }
  static UpdateError not_published(std::string t) { return {Kind::NotPublished, std::move(t)}; }
  static UpdateError signature(std::string t) { return {Kind::Signature, std::move(t)}; }
  static UpdateError other(std::string t) { return {Kind::Other, std::move(t)}; }
};

std::string friendly(const UpdateError& e);

}  // namespace zd::updates
