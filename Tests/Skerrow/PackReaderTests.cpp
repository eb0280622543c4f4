// Layout decoders, the resident index and buffer, SHA-256 and the install receipt.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "PackFixture.h"
#include "Skerrow/Infrastructure/ModelIO/ManifestReader.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/ModelIO/PackedExpertsLayoutReader.h"
#include "Skerrow/Infrastructure/ModelIO/ResidentBuffer.h"
#include "Skerrow/Infrastructure/ModelIO/ResidentIndexReader.h"
#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"
#include "Skerrow/Infrastructure/ModelIO/TarnelModelDirectory.h"
#include "Skerrow/Infrastructure/ModelIO/VerifiedInstallReceipt.h"
#include "Skerrow/Runtime/Inference/ResidentRowBlocks.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Compute/Kernels/KernelSupport.h"
#include "SkerrowFormat/TarnelFormat.h"

namespace skerrow::testing {
namespace {

using PackReaderKind = ModelError::Kind;
using Json = nlohmann::json;

// Runs f and returns the text of the std::exception it throws, so that a test can compare whole
// messages. When nothing is thrown the result is "(no error)", which turns a missing error into a
// plain text mismatch.
template <class F>
std::string packReaderErrorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Layout, V1IdsDefaultToPositionsAndCrossCheckTheManifest) {
  PackSpec setup;
  // With ranks in position order an expert's position, id and physical rank are the same number,
  // so the defaults taken after both keys are erased must equal e. Reversed ranks would give
  // expert 0 the physical rank 3.
  setup.reversedRanks = false;
  Pack pack = writePack(scratchDir(), setup);
  std::string bytes = readFile(pack.dir + "/packed_experts/layout.json");
  Json j = Json::parse(bytes);
  for (auto& layer : j["layers"])
    for (auto& e : layer["experts"]) {
      e.erase("expert");
      e.erase("physicalRank");
    }
  Manifest m = ManifestReader::load(pack.dir, pack.arch);
  PackedExpertsLayout l = PackedExpertsLayoutReader::decodeV1(j.dump(), &m);
  ASSERT_EQ(l.layers.size(), 2u);
  for (int64_t e = 0; e < 4; ++e) {
    EXPECT_EQ(l.layers[1].experts[static_cast<size_t>(e)].expert, e);
    EXPECT_EQ(l.layers[1].experts[static_cast<size_t>(e)].physicalRank, e);
  }
  EXPECT_EQ(l.layers[0].experts[0].subTensors.at("up").offset, 1024u + 128u);
  // Only the manifest changes here, after the decode that had to succeed. The layout bytes are the
  // ones from disk, so the throw comes from the cross-check with the manifest's size for
  // layer_01.bin.
  m.files["packed_experts/layer_01.bin"].size += 1;
  EXPECT_THROW(PackedExpertsLayoutReader::decodeV1(bytes, &m), TarnelFormatError);
  EXPECT_NO_THROW(PackedExpertsLayoutReader::decodeLegacy(bytes));  // no cross-check there
}

TEST(Layout, LegacyDecoderRules) {
  auto tensor = [](Json shape) { return Json{{"offset", 0}, {"size", 16}, {"dtype", "U32"}, {"shape", shape}}; };
  auto expert = [&](Json extra = Json::object()) {
    Json e{{"offset", 0}, {"size", 16384}, {"tensors", {{"gate", tensor({4, 4})}}}};
    e.update(extra);
    return e;
  };
  // numLayers stays 3 whatever layers holds: the documents accepted below list two layers or none,
  // so the decoder does not hold the list to that count.
  auto doc = [&](Json layers, int perLayer = 2) {
    return Json{{"expertStride", 16384}, {"numLayers", 3}, {"expertsPerLayer", perLayer}, {"layers", layers}}.dump();
  };
  Json two = Json::array({expert(), expert()});
  Json bitsTensor = tensor({1});
  bitsTensor["bits"] = "4";
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {doc({{{"layer", 0}, {"file", "a"}, {"experts", two}}, {{"layer", 1}, {"file", "b"}, {"experts", {expert()}}}}),
       "resident index is corrupt: layout.json: missing expert entries"},
      {doc({{{"layer", 0}, {"file", "a"}, {"experts", {expert({{"physicalRank", -1}}), expert()}}}}),
       "resident index is corrupt: layout.json: physicalRank out of range"},
      {doc({{{"layer", 0}, {"file", "a"}, {"experts", {expert({{"expert", 2}})}}}}),
       "resident index is corrupt: layout.json: expert id out of range"},
      {doc({{{"layer", 0}, {"file", "a"}, {"experts", {expert({{"tensors", {{"up", bitsTensor}}}}), expert()}}}}),
       "resident index is corrupt: layout.json: malformed tensor bits up"},
      {doc({{{"layer", 0}, {"file", "a"}}}), "resident index is corrupt: layout.json: malformed layer entry"},
      {doc({{{"layer", 0}, {"file", "a"}, {"experts", {expert({{"size", -1}})}}}}),
       "resident index is corrupt: layout.json: malformed expert entry"},
      {doc(Json::array(), -1), "resident index is corrupt: layout.json: expertsPerLayer -1 is out of range"},
      {doc({{{"layer", 0}, {"file", "a"}, {"experts", two}}}, 1 << 24),
       "resident index is corrupt: layout.json: missing expert entries"},
      {"{\"expertStride\": 1}", "resident index is corrupt: layout.json: missing top-level keys"},
  };
  for (const auto& c : cases) EXPECT_EQ(packReaderErrorText([&] { PackedExpertsLayoutReader::decodeLegacy(c.bytes); }), c.text) << c.bytes;
  // Only the prefix is compared, since the rest of the text depends on the JSON parser; rfind with
  // position 0 matches at the start or not at all.
  EXPECT_EQ(packReaderErrorText([&] { PackedExpertsLayoutReader::decodeLegacy("not json"); }).rfind("resident index is corrupt: layout.json: ", 0), 0u);

