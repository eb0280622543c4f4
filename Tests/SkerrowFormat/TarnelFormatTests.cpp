// The Tarnel format module: path rules, checked arithmetic, manifest validation, the resident
// index and the packed-expert layout codecs, and the vision companion records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowFormat/TarnelManifest.h"
#include "SkerrowFormat/TarnelPackedExpertsLayout.h"
#include "SkerrowFormat/TarnelResidentIndex.h"
#include "SkerrowFormat/TarnelVision.h"

namespace skerrow {
namespace {

// Runs f and gives the text of the TarnelFormatError it throws, or an empty string when f returns
// normally, so an expected "" in the tables below means that the input is accepted. An exception
// of another type passes through and fails the test.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const TarnelFormatError& e) {
    return e.what();
  }
  return "";
}

TEST(TarnelPaths, RelativePathRules) {
  struct Case {
    // The path is a std::string and not a C string so that the case "a\0b", built with its
    // explicit length of 3, keeps its NUL; a const char* would end after "a" and no longer test
    // it.
    std::string path, error;
  } cases[] = {{"", "f: unsafe relative path"},
               {"/abs", "f: unsafe relative path"},
               {std::string("a\0b", 3), "f: unsafe relative path"},
               {"a/", "f: non-canonical path"},
               {"a//b", "f: non-canonical path"},
               {"..", "f: non-canonical path"},
               {"a/./b", "f: non-canonical path"},
               {"packed_experts/layout.json", ""},
               {".hidden/...", ""},
               {"d\xC3\xA9j\xC3\xA0 vu", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { TarnelPathValidator::validateRelativePath(c.path, "f"); }), c.error) << c.path;
  // Both inputs contain a slash but fail differently: "a/b" is a good relative path that is no
  // basename, while the absolute "/a" already breaks the relative-path rule.
  EXPECT_EQ(failure([] { TarnelPathValidator::validateBasename("a/b", "f"); }), "f: expected basename");
  EXPECT_EQ(failure([] { TarnelPathValidator::validateBasename("/a", "f"); }), "f: unsafe relative path");
  EXPECT_EQ(TarnelPathValidator::appleFilesystemKey("Layer.BIN"), TarnelPathValidator::appleFilesystemKey("layer.bin"));
  // An "e" followed by the combining accent U+0301 and the single character U+00E9 are canonically
  // equivalent, so both spellings of the name must give one key.
  EXPECT_EQ(TarnelPathValidator::appleFilesystemKey("e\xCC\x81"), TarnelPathValidator::appleFilesystemKey("\xC3\xA9"));
  // The full lower-case mapping, with the word-final sigma (Python's str.lower() agrees).
  struct Key {
    const char* text;
    const char* key;
  };
  // The values are UTF-8 bytes: CE A3 is the capital sigma, CF 83 its ordinary small form and CF
  // 82 the word-final one. A "." or "'" is looked through when the neighbours are examined, so the
  // "t" of ".txt" keeps the sigma non-final, while "_" ends the word. The literal "a\xCE\xA3" "b"
  // is in two parts because the hex escape would otherwise take the "b" as a further digit.
  const Key keys[] = {{"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},                  // ΑΣ → ας
                      {"\xCE\xA3", "\xCF\x83"},                                  // Σ alone → σ
                      {"\xCE\x91\xCE\xA3.txt", "\xCE\xB1\xCF\x83.txt"},          // inside a word → σ
                      {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},                // ΑΣ. → ας.
                      {"\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82"},                // Α'Σ → α'ς
                      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3_1", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82_1"},
                      {"a\xCE\xA3" "b", "a\xCF\x83" "b"},
                      {"\xC4\xB0", "i\xCC\x87"}};                                 // İ → i̇
  for (const auto& k : keys) EXPECT_EQ(TarnelPathValidator::appleFilesystemKey(k.text), k.key) << k.text;
}

TEST(TarnelArithmetic, CheckedAddAndMultiply) {
  EXPECT_THROW(tarnelCheckedAdd(UINT64_MAX, 1, "x"), TarnelFormatError);
  // The largest 64-bit value is itself a valid sum; only a result beyond it is refused.
  EXPECT_EQ(tarnelCheckedAdd(UINT64_MAX - 1, 1, "x"), UINT64_MAX);
  EXPECT_THROW(tarnelCheckedMultiply(1ull << 32, 1ull << 32, "x"), TarnelFormatError);
  // 2^32 * (2^32 - 1) is 2^64 - 2^32, which still fits, whereas the product on the line above is
  // exactly 2^64 and would wrap to 0.
  EXPECT_EQ(tarnelCheckedMultiply(1ull << 32, (1ull << 32) - 1, "x"), UINT64_MAX - ((1ull << 32) - 1));
  // The last argument is the field name that opens the error text.
  EXPECT_EQ(failure([] { tarnelCheckedAdd(UINT64_MAX, 1, "a.b"); }), "a.b: arithmetic overflow");
  // A raw value without a dtype gives an empty optional rather than an exception, so callers have
  // to test the result.
  EXPECT_FALSE(TarnelFormatV1::dtypeFromRaw(4).has_value());
}

