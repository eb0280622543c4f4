// Real chat models end to end: SmolLM2-135M-Instruct, SmolLM2-360M-Instruct, SmolVLM-256M-Instruct,
// SmolVLM-500M-Instruct and SmolLM2-1.7B-Instruct from the hub cache (and SmolLM2-135M rewritten as a
// mixture of experts of the same function, against its dense references), in float32 and in our own 8-bit and 4-bit
// conversions of the hub's bfloat16 weights (which run in bfloat16, their prompts' products
// over bytes where the CPU has the byte panels), answering a few dozen fixed conversations (languages with accents, code, lists,
// emoji, system prompts, several turns, prompts of over a thousand tokens, pictures) through the
// chat session the app uses. Each fixture (fixtures/<model>.json, made by
// fixtures/make_real_chat.py with transformers on the float32 weights or on the weights
// dequantized from our converted files) holds the prompt's token ids and, for every position
// of the reply, the token transformers picks greedily and its lead over the runner-up.
//
// The reply is teacher-forced: at every step a logit processor notes the token our logits
// pick, then hands the sampler the reference's token, so the next step runs on the reference's
// prefix whatever we picked. The first position comes from the prompt path (its chunks of
// several hundred rows), every later one from the one-row decode path. In float32 our pick must
// be the reference's at every position (a picture's pixels come from our own resampler, which
// resizes them as bytes as PIL does, within a byte or two of transformers'); in 8-bit and 4-bit
// at every position where the reference's lead is at least the fixture's tie gap (0.15 logits:
// below it, bfloat16 arithmetic leaves the choice open). The text shown must be the reference's, byte for byte.
// The 8-bit and 4-bit rows hold on the machine's own kernels and, on a machine with more (AVX-512,
// or byte dot products), on plain AVX2's too (no byte dot products), the kernels of most desktop
// CPUs: both over the one loaded model.
//
// Beside it, a step fixture (fixtures/<model>-steps.json, make_real_chat.py --steps) holds a few
// long replies with every step's six largest logits: there each step's error (how far our leads
// of the reference's pick over the others are from the reference's) is held to the reply's
// median, so that a step the arithmetic gets far worse than its neighbours fails even where the
// pick survives. REAL_CHAT_STEP_ERRORS=1 prints every step's error.
#include "RealModels.h"

#include "Hub/Sha256.h"
#include "PellucorCommon/ChatSession/ChatSession.h"
#include "PellucorCommon/Loading/ModelContext.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/Ops.h"
#include "Tensor/kernels/quantized/QuantDecode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pellucor;

namespace {

const fs::path fixtures = fs::path(BRINDLE_SOURCE_DIR) / "Tests/RealChat/fixtures";

/// fixtures/<name>.json, read once; null when there is no such file.
const json* readFixture(const std::string& name) {
  static std::mutex lock;
  static std::map<std::string, std::optional<json>> loaded;
  std::lock_guard guard(lock);
  auto [it, fresh] = loaded.try_emplace(name);
  if (fresh) {
    std::ifstream in(fixtures / (name + ".json"));
    if (in) it->second = json::parse(in);
  }
  return it->second ? &*it->second : nullptr;
}

const json& fixture(const std::string& model) {
  const json* f = readFixture(model);
  if (!f) throw std::runtime_error("Tests/RealChat/fixtures/" + model + ".json is missing");
  return *f;
}

/// What one response showed the logit processors: its prompt and, for every step up to the
/// reference's last position, the logits (the loop may run one step beyond).
struct Recording {
  std::mutex lock;
  std::vector<TokenId> prompt;
  std::vector<tensor::Array> logits;
};

/// Notes each step's logits and hands on logits that leave only the reference's token.
class TeacherForcing final : public LogitProcessor {
public:
  TeacherForcing(std::shared_ptr<Recording> recording, std::vector<TokenId> forced)
      : recording_(std::move(recording)), forced_(std::move(forced)) {}
  void prompt(const tensor::Array& tokens) override {
    auto ids = tensor::reshape(tensor::asType(tokens, tensor::int64), {-1}).toVector<int64_t>();
    std::lock_guard guard(recording_->lock);
    recording_->prompt.assign(ids.begin(), ids.end());
  }
  tensor::Array process(const tensor::Array& logits) override {
    std::lock_guard guard(recording_->lock);
    const size_t step = recording_->logits.size();
    if (step >= forced_.size()) return logits;
    recording_->logits.push_back(logits);
    const int64_t vocabulary = logits.shape().back();
    std::vector<float> mask(size_t(vocabulary), -std::numeric_limits<float>::infinity());
    if (forced_[step] >= 0 && forced_[step] < vocabulary) mask[size_t(forced_[step])] = 0;
    return tensor::add(tensor::asType(logits, tensor::float32), tensor::Array(mask, {1, vocabulary}, tensor::float32));
  }
  void didSample(const tensor::Array&) override {}
  std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<TeacherForcing>(recording_, forced_); }

private:
  std::shared_ptr<Recording> recording_;
  std::vector<TokenId> forced_;
};

