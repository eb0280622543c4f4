/*
 * Builds word-level tokenizers in memory and plays a model from a fixed list of tokens, so
 * generation tests can run without trained weights. A builder such as gemmaVocab fills a
 * TinyVocab, which turns itself into tokenizer JSON and hands that to the tokenizer library; its
 * id lookup gives the numbers that tests put into a producer's script. The producers keep the
 * tokens they were given in `fed`, and the length of that list beyond the prompt selects the next
 * script entry. Tokens must therefore arrive strictly in position order, starting from a reset or
 * a truncated state.
 */
#pragma once
// Small tokenizers written by the tests (one per chat dialect) and a fake logit producer.
#include "Skerrow/Runtime/Generation/Half.h"
#include "Skerrow/Runtime/Generation/LogitProducer.h"
#include "Skerrow/Tokenization/SkTokenizer.h"
#include "Tokenizers/Tokenizer.h"

#include <algorithm>
#include <map>
#include <span>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace skerrow::testing {

// Escapes just the quote, the backslash and the newline; other control characters pass through as
// they are, so a piece or template holding a tab would not give valid JSON.
inline std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

/// A word-level tokenizer whose ids are the positions in `specials` then `pieces`.
struct TinyVocab {
  // Order matters here: inserting an entry moves the id of everything after it, and a longer
  // `specials` shifts all of `pieces`.
  std::vector<std::string> specials;
  std::vector<std::string> pieces;
  std::string configJson = "{}";
  std::string chatTemplate;

  std::string tokenizerJson() const {
    std::string added = "[", vocab = "{";
    int id = 0;
    for (const auto& s : specials) {
      // `id` doubles as the "not the first entry" test. It runs on into the pieces loop, so the
      // vocabulary gets its commas right even when `specials` is empty.
      if (id) added += ",", vocab += ",";
      added += R"({"id":)" + std::to_string(id) + R"(,"content":)" + jsonString(s) +
               R"(,"special":true,"lstrip":false,"rstrip":false,"normalized":false,"single_word":false})";
      vocab += jsonString(s) + ":" + std::to_string(id);
      ++id;
    }
    for (const auto& p : pieces) {
      if (id) vocab += ",";
      vocab += jsonString(p) + ":" + std::to_string(id++);
    }
    // The model names "<unk>" as its unknown token, which is why each builder below lists it among
    // its specials.
    return R"({"added_tokens":)" + added + R"(],"pre_tokenizer":{"type":"WhitespaceSplit"},"model":{"type":"WordLevel","vocab":)" +
           vocab + R"(},"unk_token":"<unk>"}})";
  }
  std::shared_ptr<const tokenizers::Tokenizer> library() const {
    std::string config = configJson;
    if (!chatTemplate.empty()) {
      // Splices the template into the existing object: "{}" becomes "{" and needs no comma, while
      // {"a":1} becomes {"a":1 and does. This works only if configJson ends exactly in "}", with
      // no trailing space.
      config.pop_back();  // the closing brace
      if (config != "{") config += ",";
      config += R"("chat_template":)" + jsonString(chatTemplate) + "}";
    }
    return tokenizers::Tokenizer::fromFiles(tokenizerJson(), config);
  }
  int32_t id(const std::string& s) const {
    // Returns the first match, specials before pieces, so a text listed twice gives its lower id.
    // A miss throws, which makes a typo in a test fail at once.
    for (size_t i = 0; i < specials.size(); ++i)
      if (specials[i] == s) return static_cast<int32_t>(i);
    for (size_t i = 0; i < pieces.size(); ++i)
      if (pieces[i] == s) return static_cast<int32_t>(specials.size() + i);
    throw std::out_of_range("no piece " + s);
  }
};

inline TinyVocab gemmaVocab() {
  TinyVocab v;
  // Thirteen specials take ids 0 to 12, so "<0xE4>" is 13 and "hello" is 20.
  v.specials = {"<pad>", "<eos>", "<bos>", "<|turn>", "<turn|>", "<|tool_call>", "<tool_call|>", "<|tool_response>",
                "<tool_response|>", "<|channel>", "<channel|>", "<unk>", "<|\"|>"};
  v.pieces = {"<0xE4>", "<0xB8>", "<0xAD>", "<0x41>", "<0xe4>", "<0xABC>", "\xE2\x96\x81hi", "hello", "\xE2\x96\x81world",
              "call:f{a:1}", "call:f{a:", "1}", "abc", "STOP", "ST", "OP", "x", "\n", "thought", "final", "text"};
  v.configJson = R"({"bos_token":"<bos>","eos_token":"<eos>"})";
  return v;
}

inline TinyVocab qwenVocab() {
  TinyVocab v;
  v.specials = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<tool_call>", "</tool_call>", "<tool_response>",
                "</tool_response>", "<think>", "</think>", "<unk>"};
  // Byte-level pieces: "Ġ" is a space, "ä¸" and "Ń" are the bytes of U+4E2D split in two, "ä" and
  // "ð" the lead bytes 0xE4 and 0xF0 alone.
  v.pieces = {"abc", "Hello", "\xC4\xA0world", "\xC3\xA4\xC2\xB8", "\xC5\x83", "A", "\xC3\xBF", "B", "plain text",
              "<function=f>\n<parameter=a>\n1\n</parameter>\n</function>", "\xC3\xA4", "\xC3\xB0"};
  return v;
}

