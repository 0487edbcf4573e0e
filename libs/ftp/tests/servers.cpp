#include "libs/ftp/tests/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "zd_paths.h"

namespace zd::ftp::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string here(const std::string& name) { return std::string(ZD_SOURCE_DIR) + "/libs/ftp/tests/" + name; }

std::uint16_t announced_port(Process& p) {
  std::string line;
  if (!p.wait_for_line([](const std::string& l) { return l.starts_with("port "); }, 20s, &line)) return 0;
  return static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool running_as_root() { return ::geteuid() == 0; }

Cert make_cert(const fs::path& dir) {
  Cert c{dir / "cert.pem", dir / "key.pem"};
  term::test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-days", "2",
                   "-keyout", c.key.string(), "-out", c.cert.string()});
  return c;
}

FtpSettings Server::settings(TlsMode tls, bool verify) const {
  FtpSettings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.user = user;
  s.password = password;
  s.tls = tls;
  s.verify_cert = verify;
  return s;
}

Server start_pyftpd(const fs::path& root, const Cert* tls, std::vector<std::string> extra) {
  std::vector<std::string> argv{"/usr/bin/python3", here("pyftpd.py"), "--root", root.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (tls) argv.insert(argv.end(), {"--cert", tls->cert.string(), "--key", tls->key.string()});
  Server s;
  s.proc = std::make_unique<Process>(argv, Process::Options{.pipe_stdout = true});
  s.port = announced_port(*s.proc);
  s.root = root;
  s.base = "/";
  s.user = "tester";
  s.password = "secret";
  return s;
}

Server start_vsftpd(const fs::path& top, const Cert* implicit_tls) {
  Server s;
  passwd* ftp = ::getpwnam("ftp");
  if (!running_as_root() || !ftp || !fs::exists("/usr/sbin/vsftpd")) return s;
  // The chroot must not be writable by the anonymous user; its "pub" is.
  fs::create_directories(top / "pub");
  fs::create_directories(top / "empty");
  fs::permissions(top, fs::perms(0755));
  fs::permissions(top / "empty", fs::perms(0755));
  if (::chown((top / "pub").c_str(), ftp->pw_uid, ftp->pw_gid) != 0) return s;
  s.port = term::test::free_port();
  std::string conf = "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(s.port) +
                     "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\nanon_root=" +
                     top.string() +
                     "\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
                     "anon_umask=022\nanon_world_readable_only=NO\nno_anon_password=YES\nseccomp_sandbox=NO\n"
                     "isolate=NO\nisolate_network=NO\nsecure_chroot_dir=" +
                     (top / "empty").string() +
                     "\npasv_enable=YES\nxferlog_enable=NO\ndirlist_enable=YES\ndownload_enable=YES\n"
                     "ftp_username=ftp\nuse_localtime=NO\n";
  if (implicit_tls)
    conf += "ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
            "force_anon_data_ssl=YES\nssl_tlsv1=NO\nssl_sslv2=NO\nssl_sslv3=NO\nssl_ciphers=HIGH\n"
            "require_ssl_reuse=YES\nrsa_cert_file=" +
            implicit_tls->cert.string() + "\nrsa_private_key_file=" + implicit_tls->key.string() + "\n";
  fs::path conf_file = top.parent_path() / ("vsftpd-" + std::to_string(s.port) + ".conf");
  term::test::write_file(conf_file, conf, 0600);
  s.proc = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/vsftpd", conf_file.string()});
  if (!term::test::wait_until([&] { return accepts(s.port); }, 20s)) s.proc.reset();
  s.root = top / "pub";
  s.base = "/pub";
  return s;
}

Server start_fake(const std::vector<std::string>& options) {
  std::vector<std::string> argv{"/usr/bin/python3", here("fake_ftpd.py")};
  argv.insert(argv.end(), options.begin(), options.end());
  Server s;
  s.proc = std::make_unique<Process>(argv, Process::Options{.pipe_stdin = true, .pipe_stdout = true});
  s.port = announced_port(*s.proc);
  s.base = "/home/user";
  s.user = "tester";
  s.password = "secret";
  return s;
}

bool fake_answer(const Server& s, const std::string& verb, const std::string& reply) {
  const std::string ack = "ANSWER " + verb;
  const auto acks = [&] {
    const auto out = s.proc->lines();
    return std::count(out.begin(), out.end(), ack);
  };
  const auto before = acks();
  s.proc->send_line("answer " + verb + (reply.empty() ? "" : " " + reply));
  constexpr auto TAKEN_WITHIN = std::chrono::seconds{10};
  constexpr auto POLL = std::chrono::milliseconds{5};
  const auto until = std::chrono::steady_clock::now() + TAKEN_WITHIN;
  while (acks() == before) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(POLL);
  }
  return true;
}

}  // namespace zd::ftp::test
