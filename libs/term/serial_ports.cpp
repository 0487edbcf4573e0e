// Serial ports as the kernel lists them: /dev/ttyS* (only those backed by real hardware), USB adapters
// (/dev/ttyUSB*, /dev/ttyACM*) and Bluetooth serial links (/dev/rfcomm*), described by their bus.
#include <algorithm>
#include <fstream>
#include <optional>

#include "term/serial.h"

namespace zd::term::serial {

namespace fs = std::filesystem;

namespace {

// How far up the device tree the bus of a port and its USB device are looked for.
constexpr int MAX_PARENT_STEPS = 8;

enum class Kind { Usb, Pci, Placeholder, Unknown };

constexpr std::string_view PREFIXES[] = {"ttyS", "ttyUSB", "ttyACM", "rfcomm"};

std::string read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string subsystem_of(const fs::path& dir) {
  std::error_code ec;
  fs::path target = fs::read_symlink(dir / "subsystem", ec);
  return ec ? std::string() : target.filename().string();
}

// The bus of the first ancestor that is not the serial core's own port layer.
Kind kind_of(const fs::path& device) {
  fs::path dir = device;
  for (int i = 0; i < MAX_PARENT_STEPS && dir.has_relative_path(); ++i, dir = dir.parent_path()) {
    std::string sub = subsystem_of(dir);
    if (sub.empty() || sub == "serial-base" || sub == "tty") continue;
    if (sub == "usb" || sub == "usb-serial") return Kind::Usb;
    if (sub == "pci") return Kind::Pci;
    if (sub == "platform") return Kind::Placeholder;
    return Kind::Unknown;
  }
  return Kind::Unknown;
}

// "<manufacturer> <product>" of the USB device above the port, leaving out what is unknown.
std::string usb_description(const fs::path& device) {
  fs::path dir = device;
  std::error_code ec;
  for (int i = 0; i < MAX_PARENT_STEPS && dir.has_relative_path(); ++i, dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor", ec)) continue;
    std::string maker = read_line(dir / "manufacturer");
    std::string product = read_line(dir / "product");
    if (maker.empty()) return product;
    if (product.empty()) return maker;
    return maker + " " + product;
  }
  return {};
}

std::optional<PortInfo> describe(const fs::path& dev_path, const fs::path& class_dir) {
  std::string name = dev_path.filename().string();
  if (name.starts_with("rfcomm")) return PortInfo{dev_path.string(), "Bluetooth"};
  std::error_code ec;
  fs::path device = fs::canonical(class_dir / name / "device", ec);
  if (ec) return std::nullopt;  // no such port in the kernel, or a legacy name without hardware
  switch (kind_of(device)) {
    case Kind::Usb:
      return PortInfo{dev_path.string(), usb_description(device)};
    case Kind::Pci:
      return PortInfo{dev_path.string(), "PCI"};
    // The 8250 driver registers placeholder ttyS ports whether or not a UART answers there.
    case Kind::Placeholder:
      return std::nullopt;
    case Kind::Unknown:
      return PortInfo{dev_path.string(), ""};
  }
  return std::nullopt;
}

}  // namespace

std::vector<PortInfo> list_ports_in(const fs::path& dev_dir, const fs::path& tty_class_dir) {
  std::vector<PortInfo> ports;
  std::error_code ec;
  for (fs::directory_iterator it(dev_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool wanted = std::any_of(std::begin(PREFIXES), std::end(PREFIXES), [&](std::string_view p) {
      return name.size() > p.size() && name.starts_with(p);
    });
    if (!wanted) continue;
    if (auto info = describe(it->path(), tty_class_dir)) ports.push_back(std::move(*info));
  }
  return arrange(std::move(ports));
}

std::vector<PortInfo> arrange(std::vector<PortInfo> ports) {
  std::erase_if(ports, [](const PortInfo& p) {
    return p.path.find("Bluetooth-Incoming") != std::string::npos ||
           p.path.find("debug-console") != std::string::npos;
  });
  std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
    bool ca = a.path.find("/cu.") != std::string::npos, cb = b.path.find("/cu.") != std::string::npos;
    if (ca != cb) return ca;
    return a.path < b.path;
  });
  return ports;
}

std::vector<PortInfo> list_ports() { return list_ports_in("/dev", "/sys/class/tty"); }

}  // namespace zd::term::serial
