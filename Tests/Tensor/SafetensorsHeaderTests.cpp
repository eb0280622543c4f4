// The safetensors header parser on good headers and on a table of malformed ones: each must be
// a tensor::Error naming the file and the faulty field, never a crash or a read past the end.
#include "Tensor/Error.h"
#include "Tensor/io/AtomicFileWriter.h"
#include "Tensor/io/SafetensorsHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tensor;

namespace {

// Builds safetensors bytes by hand and checks what the parser, the layout step and the atomic
// writer make of them. fileBytes produces an 8-byte little-endian length, the JSON and a zeroed
// data area, and can declare a length that differs from the real one to imitate a damaged file.
// The layout test feeds its header back through the parser, so the two must agree on offsets. The
// tests that touch the disk work under BRINDLE_BINARY_DIR.
std::vector<std::byte> fileBytes(const std::string& json, size_t dataSize, uint64_t declaredLength = UINT64_MAX) {
  // UINT64_MAX means "use the real size" and so cannot itself be declared; the largest length a
  // caller can ask for is UINT64_MAX - 1.
  const uint64_t length = declaredLength == UINT64_MAX ? json.size() : declaredLength;
  std::vector<std::byte> bytes(8 + json.size() + dataSize, std::byte{0});
  // Lowest byte first: a length of 300, 0x012c, is stored as 2c 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[size_t(i)] = std::byte((length >> (8 * i)) & 0xff);
  std::memcpy(bytes.data() + 8, json.data(), json.size());
  return bytes;
}

} // namespace

TEST(SafetensorsHeader, ParsesEntriesInFileOrderWithMetadata) {
  // The JSON lists b before a, but a's data comes first, so the entries are expected in order of
  // offset. The two trailing spaces belong to the header and count towards its length.
  const std::string json =
      R"({"b":{"dtype":"F32","shape":[2,3],"data_offsets":[8,32]},)"
      R"("a":{"dtype":"BF16","shape":[4],"data_offsets":[0,8]},)"
      R"("e":{"dtype":"F8_E4M3","shape":[0,5],"data_offsets":[32,32]},)"
      R"("__metadata__":{"format":"mlx","note":"x\"y"}}  )";
  auto bytes = fileBytes(json, 32);
  SafetensorsHeader h = parseSafetensorsHeader(bytes, "w.safetensors");
  ASSERT_EQ(h.entries.size(), 3u);
  EXPECT_EQ(h.dataOffset, 8 + json.size());
  EXPECT_EQ(h.entries[0].name, "a");
  EXPECT_EQ(h.entries[0].dtype, SafetensorsDtype::bf16);
  // begin is a position in the file, not in the data area: offset 0 in the JSON becomes
  // dataOffset.
  EXPECT_EQ(h.entries[0].begin, h.dataOffset);
  EXPECT_EQ(h.entries[1].name, "b");
  EXPECT_EQ(h.entries[1].shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(h.entries[1].byteCount(), 24u);
  // A tensor without elements may start and end exactly at the end of the data, here at 32.
  EXPECT_EQ(h.entries[2].dtype, SafetensorsDtype::f8e4m3);
  EXPECT_EQ(h.metadata.at("format"), "mlx");
  EXPECT_EQ(h.metadata.at("note"), "x\"y");
}

TEST(SafetensorsHeader, EveryDtypeNameRoundTrips) {
  for (const char* name : {"BOOL", "U8", "I8", "U16", "I16", "U32", "I32", "U64", "I64", "F16", "BF16", "F32", "F64",
                           "F8_E4M3"}) {
    auto dtype = safetensorsDtypeFromName(name);
    // Must stop here on failure, because the next line dereferences the optional.
    ASSERT_TRUE(dtype.has_value()) << name;
    EXPECT_STREQ(safetensorsDtypeName(*dtype), name);
  }
  EXPECT_EQ(safetensorsDtypeSize(SafetensorsDtype::f64), 8u);
  // Names are case-sensitive.
  EXPECT_FALSE(safetensorsDtypeFromName("f32").has_value());
}

