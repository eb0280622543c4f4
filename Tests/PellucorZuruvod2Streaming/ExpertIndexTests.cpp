/*
 * Writes small safetensors checkpoints to scratch directories and checks what the expert index
 * parser makes of them. Two tests use complete checkpoints from writeCheckpoint and compare
 * formats, byte sizes and file contents with the arrays that were written. The other two build
 * files by hand through writeRaw, starting from baseHeader or from plainly broken bytes, and
 * expect a streaming error of a given kind with a given text. Header offsets count from the start
 * of the data section, so a changed header must still agree with the number of data bytes written
 * after it, unless the mismatch is the point.
 */
#include "StreamingTestSupport.h"

#include "PellucorZuruvod2/Streaming/Zuruvod2SafetensorsExpertIndex.h"
#include "PellucorZuruvod2/Zuruvod2StreamingError.h"

namespace {

using namespace zstest;
using ExpertIndexKind = Zuruvod2StreamingError::Kind;

// Lays out a safetensors file: an 8-byte length, the JSON header, then zero bytes as data. The
// header is taken as is, so it may be malformed. Opening the stream truncates the file, so a
// rewrite keeps nothing of the previous case.
void writeRaw(const fs::path& path, const std::string& header, size_t dataBytes) {
  std::ofstream out(path, std::ios::binary);
  uint64_t n = header.size();
  // The format wants the length in little-endian order; shifting out the lowest byte first gives
  // that on any host.
  for (int i = 0; i < 8; ++i) out.put(char((n >> (8 * i)) & 0xff));
  out << header;
  std::string data(dataBytes, '\0');
  out << data;
}

// One layer, two experts, nvfp4-shaped tensors laid out one after another.
nlohmann::ordered_json baseHeader(size_t& dataBytes) {
  // The sizes follow from shape and dtype: 2 * 64 * 8 words of 4 bytes are 4096. The tensors then
  // occupy 0 to 4096, 4608, 6656 and 6912, and the cases below rely on these boundaries.
  nlohmann::ordered_json h;
  h["__metadata__"] = {{"format", "pt"}};
  std::string p = "model.language_model.layers.0.mlp.experts.";
  struct T { std::string name, dtype; std::vector<int64_t> shape; size_t bytes; };
  std::vector<T> ts = {{p + "gate_up_proj.weight", "U32", {2, 64, 8}, 4096},
                       {p + "gate_up_proj.scales", "U8", {2, 64, 4}, 512},
                       {p + "down_proj.weight", "U32", {2, 64, 4}, 2048},
                       {p + "down_proj.scales", "U8", {2, 64, 2}, 256}};
  size_t offset = 0;
  for (auto& t : ts) {
    h[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.bytes}}};
    offset += t.bytes;
  }
  dataBytes = offset;
  return h;
}

// Its widths have to fit baseHeader: 64 inputs for gate_up_proj and 32 for down_proj, which makes
// both 4-bit in groups of 16.
Zuruvod2TextConfiguration oneLayer() { return tinyText(1, 2, 1); }

