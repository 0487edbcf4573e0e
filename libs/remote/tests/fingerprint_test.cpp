// A peer's certificate against the fingerprints of its description, with the openssl command line
// as the independent source of both the certificate and its hashes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "remote/fingerprint.h"

namespace zd::remote {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

struct Cert {
  std::string pem;
  std::string sha256, sha384, sha1;  // "AB:CD:..." as openssl prints them
};

Cert make_cert(const std::filesystem::path& dir, const std::string& name) {
  auto key = dir / (name + ".key"), crt = dir / (name + ".pem");
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=" + name +
      " -keyout " + key.string() + " -out " + crt.string() + " 2>/dev/null");
  Cert c;
  std::ifstream in(crt);
  std::stringstream ss;
  ss << in.rdbuf();
  c.pem = ss.str();
  auto fp = [&](const char* alg) {
    std::string line = run("openssl x509 -noout -fingerprint -" + std::string(alg) + " -in " + crt.string());
    auto eq = line.find('=');
    std::string v = eq == std::string::npos ? "" : line.substr(eq + 1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  };
  c.sha256 = fp("sha256");
  c.sha384 = fp("sha384");
  c.sha1 = fp("sha1");
  return c;
}

class FingerprintTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::filesystem::temp_directory_path() / ("zd-fp-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    mine = make_cert(dir, "mine");
    other = make_cert(dir, "other");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }
  static inline std::filesystem::path dir;
  static inline Cert mine, other;
};

TEST_F(FingerprintTest, TheCertificateMustHashToEveryUsableFingerprintOfTheDescription) {
  ASSERT_FALSE(mine.pem.empty());
  ASSERT_EQ(mine.sha256.size(), 32u * 3 - 1);
  std::string lower256 = mine.sha256;
  for (char& c : lower256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string sdp;
    bool ok;
  };
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const Case cases[] = {
      {"session level sha-256", head + "a=fingerprint:sha-256 " + mine.sha256 + "\r\n", true},
      {"media level, algorithm in capitals, lower-case hex",
       head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:SHA-256 " + lower256 + "\r\n", true},
      {"sha-256 and sha-384 both right", head + "a=fingerprint:sha-256 " + mine.sha256 + "\r\na=fingerprint:sha-384 " +
                                              mine.sha384 + "\r\n", true},
      {"an unknown algorithm beside a right one is passed over",
       head + "a=fingerprint:sha-256 " + mine.sha256 + "\r\na=fingerprint:x-new 00:11\r\n", true},
      {"another certificate's fingerprint", head + "a=fingerprint:sha-256 " + other.sha256 + "\r\n", false},
      {"one right, one of another certificate",
       head + "a=fingerprint:sha-256 " + mine.sha256 + "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" +
           "a=fingerprint:sha-256 " + other.sha256 + "\r\n", false},
      {"right but cut short", head + "a=fingerprint:sha-256 " + mine.sha256.substr(0, 60) + "\r\n", false},
      {"right hash under the wrong name", head + "a=fingerprint:sha-384 " + mine.sha256 + "\r\n", false},
      {"hex without separators", head + "a=fingerprint:sha-256 " +
                                     [&] { std::string s = mine.sha256; std::erase(s, ':'); return s; }() + "\r\n",
       false},
      {"only sha-1, right as it is", head + "a=fingerprint:sha-1 " + mine.sha1 + "\r\n", false},
      {"no fingerprint at all", head, false},
  };
  for (const Case& c : cases) {
    auto r = certificate_matches(mine.pem, sdp_fingerprints(c.sdp));
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().text());
  }
  auto mismatch = certificate_matches(mine.pem, sdp_fingerprints(head + "a=fingerprint:sha-256 " + other.sha256));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "channel: the other computer's certificate does not match its signed description");
}

TEST_F(FingerprintTest, NoCertificateMatchesNothing) {
  auto fps = sdp_fingerprints("a=fingerprint:sha-256 " + mine.sha256 + "\r\n");
  for (std::string pem : {std::string(), std::string("not a certificate"), mine.pem.substr(0, mine.pem.size() / 2)})
    EXPECT_FALSE(certificate_matches(pem, fps)) << pem;
}

}  // namespace
}  // namespace zd::remote