// Builds a manifest that passes validation, as the "valid" case proves, for the tests to break one
// rule at a time. The values depend on each other: expertsPerLayer must equal arch.numExperts (4),
// numLayers must equal arch.numLayers (2), and the attention mask has one entry for each of the
// two layers.
TarnelManifestV1 validManifest() {
  TarnelManifestV1 m;
  m.modelID = "o/n";
  m.sourceSnapshotHash = "sha256:" + std::string(64, 'a');
  m.arch.hiddenSize = m.arch.ffnIntermediate = m.arch.moeIntermediateSize = m.arch.numHeads = m.arch.numKVHeads = 1;
  m.arch.numFullKVHeads = m.arch.headDim = m.arch.fullHeadDim = m.arch.vocabSize = 1;
  m.arch.ropeTheta = m.arch.fullRopeTheta = 10000;
  m.arch.partialRotaryFactor = 0.25;
  m.arch.numLayers = 2;
  m.arch.numExperts = 4;
  m.arch.topKExperts = 2;
  m.arch.hiddenActivation = "silu";
  m.arch.fullAttentionLayerMask = {0, 1};
  // The digest is in upper case on purpose: hexadecimal digits of either case are accepted.
  m.files["model_weights.bin"] = {10, std::string(64, 'A')};
  m.expertsPerLayer = 4;
  m.numLayers = 2;
  m.expertStride = 16384;
  return m;
}

TEST(TarnelManifest, ValidationRulesInOrder) {
  // Some cases also pin the order of the checks: "lfm" has zero layers in the streaming metadata
  // and two in arch, and the invalid dimension is reported before the disagreement. For equivalent
  // names the error gives the one that sorts later by bytes: "model_weights.bin" after
  // "Model_Weights.bin", and the composed form (C3 A9) after the one that starts with a plain "e".
  struct Case {
    const char* name;
    std::function<void(TarnelManifestV1&)> change;
    const char* error;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"magic", [](auto& m) { m.magic = "tarnel"; }, "manifest.magic: expected TARNEL"},
      {"minor", [](auto& m) { m.versionMinor = 7; }, ""},
      {"flag", [](auto& m) { m.flags["StreamingPresent"] = true; }, "manifest.flags.StreamingPresent: unknown v1 flag"},
      {"stride", [](auto& m) { m.expertStride = 24576; }, "manifest: invalid dimensions or stride"},
      {"experts", [](auto& m) { m.expertsPerLayer = 8; }, "manifest.arch: dimensions disagree with streaming metadata"},
      {"lfm", [](auto& m) { m.arch.family = "lfm2moe"; m.numLayers = 0; m.arch.numLayers = 2; }, "manifest: invalid dimensions or stride"},
      {"rotary", [](auto& m) { m.arch.partialRotaryFactor = NAN; }, "manifest.arch: invalid architecture values"},
      {"mask", [](auto& m) { m.arch.fullAttentionLayerMask = {0, 4}; }, "manifest.arch: invalid architecture values"},
      {"case", [](auto& m) { m.files["Model_Weights.bin"] = {1, std::string(64, 'a')}; },
       "manifest.files.model_weights.bin: filesystem-equivalent duplicate path"},
      // The same name in its composed and decomposed forms: both entries are checked.
      {"forms", [](auto& m) { m.files["\xC3\xA9.bin"] = {1, std::string(64, 'a')}; m.files["e\xCC\x81.bin"] = {1, std::string(64, 'a')}; },
       "manifest.files.\xC3\xA9.bin: filesystem-equivalent duplicate path"},
      {"reserved", [](auto& m) { m.files["Tokenizer"] = {1, std::string(64, 'a')}; }, "manifest.files.Tokenizer: reserved artifact filename"},
      {"nested", [](auto& m) { m.files["tokenizer/manifest.json"] = {1, std::string(64, 'a')}; }, ""},
      {"digest", [](auto& m) { m.files["x"] = {1, std::string(63, 'a')}; }, "manifest.files.x.sha256: expected 64 hexadecimal characters"},
      {"prefix", [](auto& m) { m.files["a"] = {1, std::string(64, 'a')}; m.files["a/b"] = {1, std::string(64, 'a')}; },
       "manifest.files.a/b: file path collides with a directory prefix"},
  };
  for (const auto& c : cases) {
    // Starts from a fresh manifest for each case, so that one edit cannot hide or cause the error
    // of the next.
    auto m = validManifest();
    c.change(m);
    EXPECT_EQ(failure([&] { TarnelManifestCodec::validate(m); }), c.error) << c.name;
  }
  auto m = validManifest();
  m.arch.attentionScale = NAN;
  // rfind with position 0 is a starts-with test. If encode threw nothing, the text would be empty
  // and the result npos, so a silent success fails here too.
  EXPECT_EQ(failure([&] { TarnelManifestCodec::encode(m); }).rfind("manifest.json: ", 0), 0u);
  // The NaN has to go before the round trip: encode refuses it, and a NaN never compares equal to
  // itself.
  m.arch.attentionScale.reset();
  std::string bytes = TarnelManifestCodec::encode(m);
  EXPECT_EQ(TarnelManifestCodec::decode(bytes), m);
  // The manifest sets no quantization, and the encoded text must not mention one, not even as a
  // null.
  EXPECT_EQ(bytes.find("quant"), std::string::npos);
  // Even the unchecked decoder insists on the JSON types: a number in place of the magic text is
  // refused.
  EXPECT_EQ(failure([] { TarnelManifestCodec::decodeUnchecked("{\"magic\":1}"); }).rfind("manifest.json: ", 0), 0u);
}

