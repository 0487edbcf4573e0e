#include "remote/fingerprint.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace zd::remote {

namespace {

constexpr std::string_view MISMATCH = "the other computer's certificate does not match its signed description";

const EVP_MD* digest_of(std::string_view algorithm) {
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;  // sha-1 and older are not trusted to bind a certificate
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "AB:CD:..." into bytes; empty when it is not exactly that.
std::vector<std::uint8_t> read_hex_pairs(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0;; i += 3) {
    if (i + 2 > s.size()) return {};
    int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    if (i + 2 == s.size()) return out;
    if (s[i + 2] != ':') return {};
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::string string_prop(gpointer obj, const char* name) {
  gchar* v = nullptr;
  g_object_get(obj, name, &v, nullptr);
  std::string s = v ? v : "";
  g_free(v);
  return s;
}

}  // namespace

std::vector<Fingerprint> sdp_fingerprints(std::string_view sdp) {
  std::vector<Fingerprint> out;
  constexpr std::string_view KEY = "a=fingerprint:";
  while (!sdp.empty()) {
    auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(KEY)) continue;
    line.remove_prefix(KEY.size());
    auto space = line.find(' ');
    Fingerprint f;
    f.algorithm = lower(line.substr(0, space));
    if (space != std::string_view::npos) {
      std::string_view hex = line.substr(space + 1);
      while (hex.starts_with(' ')) hex.remove_prefix(1);
      while (hex.ends_with(' ')) hex.remove_suffix(1);
      f.digest = read_hex_pairs(hex);
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<void> certificate_matches(std::string_view pem, const std::vector<Fingerprint>& fingerprints) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, X509Free> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return fail(Error::channel("the other computer presented no certificate"));
  bool checked = false;
  for (const Fingerprint& f : fingerprints) {
    const EVP_MD* md = digest_of(f.algorithm);
    if (!md) continue;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert.get(), md, buf, &n) != 1) return fail(Error::channel(std::string(MISMATCH)));
    if (f.digest.size() != n || CRYPTO_memcmp(f.digest.data(), buf, n) != 0)
      return fail(Error::channel(std::string(MISMATCH)));
    checked = true;
  }
  if (!checked) return fail(Error::channel("the other computer's description names no usable certificate fingerprint"));
  return {};
}

Result<void> verify_peer_certificates(GstElement* webrtcbin) {
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(webrtcbin, "remote-description", &remote, nullptr);
  if (!remote) return fail(Error::channel("no description of the other computer"));
  gchar* text = gst_sdp_message_as_text(remote->sdp);
  std::vector<Fingerprint> fps = sdp_fingerprints(text ? text : "");
  g_free(text);
  gst_webrtc_session_description_free(remote);

  // Every DTLS transport in use: the data channels' and each transceiver's (one when bundled).
  std::vector<GstWebRTCDTLSTransport*> transports;
  auto add = [&](GstWebRTCDTLSTransport* t) {
    if (!t) return;
    for (auto* have : transports)
      if (have == t) {
        gst_object_unref(t);
        return;
      }
    transports.push_back(t);
  };
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtcbin, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    GstWebRTCDTLSTransport* t = nullptr;
    g_object_get(sctp, "transport", &t, nullptr);
    add(t);
    gst_object_unref(sctp);
  }
  GArray* all = nullptr;
  g_signal_emit_by_name(webrtcbin, "get-transceivers", &all);
  for (guint i = 0; all && i < all->len; ++i) {
    GstWebRTCRTPTransceiver* trans = g_array_index(all, GstWebRTCRTPTransceiver*, i);
    for (const char* side : {"sender", "receiver"}) {
      GObject* end = nullptr;
      g_object_get(trans, side, &end, nullptr);
      if (!end) continue;
      GstWebRTCDTLSTransport* t = nullptr;
      g_object_get(end, "transport", &t, nullptr);
      add(t);
      g_object_unref(end);
    }
  }
  if (all) g_array_unref(all);
  Result<void> out;
  if (transports.empty()) out = fail(Error::channel("the other computer presented no certificate"));
  for (auto* t : transports) {
    if (out) out = certificate_matches(string_prop(t, "remote-certificate"), fps);
    gst_object_unref(t);
  }
  return out;
}

}  // namespace zd::remote
