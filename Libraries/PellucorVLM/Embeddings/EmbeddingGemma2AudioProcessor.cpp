/*
 * Converts audio to log-mel features with two matrix products instead of an FFT. The constructor
 * reads and checks the settings, then builds the windowed DFT basis and the mel bank once;
 * features() cuts a clip into overlapping frames and multiplies them by both. The constructor's
 * checks keep the later divisions, table sizes and logarithm valid, so a new setting has to be
 * checked there before a table is built from it.
 */
#include "PellucorVLM/Embeddings/EmbeddingGemma2AudioProcessor.h"

#include "PellucorVLM/Embeddings/EmbeddingInput.h"
#include "PellucorVLM/Embeddings/SnakeCaseKeys.h"

#include "PellucorCommon/Extensions/PlainJson.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "Tensor/Ops.h"

#include <cmath>
#include <filesystem>

namespace pellucor {

using tensor::Array;
using nlohmann::json;

namespace {

/// The largest DFT basis (frame length × frequency bins) built; real extractors use a few
/// hundred thousand entries.
constexpr int64_t maximumBasisEntries = int64_t(1) << 24;

DecodingError unsupported() { return DecodingError(DecodingError::Kind::dataCorrupted, "", "Unsupported audio feature extractor."); }

// `field` is the name looked up, while `path` is just the text put into the error. The result
// refers into `object`, which must outlive it.
const json& required(const json& object, const std::string& field, const std::string& path) {
  const json* value = snakecase::find(object, field);
  if (!value) throw DecodingError(DecodingError::Kind::keyNotFound, path, "Missing required key.");
  return *value;
}

// A value written as 16000.0 is a floating-point number to the JSON library and is refused here.
int64_t integer(const json& object, const std::string& field, const std::string& path) {
  const json& value = required(object, field, path);
  if (!value.is_number_integer()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected an integer.");
  return value.get<int64_t>();
}

double number(const json& value, const std::string& path) {
  if (!value.is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected a number.");
  return value.get<double>();
}

} // namespace

EmbeddingGemma2AudioProcessor::EmbeddingGemma2AudioProcessor(const std::string& directory) {
  const json root = parsePlainJSONFile((std::filesystem::path(directory) / "processor_config.json").string());
  if (!root.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected an object.");
  const json& fe = required(root, "featureExtractor", "feature_extractor");
  if (!fe.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "feature_extractor", "Expected an object.");
  const std::string p = "feature_extractor.";
  featureSize = integer(fe, "featureSize", p + "feature_size");
  sampleRate = integer(fe, "samplingRate", p + "sampling_rate");
  frameLength = integer(fe, "frameLength", p + "frame_length");
  hopLength = integer(fe, "hopLength", p + "hop_length");
  fftLength = integer(fe, "fftLength", p + "fft_length");
  const double minFrequency = number(required(fe, "minFrequency", p + "min_frequency"), p + "min_frequency");
  const double maxFrequency = number(required(fe, "maxFrequency", p + "max_frequency"), p + "max_frequency");
  melFloor = float(number(required(fe, "melFloor", p + "mel_floor"), p + "mel_floor"));
  // An absent key gives nullopt, but a key that is present with a non-number still throws.
  auto optionalNumber = [&](const char* field, const char* key) -> std::optional<double> {
    const json* value = snakecase::find(fe, field);
    if (!value) return std::nullopt;
    return number(*value, p + key);
  };
  const auto preemphasis = optionalNumber("preemphasis", "preemphasis");
  const auto inputScale = optionalNumber("inputScaleFactor", "input_scale_factor");
  for (const char* list : {"perBinMean", "perBinStddev"})
    if (const json* value = snakecase::find(fe, list)) {
      if (!value->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, p + list, "Expected an array.");
      // Even a well-formed list is refused, because features() applies no per-bin step.
      throw unsupported();
    }

  // An absent pre-emphasis or input scale counts as neutral, like 0 and 1. The comparisons also
  // reject a NaN floor, and fftLength >= frameLength guarantees that a frame fits into its
  // transform.
  const bool accepted = (!preemphasis || *preemphasis == 0) && (!inputScale || *inputScale == 1) && frameLength >= 1 &&
                        fftLength >= frameLength && hopLength >= 1 && sampleRate >= 1 && featureSize >= 1 &&
                        melFloor > 0 && std::isfinite(melFloor) && std::isfinite(minFrequency) &&
                        std::isfinite(maxFrequency) && minFrequency >= 0 && minFrequency < maxFrequency &&
                        maxFrequency <= double(sampleRate) * 0.5;
  if (!accepted) throw unsupported();
  const int64_t bins = fftLength / 2 + 1;
  int64_t entries = 0;
  // Both products are checked for overflow before they are used as sizes. The first bounds
  // frameLength × bins, so the basis, which stores a cosine and a sine per entry, holds at most
  // 2^25 floats; the second bounds the mel bank.
  if (__builtin_mul_overflow(frameLength, bins, &entries) || entries > maximumBasisEntries ||
      __builtin_mul_overflow(bins, featureSize, &entries) || entries > maximumBasisEntries)
    throw unsupported();

  window.resize(size_t(frameLength));
  // The divisor is frameLength, not frameLength - 1, which makes the window periodic: a length of
  // 4 gives 0, 0.5, 1, 0.5.
  for (int64_t i = 0; i < frameLength; ++i) window[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(frameLength)));
  filters = melFilters(bins, featureSize, minFrequency, maxFrequency, sampleRate);

  // The DFT of a frame zero-padded to fftLength only sees its first frameLength samples.
  std::vector<float> basis(size_t(frameLength * 2 * bins));
  for (int64_t n = 0; n < frameLength; ++n)
    for (int64_t k = 0; k < bins; ++k) {
      // Reducing n * k modulo fftLength in integers keeps the angle below one turn, so large
      // products lose no precision in the cosine and sine.
      const double angle = 2 * M_PI * double((n * k) % fftLength) / double(fftLength);
      basis[size_t(n * 2 * bins + k)] = float(double(window[size_t(n)]) * std::cos(angle));
      basis[size_t(n * 2 * bins + bins + k)] = float(-double(window[size_t(n)]) * std::sin(angle));
    }
  // The window is already multiplied into the basis, so features() must pass raw frames. It also
  // reads frameLength, fftLength and featureSize again, so changing those fields after
  // construction would no longer match these shapes.
  basis_ = Array(basis, {frameLength, 2 * bins}, tensor::float32);
  melBank_ = Array(filters, {bins, featureSize}, tensor::float32);
}

std::vector<float> EmbeddingGemma2AudioProcessor::melFilters(int64_t bins, int64_t mels, double minFrequency,
                                                             double maxFrequency, int64_t sampleRate) {
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  const double low = mel(minFrequency), high = mel(maxFrequency);
  std::vector<double> edges(size_t(mels + 2));
  // The edges are evenly spaced in mel and converted back to hertz. Band b spans edges b to b + 2
  // with its peak at b + 1, hence mels + 2 edges.
  for (int64_t i = 0; i < mels + 2; ++i) edges[size_t(i)] = hz(low + (high - low) * double(i) / double(mels + 1));
  std::vector<float> out(size_t(bins * mels), 0.0f);
  const double nyquist = double(sampleRate / 2);
  for (int64_t j = 0; j < bins; ++j) {
    const double f = bins > 1 ? nyquist * double(j) / double(bins - 1) : 0.0;
    for (int64_t b = 0; b < mels; ++b) {
      const double rising = (f - edges[size_t(b)]) / (edges[size_t(b + 1)] - edges[size_t(b)]);
      const double falling = (edges[size_t(b + 2)] - f) / (edges[size_t(b + 2)] - edges[size_t(b + 1)]);
      // The smaller slope forms the triangle, and a negative value means the bin lies outside it.
      // With edges 0, 100 and 200, a bin at 150 has rising 1.5 and falling 0.5, so its weight is
      // 0.5.
      const double w = std::min(rising, falling);
      out[size_t(j * mels + b)] = w >= 0 ? float(w) : 0.0f;
    }
  }
  return out;
}

Array EmbeddingGemma2AudioProcessor::features(const UserInputAudio& audio) const {
  UserInputAudioProcessing processing;
  processing.sampleRate = double(sampleRate);
  processing.channels = 1;
  const Array samples = audio.asArray(processing);
  if (samples.ndim() != 1) throw EmbeddingGemma2EmbeddingError::invalidMedia();
  Array result = features(samples);
  result.eval();
  return result;
}

Array EmbeddingGemma2AudioProcessor::features(const Array& samples) const {
  if (samples.ndim() != 1) throw EmbeddingGemma2EmbeddingError::invalidMedia();
  // Cutting before the conversion and copy bounds the work for a very long clip.
  const int64_t kept = std::min(samples.shape(0), maximumSampleCount);
  const std::vector<float> head = tensor::asType(tensor::slice(samples, 0, 0, kept), tensor::float32).toVector<float>();
  // Half a frame of zeros goes in front, so the first frame is centred near the first sample.
  // Nothing is added at the end.
  std::vector<float> padded(size_t(frameLength / 2), 0.0f);
  padded.insert(padded.end(), head.begin(), head.end());
  const int64_t length = int64_t(padded.size());
  if (length < frameLength + 1) return tensor::zeros({0, featureSize}, tensor::float32);
  // A frame needs frameLength + 1 samples from its start although it uses frameLength of them.
  // With frame 320, hop 160 and 1000 samples, the padded length is 1160 and the count is 839 / 160
  // + 1 = 6.
  const int64_t count = (length - (frameLength + 1)) / hopLength + 1;
  std::vector<float> frames(size_t(count * frameLength));
  for (int64_t k = 0; k < count; ++k)
    std::copy_n(padded.begin() + k * hopLength, frameLength, frames.begin() + k * frameLength);
  const int64_t bins = fftLength / 2 + 1;
  Array spectrum = tensor::matmul(Array(frames, {count, frameLength}, tensor::float32), basis_);
  Array real = tensor::slice(spectrum, 1, 0, bins), imaginary = tensor::slice(spectrum, 1, bins, 2 * bins);
  Array magnitude = tensor::sqrt(tensor::add(tensor::square(real), tensor::square(imaginary)));
  // The floor is added before the logarithm, so a silent frame gives log(melFloor) instead of
  // minus infinity.
  return tensor::log(tensor::add(tensor::matmul(magnitude, melBank_), Array(melFloor)));
}

} // namespace pellucor
