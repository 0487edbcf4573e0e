// The DTLS certificate a peer presents is bound to the signed description it sent: each of its
// "a=fingerprint" lines must be the hash of that certificate. webrtcbin does not check this itself,
// so both ends (host and viewer peers) call verify_peer_certificates once their connection is up.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "remote/error.h"

typedef struct _GstElement GstElement;

namespace zd::remote {

struct Fingerprint {
  std::string algorithm;  // lower case, as "sha-256"
  std::vector<std::uint8_t> digest;
};

// Every "a=fingerprint" line of the description, session and media level alike. A line that does
// not read as an algorithm and colon-separated hex pairs is kept with an empty digest, so that it
// can never count as a match.
std::vector<Fingerprint> sdp_fingerprints(std::string_view sdp);

// Whether the first certificate of `pem` hashes to the description's fingerprints: every line of a
// supported algorithm (sha-256, sha-384, sha-512) must match, and there must be at least one.
Result<void> certificate_matches(std::string_view pem, const std::vector<Fingerprint>& fingerprints);

// Checks the remote certificate of every DTLS transport of a connected webrtcbin against the
// fingerprints of its remote description. Fails when a transport has no certificate yet.
Result<void> verify_peer_certificates(GstElement* webrtcbin);

}  // namespace zd::remote
