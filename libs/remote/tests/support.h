// Shared pieces of this library's tests: running a task to its end from a plain thread, identities,
// and a clean environment (no proxy of the machine's own between the tests and loopback).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/base64.h"
#include "fixtures/meeting_point.h"
#include "remote-proto/message.h"
#include "remote/host.h"
#include "remote/signal.h"
#include "rt/runtime.h"
#include "rt/tests/run_sync.h"

namespace zd::remote::testing {

template <class T>
T run_sync(rt::Task<T> t, std::chrono::seconds limit = std::chrono::seconds(90)) {
  return rt::testing::run_sync(std::move(t), limit);
}

// The runtime's threads end before the libraries' exit handlers run, as they do in the
// application, so their per-thread TLS state is released.
class RuntimeEnd : public ::testing::Environment {
 public:
  void TearDown() override { rt::shutdown(); }
};
inline ::testing::Environment* const runtime_end = ::testing::AddGlobalTestEnvironment(new RuntimeEnd);

// Short long polls for tests on loopback, and an answer deadline no slow run reaches.
inline Timings quick_timings() {
  Timings t;
  t.host_wait_secs = 1;
  t.viewer_wait_secs = 1;
  t.answer_deadline = std::chrono::seconds(60);
  return t;
}

// Descriptors this process holds, for checks that a closed peer gave its sockets back.
inline std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline std::string b64(const Key32& k) { return b64_encode(ByteView(k.data(), k.size())); }

inline void clear_proxy_env() {
  for (const char* n : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                        "NO_PROXY", "no_proxy"})
    unsetenv(n);
}

// A device identity with its client at the meeting point; `twin` is a second client of the same
// identity, as a viewer makes one per connection attempt.
struct Device {
  explicit Device(const std::string& base) : keys_copy(*DeviceKeys::generate()) { signal = client(base); }
  std::shared_ptr<Signal> client(const std::string& base) const {
    auto s = Signal::create(base, *DeviceKeys::from_stored(keys_copy.stored().reveal()));
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }
  Key32 sign_pk() const { return keys_copy.sign_pk(); }
  Key32 seal_pk() const { return keys_copy.seal_pk(); }
  const DeviceKeys& keys() const { return keys_copy; }

  std::shared_ptr<Signal> signal;

 private:
  DeviceKeys keys_copy;
};

// An offer from `from` sealed to the host's keys as it lies in the host's inbox, for the meeting
// point's "inject": several of them injected at once reach the host in one inbox reply.
inline std::string sealed_offer(const Device& from, const Key32& to_sign, const Key32& to_seal,
                                const std::string& session,
                                std::optional<remote_proto::UnattendedAuth> creds = std::nullopt,
                                std::string sdp = R"({"type":"offer","sdp":"v=0"})") {
  remote_proto::Offer o;
  o.session = session;
  o.name = session;
  o.sdp = std::move(sdp);
  o.unattended = std::move(creds);
  Json body = remote_proto::to_json(o);
  auto m = remote_proto::seal_message(from.keys(), to_sign, to_seal, remote_proto::KIND_OFFER, body, now());
  wipe_strings(body);
  if (!m) throw std::runtime_error("the offer could not be sealed");
  return b64_encode(*m);
}

}  // namespace zd::remote::testing