  // Dimensions are clamped to the range of uint32_t instead of refused: -5 becomes 0 and 1ll << 40
  // becomes 4294967295.
  Json clamp = expert({{"tensors", {{"gate", tensor({-5, 1ll << 40})}}}});
  auto l = PackedExpertsLayoutReader::decodeLegacy(doc(
      {{{"layer", 3}, {"file", "c"}, {"experts", {clamp, expert()}}}, {{"layer", 1}, {"file", "a"}, {"experts", two}}}));
  ASSERT_EQ(l.layers.size(), 2u);
  EXPECT_EQ(l.layers[0].layer, 3);  // file order kept
  EXPECT_EQ(l.layers[0].experts[0].subTensors.at("gate").shape, (std::vector<uint32_t>{0, 4294967295u}));
  EXPECT_TRUE(PackedExpertsLayoutReader::decodeLegacy(doc(Json::array())).layers.empty());
}

// Builds a legacy weights file: three 64-bit header fields (24 bytes), 72 bytes for each entry,
// then the names back to back; the rest stays zero. Each pair is a name and the file offset of its
// 8 bytes of data. indexSize and residentSize are written as given, so that callers can make
// headers that disagree with the file. fileSize must cover the table and the names, because the
// copies do not check bounds.
std::string indexFile(uint64_t indexSize, uint64_t residentSize, const std::vector<std::pair<std::string, uint64_t>>& entries,
                      uint64_t fileSize) {
  std::string f(fileSize, '\0');
  auto put64 = [&](size_t at, uint64_t v) { std::memcpy(f.data() + at, &v, 8); };
  put64(0, indexSize);
  put64(8, residentSize);
  put64(16, entries.size());
  uint32_t nameAt = static_cast<uint32_t>(24 + 72 * entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t e = 24 + 72 * i;
    std::memcpy(f.data() + e, &nameAt, 4);
    uint16_t len = static_cast<uint16_t>(entries[i].first.size());
    std::memcpy(f.data() + e + 4, &len, 2);
    f[e + 6] = 1;
    put64(e + 8, entries[i].second);
    put64(e + 16, 8);
    uint32_t dim = 4;
    std::memcpy(f.data() + e + 24, &dim, 4);
    std::memcpy(f.data() + nameAt, entries[i].first.data(), len);
    nameAt += len;
  }
  return f;
}

