// The sealed, signed messages a viewer and a host exchange through the meeting point before their
// peer connection stands. The sender signs a text naming both parties, the time, a nonce and the
// body's digest, and seals the signed record to the recipient; the recipient checks all of it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json.h"
#include "remote-proto/error.h"
#include "sync-proto/bytes.h"
#include "sync-proto/device_keys.h"

namespace zd::remote_proto {

using sync_proto::DeviceKeys;
using sync_proto::Key32;

// A message is accepted this far either side of the receiver's clock (inclusive).
constexpr std::int64_t MESSAGE_WINDOW_SECS = 120;
constexpr std::size_t MESSAGE_NONCE_BYTES = 16;

// An opened message that passed every check. The body may carry unattended credentials, so its
// strings are overwritten when the message goes.
struct Message {
  Key32 from_sign{};
  Key32 from_seal{};
  std::string kind;
  Json body;
  std::int64_t ts = 0;
  std::string nonce;  // Base64 as received, for dropping repeats

  Message() = default;
  Message(Message&&) = default;
  Message& operator=(Message&&) = default;
  ~Message() { wipe_strings(body); }
};

// The body as both sides sign it: compact, object members in byte order of their keys, integers
// in plain decimal. Fails (Malformed) for a value that cannot be written, e.g. invalid UTF-8.
RResult<std::string> body_text(const Json& body);

// The nine lines the signature covers.
std::string signed_bytes(std::string_view kind, std::string_view from_sign, std::string_view from_seal,
                         std::string_view to_sign, std::int64_t ts, std::string_view nonce,
                         std::string_view body_text);

// "zavik-remote message\n" followed by the recipient's raw signing key: 53 bytes.
Bytes message_aad(const Key32& to_sign);

RResult<Bytes> seal_message(const DeviceKeys& keys, const Key32& to_sign, const Key32& to_seal,
                            std::string_view kind, const Json& body, std::int64_t ts);

// Checks in this order: opens, reads, recipient, clock, sender keys, signature. Keeps no memory of
// earlier messages; dropping repeated nonces is the caller's.
RResult<Message> open_message(const DeviceKeys& keys, ByteView sealed, std::int64_t now);

}  // namespace zd::remote_proto