inline TinyVocab lfmVocab(bool withPad) {
  TinyVocab v;
  v.specials = {"<|startoftext|>", "<|im_start|>", "<|im_end|>", "<|endoftext|>", "<think>", "</think>",
                "<|tool_call_start|>", "<|tool_call_end|>", "<|tool_list_start|>", "<|tool_list_end|>", "<unk>"};
  // Added after the other specials, so their ids stay put, but "abc" moves from 11 to 12.
  if (withPad) v.specials.push_back("<|pad|>");
  v.pieces = {"abc"};
  return v;
}

inline TinyVocab flintVocab(bool withThink) {
  TinyVocab v;
  v.specials = {"<|begin_of_text|>", "<|end_of_text|>", "<|user|>", "<|assistant|>", "<|observation|>",
                "<|developer|>", "<|system|>", "<unk>"};
  // The two extra specials take ids 8 and 9 and push "abc" from 8 to 10.
  if (withThink) v.specials.insert(v.specials.end(), {"<think>", "</think>"});
  v.pieces = {"abc", "hi"};
  return v;
}

/// A model whose greedy continuation is `script`: after the prompt, the i-th produced position
/// puts its largest logit on script[i] (and on `fallback` once the script is used up).
class FakeProducer : public ContinuableLogitProducer, public ContextWindowReporting {
public:
  FakeProducer(int64_t vocab, std::vector<int32_t> script, int64_t promptLength)
      : vocab(vocab), script(std::move(script)), promptLength(promptLength) {}

  void reset() override {
    fed.clear();
    ++resets;
  }
  void produce(int32_t token, int64_t position, LogitBuffer& into) override {
    // A skipped or repeated position throws here, so a loop that feeds tokens out of step cannot
    // pass unnoticed.
    if (position != static_cast<int64_t>(fed.size())) throw std::logic_error("position out of order");
    fed.push_back(token);
    writeLogits(into);
  }
  int64_t continuationPosition() const override { return static_cast<int64_t>(fed.size()); }
  void prepareForContinuation(int64_t expected) override {
    // Continuing keeps the first `expected` tokens and forgets the rest; zero, or more than has
    // been fed, is refused.
    if (expected <= 0 || expected > static_cast<int64_t>(fed.size())) throw std::runtime_error("cannot continue");
    fed.resize(static_cast<size_t>(expected));
  }
  int64_t maxContext() const override { return window; }

  void writeLogits(LogitBuffer& into) const {
    std::span<uint16_t> logits(into.at<uint16_t>(0), into.length() / 2);
    if (static_cast<int64_t>(logits.size()) < vocab) throw std::logic_error("logits buffer too small");
    std::fill(logits.begin(), logits.end(), floatToHalf(0.0f));
    // With a prompt of 3, the third fed token gives i = 0 and selects script[0]. Earlier prompt
    // positions give a negative i and fall back.
    int64_t i = static_cast<int64_t>(fed.size()) - promptLength;
    int32_t next = i >= 0 && i < static_cast<int64_t>(script.size()) ? script[static_cast<size_t>(i)] : fallback;
    if (next < 0 || next >= vocab) throw std::logic_error("scripted token outside the vocabulary");
    logits[static_cast<size_t>(next)] = floatToHalf(8.0f);
  }

  int64_t vocab;
  std::vector<int32_t> script;
  int64_t promptLength;
  int32_t fallback = 0;
  int64_t window = 1 << 20;
  std::vector<int32_t> fed;
  int resets = 0;
};

/// The same model with chunked prefill, optionally answering with a fused greedy token.
class ChunkedFakeProducer : public FakeProducer, public ChunkedPrefillRunner, public FusedGreedyHead {
public:
  using FakeProducer::FakeProducer;
  PrefillResult prefillChunked(std::span<const int32_t> tokens, int64_t startPosition, PrefillOutputMode mode,
                               const PrefillRuntimeConfig& config, LogitBuffer& into,
                               const std::function<void(int64_t)>& onProgress) override {
    int64_t done = 0;
    for (int32_t t : tokens) {
      FakeProducer::produce(t, startPosition + done, into);
      ++done;
      // Progress is reported after each full chunk and after the last token: 3 tokens in chunks of
      // 2 report 2, then 3. chunkTokens must not be zero.
      if (done % config.chunkTokens == 0 || done == static_cast<int64_t>(tokens.size())) onProgress(done);
    }
    PrefillResult r{startPosition + done, PrefillSeed::logitsWritten()};
    // The second flag ignores `mode`, letting a test have the producer return a token where logits
    // were requested.
    if ((mode == PrefillOutputMode::greedyIfAvailable && fusedOn) || answerGreedyAnyway)
      r.seed = PrefillSeed::greedyToken(lastGreedyToken());
    return r;
  }
  void produce(int32_t token, int64_t position, LogitBuffer& into) override { FakeProducer::produce(token, position, into); }
  void reset() override { FakeProducer::reset(); }
  bool useFusedGreedyHead() const override { return fusedOn; }
  // Must pick the same token as writeLogits, or fused and logits runs of one script would differ.
  int32_t lastGreedyToken() const override {
    int64_t i = static_cast<int64_t>(fed.size()) - promptLength;
    return i >= 0 && i < static_cast<int64_t>(script.size()) ? script[static_cast<size_t>(i)] : fallback;
  }
  bool fusedOn = false;
  bool answerGreedyAnyway = false;
};

}  // namespace skerrow::testing