ResidentIndex loadIndex(const std::string& path) {
  ScopedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return ResidentIndexReader::load(fd.get(), "model_weights.bin");
}

TEST(ResidentIndex, HeaderChecksAndLegacyRules) {
  std::string dir = scratchDir();
  auto check = [&](const std::string& bytes, const std::string& text) {
    writeFile(dir + "/w.bin", bytes);
    EXPECT_EQ(packReaderErrorText([&] { loadIndex(dir + "/w.bin"); }), text);
  };
  check(std::string(10, '\0'), "resident index is corrupt: short read for IndexHeader (10/24)");
  check(indexFile(16777217, 0, {}, 24), "resident index is corrupt: indexSize 16777217 exceeds metadata cap 16777216");
  check(indexFile(100, 0, {}, 50), "resident index is corrupt: index region exceeds file size");
  check(indexFile(10, 0, {}, 50), "resident index is corrupt: indexSize is smaller than the header");
  check(indexFile(200, 16, {{"a", 200}, {"a", 208}}, 216), "resident index is corrupt: duplicate tensor name a");
  // Three entries need 24 + 216 = 240 bytes and the region has 200; the file of 300 bytes keeps
  // the file size check from firing first.
  check(indexFile(200, 0, {{"a", 200}, {"b", 200}, {"c", 200}}, 300),
        "resident index is corrupt: legacy resident index entry table overflows region (3 entries, regionLen=200)");
  // Two names one byte apart that together outgrow the region (which multiplied a 16 MiB region
  // into tens of GB of names).
  std::string shared = indexFile(400, 16, {{"a", 400}, {"b", 408}}, 416);
  // The filler is plain letters, so both names are valid UTF-8, and they differ from the first
  // letter on ('m' at 168, 'n' at 169), which keeps the duplicate check out of the way.
  for (size_t i = 168; i < 400; ++i) shared[i] = static_cast<char>('a' + i % 26);
  // The names cover 168 to 388 and 169 to 389, each inside the 400-byte region by itself; their
  // sum, 2 * 220 = 440, is what exceeds it.
  for (uint32_t k = 0; k < 2; ++k) {
    const uint32_t at = 168 + k;
    const uint16_t length = 220;
    std::memcpy(shared.data() + 24 + 72 * k, &at, 4);
    std::memcpy(shared.data() + 24 + 72 * k + 4, &length, 2);
  }
  check(shared, "resident index is corrupt: legacy resident index names exceed the index region (440 bytes of names, "
                "regionLen=400)");
  // Not a multiple of 16 KiB, otherwise sound: accepted by the legacy rules; invalid UTF-8 is replaced.
  // One U+FFFD per invalid sequence, so a cut character and two stray bytes stay two names.
  writeFile(dir + "/w.bin",
            indexFile(400, 16, {{"norm", 400}, {"x\xff", 408}, {"y\xE2\x82", 400}, {"y\xff\xff", 400}}, 416));
  // Three of the entries share offset 400: overlapping data is accepted as long as the decoded
  // names differ. Were the two bytes of the cut character replaced one by one, both y names would
  // come out equal and count as duplicates.
  ResidentIndex index = loadIndex(dir + "/w.bin");
  EXPECT_EQ(index.header.indexSize, 400u);
  EXPECT_EQ(index.entries.at("norm").fileOffset, 400u);
  EXPECT_TRUE(index.entries.count("x\uFFFD"));
  EXPECT_TRUE(index.entries.count("y\uFFFD"));
  EXPECT_TRUE(index.entries.count("y\uFFFD\uFFFD"));
}

