// Reading and writing safetensors files through arrays: round trips of every dtype, arrays used
// in place over the mapping, progress, float8 weights, failures that keep old files intact, and
// float weights copied out of the mapping.
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/WeightMemory.h"
#include "Tensor/io/MappedFile.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/io/SafetensorsHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace tensor;
namespace fs = std::filesystem;

namespace {

// Each test writes a file into a scratch folder under the build directory, loads it again and
// compares the arrays with what went in. Files come either from saveSafetensors or from writeRaw,
// which takes header text as given, so that malformed or unusual headers can be tried too. Several
// tests then change, cut or remove the file while arrays still read it, which tells a view of the
// mapping from a copy. The folder outlives a run, so each test uses file names of its own, and one
// that counts folder entries has to empty its folder first.
fs::path scratch(const std::string& name) {
  fs::path folder = fs::path(BRINDLE_BINARY_DIR) / "safetensors-tests";
  fs::create_directories(folder);
  return folder / name;
}

// A file from a header text and data bytes, written as they are.
void writeRaw(const fs::path& path, const std::string& json, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const uint64_t n = json.size();
  // The header length goes out as eight bytes, lowest first, whatever the host's byte order: a
  // length of 300 (0x12c) is written as 2c 01 and six zeros.
  for (int i = 0; i < 8; ++i) out.put(char((n >> (8 * i)) & 0xff));
  out << json;
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Counts direct entries only, whatever their names, so a leftover temporary file would be counted
// along with the real one.
size_t folderEntries(const fs::path& folder) {
  return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

} // namespace

TEST(Safetensors, EveryDtypeRoundTripsWithMetadata) {
  std::map<std::string, Array> arrays;
  // Loaded values are compared with the array that was saved, not with this list, so a dtype that
  // cannot hold 5, such as bool_, still has a fair expectation.
  const std::vector<double> small = {0, 1, 2, 3, 4, 5};
  for (Dtype d : {bool_, uint8, uint16, uint32, uint64, int8, int16, int32, int64, float16, bfloat16, float32, float64})
    arrays[std::string("t.") + dtypeName(d)] = Array(small, {2, 3}, d);
  // These need all 64 bits. A double is exact for integers only up to 2^53, so the loop below
  // compares 64-bit types as int64_t; as doubles, INT64_MAX and its neighbour would look equal.
  arrays["big.u64"] = Array(std::vector<uint64_t>{~uint64_t(0), uint64_t(1) << 63}, {2});
  arrays["big.i64"] = Array(std::vector<int64_t>{INT64_MIN, INT64_MAX}, {2});
  arrays["scalar"] = Array(2.5f, float32);
  // No data bytes at all, yet the shape {0, 3} and the dtype must come back from the header.
  arrays["empty"] = zeros({0, 3}, float16);
  // A strided view: its elements must be written in the view's row-major order, not in the order
  // they lie in memory. Rows 1 2 3 and 4 5 6 become 1 4 2 5 3 6.
  arrays["transposed"] = transpose(Array(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3}));
  // The quotes and the newline must be escaped in the JSON header and unescaped on loading.
  const std::map<std::string, std::string> metadata = {{"format", "mlx"}, {"0.0.1", "text with \"quotes\"\n"}};

  const fs::path path = scratch("roundtrip.safetensors");
  saveSafetensors(path.string(), arrays, metadata);
  SafetensorsContents loaded = loadSafetensors(path.string());
  EXPECT_EQ(loaded.metadata, metadata);
  ASSERT_EQ(loaded.arrays.size(), arrays.size());
  for (const auto& [name, original] : arrays) {
    SCOPED_TRACE(name);
    const Array& back = loaded.arrays.at(name);
    EXPECT_EQ(back.dtype(), original.dtype());
    EXPECT_EQ(back.shape(), original.shape());
    if (original.dtype() == uint64 || original.dtype() == int64)
      EXPECT_EQ(back.toVector<int64_t>(), original.toVector<int64_t>());
    else
      EXPECT_EQ(back.toVector<double>(), original.toVector<double>());
  }
  EXPECT_EQ(loaded.arrays.at("transposed").toVector<float>(), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(loadArrays(path.string()).size(), arrays.size());
}

TEST(Safetensors, ArraysAreViewsOfTheMappingThatKeepItAlive) {
  const fs::path path = scratch("inplace.safetensors");
  std::vector<float> values(1024);
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i);
  saveSafetensors(path.string(), {{"w", Array(values, {32, 32})}});
  // Declared outside the block so that it survives the loaded contents; from the closing brace on,
  // this array alone keeps the mapping alive.
  Array w;
  {
    SafetensorsContents loaded = loadSafetensors(path.string());
    w = loaded.arrays.at("w");
  }
  EXPECT_TRUE(w.isEvaluated()); // a leaf: nothing to compute, nothing copied
  // Rewriting the bytes of element 5 in the file shows through the array: it reads the mapping.
  const uint64_t headerLength = [&] {
    std::ifstream in(path, std::ios::binary);
    uint64_t n = 0;
    in.read(reinterpret_cast<char*>(&n), 8);
    return n;
  }();
  {
    // Opening for both in and out keeps the existing bytes; out alone would truncate the file
    // under the mapping.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    // Tensor data begins after the eight length bytes and the header. The only tensor starts at
    // data offset 0, so element 5 lies 20 bytes further on.
    file.seekp(std::streamoff(8 + headerLength + 5 * sizeof(float)));
    const float changed = -7.0f;
    file.write(reinterpret_cast<const char*>(&changed), sizeof changed);
  }
  EXPECT_EQ(w.toVector<float>()[5], -7.0f);
  // The mapping outlives the file's name and the contents it came from.
  fs::remove(path);
  // The values 0 to 1023 add up to 523776; replacing 5 by -7 leaves 523764, which a float holds
  // exactly.
  EXPECT_EQ(sum(w).item<float>(), 1023.0f * 1024.0f / 2.0f - 5.0f - 7.0f);
}

TEST(Safetensors, AFileCutUnderItsArraysReadsZerosPastTheCutAndIsNamedInsteadOfEndingTheProcess) {
  const fs::path path = scratch("cut.safetensors");
  const fs::path other = scratch("whole.safetensors");
  std::vector<float> values(8192, 1.0f); // 32 KiB: pages past a cut near the front
  saveSafetensors(path.string(), {{"w", Array(values, {64, 128})}});
  saveSafetensors(other.string(), {{"v", Array(values, {64, 128})}});
  Array w, v;
  {
    SafetensorsContents loaded = loadSafetensors(path.string());
    w = loaded.arrays.at("w");
    v = loadSafetensors(other.string()).arrays.at("v");
  }
  // Checked before the cut, so a mark found later must come from the resize below.
  EXPECT_FALSE(MappedFile::cutUnder(""));
  // The header and the first elements fit in the 8192 bytes that stay, so front() is still 1; the
  // tensor alone needs 32768, so its end is gone.
  fs::resize_file(path, 8192);
  // Without the guard this read ends the process with SIGBUS.
  const auto read = w.toVector<float>();
  EXPECT_EQ(read.front(), 1.0f);
  EXPECT_EQ(read.back(), 0.0f);
  EXPECT_EQ(MappedFile::cutUnder(path.parent_path().string()), path.string());
  // This file lies in the same folder but was not cut, so the mark belongs to one mapping and not
  // to the folder.
  EXPECT_FALSE(MappedFile::cutUnder(other.string()));
  EXPECT_EQ(sum(v).item<float>(), 8192.0f);
  // The mark goes with the mapping.
  w = Array();
  EXPECT_FALSE(MappedFile::cutUnder(""));
}

TEST(Safetensors, ProgressCountsTheBytesOfEvaluatedTensors) {
  const fs::path path = scratch("progress.safetensors");
  saveSafetensors(path.string(), {{"a", ones({1000}, float32)}, {"b", ones({300}, bfloat16)}, {"c", ones({5000}, int8)}});
  std::mutex mutex;
  std::vector<LoadProgress> seen;
  SafetensorsContents loaded = loadSafetensors(path.string(), [&](const LoadProgress& p) {
    // The lock keeps the vector whole whichever thread the callback runs on.
    std::lock_guard lock(mutex);
    seen.push_back(p);
  });
  EXPECT_TRUE(seen.empty()); // nothing is read until evaluated
  eval({loaded.arrays.at("a"), loaded.arrays.at("b")});
  ASSERT_FALSE(seen.empty());
  // 1000 floats of 4 bytes and 300 bfloat16 values of 2 bytes. The 5000 bytes of "c" are not
  // counted, as it is never evaluated.
  EXPECT_EQ(seen.back().completedUnitCount, 4000 + 600);
  // The total is the size of the whole file, header included, so it is larger than the tensor
  // bytes together.
  EXPECT_EQ(seen.back().totalUnitCount, int64_t(fs::file_size(path)));
  EXPECT_EQ(seen.back().url, path.string());
  EXPECT_EQ(sum(loaded.arrays.at("a")).item<float>(), 1000.0f);
  EXPECT_EQ(loaded.arrays.at("c").dtype(), int8);

  // A large tensor reports after every 4 MiB it reads, then after its last bytes.
  const fs::path large = scratch("progress-large.safetensors");
  saveSafetensors(large.string(), {{"big", zeros({int64_t(9) << 20}, int8)}});
  // Drops the reports of the first file, so that the counts below belong to the large one alone.
  seen.clear();
  SafetensorsContents big = loadSafetensors(large.string(), [&](const LoadProgress& p) {
    std::lock_guard lock(mutex);
    seen.push_back(p);
  });
  eval({big.arrays.at("big")});
  std::vector<int64_t> counts;
  for (const auto& p : seen) counts.push_back(p.completedUnitCount);
  EXPECT_EQ(counts, (std::vector<int64_t>{int64_t(4) << 20, int64_t(8) << 20, int64_t(9) << 20}));
}

// Large float tensors get copies of their own, with the values of the file; the rest, and anything
// not read straight from the mapping, stays as it is. A byte rewritten in the file afterwards shows
// through the arrays that still read the mapping, not through the copies.
TEST(Safetensors, ResidentWeightsAreCopiesOfLargeFloatTensorsOnly) {
  const fs::path path = scratch("resident.safetensors");
  auto fileValues = [](int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    // Whole numbers from -125 to 125, which bfloat16 holds exactly, so converting loses nothing.
    // The pattern restarts every 251 elements and so does not line up with page boundaries, where
    // a misplaced block could go unnoticed.
    for (int64_t i = 0; i < n; ++i) v[size_t(i)] = float(i % 251) - 125.0f;
    return v;
  };
  // 2 MiB of bfloat16, 1.2 MiB of float32 (an odd number of pages), 4 KiB of float32, 2 MiB of codes.
  const std::map<std::string, Array> arrays = {{"a.bf16", asType(Array(fileValues(1024 * 1024), {1024, 1024}), bfloat16)},
                                               {"b.f32", Array(fileValues(600 * 520), {600, 520})},
                                               {"c.small", Array(fileValues(1024), {32, 32})},
                                               {"d.codes", asType(Array(fileValues(512 * 1024), {512, 1024}), uint32)}};
  saveSafetensors(path.string(), arrays);
  for (bool progress : {false, true}) {
    SCOPED_TRACE(progress ? "read with progress" : "read in place");
    SafetensorsContents loaded = loadSafetensors(path.string(), progress ? [](const LoadProgress&) {} : LoadProgressCallback());
    std::vector<Array> given;
    // The map iterates in name order, so positions 0 to 3 are a, b, c and d; the transposed view
    // becomes 4 and the repeated weight 5.
    for (auto& [name, a] : loaded.arrays) given.push_back(a);
    const Array transposed = transpose(loaded.arrays.at("a.bf16"));
    given.push_back(transposed);
    given.push_back(loaded.arrays.at("a.bf16"));  // a tied weight: one copy for both names
    eval(given);
    const std::vector<Array> copies = residentWeights(given);
    // Fatal on failure, because the lines below index up to position 5.
    ASSERT_EQ(copies.size(), given.size());
    EXPECT_EQ(copies[4].node(), transposed.node());
    EXPECT_EQ(copies[5].node(), copies[0].node());
    std::map<std::string, Array> resident;
    // Results come back in the order given, so position i pairs with the i-th name of the map.
    for (size_t i = 0; i < 4; ++i) resident[std::next(loaded.arrays.begin(), long(i))->first] = copies[i];
    for (const auto& [name, a] : loaded.arrays) {
      SCOPED_TRACE(name);
      const bool copied = name == "a.bf16" || name == "b.f32";
      // A different node means a new array. Both directions are checked: the large floats must
      // change node, the small tensor and the codes must keep theirs.
      EXPECT_EQ(resident[name].node() != a.node(), copied);
      EXPECT_EQ(resident[name].dtype(), a.dtype());
      EXPECT_EQ(resident[name].shape(), a.shape());
      EXPECT_EQ(resident[name].toVector<double>(), arrays.at(name).toVector<double>());
    }

    // The last float of b rewritten in the file: b's copy keeps the old value, the mapping shows it.
    int64_t at = 0;
    // The entry's end is used as an offset from the start of the file, so no header length is
    // added here; the last float begins 4 bytes before it.
    for (const SafetensorsEntry& e : readSafetensorsHeader(path.string()).entries)
      if (e.name == "b.f32") at = int64_t(e.end) - 4;
    const float before = arrays.at("b.f32").toVector<float>().back(), changed = 1234.5f;
    {
      std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(std::streamoff(at));
      file.write(reinterpret_cast<const char*>(&changed), sizeof changed);
    }
    EXPECT_EQ(resident["b.f32"].toVector<float>().back(), before);
    EXPECT_EQ(loaded.arrays.at("b.f32").toVector<float>().back(), changed);
    // Puts the original values back, as the next round compares every tensor with them again.
    saveSafetensors(path.string(), arrays);
  }
}

// bfloat16 has 8 exponent and 7 fraction bits against 4 and 3 in this format, so every finite
// value converts without rounding and the comparison needs no tolerance.
TEST(Safetensors, Float8E4M3IsReadAsExactBfloat16) {
  const fs::path path = scratch("fp8.safetensors");
  writeRaw(path, R"({"w":{"dtype":"F8_E4M3","shape":[2,3],"data_offsets":[0,6]},"__metadata__":{"quant":"fp8"}})",
           {0x38, 0xb8, 0x7e, 0x01, 0x00, 0x44});
  SafetensorsContents loaded = loadSafetensors(path.string());
  const Array& w = loaded.arrays.at("w");
  EXPECT_EQ(w.dtype(), bfloat16);
  EXPECT_EQ(w.shape(), (Shape{2, 3}));
  EXPECT_EQ(w.toVector<float>(), (std::vector<float>{1.0f, -1.0f, 448.0f, std::ldexp(1.0f, -9), 0.0f, 3.0f}));
}

TEST(Safetensors, TensorsOffTheirAlignmentAreStillReadCorrectly) {
  const fs::path path = scratch("unaligned.safetensors");
  std::vector<uint8_t> data = {0xAA};
  const float values[2] = {1.5f, -2.25f};
  // Growing to 9 keeps the first byte and makes room for two floats from offset 1.
  data.resize(9);
  std::memcpy(data.data() + 1, values, 8);
  // The header text is 106 bytes, so "f" starts at file offset 8 + 106 + 1 = 115, which is not a
  // multiple of 4. Editing the text can move it onto an aligned offset and empty the test of its
  // point.
  writeRaw(path, R"({"b":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"f":{"dtype":"F32","shape":[2],"data_offsets":[1,9]}})",
           data);
  SafetensorsContents loaded = loadSafetensors(path.string());
  EXPECT_EQ(loaded.arrays.at("f").toVector<float>(), (std::vector<float>{1.5f, -2.25f}));
  EXPECT_EQ(loaded.arrays.at("b").item<int>(), 0xAA);
}

TEST(Safetensors, BadFilesAndNamesAreErrorsAndFailedWritesKeepTheOldFile) {
  const fs::path bad = scratch("bad.safetensors");
  // The header promises 16 bytes and only 3 follow.
  writeRaw(bad, R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", {1, 2, 3});
  // Caught by hand rather than with EXPECT_THROW, because the message has to name both the file
  // and the faulty field.
  try {
    loadSafetensors(bad.string());
    ADD_FAILURE() << "a truncated file was accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("data_offsets"), std::string::npos) << e.what();
  }
  EXPECT_THROW(loadSafetensors(scratch("missing.safetensors").string()), Error);
  EXPECT_THROW(loadSafetensors(scratch("weights.bin").string()), Error);
  EXPECT_THROW(saveSafetensors(scratch("weights.npz").string(), {{"a", ones({1})}}), Error);

  const fs::path folder = scratch("keep");
  // Leftovers of an earlier run would spoil the entry count at the end.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path target = folder / "keep.safetensors";
  saveSafetensors(target.string(), {{"a", ones({2})}});
  // "a" could be written and sorts before the complex "z", which cannot, so writing straight into
  // the target would already have harmed the old file.
  EXPECT_THROW(saveSafetensors(target.string(), {{"a", zeros({2})}, {"z", Array(Complex64(1, 2))}}), Error);
  // The header keeps this key for the metadata, so no tensor may carry it.
  EXPECT_THROW(saveSafetensors(target.string(), {{"__metadata__", zeros({2})}}), Error);
  EXPECT_EQ(loadArrays(target.string()).at("a").toVector<float>(), (std::vector<float>{1, 1}));
  // One entry means that the failed writes left no partial file beside the target.
  EXPECT_EQ(folderEntries(folder), 1u);
}
