#include "app/remote/qr_svg.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "base/fsutil.h"

namespace zd::remote {

namespace {
constexpr int QUIET_ZONE_MODULES = 4;
constexpr int MIN_SIDE_PX = 220;  // small phone cameras still read it from a screen at this size

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
}  // namespace

std::expected<std::string, std::string> qr_svg(std::string_view text) {
  std::string z(text);
  errno = 0;
  std::unique_ptr<QRcode, QrFree> qr(QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr) return std::unexpected("the QR code could not be made: " + os_error_text(errno ? errno : EINVAL));
  const int modules = qr->width + 2 * QUIET_ZONE_MODULES;
  const int px = (MIN_SIDE_PX + modules - 1) / modules;
  const int side = modules * px;
  const std::string step = std::to_string(px);
  const std::string square = "h" + step + "v" + step + "h-" + step + "z";
  std::string path;
  for (int y = 0; y < qr->width; ++y)
    for (int x = 0; x < qr->width; ++x)
      if (qr->data[y * qr->width + x] & 1)
        path += "M" + std::to_string((x + QUIET_ZONE_MODULES) * px) + "," +
                std::to_string((y + QUIET_ZONE_MODULES) * px) + square;
  const std::string s = std::to_string(side);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + s + "\" height=\"" + s + "\" viewBox=\"0 0 " + s +
         " " + s + "\" shape-rendering=\"crispEdges\"><rect width=\"" + s + "\" height=\"" + s +
         "\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"" + path + "\"/></svg>";
}

}  // namespace zd::remote