TEST(ResidentIndex, BufferMapsTheRangeWithoutCopyingAndChecksIt) {
  std::string dir = scratchDir();
  std::string bytes(20000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  writeFile(dir + "/w.bin", bytes);
  // 16385 is one byte past a 16 KiB boundary, and a file can be mapped only from a page boundary,
  // so contents() has to point into the mapping, not at its start. Neighbouring bytes of the
  // pattern differ by 7, so a start one byte off fails the comparison.
  ResidentBuffer buffer(dir + "/w.bin", 16385, 3000, Device::systemDefault());
  ASSERT_EQ(buffer.buffer()->length(), 3000u);
  EXPECT_EQ(std::memcmp(buffer.buffer()->contents(), bytes.data() + 16385, 3000), 0);
  EXPECT_EQ(packReaderErrorText([&] { ResidentBuffer(dir + "/w.bin", 0, 0, Device::systemDefault()); }),
            "resident index is corrupt: resident mapping exceeds the weights file");
  // 16384 + 3617 = 20001, a single byte more than the file holds.
  EXPECT_EQ(packReaderErrorText([&] { ResidentBuffer(dir + "/w.bin", 16384, 20000 - 16384 + 1, Device::systemDefault()); }),
            "resident index is corrupt: resident mapping exceeds the weights file");
  // A device may answer with a null buffer; the constructor has to turn that into an error and not
  // keep the null.
  struct Refusing : Device {
    BufferPtr makeBufferNoCopy(void*, size_t, Buffer::Deallocator) const override { return nullptr; }
  };
  EXPECT_EQ(packReaderErrorText([&] { ResidentBuffer(dir + "/w.bin", 0, 10, std::make_shared<Refusing>()); }),
            "the compute device could not make a buffer over the model's memory")
      << "the text reaches the window, so it names no other platform's API";
}

// A resident matrix becomes row blocks over its own bytes only where its codes, scales and biases
// lie one after another and no other tensor's bytes lie among them (an index may alias them):
// otherwise every byte stays as read.
TEST(ResidentIndex, MatricesBecomeRowBlocksOnlyOverBytesOfTheirOwn) {
  const std::string dir = scratchDir();
  const int64_t rows = 8, cols = 256;
  // At 4 bits the codes take 8 * 256 / 2 = 1024 bytes. One group per 64 columns gives 32 groups,
  // with two bytes each for scale and bias, so groups is 64 and the whole matrix 1152 bytes.
  const uint64_t codes = rows * cols / 2, groups = rows * cols / 64 * 2, bytes = codes + 2 * groups, at = 16384;
  // The 64 bytes after the matrix hold the other tensor, or the biases when the scales are moved
  // 64 bytes on.
  std::string file(at + bytes + 64, '\0');
  for (size_t i = at; i < file.size(); ++i) file[i] = static_cast<char>(i * 37 + i / 251);
  writeFile(dir + "/w.bin", file);
  const uint8_t* payload = reinterpret_cast<const uint8_t*>(file.data()) + at;
  static const uint16_t anything = 0;
  // All three pointers lead to one uint16_t, so the answer must come from the shape and the bit
  // width. Where it is false, even the first case has to keep its bytes as read.
  const bool blocksRead = tensor::qk::packsRows(kern::affineMatrix(&anything, &anything, &anything, rows, cols, 4));
  std::vector<uint8_t> blocks(bytes);
  // The expected bytes are packed here directly, as blocks 0 up to rows / 4 = 2. They fill the
  // same 1152 bytes as the source, which is what lets a conversion replace the matrix in place.
  tensor::qk::packRowBlocks(kern::affineMatrix(payload, payload + codes, payload + codes + groups, rows, cols, 4),
                            blocks.data(), 0, rows / 4);
  struct Case {
    const char* what;
    uint64_t scaleGap;   // bytes between the codes and the scales
    bool alias;          // another entry inside the matrix's scales
    bool converts;
  };
  for (const Case& c : {Case{"its own bytes", 0, false, true}, Case{"another tensor among them", 0, true, false},
                        Case{"scales apart from the codes", 64, false, false}}) {
    SCOPED_TRACE(c.what);
    ResidentIndex index;
    index.header = {at, bytes + 64, 2};
    ResidentIndexEntry m{"m", 0, at, codes, {uint32_t(rows), uint32_t(cols), 0, 0}, 0, groups, 0, groups};
    m.scaleOffset = at + codes + c.scaleGap;
    m.biasOffset = m.scaleOffset + groups;
    index.entries["m"] = m;
    index.entries["other"] = {"other", 1, c.alias ? at + codes + 16 : at + bytes + c.scaleGap, 16, {8, 1, 0, 0}};
    // Each case maps the same file again and expects its original bytes, so a conversion has to
    // stay in memory and never reach the file.
    ResidentBuffer buffer(dir + "/w.bin", at, bytes + 64, Device::systemDefault());
    const auto converted = convertToRowBlocks(buffer, index, {{"m", rows, cols}, {"missing", rows, cols}});
    const bool expected = c.converts && blocksRead;
    // The key is the matrix's offset within the buffer, not within the file: 0 here, although the
    // matrix lies at 16384.
    std::map<uint64_t, uint64_t> want;
    if (expected) want[0] = bytes;
    EXPECT_EQ(converted, want);
    const auto* held = static_cast<const uint8_t*>(buffer.buffer()->contents());
    EXPECT_TRUE(std::equal(held, held + bytes, expected ? blocks.data() : payload));
    EXPECT_TRUE(std::equal(held + bytes, held + bytes + 64, payload + bytes));
  }
}

TEST(Sha256, PublishedVectorsInEveryForm) {
  const std::string abc = "abc";
  const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(Sha256Verifier::hashData(abc), abcDigest);
  EXPECT_EQ(Sha256Verifier::hashData(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string dir = scratchDir();
  std::string million(1000000, 'a');
  writeFile(dir + "/a", million);
  // Reads of 63 bytes end at every offset within a 64-byte block; reads of one byte are checked on
  // the two-block published vector below (a million of them cost a million system calls).
  for (int64_t chunk : {63, 4096, 1048576})
    EXPECT_EQ(Sha256Verifier::hashFile(dir + "/a", chunk), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  writeFile(dir + "/b", "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu");
  for (int64_t chunk : {1, 64, 1048576})
    EXPECT_EQ(Sha256Verifier::hashFile(dir + "/b", chunk), "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
  {
    // A descriptor is hashed from the file's first byte, wherever its offset stands.
    ScopedFD fd(::open((dir + "/b").c_str(), O_RDONLY | O_CLOEXEC));
    // Five bytes are read just to move the descriptor's offset; a hash that went on from there
    // would miss "abcde".
    char skipped[5];
    ASSERT_EQ(::read(fd.get(), skipped, sizeof skipped), 5);
    EXPECT_EQ(Sha256Verifier::hashFile(fd.get(), "b", 64), "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
  }
  EXPECT_EQ(packReaderErrorText([&] { Sha256Verifier::hashFile(dir + "/a", 0); }),
            "resident index is corrupt: SHA-256 chunk size must be positive");
  EXPECT_NO_THROW(Sha256Verifier::verifyFile(dir + "/a", "a", "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"));
  // abcDigest is well formed but belongs to other bytes, so this fails on the comparison. The "a"
  // in the text is the name passed in, not the path.
  EXPECT_EQ(packReaderErrorText([&] { Sha256Verifier::verifyFile(dir + "/a", "a", abcDigest); }),
            "SHA-256 of a does not match manifest.files[a].sha256");
}

TEST(Receipt, BindingAndFileSet) {
  Pack pack = writePack(scratchDir());
  Manifest m = ManifestReader::load(pack.dir, pack.arch);
  const std::string sha = sha256Hex(pack.manifestBytes);
  VerifiedInstallReceipt r = VerifiedInstallReceiptReader::load(pack.dir);
  EXPECT_FALSE(r.sourceRepoID);
  // The added "/./" is another spelling of the same directory, so the binding must not depend on
  // how the path is written.
  EXPECT_NO_THROW(VerifiedInstallReceiptReader::validate(r, pack.dir + "/./", m, sha, pack.manifestBytes.size()));
  EXPECT_EQ(VerifiedInstallReceiptReader::decode(r.encode()), r);
  auto fails = [&](VerifiedInstallReceipt x, const std::string& dir = "") {
    return packReaderErrorText([&] { VerifiedInstallReceiptReader::validate(x, dir.empty() ? pack.dir : dir, m, sha, pack.manifestBytes.size()); });
  };
  auto upper = r;
  for (char& c : upper.manifestSha256) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(fails(upper), "(no error)");
  auto v2 = r;
  v2.schemaVersion = 2;
  EXPECT_EQ(fails(v2), "trusted install receipt invalid: unsupported schemaVersion 2");
  EXPECT_EQ(fails(r, pack.dir + "-copy"), "trusted install receipt invalid: model directory mismatch");
  auto extra = r;
  extra.files["notes.txt"] = {1, std::string(64, '0')};
  EXPECT_EQ(fails(extra), "trusted install receipt invalid: receipt file set mismatch missing=[] extra=[\"notes.txt\"]");
  auto size = r;
  size.files["packed_experts/layer_00.bin"].size += 1;
  EXPECT_EQ(fails(size), "trusted install receipt invalid: receipt size mismatch for packed_experts/layer_00.bin");
  auto self = r;
  self.files["manifest.json"].size += 1;
  EXPECT_EQ(fails(self), "trusted install receipt invalid: manifest.json size mismatch");

  Json j = Json::parse(readFile(pack.dir + "/verified-install.json"));
  j.erase("toolVersion");
  EXPECT_EQ(packReaderErrorText([&] { VerifiedInstallReceiptReader::decode(j.dump()); }).rfind(
                "trusted install receipt invalid: verified-install.json: ", 0),
            0u);
  // The receipt is read through the anchored directory: a link is not followed.
  std::filesystem::rename(pack.dir + "/verified-install.json", pack.dir + "/elsewhere.json");
  EXPECT_EQ(packReaderErrorText([&] { VerifiedInstallReceiptReader::load(pack.dir); }),
            "trusted install receipt invalid: verified-install.json is missing");
  // The link leads to a receipt that loads under its own name, so the link itself is the reason
  // for the failure. Errno 40 is ELOOP on Linux.
  std::filesystem::create_symlink(pack.dir + "/elsewhere.json", pack.dir + "/verified-install.json");
  EXPECT_EQ(packReaderErrorText([&] { VerifiedInstallReceiptReader::load(pack.dir); }),
            "trusted install receipt invalid: verified-install.json: openat(verified-install.json) failed with errno 40");
  // remove deletes the link and not its target; left in place, the link would lead the next write
  // to elsewhere.json.
  std::filesystem::remove(pack.dir + "/verified-install.json");
  // One byte over 4 MiB, and spaces only: the size is refused before anything is parsed.
  writeFile(pack.dir + "/verified-install.json", std::string(4194305, ' '));
  EXPECT_EQ(packReaderErrorText([&] { VerifiedInstallReceiptReader::load(pack.dir); }),
            "trusted install receipt invalid: verified-install.json size 4194305 exceeds metadata cap 4194304");
}

}  // namespace
}  // namespace skerrow::testing
