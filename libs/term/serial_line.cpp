#include "term/serial_line.h"

#include <cerrno>
#include <optional>

namespace zd::term::serial {

namespace {

struct Rate {
  std::uint32_t baud;
  speed_t code;
};
constexpr Rate STANDARD_RATES[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::optional<speed_t> standard_speed(std::uint32_t baud) {
  for (const Rate& r : STANDARD_RATES)
    if (r.baud == baud) return r.code;
  return std::nullopt;
}

}  // namespace

bool set_line(termios& t, const LineSettings& line) {
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR);
  switch (line.data_bits) {
    case DataBits::Five:
      t.c_cflag |= CS5;
      break;
    case DataBits::Six:
      t.c_cflag |= CS6;
      break;
    case DataBits::Seven:
      t.c_cflag |= CS7;
      break;
    case DataBits::Eight:
      t.c_cflag |= CS8;
      break;
  }
  switch (line.parity) {
    case Parity::None:
      t.c_iflag |= IGNPAR;
      break;
    case Parity::Odd:
      t.c_cflag |= PARENB | PARODD;
      t.c_iflag |= INPCK;
      break;
    case Parity::Even:
      t.c_cflag |= PARENB;
      t.c_iflag |= INPCK;
      break;
  }
  if (line.stop_bits == StopBits::Two) t.c_cflag |= CSTOPB;
  switch (line.flow) {
    case FlowControl::None:
      break;
    case FlowControl::Software:
      t.c_iflag |= IXON | IXOFF;
      t.c_cc[VSTART] = 0x11;  // DC1
      t.c_cc[VSTOP] = 0x13;   // DC3
      break;
    case FlowControl::Hardware:
      t.c_cflag |= CRTSCTS;
      break;
  }
  // One byte satisfies a read; the descriptor is non-blocking and waits happen in poll(), so a read
  // of 0 bytes means the line hung up rather than "nothing yet".
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  auto code = standard_speed(line.baud);
  if (!code) return false;
  ::cfsetispeed(&t, *code);
  ::cfsetospeed(&t, *code);
  return true;
}

int apply_line_settings(int fd, const LineSettings& line) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return errno;
  bool standard = set_line(t, line);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  return standard ? 0 : set_custom_speed(fd, line.baud);
}

}  // namespace zd::term::serial
