// The embedded web interface: the table of files that the web build produced and the application
// configuration text, generated at build time (scripts/embed.py), and the lookup the URI scheme uses.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zd::shell::gtk {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-Ck3b.js"
  std::string_view mime;
  const unsigned char* data;  // as stored: raw Brotli when `brotli`, else the file itself
  std::size_t size;
  std::size_t raw_size;
  bool brotli;
};

struct Assets {
  std::string_view config_json;
  std::span<const EmbeddedFile> files;
};

// Defined by the generated source of the build; empty when the web interface was not built.
const Assets& embedded_assets();

// The file a request path names: "/" and "index.html" are the page; the query takes no part.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path);
// The file's bytes; none when a stored Brotli stream does not decode to the recorded size.
std::optional<std::string> file_bytes(const EmbeddedFile& f);

}  // namespace zd::shell::gtk