TEST(SafetensorsHeader, MalformedHeadersAreErrorsNamingFileAndField) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    const char* expected; // substring of the message
  };
  // Valid on its own: two 4-byte floats fill the 8 data bytes. A case that reuses it with another
  // length therefore fails because of that length.
  const std::string ok = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  auto tensor = [](const std::string& body) { return "{\"t\":{" + body + "}}"; };
  // Each case breaks one thing, so the message can be tied to it. 4294967296 squared is 2^64,
  // which overflows the element count. 4611686018427387904 is 2^62, which fits as a count but not
  // once multiplied by 8 bytes. The huge offsets lie just below 2^64 and differ by the correct 8
  // bytes, so only a bounds check that does not wrap can reject them. The size mismatch declares
  // 16 data bytes so that its range is inside the file and only the shape, needing 12, disagrees.
  std::vector<Case> cases = {
      {"shorter than the length field", std::vector<std::byte>(5), "too short"},
      {"zero header length", fileBytes("", 16, 0), "header length 0"},
      {"length beyond the cap", fileBytes(ok, 8, (uint64_t(1) << 29) + 1), "out of range"},
      {"length beyond the file", fileBytes(ok, 8, ok.size() + 100), "runs past the end"},
      {"length of 2^64-1", fileBytes(ok, 8, UINT64_MAX - 1), "out of range"},
      {"not JSON", fileBytes("{\"t\":", 0), "not valid JSON"},
      {"truncated by the length", fileBytes(ok, 8, ok.size() - 3), "not valid JSON"},
      {"not an object", fileBytes("[1,2]", 0), "not a JSON object"},
      {"metadata not an object", fileBytes(R"({"__metadata__":[1]})", 0), "\"__metadata__\""},
      {"metadata value not text", fileBytes(R"({"__metadata__":{"k":1}})", 0), "value of \"k\""},
      {"entry not an object", fileBytes(R"({"t":3})", 0), "tensor \"t\": field \"value\""},
      {"missing dtype", fileBytes(tensor(R"("shape":[2],"data_offsets":[0,8])"), 8), "field \"dtype\""},
      {"unknown dtype", fileBytes(tensor(R"("dtype":"F128","shape":[2],"data_offsets":[0,8])"), 8), "unknown dtype"},
      {"shape not array", fileBytes(tensor(R"("dtype":"F32","shape":2,"data_offsets":[0,8])"), 8), "field \"shape\""},
      {"negative dimension", fileBytes(tensor(R"("dtype":"F32","shape":[-2],"data_offsets":[0,8])"), 8), "field \"shape\""},
      {"fractional dimension", fileBytes(tensor(R"("dtype":"F32","shape":[2.5],"data_offsets":[0,8])"), 8), "field \"shape\""},
      {"element count overflows",
       fileBytes(tensor(R"("dtype":"U8","shape":[4294967296,4294967296,2],"data_offsets":[0,8])"), 8), "overflows"},
      {"byte count overflows",
       fileBytes(tensor(R"("dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,8])"), 8), "overflows"},
      {"offsets missing", fileBytes(tensor(R"("dtype":"F32","shape":[2])"), 8), "field \"data_offsets\""},
      {"one offset", fileBytes(tensor(R"("dtype":"F32","shape":[2],"data_offsets":[8])"), 8), "two non-negative"},
      {"three offsets", fileBytes(tensor(R"("dtype":"F32","shape":[2],"data_offsets":[0,8,9])"), 8), "two non-negative"},
      {"negative offset", fileBytes(tensor(R"("dtype":"F32","shape":[2],"data_offsets":[-8,0])"), 8), "two non-negative"},
      {"begin after end", fileBytes(tensor(R"("dtype":"F32","shape":[0],"data_offsets":[8,0])"), 8), "is after end"},
      {"end beyond data", fileBytes(tensor(R"("dtype":"F32","shape":[2],"data_offsets":[4,12])"), 8), "beyond the data area"},
      {"huge offsets",
       fileBytes(tensor(R"("dtype":"F32","shape":[2],"data_offsets":[18446744073709551608,18446744073709551615])"), 8),
       "beyond the data area"},
      {"size does not match shape", fileBytes(tensor(R"("dtype":"F32","shape":[3],"data_offsets":[0,8])"), 16),
       "does not match shape"},
      {"overlap",
       fileBytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                 12),
       "overlaps tensor"},
      {"name twice",
       fileBytes(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"a":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})",
                 2),
       "named twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parseSafetensorsHeader(c.bytes, "bad.safetensors");
      // Reached only if the parser did not throw. An exception of another type is not caught below
      // and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      const std::string message = e.what();
      // Both parts are needed: the file name tells a user which file is bad, the expected text
      // which field.
      EXPECT_NE(message.find("bad.safetensors"), std::string::npos) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
  }
}

TEST(SafetensorsHeader, ReadsOnlyTheHeaderFromAFile) {
  const std::string json = R"({"t":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})";
  auto bytes = fileBytes(json, 8);
  const std::string path = std::string(BRINDLE_BINARY_DIR) + "/header-only.safetensors";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before it is read.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  SafetensorsHeader h = readSafetensorsHeader(path);
  ASSERT_EQ(h.entries.size(), 1u);
  // The only tensor runs to the last byte of the file.
  EXPECT_EQ(h.entries[0].end, bytes.size());
  // The same header with its last data byte missing.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size() - 1));
  // Although only the header is read, its offsets are checked against the real file size, so a
  // file cut short by one byte is refused.
  EXPECT_THROW(readSafetensorsHeader(path), Error);
  EXPECT_THROW(readSafetensorsHeader(path + ".missing"), Error);
}

