#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "shell/config.h"
#include "shell/gtk/assets.h"

using namespace zd::shell;
using namespace zd::shell::gtk;

namespace {
std::string brotli(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()), '\0');
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const std::uint8_t*>(raw.data()), &n,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(n);
  return out;
}
const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

TEST(Assets, RequestPathsFindTheirFileWhateverTheQuery) {
  static const std::string page = "<!doctype html>", script = "export{}";
  const EmbeddedFile files[] = {
      {"/index.html", "text/html", u(page), page.size(), page.size(), false},
      {"/assets/index-1.js", "text/javascript", u(script), script.size(), script.size(), false},
  };
  struct Case {
    const char* path;
    const char* found;  // nullptr: not found
  } cases[] = {
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html?viewer=1", "/index.html"},
      {"/index.html?detach=7b7d", "/index.html"},
      {"/assets/index-1.js", "/assets/index-1.js"},
      {"assets/index-1.js#x", "/assets/index-1.js"},
      {"/assets/missing.js", nullptr},
      {"/INDEX.html", nullptr},
  };
  for (const auto& c : cases) {
    const EmbeddedFile* f = find_file(files, c.path);
    if (!c.found) {
      EXPECT_EQ(f, nullptr) << c.path;
    } else {
      ASSERT_NE(f, nullptr) << c.path;
      EXPECT_EQ(f->path, c.found) << c.path;
    }
  }
}

TEST(Assets, BrotliFilesDecodeAndDamagedOnesAreRefused) {
  std::string raw;
  for (int i = 0; i < 100000; ++i) raw += "line " + std::to_string(i) + "\n";
  static const std::string packed = brotli(raw);
  ASSERT_LT(packed.size(), raw.size());
  EmbeddedFile f{"/a.txt", "text/plain", u(packed), packed.size(), raw.size(), true};
  EXPECT_EQ(file_bytes(f), raw);

  static std::string damaged = packed;
  damaged[damaged.size() / 2] ^= 0x55;
  EmbeddedFile bad{"/a.txt", "text/plain", u(damaged), damaged.size(), raw.size(), true};
  EXPECT_NE(file_bytes(bad), raw);
  EmbeddedFile wrong_size{"/a.txt", "text/plain", u(packed), packed.size(), raw.size() + 1, true};
  EXPECT_EQ(file_bytes(wrong_size), std::nullopt);
}

TEST(Assets, TheBuiltConfigurationIsValidAndEveryFileDecodes) {
  const Assets& a = embedded_assets();
  auto cfg = parse_app_config(a.config_json);
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  EXPECT_EQ(cfg->identifier, "io.zavikworks.zavikterm");
  ASSERT_NE(cfg->window("main"), nullptr);
  EXPECT_EQ(cfg->window("main")->url, "index.html");
  for (const char* label : {"main", "sessionbar", "viewer-0", "viewer-12", "detached-3"})
    EXPECT_TRUE(cfg->allows(label, "app_info")) << label;
  EXPECT_FALSE(cfg->allows("probe", "app_info"));
  // The build refuses to embed nothing, so the table holds the interface.
  ASSERT_FALSE(a.files.empty());
  bool compressed = false;
  for (const auto& f : a.files) {
    auto bytes = file_bytes(f);
    ASSERT_TRUE(bytes.has_value()) << f.path;
    EXPECT_EQ(bytes->size(), f.raw_size) << f.path;
    compressed |= f.brotli;
  }
  EXPECT_TRUE(compressed) << "no file was stored compressed";
  const EmbeddedFile* index = find_file(a.files, "/");
  ASSERT_NE(index, nullptr);
  auto page = file_bytes(*index);
  ASSERT_TRUE(page);
  EXPECT_NE(std::string(page->begin(), page->end()).find("<html"), std::string::npos);
}
