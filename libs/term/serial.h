// A local serial port as a terminal transport: opened with the stored line settings, read by one
// thread that notices closing within one read time-out and ends when the port hangs up.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "term/serial_settings.h"
#include "term/transport.h"

namespace zd::term {

namespace detail {
struct SerialShared;
}

class SerialConn final : public Transport {
 public:
  // Blocking. Settings are checked before the device is touched.
  static TermResult<std::shared_ptr<SerialConn>> open(const std::string& path, const SerialSettings& settings,
                                                      OnData on_data, OnExit on_exit);
  ~SerialConn() override;

  TermResult<> write(ByteView data) override;
  // Sets the closed flag; the reader ends within one read time-out and calls OnExit. Later writes are
  // refused.
  void close() override;

 private:
  explicit SerialConn(std::shared_ptr<detail::SerialShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::SerialShared> shared_;
};

namespace serial {

struct PortInfo {
  std::string path;
  std::string description;  // "<manufacturer> <product>" for USB, "PCI", "Bluetooth", or empty
  bool operator==(const PortInfo&) const = default;
};

// The serial ports of this machine, filtered and sorted; never fails (an unreadable system gives an
// empty list).
std::vector<PortInfo> list_ports();
// The same over a device folder and the kernel's tty class folder (/dev and /sys/class/tty).
std::vector<PortInfo> list_ports_in(const std::filesystem::path& dev_dir,
                                    const std::filesystem::path& tty_class_dir);
// Drops ports that are never offered (incoming Bluetooth, debug consoles) and orders the rest:
// "/cu." paths first, then by path.
std::vector<PortInfo> arrange(std::vector<PortInfo> ports);

}  // namespace serial

}  // namespace zd::term
