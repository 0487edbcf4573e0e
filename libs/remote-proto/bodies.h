// The bodies of the three sealed message kinds, and the ICE server record handed to the viewer's
// peer connection. Readers refuse a missing or mistyped required member and ignore unknown ones.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/secret.h"

namespace zd::remote_proto {

constexpr std::string_view KIND_OFFER = "offer";
constexpr std::string_view KIND_ANSWER = "answer";
constexpr std::string_view KIND_REFUSAL = "refusal";

// Credentials for unattended access; both texts are wiped over their whole capacity on release.
struct UnattendedAuth {
  Secret password;
  Secret totp;  // 6 digits, or empty
};

struct Offer {
  std::string session;
  std::string name;
  std::string sdp;  // JSON text of the viewer's session description
  std::optional<UnattendedAuth> unattended;
};

struct Answer {
  std::string session;
  std::string sdp;  // compact JSON text of the host's session description
  std::int64_t trusted_until = 0;  // 0: no unattended trust granted
};

struct Refusal {
  std::string session;
  std::string reason;
  std::string code;  // "off", "not_account", "locked", "need_totp", "credentials", "busy", "telegram" or empty
};

// The value carries the password in clear: wipe_strings it once it is sealed.
Json to_json(const Offer& o);
Json to_json(const Answer& a);
Json to_json(const Refusal& r);

// A null `unattended` reads as absent.
std::optional<Offer> read_offer(const Json& body);
std::optional<Answer> read_answer(const Json& body);
std::optional<Refusal> read_refusal(const Json& body);

// One STUN or TURN server, in the form of the WebRTC RTCIceServer dictionary.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// The viewer's list when nothing else is configured: one public STUN server.
constexpr std::string_view DEFAULT_STUN_URL = "stun:stun.cloudflare.com:3478";
std::vector<IceServer> default_ice_servers();

// The JSON array the viewer's peer connection takes: `urls`, then `username` and `credential`
// where present.
OJson ice_servers_json(const std::vector<IceServer>& servers);
std::optional<std::vector<IceServer>> read_ice_servers(const Json& list);

}  // namespace zd::remote_proto
