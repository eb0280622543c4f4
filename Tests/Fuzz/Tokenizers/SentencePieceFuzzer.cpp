// SentencePiece "tokenizer.model" files from outside: a checkpoint folder that ships only this
// file is read through the tokenizer library, which then encodes and decodes a text (taken from
// the end of the input, after "\n#text\n"). Loading either fails with an error or gives a
// tokenizer whose ids all lie inside its vocabulary.
//
// With BRINDLE_FUZZ_WRITE_SEED=<folder> set, the target first trains two tiny models there (the
// seeds of its corpus) and exits.
#include "Tokenizers/Tokenizer.h"
#include "../FuzzSupport.h"

#include <sentencepiece_trainer.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void writeSeeds(const fs::path& dir) {
  const fs::path work = brindle::fuzz::scratchFolder("sentencepiece-training");
  fs::create_directories(dir);
  {
    std::ofstream corpus(work / "corpus.txt");
    for (int i = 0; i < 20; ++i) corpus << "the small cat sat on the mat, hello world " << i << "\nüber naïve café\n";
  }
  const char* kinds[][2] = {{"unigram", "--vocab_size=40"}, {"bpe", "--vocab_size=300 --byte_fallback=true"}};
  for (auto& kind : kinds) {
    auto status = sentencepiece::SentencePieceTrainer::Train(
        "--input=" + (work / "corpus.txt").string() + " --model_prefix=" + (work / kind[0]).string() +
        " --hard_vocab_limit=false --model_type=" + kind[0] + " " + kind[1] +
        " --normalization_rule_name=identity --character_coverage=1.0 --minloglevel=2");
    if (!status.ok()) std::abort();
    std::ifstream in(work / (std::string(kind[0]) + ".model"), std::ios::binary);
    std::ofstream out(dir / kind[0], std::ios::binary);
    out << in.rdbuf() << "\n#text\nthe cat über <s> \xff";
  }
  fs::remove_all(work);
}

const fs::path& folder() {
  static const fs::path dir = brindle::fuzz::scratchFolder("sentencepiece");
  return dir;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  brindle::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view model = input, text = "hello world";
  if (auto at = input.rfind("\n#text\n"); at != std::string_view::npos) {
    model = input.substr(0, at);
    text = input.substr(at + 7);
  }
  {
    std::ofstream out(folder() / "tokenizer.model", std::ios::binary | std::ios::trunc);
    out.write(model.data(), std::streamsize(model.size()));
  }
  std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
  try {
    tokenizer = tokenizers::Tokenizer::fromDirectory(folder());
  } catch (const std::exception&) {
    return 0;
  }
  try {
    auto ids = tokenizer->encode(text);
    for (auto id : ids)
      if (id < 0 || std::size_t(id) >= tokenizer->vocabularySize()) std::abort();
    (void)tokenizer->decode(ids);
    (void)tokenizer->decode(ids, true);
  } catch (const std::exception&) {
  }
  return 0;
}
