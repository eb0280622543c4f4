// bench-layer-outputs: every decoder layer's output at one position of a conversation, as the
// chat computes it, for measuring how far each layer of a quantized model moves from a reference
// (layer_error.py runs it beside transformers).
//
//   bench-layer-outputs <model folder> <tokens.json> <out.f32>
//
// tokens.json holds {"prompt": [ids], "reply": [ids]}. The prompt is read as the chat reads it
// (LLMModel::prepare: its chunks, the last token as a decoding step), the reply's tokens by one
// decoding step each; the layers are those of the step on the reply's last token (of the prompt's
// last token when the reply is empty, read with the prompt's other rows under LastRowAsStep,
// which gives it the decoding step's values). out.f32 gets [layers, hidden] float32 values.
// A Llama-family model only (SmolLM2, Llama): the layers are run here one by one.
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "PellucorLLM/Models/Llama.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

using namespace pellucor;
using tensor::Array;

namespace {

Array idsOf(const std::vector<int64_t>& ids, size_t from, size_t to) {
  return Array(std::vector<int64_t>(ids.begin() + std::ptrdiff_t(from), ids.begin() + std::ptrdiff_t(to)),
               tensor::Shape{1, int64_t(to - from)}, tensor::int64);
}

// The layers of one forward pass over `ids`, each layer's last row in float32.
std::vector<Array> layerRows(const LlamaModel& model, const Array& ids, std::vector<KVCachePtr>& caches) {
  const LlamaModelInner& inner = *model.model;
  const WideActivations wide(*inner.embedTokens);
  Array h = widenedResidual(*inner.embedTokens, ids);
  const MaskMode mask = createAttentionMask(h, caches[0].get(), std::nullopt, false);
  std::vector<Array> rows;
  for (size_t i = 0; i < inner.layers.size(); ++i) {
    h = (*inner.layers[i])(h, mask, caches[i].get());
    rows.push_back(tensor::asType(tensor::reshape(tensor::lastRows(h, 1), {-1}), tensor::float32));
  }
  return rows;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <model folder> <tokens.json> <out.f32>\n", argv[0]);
    return 2;
  }
  try {
    std::ifstream in(argv[2]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
    const nlohmann::json tokens = nlohmann::json::parse(in);
    const auto prompt = tokens.at("prompt").get<std::vector<int64_t>>();
    const auto reply = tokens.at("reply").get<std::vector<int64_t>>();
    if (prompt.empty()) throw std::runtime_error("the prompt is empty");

    ModelContext context = LLMModelFactory::shared().load(ResolvedModelConfiguration::forDirectory(argv[1]),
                                                          HuggingFaceTokenizerLoader());
    auto* model = dynamic_cast<LlamaModel*>(context.model.get());
    if (!model) throw std::runtime_error("not a Llama-family model");
    auto caches = model->newCache(GenerateParameters());

    std::vector<Array> rows;
    if (reply.empty()) {
      if (int64_t(prompt.size()) > PrefillParameters::defaultStepSize)
        throw std::runtime_error("a prompt's last position is measured only for prompts of one chunk");
      const tensor::LastRowAsStep asStep;
      rows = layerRows(*model, idsOf(prompt, 0, prompt.size()), caches);
    } else {
      model->prepare(LMInput(LMInput::Text{idsOf(prompt, 0, prompt.size()), std::nullopt}), caches, PrefillParameters());
      for (size_t i = 0; i + 1 < reply.size(); ++i) {
        const Array logits = model->forward(LMInput::Text{idsOf(reply, i, i + 1), std::nullopt}, caches).logits;
        tensor::eval(logits);
      }
      rows = layerRows(*model, idsOf(reply, reply.size() - 1, reply.size()), caches);
    }
    tensor::eval(rows);
    std::ofstream out(argv[3], std::ios::binary);
    for (const Array& r : rows) {
      const auto v = r.toVector<float>();
      out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
    }
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[3]);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
