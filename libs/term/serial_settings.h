// The line settings of a saved serial connection, as stored (JSON) and as checked before a port opens.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"
#include "term/transport.h"

namespace zd::term {

enum class DataBits : std::uint8_t { Five = 5, Six = 6, Seven = 7, Eight = 8 };
enum class Parity : std::uint8_t { None, Odd, Even };
enum class StopBits : std::uint8_t { One = 1, Two = 2 };
enum class FlowControl : std::uint8_t { None, Software, Hardware };  // software: XON/XOFF; hardware: RTS/CTS

struct LineSettings {
  std::uint32_t baud;
  DataBits data_bits;
  Parity parity;
  StopBits stop_bits;
  FlowControl flow;
};

struct SerialSettings {
  std::uint32_t baud = 115'200;
  std::uint8_t data_bits = 8;
  std::string parity = "none";
  std::uint8_t stop_bits = 1;
  std::string flow = "none";

  // Unknown keys are ignored, missing ones take the defaults above, except `baud`, which is required.
  // Values are not checked here; validate() does that when a port opens.
  static std::expected<SerialSettings, std::string> from_json(const Json& v);
  // Also refuses a repeated key ("duplicate field `baud`").
  static std::expected<SerialSettings, std::string> parse(std::string_view text);
  // Keys in the order baud, data_bits, parity, stop_bits, flow.
  OJson to_json() const;

  TermResult<LineSettings> validate() const;

  bool operator==(const SerialSettings&) const = default;
};

}  // namespace zd::term
