#include "PellucorCommon/UserInput/Bitmap.h"

#include "PellucorCommon/UserInput/UserInputError.h"
#include "Tensor/io/JpegHuffmanCheck.h"

#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#define STBI_MAX_DIMENSIONS (1 << 20)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <fstream>
#include <memory>

namespace pellucor {

Bitmap Bitmap::load(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || !std::filesystem::is_regular_file(path, ec)) throw UserInputError::unableToLoad(path);
    if (size > maximumFileBytes) throw UserInputError::mediaLimitExceeded(path, "file size");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        throw UserInputError::unableToLoad(path);
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw UserInputError::mediaLimitExceeded(path, "file size");
    int w = 0, h = 0, n = 0;
    const int length = static_cast<int>(bytes.size());
    if (!tensor::jpegHuffmanTablesFit(bytes.data(), bytes.size()) ||
        !stbi_info_from_memory(bytes.data(), length, &w, &h, &n) || w <= 0 || h <= 0)
        throw UserInputError::unableToLoad(path);
    if (static_cast<std::int64_t>(w) * h > maximumPixels) throw UserInputError::mediaLimitExceeded(path, "pixel count");
    std::unique_ptr<unsigned char, void (*)(void*)> pixels(stbi_load_from_memory(bytes.data(), length, &w, &h, &n, 4),
                                                          stbi_image_free);
    if (!pixels) throw UserInputError::unableToLoad(path);
    Bitmap out;
    out.width = w;
    out.height = h;
    out.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    return out;
}

} // namespace pellucor
