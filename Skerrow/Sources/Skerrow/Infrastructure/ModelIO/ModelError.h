/*
 * Pairs a failure kind with a finished message and the raw values behind it, so that code can
 * branch on kind() or compare errors while the user sees the text. The private constructor leaves
 * the static factories, one for each kind, as the way for outside code to make a fresh error. The
 * values sit in text and integer slots shared by the kinds, so what a slot means depends on kind_.
 */
#pragma once
// The error of model loading and of the pack readers. what() is the user-facing text.
#include <cstdint>
#include <exception>
#include <string>

namespace skerrow {

class ModelError : public std::exception {
 public:
  enum class Kind {
    partialInstall,
    unsupportedVersion,
    unknownFlag,
    archMismatch,
    expertStrideNotPageAligned,
    missingFile,
    checksumMismatch,
    tensorNotFound,
    tensorSizeMismatch,
    indexCorrupt,
    posixFailed,
    trustedReceiptInvalid,
    contextExceedsModel,
    kvAllocationFailed,
    notATarnelDirectory,
    residentBufferWrapFailed,
  };

  static ModelError partialInstall(const std::string& directory);
  static ModelError unsupportedVersion(int64_t major, int64_t minor);
  static ModelError unknownFlag(const std::string& name);
  static ModelError archMismatch(const std::string& field, const std::string& expected, const std::string& actual);
  static ModelError expertStrideNotPageAligned(uint64_t stride, int64_t pageSize);
  static ModelError missingFile(const std::string& name);
  static ModelError checksumMismatch(const std::string& file);
  static ModelError tensorNotFound(const std::string& name);
  static ModelError tensorSizeMismatch(const std::string& name, uint64_t expected, uint64_t actual);
  static ModelError indexCorrupt(const std::string& detail);
  static ModelError posixFailed(const std::string& call, int32_t errnoValue);
  static ModelError trustedReceiptInvalid(const std::string& detail);
  static ModelError contextExceedsModel(int64_t requested, int64_t maximum);
  static ModelError kvAllocationFailed(int64_t layer, int64_t bytes);
  static ModelError notATarnelDirectory();
  static ModelError residentBufferWrapFailed();

  Kind kind() const { return kind_; }
  /// The first text payload (path, name, field, detail or call), empty when the case has none.
  const std::string& subject() const { return text1_; }
  /// The errno of posixFailed.
  int32_t errnoValue() const { return static_cast<int32_t>(int1_); }
  // The pointer is into description_, so it is valid only while this error object lives; copy the
  // text to keep it longer.
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }
  // Leaves out description_: errors of the same kind with the same values are equal even if their
  // wording differs.
  bool operator==(const ModelError& o) const {
    return kind_ == o.kind_ && text1_ == o.text1_ && text2_ == o.text2_ && text3_ == o.text3_ && int1_ == o.int1_ &&
           int2_ == o.int2_;
  }

 private:
  // Sets only the kind and the message; the value slots stay empty or zero until they are filled
  // after construction.
  ModelError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
  std::string text1_, text2_, text3_;
  // errnoValue() narrows int1_ to 32 bits without looking at kind_, so its result is an errno only
  // for posixFailed.
  int64_t int1_ = 0, int2_ = 0;
};

}  // namespace skerrow
