// Stored serial settings: what reads, what the defaults are, and the first refusal of validation.
#include "term/serial_settings.h"

#include <gtest/gtest.h>

#include "term/serial_line.h"

namespace zd::term {
namespace {

TEST(SerialSettings, ReadingFillsDefaultsAndRefusesMissingOrRepeatedKeys) {
  auto only_baud = SerialSettings::parse(R"({"baud": 9600, "comment": "lab switch"})");
  ASSERT_TRUE(only_baud.has_value()) << only_baud.error();
  EXPECT_EQ(*only_baud, (SerialSettings{9600, 8, "none", 1, "none"}));

  EXPECT_EQ(SerialSettings::parse(R"({"parity": "odd"})").error(), "missing field `baud`");
  EXPECT_EQ(SerialSettings::parse(R"({"baud": 9600, "parity": "odd", "parity": "even"})").error(),
            "duplicate field `parity`");
  EXPECT_FALSE(SerialSettings::parse(R"({"baud": "fast"})").has_value());
  EXPECT_FALSE(SerialSettings::parse(R"({"baud": 9600, "data_bits": 300})").has_value());

  // Reading does not validate: odd values come back as stored.
  auto odd = SerialSettings::parse(R"({"baud": 0, "data_bits": 9, "parity": "Even", "stop_bits": 3})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->parity, "Even");
  EXPECT_EQ(odd->data_bits, 9);
}

TEST(SerialSettings, DefaultsAndWrittenKeyOrder) {
  SerialSettings d;
  EXPECT_EQ(d, (SerialSettings{115200, 8, "none", 1, "none"}));
  SerialSettings s{57600, 7, "even", 2, "hardware"};
  EXPECT_EQ(s.to_json().dump(),
            R"({"baud":57600,"data_bits":7,"parity":"even","stop_bits":2,"flow":"hardware"})");
  EXPECT_EQ(SerialSettings::parse(s.to_json().dump()).value(), s);
}

TEST(SerialSettings, ValidationReportsTheFirstProblemQuotingTheValue) {
  struct Case {
    SerialSettings s;
    const char* error;  // nullptr: valid
  } cases[] = {
      {{9600, 8, "none", 1, "none"}, nullptr},
      {{1, 5, "odd", 2, "software"}, nullptr},
      {{4000000, 6, "even", 1, "hardware"}, nullptr},
      {{9600, 9, "none", 1, "none"}, "unsupported data bits: 9"},
      {{9600, 4, "none", 1, "none"}, "unsupported data bits: 4"},
      {{9600, 8, "Even", 1, "none"}, "unsupported parity: Even"},
      {{9600, 8, "mark", 1, "none"}, "unsupported parity: mark"},
      {{9600, 8, "none", 0, "none"}, "unsupported stop bits: 0"},
      {{9600, 8, "none", 1, "rts"}, "unsupported flow control: rts"},
      {{9600, 8, "none", 1, "Hardware"}, "unsupported flow control: Hardware"},
      {{0, 8, "none", 1, "none"}, "baud rate must be greater than 0"},
      {{0, 9, "bad", 3, "bad"}, "unsupported data bits: 9"},
      {{0, 8, "bad", 3, "bad"}, "unsupported parity: bad"},
  };
  for (const auto& c : cases) {
    auto r = c.s.validate();
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().kind(), TermError::Kind::Message);
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto l = SerialSettings{1, 5, "odd", 2, "software"}.validate().value();
  EXPECT_EQ(l.data_bits, DataBits::Five);
  EXPECT_EQ(l.parity, Parity::Odd);
  EXPECT_EQ(l.stop_bits, StopBits::Two);
  EXPECT_EQ(l.flow, FlowControl::Software);
  EXPECT_EQ(l.baud, 1u);
}

// Framing and parity as the termios flags a UART driver reads. (Pseudo-terminals, the only lines
// the end-to-end tests have, keep 8 bits without parity whatever is asked, so this is checked here.)
TEST(SerialSettings, FramingBecomesTermiosFlags) {
  struct Case {
    SerialSettings s;
    tcflag_t size, parity_bits, stop;
    tcflag_t input_on, input_off;
    speed_t speed;
    bool standard;
  } cases[] = {
      {{9600, 8, "none", 1, "none"}, CS8, 0, 0, IGNPAR, IXON | IXOFF | INPCK, B9600, true},
      {{115200, 7, "even", 1, "software"}, CS7, PARENB, 0, IXON | IXOFF | INPCK, IGNPAR, B115200, true},
      {{19200, 5, "odd", 2, "hardware"}, CS5, PARENB | PARODD, CSTOPB, INPCK, IXON | IXOFF, B19200, true},
      {{1200, 6, "none", 2, "none"}, CS6, 0, CSTOPB, 0, IXON | IXOFF, B1200, true},
      {{250000, 8, "none", 1, "none"}, CS8, 0, 0, 0, 0, B0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.to_json().dump());
    termios t{};
    t.c_cflag = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;  // leftovers of an earlier user
    t.c_iflag = IXON | IXOFF | IXANY | ICRNL;
    t.c_lflag = ICANON | ECHO | ISIG;
    bool standard = serial::set_line(t, c.s.validate().value());
    EXPECT_EQ(standard, c.standard);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parity_bits);
    EXPECT_EQ(t.c_cflag & CSTOPB, c.stop);
    EXPECT_EQ(t.c_cflag & CRTSCTS, c.s.flow == "hardware" ? CRTSCTS : 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & c.input_on, c.input_on);
    EXPECT_EQ(t.c_iflag & c.input_off, 0u);
    EXPECT_EQ(t.c_iflag & (IXANY | ICRNL), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    if (standard) {
      EXPECT_EQ(cfgetospeed(&t), c.speed);
      EXPECT_EQ(cfgetispeed(&t), c.speed);
    }
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

}  // namespace
}  // namespace zd::term
