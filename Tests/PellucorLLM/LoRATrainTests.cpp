// LoRA fine-tuning end to end on a tiny random Llama: the data files and their errors, the
// token batches and the masked loss, the training loop's events, stop and resume, and adapter
// weights that reload (through the training loader and the adapter directory loader) to the
// same logits.
#include "../PellucorCommon/FakeTokenizer.h"
#include "DecoderTestSupport.h"

#include "PellucorCommon/Adapters/LoRA/LoRAContainer.h"
#include "PellucorCommon/Adapters/ModelAdapterError.h"
#include "PellucorLLM/Models/Llama.h"
#include "PellucorLLM/Training/LoRAData.h"
#include "PellucorLLM/Training/LoRATrain.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Gradients.h"
#include "Tensor/nn/Optimizers.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::nn::ArrayMap;

// Empties the directory before use, so a file left by an earlier run cannot satisfy a check that
// something was written. Two calls with one name would wipe each other's files, so each test picks
// its own names.
fs::path loRATrainScratch(const std::string& name) {
  fs::path dir = testing::decoderScratch(name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Binary mode keeps the line endings under test byte for byte, and the temporary stream closes
// before the function returns.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Runs `fn` and hands back the error it throws, so a test can check several of its fields. If
// nothing is thrown, the failure is recorded and a placeholder is returned to let the test go on.
// That placeholder has the kind `unreadable`, so in checks for that kind it is the recorded
// failure that counts. Other exception types pass through.
template <typename F> LoRADataError dataError(F&& fn) {
  try {
    fn();
  } catch (const LoRADataError& e) {
    return e;
  }
  ADD_FAILURE() << "no LoRADataError";
  return LoRADataError(LoRADataError::Kind::unreadable, {}, {}, 0, "");
}

TEST(LoRAData, ReadsTheSamplesOfEachFormat) {
  fs::path dir = loRATrainScratch("formats");
  struct Case {
    const char* file;
    std::string text;
    std::vector<std::string> samples;
  };
  // In JSON lines a record is skipped when it has no "text", when "text" is null, when the line
  // starts with a space, or when it is an array. The bytes E2 80 A8 are the Unicode line
  // separator, which ends a line just as "\n" does. In plain text only empty lines are dropped:
  // three spaces are a sample, and a last line without a newline still counts.
  const Case cases[] = {
      {"mixed.jsonl",
       "{\"text\": \"a\"}\n\n{\"id\": 1}\n{\"text\": null}\n {\"text\": \"skipped\"}\n[1, 2]\n{\"id\": 2, \"text\": \"b\"}\n",
       {"a", "b"}},
      {"crlf.jsonl", "{\"text\": \"a\"}\r\n{\"text\": \"b\"}\r\n", {"a", "b"}},
      {"separators.jsonl", "{\"text\": \"a\"}\xE2\x80\xA8{\"text\": \"b\"}", {"a", "b"}},
      {"empty.jsonl", "", {}},
      {"lines.txt", "x\n\n   \r\ny", {"x", "   ", "y"}},
      {"empty.txt", "", {}},
  };
  for (const Case& c : cases) {
    write(dir / c.file, c.text);
    EXPECT_EQ(loadLoRAData(dir / c.file), c.samples) << c.file;
  }
}

TEST(LoRAData, FindsTheFileByNameJsonLinesFirst) {
  fs::path dir = loRATrainScratch("find dir");
  write(dir / "train.jsonl", "{\"text\": \"from jsonl\"}\n");
  write(dir / "train.txt", "from txt\n");
  write(dir / "valid.txt", "only txt\n");
  // Both train.jsonl and train.txt exist, so the result shows which extension wins. For "valid"
  // only the text file is there and the lookup falls back to it.
  EXPECT_EQ(loadLoRAData(dir, "train"), std::vector<std::string>{"from jsonl"});
  EXPECT_EQ(loadLoRAData(dir, "valid"), std::vector<std::string>{"only txt"});
  LoRADataError e = dataError([&] { loadLoRAData(dir, "test"); });
  EXPECT_EQ(e.kind, LoRADataError::Kind::fileNotFound);
  EXPECT_EQ(e.name, "test");
  EXPECT_EQ(std::string(e.what()),
            "Could not find data file 'test' in directory '" + percentEncodedPath(dir) + "'.");
  // The directory name has a space on purpose, so this check on the literal "%20" does not lean on
  // the encoder that built the expected message above.
  EXPECT_NE(std::string(e.what()).find("find%20dir"), std::string::npos);
  // A file URL keeps the sub-delimiters (but ";"), ":" and "@"; spaces, "%", "?", "#", ";" and
  // non-ASCII bytes are escaped.
  EXPECT_EQ(percentEncodedPath("/data/my+set(1),a=b&c!$'*:@~.jsonl"), "/data/my+set(1),a=b&c!$'*:@~.jsonl");
  // Escaping works on bytes: the one accented letter becomes two escapes, %C3%A9. Slashes stay as
  // they are, while square brackets are escaped.
  EXPECT_EQ(percentEncodedPath("/a b/%?#;[]\xC3\xA9"), "/a%20b/%25%3F%23%3B%5B%5D%C3%A9");
}

TEST(LoRATrain, EventDescriptions) {
  // Fills only the fields shared by all kinds; each event below then sets those its own
  // description prints.
  auto event = [](LoRATrain::Progress::Kind kind, int64_t iteration, float loss) {
    LoRATrain::Progress e;
    e.kind = kind;
    e.iteration = iteration;
    e.loss = loss;
    return e;
  };
  LoRATrain::Progress train = event(LoRATrain::Progress::Kind::train, 9, 2.5f);
  train.iterationsPerSecond = 1.25;
  train.tokensPerSecond = 300;
  train.peakMemory = 123456789;
  LoRATrain::Progress validation = event(LoRATrain::Progress::Kind::validation, 0, 3.0f);
  validation.validationTime = 1.5;
  LoRATrain::Progress save = event(LoRATrain::Progress::Kind::save, 99, 0);
  save.url = "/runs/a b/adapters(1).safetensors";
  // Events number iterations from 0 and descriptions from 1, so 9 is printed as 10. The peak
  // memory set above does not appear in the text.
  EXPECT_EQ(train.description(), "Iteration 10: training loss 2.5, iterations/sec 1.25, Tokens/sec 300");
  EXPECT_EQ(validation.description(), "Iteration 1: validation loss 3, validation time 1.5s");
  EXPECT_EQ(save.description(), "Iteration 100: saved weights to /runs/a%20b/adapters(1).safetensors");
}

TEST(LoRAData, RefusesUnknownTypesAndMalformedRecordsWithTheirLine) {
  fs::path dir = loRATrainScratch("errors");
  // The extension is matched with regard to case, so ".JSONL" is as unknown as ".csv" even though
  // the content is valid JSON lines.
  for (const char* name : {"data.JSONL", "data.csv"}) {
    write(dir / name, "{\"text\": \"a\"}\n");
    LoRADataError e = dataError([&] { loadLoRAData(dir / name); });
    EXPECT_EQ(e.kind, LoRADataError::Kind::unknownType);
    EXPECT_EQ(std::string(e.what()), "Unable to load data file, unknown type: file://" + percentEncodedPath(dir / name));
  }
  struct Bad {
    std::string text;
    int64_t line;
    const char* what;
  };
  const Bad bad[] = {{"{\"text\": \"a\"}\r\n{\"text\": 3}\n", 2, "\"text\" must be a string, not number"},
                     {"{\"text\": \"a\"}\n\n{\"text\": \"b\",}\n", 3, "not valid JSON"},
                     {"{\"text\": \"a\"} trailing\n", 1, "not valid JSON"}};
  for (const Bad& b : bad) {
    write(dir / "bad.jsonl", b.text);
    LoRADataError e = dataError([&] { loadJSONL(dir / "bad.jsonl"); });
    EXPECT_EQ(e.kind, LoRADataError::Kind::malformedLine);
    EXPECT_EQ(e.line, b.line);
    EXPECT_NE(std::string(e.what()).find(b.what), std::string::npos) << e.what();
  }
  EXPECT_EQ(dataError([&] { loadLines(dir / "missing.txt"); }).kind, LoRADataError::Kind::unreadable);
  // A folder under a data file's name is found but cannot be read: an error, not an empty set.
  fs::create_directories(dir / "folder.jsonl");
  EXPECT_EQ(dataError([&] { loadLoRAData(dir, "folder"); }).kind, LoRADataError::Kind::unreadable);
}

// ---- batches, loss and training ---------------------------------------------------------------

nlohmann::json loRATrainTinyConfig() {
  // The 32 hidden units divide evenly over 4 heads, 8 each. The vocabulary of 256 gives every byte
  // value an id, as the byte tokenizer of these tests needs.
  return {{"model_type", "llama"},   {"hidden_size", 32},        {"num_hidden_layers", 2},
          {"intermediate_size", 48}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
          {"rms_norm_eps", 1e-5},    {"vocab_size", 256},        {"tie_word_embeddings", true}};
}

// Reseeding on each call makes two models with the same `quantized` value start from identical
// weights. The reload test depends on this, since it compares logits across separately built
// models. The seed is global, so a call also resets the random state for whatever runs next.
std::shared_ptr<LlamaModel> loRATrainMakeModel(bool quantized) {
  tensor::random::seed(3);
  auto model = std::make_shared<LlamaModel>(LlamaConfiguration::decode(loRATrainTinyConfig()));
  testing::randomizeWeights(*model, quantized);
  return model;
}

// Rank 4 with scale 2 on both layers of the tiny model. The target names are deliberately not in
// alphabetical order, and `mlp.up_proj` is left out; the reload test makes use of both.
LoRAConfiguration adapterConfiguration() {
  LoRAConfiguration c;
  c.numLayers = 2;
  c.loraParameters = LoRAParameters(4, 2.0f, 0.0f, std::vector<std::string>{"self_attn.q_proj", "self_attn.v_proj", "mlp.down_proj"});
  return c;
}

// Five samples in batches of two make passes of 2, 2 and 1, so training also meets a short batch.
const std::vector<std::string> kTrain{"the cat sat", "a cat ran", "the dog sat", "a dog ran", "the cat ran"};
const std::vector<std::string> kValid{"the dog ran", "a cat sat"};

TEST(LoRATrain, BatchesPadToTheLongestAndTheLossCountsRealTargets) {
  auto tok = testing::FakeTokenizer::withBytes();
  std::vector<std::string> samples{"abc", "defgh"};
  // A batch size of 4 with two samples yields one partial batch rather than none.
  LoRABatchIterator it(samples, *tok, 4, false);
  auto b = it.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->inputs.shape(), (tensor::Shape{2, 4}));
  // Rows are one shorter than the longest sample, since inputs drop the last token and targets the
  // first. "defgh" fills all four places; "abc" gives the inputs a, b, c and the targets b, c,
  // then padding.
  EXPECT_EQ(b->inputs.toVector<int32_t>(), (std::vector<int32_t>{'a', 'b', 'c', 0, 'd', 'e', 'f', 'g'}));
  EXPECT_EQ(b->targets.toVector<int32_t>(), (std::vector<int32_t>{'b', 'c', 0, 0, 'e', 'f', 'g', 'h'}));
  EXPECT_EQ(b->lengths.toVector<int32_t>(), (std::vector<int32_t>{3, 5}));
  // Without the training flag the iterator ends after a single pass, which is what evaluation
  // needs.
  EXPECT_FALSE(it.next());
  auto model = loRATrainMakeModel(false);
  auto [loss, count] = LoRATrain::loss(*model, b->inputs, b->targets, b->lengths);
  EXPECT_EQ(count.item<float>(), 6.0f); // 2 + 4: the padding target after "abc" does not count

  // Ten samples in batches of four: 4, 4, 2, then a new pass.
  std::vector<std::string> ten(10, "xy");
  LoRABatchIterator train(ten, *tok, 4, true, 1u);
  // The fourth size is 4 again because a training iterator starts over instead of ending. `next()`
  // is dereferenced unchecked on that ground.
  for (int64_t want : {4, 4, 2, 4}) EXPECT_EQ(train.next()->inputs.shape(0), want);
}

TEST(LoRATrain, RefusesSamplesTooShortBeforeTouchingTheModel) {
  auto tok = testing::FakeTokenizer::withBytes();
  auto model = loRATrainMakeModel(false);
  tensor::nn::Adam opt(1e-2f);
  int events = 0;
  // Counts callbacks without stopping the run, so the zero at the end of the test shows that no
  // call got as far as reporting.
  auto count = [&](const LoRATrain::Progress&) { ++events; return LoRATrain::ProgressDisposition::more; };
  LoRATrain::Parameters p;
  try {
    LoRATrain::train(*model, {"ok", "ab", "x"}, kValid, opt, LoRATrain::loss, *tok, p, count);
    ADD_FAILURE();
  } catch (const LoRATrainError& e) {
    // The index counts from 0: "x" is the third sample, so it is reported as 2, with its length of
    // 1 token. One token leaves no next token to predict.
    EXPECT_EQ(e, LoRATrainError(LoRATrainError::Dataset::train, 2, 1));
    EXPECT_STREQ(e.what(), "LoRA train sample 2 encodes to 1 token(s); each sample needs at least 2.");
  }
  // Validation samples are checked up front too, although the training samples here are fine.
  EXPECT_THROW(LoRATrain::train(*model, kTrain, {"z"}, opt, LoRATrain::loss, *tok, p, count), LoRATrainError);
  // A cadence of 0 steps is refused before the first step.
  for (auto spoil : std::vector<std::function<void(LoRATrain::Parameters&)>>{
           [](auto& q) { q.stepsPerReport = 0; }, [](auto& q) { q.stepsPerEval = 0; },
           [](auto& q) { q.saveEvery = 0, q.adapterURL = testing::decoderScratch("never.safetensors"); }}) {
    // Each round spoils a fresh copy, so exactly one cadence is wrong at a time. The save cadence
    // is tested together with an adapter path, the setting that makes saving apply.
    LoRATrain::Parameters bad = p;
    spoil(bad);
    EXPECT_THROW(LoRATrain::train(*model, kTrain, kValid, opt, LoRATrain::loss, *tok, bad, count),
                 std::invalid_argument);
  }
  // The optimizer's own counter confirms that none of the refused calls took a step.
  EXPECT_EQ(opt.step(), 0);
  // Nothing left to do: no check, no event.
  p.completedIterations = p.iterations;
  // The sample "x" was refused above and the validation set is empty, so a quiet return shows that
  // the finished count is tested before the data.
  LoRATrain::train(*model, {"x"}, {}, opt, LoRATrain::loss, *tok, p, count);
  EXPECT_EQ(events, 0);
}

/// Batches of two; a report every `report` steps, validation every `eval`.
LoRATrain::Parameters schedule(int iterations, int report, int eval) {
  // Fields not set here keep their defaults, so callers add a seed, a save cadence or an adapter
  // path themselves.
  LoRATrain::Parameters p;
  p.batchSize = 2;
  p.iterations = iterations;
  p.stepsPerReport = report;
  p.stepsPerEval = eval;
  return p;
}

// What a run reported: each event as its kind and 0-based iteration, such as "train 19", and the
// losses of the train events alone.
struct RunLog {
  std::vector<std::string> events;
  std::vector<float> trainLosses;
};

// Trains on the shared samples and records each event before asking `answer` what to do, so an
// event that stops the run is still in the log. An empty `answer` means carry on. The parameters
// are taken by value, so the caller's copy can be changed and reused for a resumed run.
RunLog trainFor(LlamaModel& model, tensor::nn::Optimizer& opt, LoRATrain::Parameters p,
             std::function<LoRATrain::ProgressDisposition(const LoRATrain::Progress&)> answer = {}) {
  auto tok = testing::FakeTokenizer::withBytes();
  RunLog run;
  LoRATrain::train(model, kTrain, kValid, opt, LoRATrain::loss, *tok, p, [&](const LoRATrain::Progress& e) {
    // Indexed by the numeric value of the enum, so this order must match the declaration of the
    // kinds.
    const char* kinds[] = {"train", "validation", "save"};
    run.events.push_back(std::string(kinds[int(e.kind)]) + " " + std::to_string(e.iteration));
    if (e.kind == LoRATrain::Progress::Kind::train) run.trainLosses.push_back(e.loss);
    return answer ? answer(e) : LoRATrain::ProgressDisposition::more;
  });
  return run;
}

TEST(LoRATrain, LossFallsOnAQuantizedBaseAndEventsComeInOrder) {
  auto model = loRATrainMakeModel(true);
  LoRAContainer::from(*model, adapterConfiguration());
  // Taken after the adapters are attached, so the paths match those read after training. The ids
  // recorded here later show whether an array was replaced.
  ArrayMap base = model->parameters();
  auto tok = testing::FakeTokenizer::withBytes();
  float before = LoRATrain::evaluate(*model, kTrain, LoRATrain::loss, *tok, 2, 0);
  tensor::nn::AdamW opt(1.5e-2f);
  // With 60 steps, reports fall due after steps 20, 40 and 60 and validations after 30 and 60,
  // besides the one at the first step.
  LoRATrain::Parameters p = schedule(60, 20, 30);
  p.saveEvery = 60;
  p.adapterURL = loRATrainScratch("run") / "adapters.safetensors";
  p.seed = 5;
  RunLog run = trainFor(*model, opt, p);
  // Iterations are 0-based, so step 20 shows as 19. The three events that meet at 59 fix the order
  // within a step: report, validation, then save.
  EXPECT_EQ(run.events, (std::vector<std::string>{"validation 0", "train 19", "validation 29", "train 39", "train 59",
                                                  "validation 59", "save 59"}));
  // Asserted rather than expected, because the lines below index the losses.
  ASSERT_EQ(run.trainLosses.size(), 3u);
  EXPECT_LT(run.trainLosses[1], run.trainLosses[0]);
  EXPECT_LT(run.trainLosses[2], run.trainLosses[1]);
  // A fall of at least 5 percent is asked for, so that a tiny drift in the right direction does
  // not pass as learning.
  EXPECT_LT(run.trainLosses[2], 0.95f * run.trainLosses[0]);
  EXPECT_LT(LoRATrain::evaluate(*model, kTrain, LoRATrain::loss, *tok, 2, 0), before);
  EXPECT_FALSE(model->training());
  // Only adapter weights moved.
  for (const auto& [path, w] : model->parameters())
    if (path.find("lora_") == std::string::npos) EXPECT_EQ(w.id(), base.at(path).id()) << path;
  EXPECT_TRUE(fs::exists(*p.adapterURL));
}

TEST(LoRATrain, StopAndResume) {
  auto model = loRATrainMakeModel(false);
  LoRAContainer::from(*model, adapterConfiguration());
  // Puts the model in evaluation mode first, so the later check shows that a stopped run gives
  // that mode back.
  model->train(false);
  tensor::nn::SGD opt(0.1f, tensor::nn::SGDOptions{0.9f});
  // A validation cadence of 100 is beyond the 12 steps, which leaves only the validation at the
  // very first iteration.
  LoRATrain::Parameters p = schedule(12, 4, 100);
  p.seed = 1;
  RunLog stopped = trainFor(*model, opt, p, [](const LoRATrain::Progress&) { return LoRATrain::ProgressDisposition::stop; });
  EXPECT_EQ(stopped.events, std::vector<std::string>{"validation 0"});
  // The step is taken before the first validation is reported, so even a run stopped at its first
  // event has moved the weights once.
  EXPECT_EQ(opt.step(), 1);
  EXPECT_FALSE(model->training());
  // Resuming after 6 steps: numbering, cadences and the end follow the resumed count.
  p.completedIterations = 6;
  // Iterations 6 to 11 remain. Reports stay on multiples of 4 of the total count, after steps 8
  // and 12, hence "train 7" and "train 11". The opening validation is not repeated. Six more steps
  // bring the optimizer from 1 to 7.
  RunLog resumed = trainFor(*model, opt, p);
  EXPECT_EQ(resumed.events, (std::vector<std::string>{"train 7", "train 11"}));
  EXPECT_EQ(opt.step(), 7);
}

TEST(LoRATrain, SavedAdapterReloadsToTheSameLogits) {
  auto tok = testing::FakeTokenizer::withBytes();
  auto model = loRATrainMakeModel(true);
  LoRAConfiguration config = adapterConfiguration();
  LoRAContainer::from(*model, config);
  tensor::nn::Adam opt(5e-2f);
  trainFor(*model, opt, schedule(5, 5, 100));
  Array ids = testing::decoderTestTokens(200);
  // The reference for every reload below, taken before anything is saved.
  Array trained = testing::fullLogits(*model, ids, false);

  // Our adapter directory: configuration plus the trained tensors.
  fs::path dir = loRATrainScratch("adapter");
  // With adapters attached, the trainable parameters are the adapter tensors alone, so the
  // container holds no base weights.
  LoRAContainer trainedAdapter(config, model->trainableParameters());
  trainedAdapter.save(dir.string());
  LoRATrain::saveLoRAWeights(*model, dir / "weights.safetensors");

  auto viaTraining = loRATrainMakeModel(true);
  // The weights file carries tensors without a configuration, so adapters of the same shape must
  // be attached before loading it.
  LoRAContainer::from(*viaTraining, config);
  LoRATrain::loadLoRAWeights(*viaTraining, dir / "weights.safetensors");
  // Exact equality is fair here: the base comes from the same seed, and the tensors must survive
  // the file unchanged.
  EXPECT_EQ(testing::maxAbsDiff(testing::fullLogits(*viaTraining, ids, false), trained), 0.0f);

  auto viaLoader = loRATrainMakeModel(true);
  // This model gets no adapters beforehand: the directory holds the configuration as well, and
  // `load` attaches them from it.
  LoRAContainer::from(dir).load(*viaLoader);
  EXPECT_EQ(testing::maxAbsDiff(testing::fullLogits(*viaLoader, ids, false), trained), 0.0f);

  // PEFT's layout: the loader gives back the same tensors, the same scale and the same logits;
  // unloading restores the base.
  fs::path peftDir = loRATrainScratch("peft adapter");
  trainedAdapter.savePEFT(peftDir.string());
  nlohmann::json peftConfig = nlohmann::json::parse(std::ifstream(peftDir / "adapter_config.json"));
  EXPECT_EQ(peftConfig["r"], 4);
  // PEFT stores alpha rather than the scale, where scale = alpha / r. Rank 4 times scale 2 gives
  // 8, and reading it back must return 2.
  EXPECT_EQ(peftConfig["lora_alpha"], 8.0);
  // The names come out sorted, unlike the order in the configuration, so the file does not depend
  // on how the targets were listed.
  EXPECT_EQ(peftConfig["target_modules"], (nlohmann::json{"mlp.down_proj", "self_attn.q_proj", "self_attn.v_proj"}));
  ArrayMap peftTensors = tensor::loadArrays((peftDir / "adapter_model.safetensors").string());
  // PEFT puts the rank first, so this matrix is 4 by 32, the transpose of the layout used for
  // `lora_a` in this library.
  EXPECT_EQ(peftTensors.at("base_model.model.model.layers.1.self_attn.q_proj.lora_A.weight").shape(), (tensor::Shape{4, 32}));
  LoRAContainer peft = LoRAContainer::fromPEFT(peftDir.string(), config.numLayers);
  EXPECT_EQ(peft.configuration().loraParameters.scale, config.loraParameters.scale);
  // Equal sizes rule out extra tensors, which the loop over our own paths would not notice.
  ASSERT_EQ(peft.parameters().size(), trainedAdapter.parameters().size());
  for (const auto& [path, w] : trainedAdapter.parameters())
    EXPECT_EQ(testing::maxAbsDiff(peft.parameters().at(path), w), 0.0f) << path;
  auto viaPEFT = loRATrainMakeModel(true);
  // Taken before the adapter is loaded, as the reference for unloading.
  Array base = testing::fullLogits(*viaPEFT, ids, false);
  peft.load(*viaPEFT);
  EXPECT_EQ(testing::maxAbsDiff(testing::fullLogits(*viaPEFT, ids, false), trained), 0.0f);
  peft.unload(*viaPEFT);
  EXPECT_EQ(testing::maxAbsDiff(testing::fullLogits(*viaPEFT, ids, false), base), 0.0f);
  // Fused into float weights (no re-quantizing), the adapter gives what the loaded one gives.
  auto loadedFloat = loRATrainMakeModel(false), fusedFloat = loRATrainMakeModel(false);
  peft.load(*loadedFloat);
  peft.fuse(*fusedFloat);
  // Fusing adds the adapter product to the weight once, while a loaded adapter computes it beside
  // the layer. The two round differently, so a small tolerance replaces exact equality.
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*fusedFloat, ids, false), testing::fullLogits(*loadedFloat, ids, false)),
            1e-4f);
  // DoRA has no PEFT LoRA form.
  LoRAConfiguration dora = config;
  dora.fineTuneType = FineTuneType::dora;
  EXPECT_THROW(LoRAContainer(dora, trainedAdapter.parameters()).savePEFT(peftDir.string()), ModelAdapterError);

  // A file with a path the model lacks changes nothing; a failed save keeps the old file.
  ArrayMap extra = tensor::loadArrays((dir / "weights.safetensors").string());
  // `mlp.up_proj` is not among the adapter targets, so the model has no such path, while every
  // other tensor in the file fits.
  extra["model.layers.0.mlp.up_proj.lora_a"] = tensor::zeros({32, 4});
  tensor::saveSafetensors((dir / "extra.safetensors").string(), extra);
  auto fresh = loRATrainMakeModel(true);
  LoRAContainer::from(*fresh, config);
  ArrayMap before = fresh->parameters();
  EXPECT_ANY_THROW(LoRATrain::loadLoRAWeights(*fresh, dir / "extra.safetensors"));
  // Comparing ids rather than values shows that no array was even replaced, so the refusal comes
  // before the first assignment.
  for (const auto& [path, w] : fresh->parameters()) EXPECT_EQ(w.id(), before.at(path).id()) << path;
  // Two ways for a save to fail: an extension other than safetensors, and a parent directory that
  // does not exist and is not created on the way.
  EXPECT_ANY_THROW(LoRATrain::saveLoRAWeights(*model, dir / "adapters.bin"));
  EXPECT_ANY_THROW(LoRATrain::saveLoRAWeights(*model, dir / "missing" / "adapters.safetensors"));
}

} // namespace
} // namespace pellucor