std::vector<TokenId> ids(const json& array) { return array.get<std::vector<TokenId>>(); }

std::string shown(const Tokenizer& tokenizer, TokenId id) {
  std::vector<TokenId> one{id};
  return json(tokenizer.decode(one, false)).dump();
}

/// The model folder of one precision: the float32 copy is made once per revision and kept; the
/// conversions of the hub's bfloat16 weights (which then run in bfloat16, as users' do) are made
/// again by every run, so they test today's converter.
/// With `experts`, the model rewritten as a mixture of that many experts computing the same
/// function (realchat::expertCopy), converted.
fs::path modelFolder(const json& f, const std::string& precision, int experts) {
  const fs::path base = fs::path(BRINDLE_BINARY_DIR) / "real-chat" / f.at("revision").get<std::string>();
  fs::path snapshot = realchat::fetchModel(f.at("repo"), f.at("revision"));
  if (experts) snapshot = realchat::expertCopy(snapshot, base / ("experts-" + std::to_string(experts)), experts);
  if (precision == "float32") return realchat::float32Copy(snapshot, base / (experts ? "experts-float32" : "float32"));
  const int bits = precision == "q8" ? 8 : 4;
  return realchat::quantizedCopy(
      snapshot, base / ((experts ? "experts-" : "") + precision + "-" + std::to_string(::getpid())), bits);
}

