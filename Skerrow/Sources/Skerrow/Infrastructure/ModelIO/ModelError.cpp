/*
 * Builds each ModelError in a factory that writes the message and, where the kind carries values,
 * stores them raw in shared slots, text1_ to text3_ and int1_ to int2_. What a slot means depends
 * on the kind, so code that reads one must look at the kind first. Changing the order in which a
 * factory fills its slots changes what such code gets, even when the message stays the same.
 */
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"

namespace skerrow {

using std::to_string;

// The root "/" keeps its slash, because the loop stops at one character, and an empty string stays
// empty.
ModelError ModelError::partialInstall(const std::string& directory) {
  // The directory's path, as a file URL's path reads: "pack/" and "pack" are one directory, "pack".
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  ModelError e(Kind::partialInstall, "model.tarnel directory at " + path + " is missing manifest.json");
  e.text1_ = path;
  return e;
}
// The "1.x" is fixed text, while checkHeader compares with TarnelFormatV1::versionMajor, so the
// two must change together.
ModelError ModelError::unsupportedVersion(int64_t major, int64_t minor) {
  ModelError e(Kind::unsupportedVersion,
               "manifest version " + to_string(major) + "." + to_string(minor) + " is not supported (need 1.x)");
  e.int1_ = major;
  e.int2_ = minor;
  return e;
}
ModelError ModelError::unknownFlag(const std::string& name) {
  ModelError e(Kind::unknownFlag, "manifest.flags contains unknown key \"" + name + "\"");
  e.text1_ = name;
  return e;
}
// Takes the expected value before the actual one, though the message puts the actual first. Both
// arrive already rendered as text.
ModelError ModelError::archMismatch(const std::string& field, const std::string& expected, const std::string& actual) {
  ModelError e(Kind::archMismatch, "manifest.arch." + field + " = " + actual + "; expected " + expected);
  e.text1_ = field;
  e.text2_ = expected;
  e.text3_ = actual;
  return e;
}
// The message prints the unsigned stride; the slot holds it as int64_t, unchanged up to 2^63 - 1.
ModelError ModelError::expertStrideNotPageAligned(uint64_t stride, int64_t pageSize) {
  ModelError e(Kind::expertStrideNotPageAligned,
               "expertStride " + to_string(stride) + " is not a multiple of page size " + to_string(pageSize));
  e.int1_ = static_cast<int64_t>(stride);
  e.int2_ = pageSize;
  return e;
}
ModelError ModelError::missingFile(const std::string& name) {
  ModelError e(Kind::missingFile, "model.tarnel is missing required file " + name);
  e.text1_ = name;
  return e;
}
ModelError ModelError::checksumMismatch(const std::string& file) {
  ModelError e(Kind::checksumMismatch, "SHA-256 of " + file + " does not match manifest.files[" + file + "].sha256");
  e.text1_ = file;
  return e;
}
ModelError ModelError::tensorNotFound(const std::string& name) {
  ModelError e(Kind::tensorNotFound, "no IndexEntry named " + name + " in model_weights.bin");
  e.text1_ = name;
  return e;
}
ModelError ModelError::tensorSizeMismatch(const std::string& name, uint64_t expected, uint64_t actual) {
  ModelError e(Kind::tensorSizeMismatch,
               "tensor " + name + " size " + to_string(actual) + " does not match expected " + to_string(expected));
  e.text1_ = name;
  e.int1_ = static_cast<int64_t>(expected);
  e.int2_ = static_cast<int64_t>(actual);
  return e;
}
// ManifestReader.cpp raises this kind for manifest faults too, such as an unknown family, so the
// prefix does not always point to the index itself.
ModelError ModelError::indexCorrupt(const std::string& detail) {
  ModelError e(Kind::indexCorrupt, "resident index is corrupt: " + detail);
  e.text1_ = detail;
  return e;
}
// The caller passes the errno value in, so calls made while the message is built cannot change the
// number reported.
ModelError ModelError::posixFailed(const std::string& call, int32_t errnoValue) {
  ModelError e(Kind::posixFailed, call + " failed with errno " + to_string(errnoValue));
  e.text1_ = call;
  e.int1_ = errnoValue;
  return e;
}
ModelError ModelError::trustedReceiptInvalid(const std::string& detail) {
  ModelError e(Kind::trustedReceiptInvalid, "trusted install receipt invalid: " + detail);
  e.text1_ = detail;
  return e;
}
ModelError ModelError::contextExceedsModel(int64_t requested, int64_t maximum) {
  ModelError e(Kind::contextExceedsModel,
               "maxContext " + to_string(requested) + " exceeds the model's maximum position " + to_string(maximum));
  e.int1_ = requested;
  e.int2_ = maximum;
  return e;
}
// The slots hold the layer first and the bytes second, the reverse of the message.
ModelError ModelError::kvAllocationFailed(int64_t layer, int64_t bytes) {
  ModelError e(Kind::kvAllocationFailed,
               "KV cache allocation of " + to_string(bytes) + " bytes for layer " + to_string(layer) + " failed");
  e.int1_ = layer;
  e.int2_ = bytes;
  return e;
}
ModelError ModelError::notATarnelDirectory() {
  return ModelError(Kind::notATarnelDirectory, "manifest.json magic does not equal \"TARNEL\"");
}
ModelError ModelError::residentBufferWrapFailed() {
  return ModelError(Kind::residentBufferWrapFailed, "the compute device could not make a buffer over the model's memory");
}

}  // namespace skerrow
