// The anchored model directory, manifest reading and validation against the architecture.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "PackFixture.h"
#include "Skerrow/Infrastructure/ModelIO/ManifestReader.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/ModelIO/TarnelModelDirectory.h"

namespace skerrow::testing {
namespace {

namespace fs = std::filesystem;
using Kind = ModelError::Kind;

// Runs f and hands back the ModelError it throws as a copy, so callers can inspect it after the
// handler ends. Exceptions of other types pass through and fail the test. When nothing is thrown
// the failure is recorded without stopping, and the error returned merely lets the caller's
// remaining checks run.
template <class F>
ModelError errorOf(F&& f) {
  try {
    f();
  } catch (const ModelError& e) {
    return e;
  }
  ADD_FAILURE() << "no ModelError";
  return ModelError::notATarnelDirectory();
}

TEST(ModelDirectory, RefusesUnsafePathsBeforeOpeningAnything) {
  std::string dir = scratchDir();
  TarnelModelDirectory d(dir);
  // The explicit length 3 keeps the NUL byte inside the third path. Built from the literal alone,
  // the string would end at the NUL and become "a", an ordinary relative name.
  for (std::string path : {std::string(""), std::string("/etc/passwd"), std::string("a\0b", 3), std::string("a//b"),
                           std::string("./a"), std::string("../a")}) {
    ModelError e = errorOf([&] { d.openFile(path); });
    // An indexCorrupt kind shows that the path check refused the name. An attempt to open it would
    // have ended in missingFile or posixFailed, or in success for an absolute path that exists.
    EXPECT_EQ(e.kind(), Kind::indexCorrupt) << path;
    // rfind with position 0 can match at the start alone, so comparing its result with 0 is a
    // starts-with test.
    EXPECT_EQ(std::string(e.what()).rfind("resident index is corrupt: unsafe path ", 0), 0u) << e.what();
  }
  EXPECT_STREQ(errorOf([&] { d.openFile("../a"); }).what(),
               "resident index is corrupt: unsafe path ../a: path.../a: non-canonical path");
}

TEST(ModelDirectory, OpensOnlyRegularFilesWithoutFollowingLinks) {
  std::string dir = scratchDir();
  writeFile(dir + "/real.json", "{}");
  writeFile(dir + "/sub/inner.bin", "xy");
  fs::create_symlink(dir + "/real.json", dir + "/manifest.json");
  fs::create_directory_symlink(dir + "/sub", dir + "/linked");
  ::mkfifo((dir + "/fifo").c_str(), 0600);
  fs::create_directory(dir + "/adir");
  // The trailing "/./" must not reach rootURL: the next check wants the plain directory path back.
  TarnelModelDirectory d(dir + "/./");
  EXPECT_EQ(d.rootURL(), dir);
  // The cap is inclusive: the file holds two bytes and a cap of 2 lets it through. Further down a
  // cap of 1 refuses the same file, and a cap of 0 still admits an empty one.
  EXPECT_EQ(d.readMetadata("sub/inner.bin", 2), "xy");
  // For posixFailed the label names the system call that refused the path. Links fail in openat,
  // even when the link is a directory in the middle of the path, whereas the FIFO and the
  // directory are turned away at fstat. missingFile rows leave the label empty because their
  // subject is the path itself.
  struct Case {
    std::string path;
    Kind kind;
    std::string label;
  } cases[] = {{"missing/x.bin", Kind::missingFile, ""},         {"sub/missing.bin", Kind::missingFile, ""},
               {"manifest.json", Kind::posixFailed, "openat(manifest.json)"},
               {"linked/inner.bin", Kind::posixFailed, "openat(linked/inner.bin)"},
               {"fifo", Kind::posixFailed, "fstat(fifo)"},    {"adir", Kind::posixFailed, "fstat(adir)"}};
  for (const auto& c : cases) {
    errno = ENOENT;  // a file that is not regular has no errno of its own: EINVAL, never a stale one
    // A blocking read-only open of a FIFO that has no writer waits forever, so a change to the
    // open flags can make the "fifo" row hang instead of fail.
    ModelError e = errorOf([&] { d.openFile(c.path); });
    EXPECT_EQ(e.kind(), c.kind) << c.path;
    EXPECT_EQ(e.subject(), c.kind == Kind::missingFile ? c.path : c.label) << c.path;
    if (c.label.rfind("fstat", 0) == 0) EXPECT_EQ(e.errnoValue(), EINVAL) << c.path;
  }
  ModelError cap = errorOf([&] { d.readMetadata("sub/inner.bin", 1); });
  EXPECT_STREQ(cap.what(), "resident index is corrupt: sub/inner.bin size 2 exceeds metadata cap 1");
  writeFile(dir + "/empty", "");
  EXPECT_EQ(d.readMetadata("empty", 0), "");
  auto names = d.basenames();
  EXPECT_TRUE(names.count("sub") && names.count("fifo") && !names.count(".") && !names.count(".."));
  // Listing twice must give the same names. Duplicates of a directory descriptor share one read
  // position, so a listing that did not start again from the beginning could come back empty the
  // second time.
  EXPECT_EQ(d.basenames(), names);
  // The directory that was opened stays the one that is read, even after it is renamed.
  fs::rename(dir, dir + "-moved");
  EXPECT_EQ(d.readMetadata("sub/inner.bin", 2), "xy");
  // The old name is restored so that the next path fails at its last component, "nothing", and not
  // at the directory above it.
  fs::rename(dir + "-moved", dir);
  EXPECT_EQ(errorOf([&] { TarnelModelDirectory(dir + "/nothing"); }).subject(), "open(" + dir + "/nothing)");
}

// Parses the pack's bytes afresh, giving each test its own tree to edit without touching the pack.
nlohmann::json manifestJSON(const Pack& pack) { return nlohmann::json::parse(pack.manifestBytes); }

// Goes through text, so an edited tree takes the same route as a manifest read from disk. An edit
// that ought to be refused but is accepted shows up as the "no ModelError" failure from errorOf.
ModelError decodeError(const nlohmann::json& j, const ArchConfig& arch) {
  return errorOf([&] { ManifestReader::decode(j.dump(), arch); });
}

TEST(Manifest, ReadingsAndHeaderChecks) {
  Pack pack = writePack(scratchDir());
  Manifest m = ManifestReader::load(pack.dir, pack.arch);
  EXPECT_EQ(m.modelID, "test/tiny-tarnel");
  EXPECT_EQ(m.numLayers, 2);
  EXPECT_EQ(ManifestReader::peekFamily(pack.dir), ModelFamily::gemma4);
  auto j = manifestJSON(pack);

  // Each case below edits its own copy of j, so one change cannot hide behind another.
  auto v2 = j;
  v2["versionMajor"] = 2;
  EXPECT_STREQ(decodeError(v2, pack.arch).what(), "manifest version 2.0 is not supported (need 1.x)");
  auto minor = j;
  minor["versionMinor"] = -1;  // refused by the V1 reading, accepted by the legacy one
  EXPECT_EQ(ManifestReader::decode(minor.dump(), pack.arch).versionMinor, -1);
  auto flag = j;
  // An unknown flag is refused even when it is false, since its mere presence counts. turboQuantKV
  // below differs: the key is known, false passes, and true alone is an error.
  flag["flags"]["fastPath"] = false;
  EXPECT_STREQ(decodeError(flag, pack.arch).what(), "manifest.flags contains unknown key \"fastPath\"");
  auto turbo = j;
  turbo["flags"]["turboQuantKV"] = false;
  EXPECT_NO_THROW(ManifestReader::decode(turbo.dump(), pack.arch));
  turbo["flags"]["turboQuantKV"] = true;
  EXPECT_STREQ(decodeError(turbo, pack.arch).what(),
               "resident index is corrupt: manifest requests removed TurboQuant KV runtime support");
  auto magic = j;
  magic["magic"] = "TARNAL";
  EXPECT_EQ(decodeError(magic, pack.arch).kind(), Kind::notATarnelDirectory);
  auto extra = j;
  extra["bitWidthOverridesHonored"] = 3;
  EXPECT_NO_THROW(ManifestReader::decode(extra.dump(), pack.arch));
  extra["bitWidthOverridesHonored"] = true;  // not the codec's integer: the legacy reading skips the key
  EXPECT_NO_THROW(ManifestReader::decode(extra.dump(), pack.arch));
  // ... and beside it a member nested a million levels deep, which reading it must not write out
  // again (the writer's recursion overflowed the stack).
  std::string deep = extra.dump();
  // dump() without indentation ends in the closing brace, so inserting at size() - 1 puts the new
  // member last inside the object and the text stays valid JSON.
  deep.insert(deep.size() - 1, ",\"deep\":" + std::string(1000000, '[') + std::string(1000000, ']'));
  EXPECT_NO_THROW(ManifestReader::decode(deep, pack.arch));
  // Without modelID neither reading can succeed, unlike the cases above where the legacy one steps
  // in. The check stops at the prefix and leaves the wording of the detail open.
  auto lacking = j;
  lacking.erase("modelID");
  ModelError e = decodeError(lacking, pack.arch);
  EXPECT_EQ(std::string(e.what()).rfind("resident index is corrupt: manifest.json: ", 0), 0u) << e.what();
  // Broken JSON has to arrive as a ModelError too. The JSON library's own parse exception would
  // pass straight through errorOf.
  EXPECT_EQ(errorOf([&] { ManifestReader::decode("[1,", pack.arch); }).kind(), Kind::indexCorrupt);

  fs::remove(pack.dir + "/manifest.json");
  // However many slashes end the directory name, the message must show it without them, and load
  // and peekFamily must word it identically.
  for (const char* end : {"", "/", "//"}) {
    SCOPED_TRACE(end);
    ModelError missing = errorOf([&] { ManifestReader::load(pack.dir + end, pack.arch); });
    EXPECT_STREQ(missing.what(), ("model.tarnel directory at " + pack.dir + " is missing manifest.json").c_str());
    // The std::string on one side makes this a comparison of text. Two const char* values would be
    // compared by address.
    EXPECT_EQ(errorOf([&] { ManifestReader::peekFamily(pack.dir + end); }).what(), std::string(missing.what()));
  }
  // A directory that does not exist is a failed system call, kept apart from a directory that
  // merely lacks its manifest.
  EXPECT_EQ(errorOf([&] { ManifestReader::peekFamily(pack.dir + "/gone"); }).kind(), Kind::posixFailed);
  auto qwen = j;
  // Family names match case-sensitively: "Qwen36" is refused, while "qwen36" below is accepted.
  qwen["arch"]["family"] = "Qwen36";
  writeFile(pack.dir + "/manifest.json", qwen.dump());
  EXPECT_STREQ(errorOf([&] { ManifestReader::peekFamily(pack.dir); }).what(),
               "resident index is corrupt: unknown arch.family \"Qwen36\"");
  qwen["arch"]["family"] = "qwen36";
  // The boolean defeats the V1 reading, so this also shows that peekFamily gets the family out of
  // a manifest which needs the legacy reading.
  qwen["bitWidthOverridesHonored"] = true;
  writeFile(pack.dir + "/manifest.json", qwen.dump());
  EXPECT_EQ(ManifestReader::peekFamily(pack.dir), ModelFamily::qwen36);
  writeFile(pack.dir + "/manifest.json", deep);
  EXPECT_EQ(ManifestReader::peekFamily(pack.dir), ModelFamily::gemma4);
  // Leading blanks are legal JSON, so the content stays acceptable and the size limit of 50 bytes
  // is what refuses it.
  writeFile(pack.dir + "/manifest.json", std::string(100, ' ') + j.dump());
  EXPECT_EQ(errorOf([&] { ManifestReader::load(pack.dir, pack.arch, 50); }).kind(), Kind::indexCorrupt);
}

TEST(Manifest, StridesAndFilesAreCheckedForThePage) {
  Pack pack = writePack(scratchDir());
  auto j = manifestJSON(pack);
  // Asked at run time because page sizes differ between machines. With 4096-byte pages the stride
  // below is 2048, with 16384-byte pages it is 8192, and neither is a multiple of its page.
  const long page = ::getpagesize();
  auto stride = j;
  stride["expertStride"] = page / 2;  // legacy reading accepts it; the page check refuses it
  EXPECT_STREQ(decodeError(stride, pack.arch).what(),
               ("expertStride " + std::to_string(page / 2) + " is not a multiple of page size " + std::to_string(page)).c_str());
  auto noWeights = j;
  noWeights["files"].erase("model_weights.bin");
  EXPECT_STREQ(decodeError(noWeights, pack.arch).what(), "model.tarnel is missing required file model_weights.bin");
  auto unpadded = j;
  // The entry moves from the padded name to the unpadded one, which is accepted in its place. Once
  // both are gone, the error names the padded form.
  unpadded["files"]["packed_experts/layer_1.bin"] = unpadded["files"]["packed_experts/layer_01.bin"];
  unpadded["files"].erase("packed_experts/layer_01.bin");
  EXPECT_NO_THROW(ManifestReader::decode(unpadded.dump(), pack.arch));
  unpadded["files"].erase("packed_experts/layer_1.bin");
  EXPECT_STREQ(decodeError(unpadded, pack.arch).what(), "model.tarnel is missing required file packed_experts/layer_01.bin");
  auto negative = j;
  negative["numLayers"] = -1;
  EXPECT_EQ(decodeError(negative, pack.arch).kind(), Kind::indexCorrupt);
}

// The runners stream every layer the architecture counts (LFM2-MoE and Flint all but two dense
// ones) with its expert count. A manifest that counts otherwise fails the V1 reading and must not
// pass the legacy one, which takes over whatever the V1 reading refuses: a layer past the layout stopped the process at the first token.
TEST(Manifest, StreamedCountsAgreeWithTheArchitectureInBothReadings) {
  Pack pack = writePack(scratchDir());
  const auto j = manifestJSON(pack);
  // The architecture has four layers, two of them dense, so two are streamed. That equals the
  // pack's own top-level numLayers, and the accepted LFM2-MoE row relies on it. The mask grows to
  // four entries to match the layer count.
  ArchConfig lfm = pack.arch;
  lfm.family = ModelFamily::lfm2moe;
  lfm.numLayers = 4;
  lfm.fullAttentionLayerMask = {0, 0, 0, 1};
  // Repeats the changes made to lfm inside the manifest's arch object, so the field comparison
  // agrees and the streamed counts alone decide the outcome.
  auto asLFM = [](nlohmann::json& m) {
    m["arch"]["family"] = "lfm2moe";
    m["arch"]["numLayers"] = 4;
    m["arch"]["fullAttentionLayerMask"] = {0, 0, 0, 1};
  };
  struct Case {
    const char* why;
    bool lfm2;
    int64_t numLayers, expertsPerLayer;
    const char* text;  // nullptr: accepted
  } cases[] = {
      {"as many layers as the architecture", false, 2, 4, nullptr},
      {"a layer fewer", false, 1, 4,
       "resident index is corrupt: manifest.arch: dimensions disagree with streaming metadata (numLayers 1, "
       "expertsPerLayer 4; arch.numLayers 2, arch.numExperts 4)"},
      {"fewer experts", false, 2, 3,
       "resident index is corrupt: manifest.arch: dimensions disagree with streaming metadata (numLayers 2, "
       "expertsPerLayer 3; arch.numLayers 2, arch.numExperts 4)"},
      {"LFM2-MoE streams all but two layers", true, 2, 4, nullptr},
      {"LFM2-MoE with three dense layers", true, 1, 4,
       "resident index is corrupt: manifest.arch: dimensions disagree with streaming metadata (numLayers 1, "
       "expertsPerLayer 4; arch.numLayers 4, arch.numExperts 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto m = j;
    if (c.lfm2) asLFM(m);
    // This top-level count is the number of streamed layers and is distinct from arch.numLayers.
    // For LFM2-MoE 2 agrees with an architecture of 4, while 1 would mean three dense layers and
    // is refused.
    m["numLayers"] = c.numLayers;
    m["expertsPerLayer"] = c.expertsPerLayer;
    const ArchConfig& expected = c.lfm2 ? lfm : pack.arch;
    if (!c.text) {
      EXPECT_NO_THROW(ManifestReader::decode(m.dump(), expected));
      continue;
    }
    EXPECT_STREQ(decodeError(m, expected).what(), c.text);
  }
}

TEST(Manifest, ArchitectureComparedFieldByFieldInOrder) {
  Pack pack = writePack(scratchDir());
  auto j = manifestJSON(pack);
  struct Case {
    const char* why;
    // edit changes the manifest and editExpected the architecture it is compared with. A nullptr
    // in the table becomes an empty std::function, which the loop has to test before calling, as
    // calling it would throw.
    std::function<void(nlohmann::json&)> edit;
    std::function<void(ArchConfig&)> editExpected;
    const char* text;
  } cases[] = {
      {"first field wins", [](auto& m) { m["arch"]["numHeads"] = 3; m["arch"]["vocabSize"] = 7; }, nullptr,
       "manifest.arch.numHeads = 3; expected 2"},
      {"manifest name reported", [](auto& m) { m["arch"]["ffnIntermediate"] = 1; }, nullptr,
       "manifest.arch.ffnIntermediate = 1; expected 96"},
      {"doubles exact", nullptr, [](ArchConfig& a) { a.finalLogitSoftcap = 30.000001; },
       "manifest.arch.finalLogitSoftcap = 30.0; expected 30.000001"},
      {"mask range", [](auto& m) { m["arch"]["fullAttentionLayerMask"][0] = 256; }, nullptr,
       "manifest.arch.fullAttentionLayerMask = 256; expected 0...255"},
      {"mask length", [](auto& m) { m["arch"]["fullAttentionLayerMask"].erase(0); }, nullptr,
       "manifest.arch.fullAttentionLayerMask = [1]; expected [0, 1]"},
      {"absent family is gemma4", nullptr, [](ArchConfig& a) { a.family = ModelFamily::qwen36; },
       "manifest.arch.family = gemma4; expected qwen36"},
      {"absent optional takes the baseline", nullptr, [](ArchConfig& a) { a.routerScaled = false; },
       "manifest.arch.routerScaled = true; expected false"},
      {"absent linear field is 0", nullptr, [](ArchConfig& a) { a.linearAttention.convKernelSize = 4; },
       "manifest.arch.linearConvKernelSize = 0; expected 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto m = j;
    // Manifest and architecture start out in agreement, so the row's own edit is the sole source
    // of the mismatch. The first row changes two fields on purpose: numHeads is reported and
    // vocabSize is not.
    ArchConfig expected = pack.arch;
    if (c.edit) c.edit(m);
    if (c.editExpected) c.editExpected(expected);
    ModelError e = decodeError(m, expected);
    EXPECT_EQ(e.kind(), Kind::archMismatch);
    EXPECT_STREQ(e.what(), c.text);
  }
}

TEST(Manifest, QuantizationRulesPerFamily) {
  Pack pack = writePack(scratchDir());
  auto j = manifestJSON(pack);
  // The mixed spellings "Affine", "BF16" and "bf16" are deliberate: the scheme and the number
  // types are accepted whatever their letter case.
  auto slot = [](int bits) {
    return nlohmann::json{{"weightBits", bits}, {"scheme", "Affine"}, {"scaleType", "BF16"}, {"biasType", "bf16"}, {"groupSize", 64}};
  };
  // Varies just the two widths that differ between the families under test. Attention and routed
  // experts stay at 4 bits and the shared expert at 8.
  auto quant = [&](int embedding, int router) {
    return nlohmann::json{{"embedding", slot(embedding)}, {"attention", slot(4)}, {"router", slot(router)},
                          {"sharedExpert", slot(8)}, {"routedExpert", slot(4)}};
  };
  auto m = j;
  m["quant"] = quant(4, 8);
  EXPECT_NO_THROW(ManifestReader::decode(m.dump(), pack.arch));
  m["quant"]["router"]["groupSize"] = 32;
  EXPECT_STREQ(decodeError(m, pack.arch).what(), "resident index is corrupt: unsupported quantization for router");
  // Building quant anew also brings the router's groupSize back to 64, so the refusal comes from
  // the widths. The same block passes below once both sides say lfm2moe.
  m["quant"] = quant(6, 32);  // the lfm2moe widths
  EXPECT_STREQ(decodeError(m, pack.arch).what(), "resident index is corrupt: unsupported quantization for embedding");
  ArchConfig lfm = pack.arch;
  lfm.family = ModelFamily::lfm2moe;
  m["arch"]["family"] = "lfm2moe";
  m["arch"]["attnOutputGate"] = false;
  EXPECT_NO_THROW(ManifestReader::decode(m.dump(), lfm));
  // Without quant: fine for a made-up architecture, refused for a production one.
  ArchConfig production = pack.arch;
  production.hiddenSize = 2048;
  production.numLayers = 40;
  // Both sides get the production dimensions, so the architecture comparison agrees. The top-level
  // numLayers is still 2 against 40 in arch, which means the absent quant must be reported ahead
  // of the disagreeing layer counts.
  auto p = j;
  p["arch"]["hiddenSize"] = 2048;
  p["arch"]["numLayers"] = 40;
  EXPECT_STREQ(decodeError(p, production).what(),
               "resident index is corrupt: manifest.quant is required for the production architecture");
}

// These texts appear in the mismatch messages, so two different doubles must never print alike.
// Whole numbers keep a ".0", as in 30.0. Very large or small values switch to an exponent and then
// get no ".0": 1e7 is written out, 1e16 is not.
TEST(Manifest, DoublesRenderInShortestRoundTripForm) {
  EXPECT_EQ(manifestDoubleText(30.0), "30.0");
  EXPECT_EQ(manifestDoubleText(0.25), "0.25");
  EXPECT_EQ(manifestDoubleText(0.08838834764831843), "0.08838834764831843");
  EXPECT_EQ(manifestDoubleText(10000000.0), "10000000.0");
  EXPECT_EQ(manifestDoubleText(1e16), "1e+16");
  EXPECT_EQ(manifestDoubleText(0.00001), "1e-05");
}

}  // namespace
}  // namespace skerrow::testing