/// Removes a folder when it goes out of scope (a conversion made for one run).
struct RemovedAtEnd {
  fs::path folder;
  ~RemovedAtEnd() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

/// One conversation's reply, teacher-forced to `forced`: the prompt's ids, every step's logits, the
/// text shown and the completion.
struct Reply {
  std::vector<TokenId> prompt;
  std::vector<tensor::Array> logits;
  std::string text;
  std::optional<GenerateCompletionInfo> info;
};

Reply teacherForced(ModelContext& context, const json& conversation, const std::vector<TokenId>& forced) {
  auto recording = std::make_shared<Recording>();
  ChatSession::Options options;
  if (conversation.contains("system")) options.instructions = conversation.at("system").get<std::string>();
  options.generateParameters.temperature = 0;
  options.generateParameters.maxTokens = int64_t(forced.size());
  options.components.logitProcessorFactory = [recording, forced] {
    return std::make_unique<TeacherForcing>(recording, forced);
  };
  std::vector<Chat::Message> history;
  for (const auto& m : conversation.value("history", json::array()))
    history.push_back(m.at("role") == "user" ? Chat::Message::user(m.at("content"))
                                             : Chat::Message::assistant(m.at("content")));
  std::vector<UserInput::Image> images;
  if (conversation.contains("picture"))
    images.push_back(UserInput::Image::url(fixtures / conversation.at("picture").get<std::string>()));
  ChatSession session(context, std::move(history), std::move(options));

  std::string text;
  std::optional<GenerateCompletionInfo> info;
  auto stream = session.streamDetails(conversation.at("user").get<std::string>(), Chat::Role::user, images);
  while (auto event = stream.next()) {
    if (event->kind == Generation::Kind::chunk) text += event->text;
    if (event->kind == Generation::Kind::info) info = *event->info;
  }

  std::lock_guard guard(recording->lock);
  return {recording->prompt, recording->logits, text, info};
}

struct Case {
  std::string model;     // the fixture's name
  std::string precision; // float32, q8 or q4
  int experts = 0;       // the model rewritten as a mixture of this many experts (0: as it is)
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.model << (c.experts ? " as " + std::to_string(c.experts) + " experts" : "") << " in " << c.precision;
}

class RealChat : public ::testing::TestWithParam<Case> {};

/// Every conversation of the fixture on the kernels in force, its positions held to the reference's.
void runConversations(const std::string& model, const json& f, const json& reference, const std::string& precision,
                      ModelContext& context, const std::string& staleNote);

/// Every conversation of a step fixture on the kernels in force, each step's error held to its
/// reply's typical error.
void runStepConversations(const std::string& model, const json& f, const std::string& precision,
                          ModelContext& context, const std::string& staleNote);

TEST_P(RealChat, EveryTokenIsTheReferencesUnlessItLeadsByLessThanATie) {
  const auto& [model, precision, experts] = GetParam();
  const json& f = fixture(model);
  const json& reference = f.at("references").at(precision);
  fs::path folder;
  try {
    folder = modelFolder(f, precision, experts);
  } catch (const realchat::HubUnavailable& error) {
    FAIL() << error.what();
  }
  RemovedAtEnd cleanup{precision == "float32" ? fs::path() : folder};
  // Long replies whose every step's largest logits the fixture keeps (fixtures/<model>-steps.json).
  const json* stepFile = readFixture(model + "-steps");
  const json* steps = stepFile && stepFile->at("references").contains(precision) ? stepFile : nullptr;
  // Each of our files against the digest of the file the fixtures were made on, hashed once. The
  // rewritten model's files are not the fixtures' (their weights dequantize to the same).
  std::string staleNote;
  std::map<std::string, std::string> digests;
  auto checkFiles = [&](const json& weights, const std::string& script) {
    for (const auto& [file, digest] : weights.items()) {
      auto [it, fresh] = digests.try_emplace(file);
      if (fresh) it->second = hub::sha256HexOfFile(folder / file);
      if (it->second != digest.get<std::string>())
        staleNote = "\n(" + file + " differs from the file the fixture was made on: the conversion changed, so run "
                    "Tests/RealChat/fixtures/make_real_chat.py" + script + " again if the change is meant)";
    }
  };
  if (!experts) checkFiles(reference.at("weights"), "");
  if (steps && !experts) checkFiles(steps->at("references").at(precision).at("weights"), " --steps");
  ModelContext context = realchat::loadModel(folder);
  // The quantized rows run on the machine's own kernels and, where it has more, on plain AVX2's
  // (no AVX-512, no byte dot products: most desktop CPUs), with the one model loaded.
  const tensor::Isa ownIsa = tensor::kernelIsa();
  const bool ownDots = tensor::qk::byteDotProducts();
  struct Restore {
    tensor::Isa isa;
    bool dots;
    ~Restore() {
      tensor::setKernelIsa(isa);
      tensor::qk::setByteDotProducts(dots);
    }
  } restore{ownIsa, ownDots};
  std::vector<std::string> paths{"the machine's own kernels"};
  if (precision != "float32" && tensor::cpuFeatures().avx2 &&
      (ownIsa == tensor::Isa::avx512 || tensor::qk::int8DotProductKernel()))
    paths.push_back("plain AVX2");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    if (path == "plain AVX2") {
      tensor::setKernelIsa(tensor::Isa::avx2);
      tensor::qk::setByteDotProducts(false);
    }
    std::printf("%s | %s | %s\n", model.c_str(), precision.c_str(), path.c_str());
    runConversations(model, f, reference, precision, context, staleNote);
    if (steps && precision == "float32") runStepConversations(model, *steps, precision, context, staleNote);
  }
  // The quantized rows' steps are held on a path whose prompt products take their input as it is
  // (AVX2's, or portable C++ on a machine without it, with no byte panels): the byte panels'
  // rounding of a prompt's input leaves the first steps of a reply erring several times more
  // than its later ones, which the tie rule covers, where these steps show the rest of the
  // arithmetic, its products on two bytes a decode step and the cache's keys and values.
  if (steps && precision != "float32") {
    SCOPED_TRACE("prompts' input unrounded");
    const bool ownBytes = tensor::qk::prefillBytesAllowed();
    struct RestoreBytes {
      bool on;
      ~RestoreBytes() { tensor::qk::setPrefillBytes(on); }
    } restoreBytes{ownBytes};
    tensor::setKernelIsa(ownIsa == tensor::Isa::portable ? tensor::Isa::portable : std::min(ownIsa, tensor::Isa::avx2));
    tensor::qk::setByteDotProducts(false);
    tensor::qk::setPrefillBytes(false);
    std::printf("%s | %s | prompts' input unrounded\n", model.c_str(), precision.c_str());
    runStepConversations(model, *steps, precision, context, staleNote);
  }
}

