#pragma once
// The image decoder we ship (stb_image, from the system) trusts the symbol counts of a JPEG
// Huffman tables: a table declaring more than 256 symbols writes past its arrays, and a scan that
// decodes with a table no segment defined reads uncleared memory as one. This walk finds the
// define-Huffman-table and start-of-scan segments the decoder would read, in the order it reads
// them (entropy-coded scan data included), and says whether every table fits and is defined
// before a scan uses it. Files that are not JPEG pass. Its PNG reader likewise trusts the length
// an image-data chunk declares.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tensor {

/// Reads up to `size` bytes at `offset` into `into`; returns how many it read (0 at the end).
using ByteReader = std::function<size_t(uint8_t* into, int64_t offset, size_t size)>;

/// False when a define-Huffman-table segment holds a table of more than 256 symbols or is cut
/// short, or a scan decodes with a table not defined before it; true otherwise (also for data
/// that is not JPEG).
bool jpegHuffmanTablesFit(const ByteReader& read);
bool jpegHuffmanTablesFit(const uint8_t* data, size_t size);

/// False when a PNG's image-data chunk declares more bytes than the file holds after it: the
/// decoder would first grow its buffer to that length (gigabytes for a file of a few hundred
/// bytes). True otherwise (also for data that is not PNG, and for chunks after the end chunk,
/// which the decoder never reads).
bool pngDataChunksFit(const ByteReader& read);
bool pngDataChunksFit(const uint8_t* data, size_t size);

/// Both checks: whether the image decoder may be given this file.
bool imageDecoderInputFits(const ByteReader& read);
bool imageDecoderInputFits(const uint8_t* data, size_t size);

} // namespace tensor
