// QR codes drawn as SVG, for the enrolment address an authenticator app scans.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace zd::remote {

// Error correction M, the smallest version that holds `text`, a quiet zone of 4 modules, square
// whole-pixel modules as small as keeps the drawing at least 220 px wide, black on white.
std::expected<std::string, std::string> qr_svg(std::string_view text);

}  // namespace zd::remote