void runConversations(const std::string& model, const json& f, const json& reference, const std::string& precision,
                      ModelContext& context, const std::string& staleNote) {
  const auto& tokenizer = *context.tokenizer;
  const double tieGap = f.at("tie_gap").get<double>();
  const auto& conversations = f.at("conversations");
  ASSERT_EQ(conversations.size(), reference.at("replies").size());
  size_t positions = 0, departures = 0;
  // How close our arithmetic comes to the tie rule: at each position where the reference leads
  // by under a logit, how much less our logits favour its token over every other (the
  // reference's lead minus ours; a departure where it exceeds the lead). The departures alone
  // count a handful of coin flips near the rule; this measures the error that makes them. The
  // picture conversations are summed apart, as their pixels also come through our resampler.
  struct Shortfall {
    double squares = 0, largest = 0;
    size_t close = 0;
  } textShortfall, pictureShortfall;
  std::string ties;
  for (size_t c = 0; c < conversations.size(); ++c) {
    const json& conversation = conversations[c];
    const json& expected = reference.at("replies")[c];
    const std::string name = conversation.at("name");
    SCOPED_TRACE(model + " " + precision + ", conversation \"" + name + "\"");

    // The reference's tokens, then its end token when it ended within the limit.
    std::vector<TokenId> forced = ids(expected.at("tokens"));
    const bool ended = !expected.at("end").is_null();
    if (ended) forced.push_back(expected.at("end").get<TokenId>());
    const auto gaps = expected.at("gaps").get<std::vector<double>>();
    const double tie = precision == "float32" ? 0 : tieGap;
    ASSERT_EQ(gaps.size(), forced.size()) << "the fixture gives one gap a position";

    const Reply reply = teacherForced(context, conversation, forced);
    EXPECT_EQ(reply.prompt, ids(conversation.at("prompt_ids"))) << "the prompt's token ids";
    ASSERT_EQ(reply.logits.size(), forced.size()) << "a step of the reply was not run";
    size_t here = 0;
    for (size_t i = 0; i < forced.size(); ++i) {
      const auto row = tensor::asType(reply.logits[i], tensor::float32).toVector<float>();
      const auto ours = TokenId(std::max_element(row.begin(), row.end()) - row.begin());
      ++positions;
      if (gaps[i] < 1.0) {
        float other = -std::numeric_limits<float>::infinity();
        for (size_t k = 0; k < row.size(); ++k)
          if (TokenId(k) != forced[i]) other = std::max(other, row[k]);
        const double shortfall = gaps[i] - (double(row[size_t(forced[i])]) - double(other));
        Shortfall& sum = conversation.contains("picture") ? pictureShortfall : textShortfall;
        sum.squares += shortfall * shortfall, ++sum.close, sum.largest = std::max(sum.largest, shortfall);
      }
      if (ours == forced[i]) continue;
      const double margin = double(row[size_t(ours)]) - double(row[size_t(forced[i])]);
      if (gaps[i] < tie) {
        ties += " " + name + "@" + std::to_string(i) + " (gap " + std::to_string(gaps[i]).substr(0, 6) + ")";
        continue;
      }
      ++departures, ++here;
      ADD_FAILURE() << "position " << i << " of " << forced.size() << ": ours " << ours << " " << shown(tokenizer, ours)
                    << ", the reference's " << forced[i] << " " << shown(tokenizer, forced[i])
                    << "; the reference leads there by " << gaps[i] << ", our pick by " << margin << staleNote;
    }
    std::printf("%s | %s | %s | %zu prompt ids | %zu positions | %zu departures\n", model.c_str(), precision.c_str(),
                name.c_str(), reply.prompt.size(), forced.size(), here);
    ASSERT_TRUE(reply.info.has_value()) << "the response gave no completion";
    EXPECT_EQ(reply.info->stopReason, ended ? GenerateStopReason::stop : GenerateStopReason::length)
        << "the reply must stop where the reference's does";
    EXPECT_EQ(reply.text, expected.at("text").get<std::string>()) << "the text shown";
  }
  std::printf("%s | %s | %zu conversations | %zu positions | %zu departures | near-ties passed:%s\n", model.c_str(),
              precision.c_str(), conversations.size(), positions, departures, ties.empty() ? " none" : ties.c_str());
  for (const auto& [kind, sum] : {std::pair{"", textShortfall}, std::pair{" (pictures)", pictureShortfall}})
    std::printf("%s | %s | shortfall of our lead where the reference's is under 1 logit%s: rms %.4f, largest %.4f, "
                "%zu positions\n",
                model.c_str(), precision.c_str(), kind, std::sqrt(sum.squares / double(std::max<size_t>(sum.close, 1))),
                sum.largest, sum.close);
}

// A step's error: how far our lead of the reference's pick over each of the reference's next
// largest logits is from the reference's lead, the largest of these. A reply's typical error is
// the median of its steps'; a step whose error is over kSpike times that, and over the floor of
// its precision, is one the arithmetic got far worse than its neighbours (a kernel, a split or a
// block boundary taken at some lengths or positions only), not the drift every step shares. The
// floor stands above the fixture's own rounding (5 decimals) and float32's error (about 1e-5
// logits); for 8 and 4 bits it is a third of the tie gap, as an error below it cannot overturn a
// choice the tie rule holds.
constexpr double kSpike = 6;
double spikeFloor(const json& f, const std::string& precision) {
  return precision == "float32" ? 1e-3 : f.at("tie_gap").get<double>() / 3;
}