TEST(TarnelResidentIndex, DecodesWhatTheWriterLaysOutAndRefusesBrokenRegions) {
  // The index region is built by hand: header, entries, then the string table, with zeros up to
  // 16384 bytes. The tensor offsets in the entries start at 16384, just past it.
  std::string region(16384, '\0');
  auto* d = reinterpret_cast<uint8_t*>(region.data());
  TarnelResidentIndexCodec::writeHeader(d, {16384, 100, 2});
  // The header takes 24 bytes and each entry 72, so the entries lie at 24 and 96 and the string
  // table begins at 168.
  const uint32_t table = 24 + 72 * 2;
  // The regions touch without overlapping: this weight covers 16384 to 16394, the 4 bytes after it
  // reach 16398, and the weight of the next entry begins there. The last argument is the offset of
  // the name within the index region.
  TarnelResidentIndexCodec::writeEntry(d + 24, {"a", 1, 16384, 10, {5, 0, 0, 0}, 16394, 4, 0, 0}, table);
  TarnelResidentIndexCodec::writeEntry(d + 96, {"ab", 3, 16398, 8, {2, 1, 0, 0}, 0, 0, 0, 0}, table + 1);
  // Puts in the text that the entries point to: "a" is the byte at 168 and "ab" the two bytes from
  // 169. Three bytes replace three, so the region keeps its length.
  region.replace(table, 3, "aab");
  auto h = TarnelResidentIndexCodec::decodeHeader(d, region.size());
  auto entries = TarnelResidentIndexCodec::decodeRegion(d, region.size(), h);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "ab");
  // One byte less than the index size in the header is enough to be refused.
  EXPECT_EQ(failure([&] { TarnelResidentIndexCodec::decodeRegion(d, 16383, h); }), "resident.index: truncated");
  auto overlapping = region;
  // Moves the second weight back to 16393, one byte before the first weight ends at 16394.
  TarnelResidentIndexCodec::writeEntry(reinterpret_cast<uint8_t*>(overlapping.data()) + 96,
                                       {"ab", 3, 16393, 8, {2, 1, 0, 0}, 0, 0, 0, 0}, table + 1);
  EXPECT_EQ(failure([&] {
              TarnelResidentIndexCodec::decodeRegion(reinterpret_cast<const uint8_t*>(overlapping.data()), overlapping.size(), h);
            }),
            "resident.entries[1].weight: overlaps resident.entries[0].weight");
  auto badShape = region;
  // The shape {5, 0, 3, 0} has a zero before a used dimension. Zeros mark unused dimensions, so
  // they may only stand at the end.
  TarnelResidentIndexCodec::writeEntry(reinterpret_cast<uint8_t*>(badShape.data()) + 24,
                                       {"a", 1, 16384, 10, {5, 0, 3, 0}, 16394, 4, 0, 0}, table);
  EXPECT_EQ(failure([&] {
              TarnelResidentIndexCodec::decodeRegion(reinterpret_cast<const uint8_t*>(badShape.data()), badShape.size(), h);
            }),
            "resident.entries[0].shape: zero dimensions must be trailing");
  // 16777217 is one byte over 16 MiB. The buffer is also far shorter than that, so the message
  // shows that the cap is tested before the truncation.
  EXPECT_EQ(failure([&] { TarnelResidentIndexCodec::decodeRegion(d, region.size(), {16777217, 0, 0}); }),
            "resident.indexSize: exceeds v1 metadata cap");
  // Names may share bytes ("a" and "ab" above could), but together they fit the string table:
  // two 9,000-byte names one byte apart do not.
  std::string shared(16384, '\0');
  auto* sd = reinterpret_cast<uint8_t*>(shared.data());
  // Fills the table with a running alphabet, so that the names at 168 and 169 begin with "m" and
  // "n" and are not duplicates of each other.
  for (size_t i = table; i < shared.size(); ++i) shared[i] = static_cast<char>('a' + i % 26);
  TarnelResidentIndexCodec::writeHeader(sd, {16384, 4, 2});
  // The table has 16384 - 168 = 16216 bytes. Either name of 9000 fits alone, and with their shared
  // bytes both cover only 9001, but the lengths are added up: 18000 is too much.
  TarnelResidentIndexCodec::writeEntry(sd + 24, {std::string(9000, 'n'), 1, 16384, 2, {1, 0, 0, 0}, 0, 0, 0, 0}, table);
  TarnelResidentIndexCodec::writeEntry(sd + 96, {std::string(9000, 'n'), 1, 16386, 2, {1, 0, 0, 0}, 0, 0, 0, 0}, table + 1);
  EXPECT_EQ(failure([&] { TarnelResidentIndexCodec::decodeRegion(sd, shared.size(), {16384, 4, 2}); }),
            "resident.entries[1].name: names together exceed string table");
}

