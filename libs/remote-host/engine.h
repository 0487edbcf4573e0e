// The hosted-session engine: streams a display to the viewer, applies its input, shares the
// clipboard, takes its chat lines and files, switches displays, passes a restart request on, and
// ends when the embedding program sets the stop flag or the channel ends.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "remote-host/desktop.h"
#include "remote-host/session.h"
#include "rt/runtime.h"

namespace zd::remote_host {

// Limits of one session; every one bounds what a viewer can make this computer hold or do.
constexpr std::uint32_t MAX_WIDTH = 1920, MAX_HEIGHT = 1080;
constexpr std::uint32_t FRAME_RATE = 30;
constexpr auto UNIT_DURATION = std::chrono::milliseconds(33);
constexpr std::size_t VIDEO_QUEUE_UNITS = 30;  // a full queue drops the unit and asks for a key frame
constexpr auto KEY_ASK_INTERVAL = std::chrono::milliseconds(300);  // a viewer's asks for a whole picture, at most one per
constexpr std::size_t CLIPBOARD_TEXT_LIMIT_BYTES = 60'000;
// Said on the side that copied a text that cannot be sent whole, which is not sent at all: the
// other side keeps its clipboard, and a paste there gives that.
inline constexpr std::string_view CLIPBOARD_TOO_LONG =
    "The copied text is larger than 60,000 bytes, so it was not sent to the other computer. A paste there gives what it held before.";
inline constexpr std::string_view CLIPBOARD_NOT_UTF8 =
    "The copied text is not valid UTF-8, so it was not sent to the other computer. A paste there gives what it held before.";
inline constexpr std::string_view CLIPBOARD_NUL =
    "The copied text contains a NUL character, so it was not sent to the other computer. A paste there gives what it held before.";
// The same, when a picture copied with the text went without it.
inline constexpr std::string_view CLIPBOARD_TOO_LONG_BESIDE_PICTURE =
    "The copied text is larger than 60,000 bytes, so only the picture copied with it was sent to the other computer.";
inline constexpr std::string_view CLIPBOARD_NOT_UTF8_BESIDE_PICTURE =
    "The copied text is not valid UTF-8, so only the picture copied with it was sent to the other computer.";
inline constexpr std::string_view CLIPBOARD_NUL_BESIDE_PICTURE =
    "The copied text contains a NUL character, so only the picture copied with it was sent to the other computer.";
// Said on the side that copied a picture too large to send, which is not sent.
inline constexpr std::string_view CLIPBOARD_PICTURE_TOO_LARGE =
    "The copied picture is larger than 40 MiB, so it was not sent to the other computer. A paste there gives what it held before.";
inline constexpr std::string_view CLIPBOARD_PICTURE_TOO_LARGE_BESIDE_TEXT =
    "The copied picture is larger than 40 MiB, so only the text copied with it was sent to the other computer.";
constexpr std::size_t CHAT_LIMIT_BYTES = 4'000;
// Chat lines reach the interface at most this fast (a burst, then a steady rate); a flood beyond is
// dropped, or a viewer could keep the interface busy with nothing but chat.
constexpr int CHAT_BURST_LINES = 20;
constexpr int CHAT_LINES_PER_SECOND = 5;
constexpr std::size_t INCOMING_FILES_LIMIT = 8;
constexpr std::uint64_t SEND_QUEUE_LIMIT_BYTES = 1'048'576;  // larger pieces wait while more is queued

// The encoder's average rate for a picture level (0 to 2; more is 2) and the kind of connection.
std::int32_t bitrate_for(std::uint8_t level, bool relay);

// Runs one session to its end and answers the end reason, a sentence for the viewer and the user:
// "the session ended" or the failure that ended it. When it answers the stream is stopped, the
// injector has let go, partial incoming files are removed and it reads the channel no more; its
// helper tasks have ended, except a clipboard read still waiting on another program, which ends
// by itself. The stop flag may be set from any thread.
rt::Task<std::string> run(std::shared_ptr<Session> session, std::shared_ptr<Channel> channel,
                          std::shared_ptr<VideoOut> video, std::shared_ptr<std::atomic<bool>> stop,
                          bool control, Desktop desktop);

}  // namespace zd::remote_host