TEST(Zuruvod2ExpertIndex, FindsEveryExpertTensorWithItsFormat) {
  auto dir = scratchDir("index-affine");
  auto c = writeCheckpoint(dir, tinyText(3));
  // A stray shard not named by the index file is ignored.
  writeRaw(dir / "zz-extra.safetensors", "{}", 0);
  auto index = Zuruvod2SafetensorsExpertIndex::parse(dir, c.text);
  ASSERT_EQ(index.shardURLs.size(), 2u);
  EXPECT_EQ(index.shardURLs[0].filename(), "model-00001-of-00002.safetensors");
  ASSERT_EQ(index.layers.size(), 3u);
  auto shards = std::vector<std::map<std::string, Array>>{loadArrays(index.shardURLs[0].string()),
                                                          loadArrays(index.shardURLs[1].string())};
  for (int64_t layer = 0; layer < 3; ++layer) {
    const auto& m = index.layers[size_t(layer)];
    EXPECT_EQ(m.gateUp.format, (Zuruvod2ExpertFormat{QuantizationMode::affine, 4, 32, false}));
    EXPECT_EQ(m.gateUp.outputDims, 64);
    EXPECT_EQ(m.gateUp.packedCols, 8);
    EXPECT_EQ(m.gateUp.groupCols, 2);
    EXPECT_EQ(m.down.groupCols, 1);
    // Layers alternate between the two shards: 0 and 2 lie in the first, 1 in the second.
    EXPECT_EQ(m.gateUp.weight.shardIndex, layer % 2);
    // 64 rows of 8 packed 32-bit words, 2048 bytes for one expert.
    EXPECT_EQ(m.gateUp.weight.perExpertBytes, 64u * 8u * 4u);
    // Two bfloat16 scales a row over 64 rows, 256 bytes.
    EXPECT_EQ(m.gateUp.scales.perExpertBytes, 64u * 2u * 2u);
    ASSERT_TRUE(m.gateUp.biases);
    EXPECT_FALSE(m.gateUp.fullGlobalScale);
    // Expert 5's block in the file holds expert 5's packed codes.
    std::ifstream in(index.shardURLs[size_t(m.down.weight.shardIndex)], std::ios::binary);
    // The base offset counts from the start of the file, with length prefix and header included,
    // so it can be passed to seekg directly. Experts are contiguous, which puts expert 5 five
    // blocks further on.
    in.seekg(std::streamoff(m.down.weight.baseFileOffset + 5 * m.down.weight.perExpertBytes));
    std::vector<uint32_t> block(m.down.weight.perExpertBytes / 4);
    in.read(reinterpret_cast<char*>(block.data()), std::streamsize(m.down.weight.perExpertBytes));
    auto expected = slice(c.resident[size_t(layer)].second.weight, 0, 5, 6).toVector<uint32_t>();
    EXPECT_EQ(block, expected);
  }
  EXPECT_EQ(index.maxAlignedSliceBytes, 32768);
}

TEST(Zuruvod2ExpertIndex, FallbackNamesGlobalScalesAndDirectoryListing) {
  auto dir = scratchDir("index-nvfp4");
  auto c = writeCheckpoint(dir, tinyText(2), QuantizationMode::nvfp4, 4, 16, true, false);
  // With no index file left, the parser has to find the shards by listing the directory.
  fs::remove(dir / "model.safetensors.index.json");
  auto index = Zuruvod2SafetensorsExpertIndex::parse(dir, c.text);
  ASSERT_EQ(index.layers.size(), 2u);
  const auto& m = index.layers[1];
  EXPECT_EQ(m.gateUp.format, (Zuruvod2ExpertFormat{QuantizationMode::nvfp4, 4, 16, true}));
  EXPECT_FALSE(m.gateUp.biases);
  ASSERT_TRUE(m.down.fullGlobalScale);
  EXPECT_EQ(*m.down.fullGlobalScale, c.resident[1].second.globalScale->toVector<float>());
  // Every name that ends in ".safetensors" is a shard, the suffix alone too.
  const fs::path first = index.shardURLs[0];
  // std::filesystem sees no extension in a name that is only a leading dot and a word, so a test
  // on extension() would miss this shard; the whole name has to be matched by its ending.
  fs::rename(first, dir / ".safetensors");
  auto renamed = Zuruvod2SafetensorsExpertIndex::parse(dir, c.text);
  ASSERT_EQ(renamed.shardURLs.size(), index.shardURLs.size());
  EXPECT_EQ(renamed.shardURLs[0].filename(), ".safetensors");
  EXPECT_EQ(renamed.layers.size(), 2u);
}