TarnelPackedExpertsLayoutV1 validLayout() {
  TarnelPackedExpertsLayoutV1 l{16384, 2, 2, {}};
  // The layers are listed as 1, then 0, so position and layer number differ. The errors below name
  // the layer number: a change to l.layers[0] is reported as layout.layers[1].
  for (int layer : {1, 0}) {
    TarnelLayerV1 lp{layer, "layer_0" + std::to_string(layer) + ".bin", {}};
    // Expert e fills the stride-sized slot at e * 16384. Within it "gate" covers bytes 0 to 100
    // and "gate_scales" 100 to 110, so they meet without a gap.
    for (int e = 0; e < 2; ++e)
      lp.experts.push_back({e, std::nullopt, static_cast<uint64_t>(e) * 16384, 16384,
                            {{"gate", {0, 100, "U32", {4, 8}, 4}}, {"gate_scales", {100, 10, "BF16", {5}, std::nullopt}}}});
    l.layers.push_back(lp);
  }
  return l;
}

TEST(TarnelLayout, StructuralRulesAndRoundTrip) {
  // Several cases miss the limit by one: a size of 16383 against the stride of 16384, and
  // "gate_scales" at 99 while "gate" runs to 100. "mixed" clears the id of one expert and leaves
  // the other explicit.
  struct Case {
    const char* name;
    std::function<void(TarnelPackedExpertsLayoutV1&)> change;
    const char* error;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"case", [](auto& l) { l.layers[1].file = "LAYER_01.BIN"; }, "layout.layers[0].file: duplicate layer filename"},
      {"reserved", [](auto& l) { l.layers[0].file = "Layout.JSON"; }, "layout.layers[1].file: reserved packed-expert filename"},
      {"mixed", [](auto& l) { l.layers[0].experts[0].expert.reset(); },
       "layout.layers[1].experts: expert ids must be either all explicit or all positional"},
      {"size", [](auto& l) { l.layers[0].experts[1].size = 16383; }, "expert[1]: offset or size does not match physical rank"},
      {"overlap", [](auto& l) { l.layers[0].experts[0].tensors["gate_scales"].offset = 99; },
       "expert[0].tensors: overlapping ranges gate and gate_scales"},
      {"bits", [](auto& l) { l.layers[0].experts[0].tensors["gate"].bits = 33; }, "expert[0].tensors.gate: invalid dtype or shape"},
      {"count", [](auto& l) { l.numLayers = 3; }, "layout: invalid dimensions or stride"},
  };
  for (const auto& c : cases) {
    auto l = validLayout();
    c.change(l);
    EXPECT_EQ(failure([&] { TarnelV1StructuralValidator::validate(l); }), c.error) << c.name;
  }
  auto l = validLayout();
  EXPECT_EQ(TarnelPackedExpertsLayoutCodec::decode(TarnelPackedExpertsLayoutCodec::encode(l)), l);
  // A layer file has to hold its experts times the stride, 2 * 16384 = 32768 bytes; the second
  // file is one byte short.
  std::map<std::string, uint64_t> sizes{{"packed_experts/layer_00.bin", 32768}, {"packed_experts/layer_01.bin", 32767}};
  EXPECT_EQ(failure([&] { TarnelV1StructuralValidator::crossValidate(2, 2, 16384, sizes, l); }),
            "manifest.files.packed_experts/layer_01.bin: missing or wrong layer size");
}

