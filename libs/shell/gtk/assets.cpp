#include "shell/gtk/assets.h"

#include <brotli/decode.h>

namespace zd::shell::gtk {

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& f : files)
    if (f.path.size() == path.size() + 1 && f.path.ends_with(path)) return &f;
  return nullptr;
}

std::optional<std::string> file_bytes(const EmbeddedFile& f) {
  if (!f.brotli) return std::string(reinterpret_cast<const char*>(f.data), f.size);
  std::string out(f.raw_size, '\0');
  std::size_t out_size = out.size();
  auto r = BrotliDecoderDecompress(f.size, f.data, &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != f.raw_size) return std::nullopt;
  return out;
}

}  // namespace zd::shell::gtk