// Each case makes one change to a header that is otherwise accepted, so the expected error can
// only come from that change. The last block parses the unchanged header to prove this starting
// point.
TEST(Zuruvod2ExpertIndex, RefusesMalformedHeaders) {
  const std::string p = "model.language_model.layers.0.mlp.experts.";
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&, size_t&)> mutate;
    ExpertIndexKind kind;
    std::string text;
  };
  // Several cases keep everything but the tested property valid. The overlap case moves
  // down_proj.weight to 4000 but keeps its 2048 bytes, so it runs into gate_up_proj.weight, which
  // ends at 4096, without a length mismatch.
  std::vector<Case> cases = {
      {"negative span", [&](auto& h, auto&) { h[p + "down_proj.scales"]["data_offsets"] = {9000, 10}; },
       ExpertIndexKind::invalidSafetensorsHeader, "Negative offset span for " + p + "down_proj.scales"},
      {"beyond file", [&](auto& h, auto&) { h[p + "down_proj.scales"]["data_offsets"] = {6656, 99999}; },
       ExpertIndexKind::invalidSafetensorsHeader, "exceeds the size"},
      {"overlap", [&](auto& h, auto&) { h[p + "down_proj.weight"]["data_offsets"] = {4000, 6048}; },
       ExpertIndexKind::invalidSafetensorsHeader, "Overlapping data of"},
      {"weight dtype", [&](auto& h, auto&) { h[p + "gate_up_proj.weight"]["dtype"] = "F16"; },
       ExpertIndexKind::nonContiguousExperts, "layers.0.mlp.experts.gate_up_proj.weight (F16 [2, 64, 8])"},
      {"weight too small", [&](auto& h, auto&) { h[p + "gate_up_proj.weight"]["data_offsets"] = {0, 3584}; },
       ExpertIndexKind::nonContiguousExperts, "layers.0.mlp.experts.gate_up_proj.weight byte length mismatch"},
      {"scales dtype", [&](auto& h, auto&) { h[p + "down_proj.scales"]["dtype"] = "F32"; },
       ExpertIndexKind::invalidSafetensorsHeader, "Unexpected scales dtype F32 at layer 0"},
      {"group count", [&](auto& h, auto&) {
         // 3 groups need 2 * 64 * 3 = 384 bytes. The span is changed along with the shape so that
         // the length fits and the group count is what fails: 32 inputs don't divide by 3.
         h[p + "down_proj.scales"]["shape"] = {2, 64, 3};
         h[p + "down_proj.scales"]["data_offsets"] = {6656, 6656 + 384};
       },
       ExpertIndexKind::invalidSafetensorsHeader, "Invalid group count 3 for inputDims 32"},
      {"unsupported quant", [&](auto& h, auto&) {
         // 16 words over 64 inputs are 8 bits, while the scales still give groups of 16. The
         // doubled tensor takes 8192 bytes and moves to 6912, past the last base tensor, to avoid
         // an overlap.
         h[p + "gate_up_proj.weight"]["shape"] = {2, 64, 16};
         h[p + "gate_up_proj.weight"]["data_offsets"] = {6912, 6912 + 8192};
       },
       ExpertIndexKind::invalidConfiguration, "Unsupported expert quant (bits=8, groupSize=16) at layer 0"},
      {"scales length", [&](auto& h, auto&) { h[p + "down_proj.scales"]["data_offsets"] = {6656, 6656 + 254}; },
       ExpertIndexKind::nonContiguousExperts, "layers.0.mlp.experts.down_proj.scales byte length mismatch"},
      {"missing scales", [&](auto& h, auto&) { h.erase(p + "gate_up_proj.scales"); },
       ExpertIndexKind::missingExpertTensor, "layers.0.mlp.experts.gate_up_proj.scales"},
      {"three offsets", [&](auto& h, auto&) { h[p + "gate_up_proj.weight"]["data_offsets"] = {0, 4096, 5}; },
       ExpertIndexKind::missingExpertTensor, "layers.0.mlp.experts.gate_up_proj.weight"},
      {"shape of strings", [&](auto& h, auto&) { h[p + "down_proj.weight"]["shape"] = {"2"}; },
       ExpertIndexKind::missingExpertTensor, "layers.0.mlp.experts.down_proj.weight"},
      {"biases beside U8 scales", [&](auto& h, auto& bytes) {
         // The new tensor starts at the current end of the data, and bytes grows only afterwards,
         // so the file written later covers it.
         h[p + "down_proj.biases"] = {{"dtype", "BF16"}, {"shape", {2, 64, 2}}, {"data_offsets", {bytes, bytes + 512}}};
         bytes += 512;
       },
       ExpertIndexKind::nonContiguousExperts, "layers.0.mlp.experts.down_proj.biases (BF16 [2, 64, 2])"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = scratchDir("index-bad");
    size_t bytes;
    auto h = baseHeader(bytes);
    bytes += 8192 + 512; // room for the enlarged tensors of some cases
    // The mutation has to run before writeRaw, since it may change both the header and the data
    // size.
    c.mutate(h, bytes);
    writeRaw(dir / "model.safetensors", h.dump(), bytes);
    try {
      Zuruvod2SafetensorsExpertIndex::parse(dir, oneLayer());
      // A non-fatal failure lets the remaining cases run. An exception of another type isn't
      // caught here and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const Zuruvod2StreamingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  // The base header itself is accepted as nvfp4.
  auto dir = scratchDir("index-good");
  size_t bytes;
  auto h = baseHeader(bytes);
  writeRaw(dir / "model.safetensors", h.dump(), bytes);
  auto index = Zuruvod2SafetensorsExpertIndex::parse(dir, oneLayer());
  EXPECT_EQ(index.layers[0].down.format.mode, QuantizationMode::nvfp4);
}

// The steps share one directory and build on each other: it starts empty, then a.safetensors is
// overwritten for each broken form, and last an index file is added beside it. Reordering them
// changes which error comes first.
TEST(Zuruvod2ExpertIndex, RefusesBrokenFilesAndDirectories) {
  auto expectError = [](const fs::path& dir, ExpertIndexKind kind, const std::string& text) {
    try {
      Zuruvod2SafetensorsExpertIndex::parse(dir, oneLayer());
      ADD_FAILURE() << "accepted";
    } catch (const Zuruvod2StreamingError& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  auto dir = scratchDir("index-files");
  expectError(dir, ExpertIndexKind::invalidSafetensorsHeader, "No .safetensors files in");
  // Five bytes can't hold the 8-byte length prefix.
  std::ofstream(dir / "a.safetensors", std::ios::binary) << "12345";
  expectError(dir, ExpertIndexKind::invalidSafetensorsHeader, "Truncated header in a.safetensors");
  writeRaw(dir / "a.safetensors", "", 0);
  expectError(dir, ExpertIndexKind::invalidSafetensorsHeader, "Malformed header JSON in a.safetensors");
  { // a length prefix far beyond the file
    std::ofstream out(dir / "a.safetensors", std::ios::binary);
    uint64_t n = 4000;
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << "{}";
  }
  expectError(dir, ExpertIndexKind::invalidSafetensorsHeader, "Malformed header JSON in a.safetensors");
  // Valid JSON, but an array where the header must be an object.
  writeRaw(dir / "a.safetensors", "[1, 2]", 0);
  expectError(dir, ExpertIndexKind::invalidSafetensorsHeader, "Malformed header JSON in a.safetensors");
  // The JSON breaks off after a key; only the fact that parsing throws is checked, not the kind or
  // text.
  writeRaw(dir / "a.safetensors", "{\"x\": ", 0);
  EXPECT_THROW(Zuruvod2SafetensorsExpertIndex::parse(dir, oneLayer()), std::exception);
  // A shard name in the index file that leaves the directory is refused.
  std::ofstream(dir / "model.safetensors.index.json")
      << R"({"weight_map": {"a": "../outside.safetensors"}})";
  expectError(dir, ExpertIndexKind::invalidSafetensorsHeader, "Invalid shard name");
  // An index of gigabytes (sparse: the disk holds nothing) or of brackets within the size is refused
  // before it is read, or as it is parsed (the brackets became a value tree of some 2.5 GB).
  std::ofstream(dir / "model.safetensors.index.json") << R"({"weight_map": {}})";
  // The cast comes before the shift because 8 << 30 doesn't fit a 32-bit int.
  fs::resize_file(dir / "model.safetensors.index.json", std::uintmax_t(8) << 30);
  expectError(dir, ExpertIndexKind::invalidSafetensorsHeader, "model.safetensors.index.json is larger than a weights index can be");
  // Truncating drops the 8 GiB left by the previous step. 60 MiB of opening brackets stay under
  // the size limit, so the refusal has to come from the nesting depth.
  std::ofstream(dir / "model.safetensors.index.json", std::ios::trunc) << std::string(60u << 20, '[');
  expectError(dir, ExpertIndexKind::invalidSafetensorsHeader, "model.safetensors.index.json is nested more than 8 levels deep");
}

} // namespace