void runStepConversations(const std::string& model, const json& f, const std::string& precision,
                          ModelContext& context, const std::string& staleNote) {
  const json& conversations = f.at("conversations");
  const json& replies = f.at("references").at(precision).at("replies");
  ASSERT_EQ(conversations.size(), replies.size());
  for (size_t c = 0; c < conversations.size(); ++c) {
    const json& conversation = conversations[c];
    const json& expected = replies[c];
    const std::string name = conversation.at("name");
    SCOPED_TRACE(model + " " + precision + ", step conversation \"" + name + "\"");
    std::vector<TokenId> forced = ids(expected.at("tokens"));
    if (!expected.at("end").is_null()) forced.push_back(expected.at("end").get<TokenId>());
    const json& top = expected.at("top");
    ASSERT_EQ(top.size(), forced.size()) << "the step fixture gives each position its largest logits";
    const Reply reply = teacherForced(context, conversation, forced);
    EXPECT_EQ(reply.prompt, ids(conversation.at("prompt_ids"))) << "the prompt's token ids";
    ASSERT_EQ(reply.logits.size(), forced.size()) << "a step of the reply was not run";
    std::vector<double> errors;
    for (size_t i = 0; i < forced.size(); ++i) {
      const auto row = tensor::asType(reply.logits[i], tensor::float32).toVector<float>();
      const auto topIds = ids(top[i].at(0));
      const auto topLogits = top[i].at(1).get<std::vector<double>>();
      double error = 0;
      for (size_t k = 1; k < topIds.size(); ++k) {
        const double ours = double(row.at(size_t(topIds[0]))) - double(row.at(size_t(topIds[k])));
        error = std::max(error, std::abs(ours - (topLogits[0] - topLogits[k])));
      }
      errors.push_back(error);
    }
    std::vector<double> sorted = errors;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double typical = sorted[sorted.size() / 2];
    const size_t worst = size_t(std::max_element(errors.begin(), errors.end()) - errors.begin());
    std::printf("%s | %s | %s | %zu prompt ids | %zu steps | typical error %.5f | largest %.5f at step %zu\n",
                model.c_str(), precision.c_str(), name.c_str(), reply.prompt.size(), forced.size(), typical,
                errors[worst], worst);
    if (std::getenv("REAL_CHAT_STEP_ERRORS"))
      for (size_t i = 0; i < errors.size(); ++i) std::printf("  step %zu: %.5f\n", i, errors[i]);
    for (size_t i = 0; i < errors.size(); ++i)
      if (errors[i] > kSpike * typical && errors[i] > spikeFloor(f, precision))
        ADD_FAILURE() << "step " << i << " of " << forced.size() << " (" << reply.prompt.size() + i
                      << " tokens before it): an error of " << errors[i] << " logits, " << errors[i] / typical
                      << " times the reply's typical " << typical << staleNote;
  }
}

std::vector<Case> cases(const std::string& model) {
  return {{model, "float32"}, {model, "q8"}, {model, "q4"}};
}
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.precision; }

INSTANTIATE_TEST_SUITE_P(SmolLM2_135M, RealChat, ::testing::ValuesIn(cases("smollm2-135m")), caseName);
INSTANTIATE_TEST_SUITE_P(SmolLM2_360M, RealChat, ::testing::ValuesIn(cases("smollm2-360m")), caseName);
INSTANTIATE_TEST_SUITE_P(SmolVLM_256M, RealChat, ::testing::ValuesIn(cases("smolvlm-256m")), caseName);
INSTANTIATE_TEST_SUITE_P(SmolVLM_500M, RealChat, ::testing::ValuesIn(cases("smolvlm-500m")), caseName);
INSTANTIATE_TEST_SUITE_P(SmolLM2_1_7B, RealChat, ::testing::ValuesIn(cases("smollm2-1.7b")), caseName);
// SmolLM2-135M rewritten as a Mixtral mixture of 8 experts computing the same function (every
// token takes every expert), against the dense model's references: a mixture of experts'
// arithmetic over a real model's activations, in our 8-bit and 4-bit conversions. (In float32 the
// experts' float products take far longer than the rest of the suite.)
INSTANTIATE_TEST_SUITE_P(SmolLM2_135M_Experts, RealChat,
                         ::testing::Values(Case{"smollm2-135m", "q8", 8}, Case{"smollm2-135m", "q4", 8}), caseName);

} // namespace
