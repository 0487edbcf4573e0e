// The port list over a made-up device folder and kernel tty class: which ports show, how each bus is
// described, and the order.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"
#include "term/serial.h"

namespace zd::term::serial {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// A device folder of the kernel tree with its bus, plus the extra files given.
void device(const fs::path& sys, const std::string& rel, const std::string& bus,
            std::vector<std::pair<std::string, std::string>> files = {}) {
  fs::create_directories(sys / "devices" / rel);
  fs::create_directories(sys / "bus" / bus);
  fs::create_symlink(sys / "bus" / bus, sys / "devices" / rel / "subsystem");
  for (auto& [name, text] : files) write_file(sys / "devices" / rel / name, text + "\n");
}

void port(const fs::path& root, const std::string& name, const std::string& device_rel) {
  write_file(root / "dev" / name, "");
  if (device_rel.empty()) return;
  fs::create_directories(root / "sys/class/tty" / name);
  fs::create_symlink(root / "sys/devices" / device_rel, root / "sys/class/tty" / name / "device");
}

TEST(SerialPorts, ListsRealPortsDescribedByTheirBus) {
  TempDir t;
  fs::path sys = t / "sys";
  fs::create_directories(t / "dev");
  device(sys, "pnp0/00:05", "pnp");
  device(sys, "pnp0/00:05/00:05:0", "serial-base");
  device(sys, "pnp0/00:05/00:05:0/00:05:0.0", "serial-base");
  device(sys, "platform/serial8250", "platform");
  device(sys, "platform/serial8250/serial8250:0", "serial-base");
  device(sys, "platform/serial8250/serial8250:0/serial8250:0.1", "serial-base");
  device(sys, "pci0000:00/0000:05:00.0", "pci");
  std::string usb = "pci0000:00/0000:00:14.0/usb1/";
  device(sys, usb + "1-1", "usb",
         {{"idVendor", "0403"}, {"manufacturer", "FTDI"}, {"product", "FT232R USB UART"}});
  device(sys, usb + "1-1/1-1:1.0", "usb");
  device(sys, usb + "1-1/1-1:1.0/ttyUSB0", "usb-serial");
  device(sys, usb + "1-2", "usb",
         {{"idVendor", "10c4"}, {"product", "CP2102 USB to UART Bridge Controller"}});
  device(sys, usb + "1-2/1-2:1.0", "usb");
  device(sys, usb + "1-2/1-2:1.0/ttyUSB1", "usb-serial");
  device(sys, usb + "1-3", "usb", {{"idVendor", "2341"}, {"manufacturer", "Arduino (www.arduino.cc)"}});
  device(sys, usb + "1-3/1-3:1.0", "usb");
  device(sys, usb + "1-4", "usb", {{"idVendor", "1d50"}});
  device(sys, usb + "1-4/1-4:1.2", "usb");

  port(t.path(), "ttyS0", "pnp0/00:05/00:05:0/00:05:0.0");
  port(t.path(), "ttyS1", "platform/serial8250/serial8250:0/serial8250:0.1");  // placeholder, no UART
  port(t.path(), "ttyS2", "");                                                 // unknown to the kernel
  port(t.path(), "ttyS4", "pci0000:00/0000:05:00.0");
  port(t.path(), "ttyUSB1", usb + "1-2/1-2:1.0/ttyUSB1");
  port(t.path(), "ttyUSB0", usb + "1-1/1-1:1.0/ttyUSB0");
  port(t.path(), "ttyACM0", usb + "1-3/1-3:1.0");
  port(t.path(), "ttyACM1", usb + "1-4/1-4:1.2");
  port(t.path(), "rfcomm0", "");
  port(t.path(), "tty0", "");
  port(t.path(), "ttyprintk", "");
  port(t.path(), "ttyS", "");

  std::string d = (t / "dev").string() + "/";
  std::vector<PortInfo> expected = {
      {d + "rfcomm0", "Bluetooth"},
      {d + "ttyACM0", "Arduino (www.arduino.cc)"},
      {d + "ttyACM1", ""},
      {d + "ttyS0", ""},
      {d + "ttyS4", "PCI"},
      {d + "ttyUSB0", "FTDI FT232R USB UART"},
      {d + "ttyUSB1", "CP2102 USB to UART Bridge Controller"},
  };
  EXPECT_EQ(list_ports_in(t / "dev", sys / "class/tty"), expected);
}

TEST(SerialPorts, ArrangeDropsHiddenPortsAndPutsCalloutPathsFirst) {
  std::vector<PortInfo> in = {
      {"/dev/ttyUSB0", "a"},          {"/dev/cu.usbserial-2", "b"}, {"/dev/cu.Bluetooth-Incoming-Port", ""},
      {"/dev/tty.debug-console", ""}, {"/dev/cu.aaa", "c"},         {"/dev/ttyACM0", "d"},
  };
  std::vector<PortInfo> expected = {
      {"/dev/cu.aaa", "c"}, {"/dev/cu.usbserial-2", "b"}, {"/dev/ttyACM0", "d"}, {"/dev/ttyUSB0", "a"}};
  EXPECT_EQ(arrange(in), expected);
}

TEST(SerialPorts, MissingFoldersGiveAnEmptyList) {
  EXPECT_TRUE(list_ports_in("/nonexistent/dev", "/nonexistent/sys").empty());
  for (const auto& p : list_ports()) EXPECT_TRUE(fs::exists(p.path)) << p.path;
}

}  // namespace
}  // namespace zd::term::serial
