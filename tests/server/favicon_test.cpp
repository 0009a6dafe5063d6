/*
 * Checks the built-in icon byte by byte and then the handler that serves it. Le decodes the
 * little-endian numbers for both data tests: one compares the header fields with a table, the
 * other walks the pixels and the mask bits side by side. The last test sends several methods
 * through the handler and expects the same bytes each time.
 */
#include "server/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace qm::server {
namespace {

std::uint32_t Le(std::string_view data, size_t offset, size_t size) {
  std::uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    // The step through unsigned char keeps a byte above 127 from being sign-extended into the
    // higher bits. The image size is stored as A8 10 00 00: 168 + (16 << 8) = 4264.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[offset + i])) << (8 * i);
  }
  return value;
}

// Pixels follow the 22-byte directory and the 40-byte bitmap header; the mask follows 32 * 32 * 4
// = 4096 pixel bytes, at 62 + 4096.
constexpr size_t kPixels = 62, kMask = 4158;

TEST(Favicon, HasTheIcoLayout) {
  const std::string_view ico = faviconData();
  ASSERT_EQ(ico.size(), 4286u);
  struct Field {
    const char* name;
    size_t offset, size;
    std::uint32_t value;
  };
  const Field fields[] = {
      {"reserved", 0, 2, 0},         {"type icon", 2, 2, 1},
      {"one image", 4, 2, 1},        {"width", 6, 1, 32},
      {"height", 7, 1, 32},          {"no palette", 8, 1, 0},
      {"reserved", 9, 1, 0},         {"planes", 10, 2, 1},
      {"bits", 12, 2, 32},           {"image size", 14, 4, 4264},
      {"image offset", 18, 4, 22},   {"header size", 22, 4, 40},
      {"bitmap width", 26, 4, 32},   {"colour and mask rows", 30, 4, 64},
      {"bitmap planes", 34, 2, 1},   {"bitmap bits", 36, 2, 32},
      {"no compression", 38, 4, 0},  {"pixel bytes", 42, 4, 4096},
      {"palette colours", 54, 4, 0}, {"important colours", 58, 4, 0},
  };
  for (const Field& f : fields) EXPECT_EQ(Le(ico, f.offset, f.size), f.value) << f.name;
  // The length is given because the literal holds zero bytes, at the first of which it would
  // otherwise end.
  EXPECT_EQ(std::string_view(ico.data(), 6), std::string_view("\0\0\1\0\1\0", 6));
}

// Old renderers draw the mask, new ones the alpha channel: the two must show the same shape,
// and the picture must be a picture.
TEST(Favicon, MaskAgreesWithAlphaAndThePictureIsNotBlank) {
  const std::string_view ico = faviconData();
  int opaque = 0;
  std::set<std::uint32_t> colours;
  for (int row = 0; row < 32; ++row) {
    for (int x = 0; x < 32; ++x) {
      const std::uint32_t pixel = Le(ico, kPixels + 4 * (row * 32 + x), 4);
      const std::uint32_t alpha = pixel >> 24;
      const unsigned char mask_byte = static_cast<unsigned char>(ico[kMask + row * 4 + x / 8]);
      // The leftmost pixel is the highest bit. Column 10 is in byte 1 of its row, at bit 7 - 2 =
      // 5.
      const bool transparent = (mask_byte >> (7 - x % 8)) & 1;
      EXPECT_EQ(transparent, alpha == 0) << "row " << row << " column " << x;
      if (alpha == 255) ++opaque;
      colours.insert(pixel);
    }
  }
  EXPECT_GT(opaque, 32 * 32 / 2);
  EXPECT_GT(colours.size(), 16u);
}

TEST(Favicon, ServesTheIconToEveryMethod) {
  const favicon handler{faviconData()};
  for (const char* method : {"GET", "HEAD", "POST", "DELETE"}) {
    http::Request request{method, "/favicon.ico", "/favicon.ico", "", {}};
    http::Response response;
    handler.ServeHTTP(request, response);
    EXPECT_EQ(response.status, 200) << method;
    EXPECT_EQ(response.headers.Get("Content-Type"), "image/x-icon") << method;
    EXPECT_EQ(response.body, faviconData()) << method;
  }
}

}  // namespace
}  // namespace qm::server