TEST(SafetensorsHeader, LayoutAlignsEveryTensorAndParsesBack) {
  // Odd sizes come before wide types: in this order the f64 would start at byte 3. An empty tensor
  // and a non-ASCII UTF-8 name are included as well.
  std::vector<SafetensorsTensorInfo> tensors = {
      {"b.u8", SafetensorsDtype::u8, {3}},   {"a.f64", SafetensorsDtype::f64, {2}}, {"c.f16", SafetensorsDtype::f16, {5}},
      {"d.f32", SafetensorsDtype::f32, {1, 3}}, {"e.empty", SafetensorsDtype::f32, {0}}, {"\xc3\xa9t\xc3\xa9", SafetensorsDtype::i8, {1}},
  };
  SafetensorsLayout layout = layoutSafetensors(tensors, {{"format", "mlx"}}, "out.safetensors");
  // The header includes its length field and ends on a multiple of 8, so an offset aligned within
  // the data area is aligned in the file too.
  EXPECT_EQ(layout.header.size() % 8, 0u);
  // The sum has no room for padding, so alignment has to come from the order in which tensors are
  // placed.
  EXPECT_EQ(layout.dataSize, 3u + 16 + 10 + 12 + 1);
  // offsets follows the order of the input list, not the order of the data.
  for (size_t i = 0; i < tensors.size(); ++i)
    EXPECT_EQ(layout.offsets[i] % safetensorsDtypeSize(tensors[i].dtype), 0u) << tensors[i].name;
  // The data bytes stay zero, since the parser looks only at the header and the total size.
  std::vector<std::byte> file(layout.header.size() + layout.dataSize);
  std::memcpy(file.data(), layout.header.data(), layout.header.size());
  SafetensorsHeader parsed = parseSafetensorsHeader(file, "out.safetensors");
  ASSERT_EQ(parsed.entries.size(), tensors.size());
  EXPECT_EQ(parsed.metadata.at("format"), "mlx");
  EXPECT_EQ(parsed.dataOffset, layout.header.size());
  for (const SafetensorsEntry& e : parsed.entries) {
    // Entries may come back in another order than they were given, so they are matched by name.
    auto it = std::find_if(tensors.begin(), tensors.end(), [&](const auto& t) { return t.name == e.name; });
    ASSERT_NE(it, tensors.end());
    // Parsed positions count from the start of the file and layout offsets from the start of the
    // data, hence the subtraction.
    EXPECT_EQ(e.begin - parsed.dataOffset, layout.offsets[size_t(it - tensors.begin())]);
    EXPECT_EQ(e.shape, it->shape);
    EXPECT_EQ(e.dtype, it->dtype);
  }

  // Refused when writing: a repeated name, the key reserved for metadata, and a name that is not
  // valid UTF-8.
  EXPECT_THROW(layoutSafetensors({{"x", SafetensorsDtype::u8, {1}}, {"x", SafetensorsDtype::u8, {1}}}, {}, "o"), Error);
  EXPECT_THROW(layoutSafetensors({{"__metadata__", SafetensorsDtype::u8, {1}}}, {}, "o"), Error);
  EXPECT_THROW(layoutSafetensors({{"bad\xff", SafetensorsDtype::u8, {1}}}, {}, "o"), Error);
}

TEST(SafetensorsHeader, AtomicWriterReplacesTheTargetOnlyOnCommit) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(BRINDLE_BINARY_DIR) / "atomic-writer";
  // Leftovers from an earlier run would upset the counts of directory entries below.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string target = (folder / "out.safetensors").string();
  std::ofstream(target) << "old";
  {
    AtomicFileWriter writer(target);
    // The block ends without a commit, so the destructor must discard what was written.
    writer.write("new!", 4);
  } // abandoned: the target keeps its old content, no temporary is left
  auto contents = [&] {
    std::ifstream in(target);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(contents(), "old");
  // Exactly one entry means only the target is there; a temporary left behind would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  {
    AtomicFileWriter writer(target);
    writer.write("new!", 4);
    // Only this call puts the new content in place; the second count checks that the temporary is
    // gone after success too.
    writer.commit();
  }
  EXPECT_EQ(contents(), "new!");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // A folder that does not exist is reported by the constructor, before anything is written.
  EXPECT_THROW(AtomicFileWriter((folder / "missing" / "x.safetensors").string()), Error);
}