TEST(TarnelVision, ManifestAndReceiptRules) {
  TarnelVisionManifestV1 m;
  m.modelID = "o/n";
  m.sourceRevision = "r";
  m.sourceIndexSha256 = m.processorConfigSha256 = m.compatibleTextManifestSha256 = std::string(64, 'a');
  m.compatibleTextSourceSnapshotHash = "sha256:x";
  // The weights file ends exactly where the second tensor does, at 16384 + 2304 = 18688.
  m.files = {{"vision_weights.bin", {16384 + 2304, std::string(64, 'b')}}, {"processor_config.json", {3, std::string(64, 'c')}}};
  // The sizes follow from shape and dtype: 8 * 4 values of 4 bytes are 128 here, and 1152 values
  // of 2 bytes are 2304 below.
  m.tensors.push_back({"a", 0, "vision_weights.bin", 0, 128, {8, 4}, TarnelVisionDTypeV1::u32, TarnelVisionQuantizationV1{}});
  m.tensors.push_back({"b", 1, "vision_weights.bin", 16384, 2304, {1152}, TarnelVisionDTypeV1::bf16, std::nullopt});
  EXPECT_EQ(TarnelVisionManifestCodec::decode(TarnelVisionManifestCodec::encode(m)), m);
  auto bad = m;
  // Offset 8192 lies well past the first tensor, which ends at 128, so it is the alignment that
  // fails and not the overlap.
  bad.tensors[1].offset = 8192;
  EXPECT_EQ(failure([&] { TarnelVisionStructuralValidator::validate(bad); }), "vision.tensor.offset: misaligned or overlapping region");
  bad = m;
  bad.tensors[0].quantization->groupSize = 32;
  EXPECT_EQ(failure([&] { TarnelVisionStructuralValidator::validate(bad); }), "vision.tensor.quantization: unsupported quantization");
  bad = m;
  // With 18687 bytes the file ends one byte before the second tensor does.
  bad.files["vision_weights.bin"].size -= 1;
  EXPECT_EQ(failure([&] { TarnelVisionStructuralValidator::validate(bad); }), "vision.tensor.range: region exceeds vision_weights.bin");
  // The input is 4 MiB plus one byte of spaces, which is not JSON either; the size error shows
  // that the length is checked before parsing.
  EXPECT_EQ(failure([] { TarnelVisionManifestCodec::decode(std::string(4194305, ' ')); }), "manifest.json: metadata exceeds 4 MiB");

  TarnelVisionReceiptV1 r;
  r.manifestSha256 = r.compatibleTextManifestSha256 = std::string(64, 'A');
  r.companionDirectoryPath = "/m/G.vision.tarnel";
  r.sourceRepoID = "o/n";
  r.sourceRevision = "r";
  r.verificationTimestamp = "source-revision:r";
  r.toolVersion = "t";
  r.files = m.files;
  // The copied file set lacks "manifest.json", which a receipt has to list as well; the entry
  // added next makes it valid.
  EXPECT_EQ(failure([&] { TarnelVisionReceiptCodec::encode(r); }), "vision.receipt.files: file set mismatch");
  r.files["manifest.json"] = {1, std::string(64, 'd')};
  std::string bytes = TarnelVisionReceiptCodec::encode(r);
  // Slashes are written plainly in the JSON, not as "\/".
  EXPECT_NE(bytes.find("\"/m/G.vision.tarnel\""), std::string::npos);
  EXPECT_EQ(TarnelVisionReceiptCodec::decode(bytes), r);
  EXPECT_TRUE(TarnelVisionFormatV1::isSidecarEntry("._x"));
  EXPECT_FALSE(TarnelVisionFormatV1::isSidecarEntry("DS_Store"));
  // The first list is what should be there and the second what is: "x" is in both and goes
  // unmentioned.
  EXPECT_EQ(TarnelVisionFormatV1::entryDifference({"manifest.json", "x"}, {"x", "extra.bin"}),
            "missing [\"manifest.json\"], unexpected [\"extra.bin\"]");
}

}  // namespace
}  // namespace skerrow
