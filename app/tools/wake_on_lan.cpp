// Wake-on-LAN: one magic packet to the discard and echo ports of a broadcast address, from a
// blocking UDP socket that lives for one send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "app/tools/nettools.h"
#include "base/fsutil.h"

namespace zd::nettools {
namespace {

std::mutex route_mutex;
std::function<Destination(Destination)> route;  // empty: packets go where they are addressed

Destination routed(Destination d) {
  std::lock_guard l(route_mutex);
  return route ? route(d) : d;
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void set_wol_route(std::function<Destination(Destination)> r) {
  std::lock_guard l(route_mutex);
  route = std::move(r);
}

std::expected<std::string, std::string> send_magic_packet(const Ipv4& broadcast, const Mac& mac) {
  const auto packet = magic_packet(mac);
  Socket s;
  if (s.fd() < 0) return std::unexpected(os_error_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return std::unexpected(os_error_text(errno));
  int on = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return std::unexpected(os_error_text(errno));
  for (std::uint16_t port : WOL_PORTS) {
    Destination d = routed({broadcast, port});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(d.port);
    std::memcpy(&to.sin_addr, d.address.data(), d.address.size());
    if (::sendto(s.fd(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
        0)
      return std::unexpected(os_error_text(errno));
  }
  return "Magic packet sent to " + ipv4_text(broadcast) + " for " + mac_text(mac);
}

}  // namespace zd::nettools
