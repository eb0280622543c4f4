// Files the user attaches: images (turned into the small JPEG a message keeps) and documents
// (turned into the text the model reads). The first byte picks the path and the file's
// extension; the rest is the file.
//  - images: either nothing, or a JPEG that decodes again and fits the size asked for;
//  - documents: either an ExtractError, or valid UTF-8 text within the character limit.
// Images that declare between 4 million pixels and the intake's cap are skipped: they are
// accepted by design (a 513-byte BMP can declare 33 million pixels, which took 1.6 s and 265 MB
// in a release build), and at this target's speed each took over half a minute.
#include "Support/AttachmentImage.h"
#include "Support/ExtractError.h"
#include "Support/FileTextExtractor.h"
#include "Tensor/io/JpegHuffmanCheck.h"
#include "../FuzzSupport.h"

// The header reader of stb_image, this file's own copy (the intake's is private to it).
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <utf8proc.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brindle;

namespace {

const fs::path& folder() {
  static const fs::path dir = brindle::fuzz::scratchFolder("attachments");
  return dir;
}

std::size_t codePoints(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                utf8proc_ssize_t(text.size() - i), &cp);
    if (len <= 0) std::abort(); // not valid UTF-8
    i += std::size_t(len);
    ++n;
  }
  return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  static const char* const imageNames[] = {"a.png", "a.jpg", "a.gif", "a.webp", "a.heic", "a.bmp", "image", "a.PNG"};
  static const char* const documentNames[] = {"a.pdf", "a.txt", "notes", "a.md", "a.json", "a.PDF", "a.csv", "a.swift"};
  const bool image = (mode & 1) == 0;
  const fs::path file = folder() / (image ? imageNames[(mode >> 1) % 8] : documentNames[(mode >> 1) % 8]);
  for (auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
  }
  if (image) {
    int w = 0, h = 0, n = 0;
    const int len = int(std::min<std::size_t>(size - 1, 1u << 30));
    // (What stb_image trusts in a file, which it reads with the header, is checked first.)
    if (tensor::imageDecoderInputFits(data + 1, size - 1) &&
        (stbi_info_from_memory(data + 1, len, &w, &h, &n) || WebPGetInfo(data + 1, size - 1, &w, &h))) {
      const std::uint64_t pixels = std::uint64_t(w) * std::uint64_t(h);
      if (pixels > (4u << 20) && pixels <= AttachmentImage::maxPixels) return 0;
    }
    const double maxDimension = 16 + (mode >> 4) * 8; // 16..136
    (void)AttachmentImage::jpegOrientation(data + 1, size - 1);
    auto jpeg = AttachmentImage::jpegData(file, maxDimension, 0.7);
    if (!jpeg) return 0;
    auto decoded = AttachmentImage::decodeFull(*jpeg);
    if (!decoded) std::abort();
    if (decoded->width < 1 || decoded->height < 1 || decoded->width > maxDimension || decoded->height > maxDimension)
      std::abort();
    return 0;
  }
  std::string text;
  try {
    text = FileTextExtractor::extract(file);
  } catch (const ExtractError&) {
    return 0;
  }
  if (codePoints(text) > FileTextExtractor::characterLimit + codePoints(std::string(FileTextExtractor::truncationMarker)))
    std::abort();
  return 0;
}
