// The control messages of a running session on the data channel "rc": one compact JSON object per
// message, tagged by "t". The host writes HostMsg and reads Input.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"

namespace zd::remote_proto {

// Modifier bits of `m`; other bits are ignored.
constexpr std::uint8_t MOD_SHIFT = 1;
constexpr std::uint8_t MOD_CONTROL = 2;
constexpr std::uint8_t MOD_OPTION = 4;
constexpr std::uint8_t MOD_COMMAND = 8;

struct DisplayInfo {
  std::uint32_t id = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

namespace host {
struct Hello { std::string os; };
struct Mode { bool control = false; };
struct Screen { std::uint32_t w = 0, h = 0; };
struct Bye { std::string reason; };
struct Clipboard { std::string text; };
struct ClipImage { std::string data; bool last = false; std::string text; };
struct Chat { std::string text; };
struct Displays { std::vector<DisplayInfo> list; std::uint32_t current = 0; };
struct File { std::uint32_t id = 0; std::string name; std::uint64_t size = 0; };
struct Chunk { std::uint32_t id = 0; std::string data; };
struct FileDone { std::uint32_t id = 0; };
struct FileCancel { std::uint32_t id = 0; std::string reason; };
struct FileSaved { std::uint32_t id = 0; std::string name; };
struct Restartable { bool filevault = false; };
struct Restarting { bool ok = false; std::string reason; };
struct Notice { std::string kind; bool on = false; };
}  // namespace host

using HostMsg = std::variant<host::Hello, host::Mode, host::Screen, host::Bye, host::Clipboard, host::ClipImage,
                             host::Chat, host::Displays, host::File, host::Chunk, host::FileDone, host::FileCancel,
                             host::FileSaved, host::Restartable, host::Restarting, host::Notice>;

// "t" first, then the members in their fixed order, no white space. Text that is not valid UTF-8
// (a pasteboard's, a file name's) is written with U+FFFD in its place, so writing cannot fail.
std::string write(const HostMsg& msg);

namespace input {
struct Move { double x = 0, y = 0; std::uint8_t m = 0; };
struct Down { double x = 0, y = 0; std::uint8_t b = 0, n = 1, m = 0; };
struct Up { double x = 0, y = 0; std::uint8_t b = 0, n = 1, m = 0; };
struct Scroll { double x = 0, y = 0, dx = 0, dy = 0; };
struct Key { std::string code; bool down = false; std::uint8_t m = 0; };
struct KeyFrame {};
struct Quality { bool relay = false; };
struct Picture { std::uint8_t level = 0; };  // 0 low, 1 medium, 2 high
struct Clipboard { std::string text; };
struct ClipImage { std::string data; bool last = false; std::string text; };
struct Chat { std::string text; };
struct Display { std::uint32_t id = 0; };
struct File { std::uint32_t id = 0; std::string name; std::uint64_t size = 0; };
struct Chunk { std::uint32_t id = 0; std::string data; };
struct FileDone { std::uint32_t id = 0; };
struct FileCancel { std::uint32_t id = 0; std::string reason; };
struct Restart { Secret password; };  // the host user's password, for FileVault at the restart
}  // namespace input

using Input = std::variant<input::Move, input::Down, input::Up, input::Scroll, input::Key, input::KeyFrame,
                           input::Quality, input::Picture, input::Clipboard, input::ClipImage, input::Chat,
                           input::Display, input::File, input::Chunk, input::FileDone, input::FileCancel,
                           input::Restart>;

// None when the message is unreadable: not one JSON object, no or an unknown "t", a member missing,
// repeated or of the wrong type. A password it carried is wiped either way.
std::optional<Input> read_input(std::string_view text);

// Clipboard images cross in parts of this many bytes, and not at all above the limit.
constexpr std::size_t CLIP_IMAGE_PART_BYTES = 30'720;
constexpr std::size_t CLIP_IMAGE_LIMIT_BYTES = 41'943'040;

struct ClipImagePart {
  std::string data;  // Base64 of one piece
  bool last = false;
};

// At least one part: an empty image is one empty part flagged last.
std::vector<ClipImagePart> clip_image_parts(ByteView image);

// One image in transit. A part that does not decode or a total above the limit spoils the image;
// the part flagged last then yields nothing and the next image starts clean.
class ClipImageIn {
 public:
  std::optional<Bytes> push(std::string_view data, bool last);

 private:
  Bytes buffer_;
  bool broken_ = false;
};

}  // namespace zd::remote_proto
