/*
 * Turns a library tokenizer into the engine's own: the constructor probes the vocabulary for
 * marker pieces, picks a chat dialect and lets that dialect's resolver fill one record of token
 * ids, which is then copied into the members. Loading picks a local folder or falls back to the
 * hub, and both routes pass through a process-wide coordinator that runs one load per key and
 * hands out copies sharing one library tokenizer. Encoding narrows the library's ids to 32 bits,
 * and decoding feeds ids one by one through a fresh streaming detokenizer. The hub loader must be
 * installed before a pretrained load starts.
 */
#include "Skerrow/Tokenization/SkTokenizer.h"

#include "Skerrow/Tokenization/SkDetokenizer.h"
#include "Tokenizers/Tokenizer.h"

#include <climits>
#include <future>
#include <mutex>
#include <stdexcept>

namespace skerrow {

namespace {

// An id outside the 32-bit range counts as missing instead of wrapping: 2147483648 gives nullopt,
// not a negative id.
std::optional<int32_t> narrow(std::optional<int64_t> id) {
  if (!id || *id < INT32_MIN || *id > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*id);
}

// The id of `token` when the library maps it to an id whose piece is `token` again.
std::optional<int32_t> roundTrip(const tokenizers::Tokenizer& t, const std::string& token) {
  auto id = t.convertTokenToId(token);
  if (!id) return std::nullopt;
  // A library may answer an unknown piece with its unknown-token id. Mapping the id back exposes
  // that, because the piece returned then differs from `token`.
  auto back = t.convertIdToToken(*id);
  if (!back || *back != token) return std::nullopt;
  return narrow(id);
}

// Throws with the piece's name, so construction stops at the first marker the vocabulary lacks.
int32_t required(const tokenizers::Tokenizer& t, const std::string& token) {
  auto id = roundTrip(t, token);
  if (!id) throw SkTokenizerError::missingSpecialToken(token);
  return *id;
}

// BOS and EOS come from the library's own settings, the other markers from a lookup by piece. The
// tool-call and channel markers are checked together and share one error text.
SkTokenizer::ResolvedSpecialTokens resolveGemmaTokens(const tokenizers::Tokenizer& t) {
  SkTokenizer::ResolvedSpecialTokens r;
  auto idOf = [&](const std::string& s) { return narrow(t.convertTokenToId(s)); };
  auto bos = narrow(t.bosTokenId());
  if (!bos) throw SkTokenizerError::missingSpecialToken("<bos>");
  auto eos = narrow(t.eosTokenId());
  if (!eos) throw SkTokenizerError::missingSpecialToken("<eos>");
  auto pad = idOf("<pad>");
  if (!pad) throw SkTokenizerError::missingSpecialToken("<pad>");
  auto turnEnd = idOf("<turn|>");
  if (!turnEnd) throw SkTokenizerError::missingSpecialToken("<turn|>");
  auto toolResponse = idOf("<|tool_response>");
  if (!toolResponse) throw SkTokenizerError::missingSpecialToken("<|tool_response>");
  auto callStart = idOf("<|tool_call>"), callEnd = idOf("<tool_call|>"), responseEnd = idOf("<tool_response|>"),
       chStart = idOf("<|channel>"), chEnd = idOf("<channel|>");
  if (!callStart || !callEnd || !responseEnd || !chStart || !chEnd)
    throw SkTokenizerError::missingSpecialToken("Gemma tool/channel markers");
  r.bosID = *bos;
  // `encode` prepends this id and not `bosID`; a dialect that leaves it empty gets no prefix even
  // when the caller asks for one.
  r.bosPrefixID = *bos;
  r.eosID = *eos;
  r.padID = *pad;
  r.endOfTurnID = *turnEnd;
  r.toolCallStartID = *callStart;
  r.toolCallEndID = *callEnd;
  r.toolResponseID = *toolResponse;
  r.toolResponseEndID = *responseEnd;
  r.channelStartID = *chStart;
  r.channelEndID = *chEnd;
  // The tool-response opener is a stop token too; `encodeToolResultContinuation` returns tokens
  // that begin with this same id.
  r.stopTokenIDs = {*eos, *turnEnd, *toolResponse};
  r.vocabSize = 262144;
  return r;
}

SkTokenizer::ResolvedSpecialTokens resolveChatMLTokens(const tokenizers::Tokenizer& t) {
  SkTokenizer::ResolvedSpecialTokens r;
  // Checked for presence only. The prompt renderer writes this marker as text, so its id is not
  // kept.
  required(t, "<|im_start|>");
  int32_t imEnd = required(t, "<|im_end|>");
  int32_t endOfText = required(t, "<|endoftext|>");
  r.toolCallStartID = required(t, "<tool_call>");
  r.toolCallEndID = required(t, "</tool_call>");
  r.toolResponseID = required(t, "<tool_response>");
  r.toolResponseEndID = required(t, "</tool_response>");
  int32_t think = required(t, "<think>");
  int32_t thinkEnd = required(t, "</think>");
  // One token fills all three roles. `bosPrefixID` stays empty, so `encode` adds nothing in front
  // for this family.
  r.bosID = r.eosID = r.padID = endOfText;
  r.endOfTurnID = imEnd;
  // The think tags double as the channel markers, so code that looks at either pair of fields sees
  // the same ids.
  r.channelStartID = think;
  r.thinkStartID = think;
  r.channelEndID = thinkEnd;
  r.thinkEndID = thinkEnd;
  r.stopTokenIDs = {imEnd, endOfText};
  r.vocabSize = 248320;
  return r;
}

SkTokenizer::ResolvedSpecialTokens resolveLFMTokens(const tokenizers::Tokenizer& t) {
  SkTokenizer::ResolvedSpecialTokens r;
  required(t, "<|im_start|>");
  int32_t start = required(t, "<|startoftext|>");
  int32_t imEnd = required(t, "<|im_end|>");
  int32_t endOfText = required(t, "<|endoftext|>");
  // The only optional marker here: without a pad piece, padding falls back to the end-of-text id
  // below.
  auto pad = roundTrip(t, "<|pad|>");
  int32_t think = required(t, "<think>");
  int32_t thinkEnd = required(t, "</think>");
  r.toolCallStartID = required(t, "<|tool_call_start|>");
  r.toolCallEndID = required(t, "<|tool_call_end|>");
  // This family's tool-list markers fill the tool-response fields.
  r.toolResponseID = required(t, "<|tool_list_start|>");
  r.toolResponseEndID = required(t, "<|tool_list_end|>");
  r.bosID = start;
  r.bosPrefixID = start;
  r.eosID = r.endOfTurnID = imEnd;
  r.padID = pad ? *pad : endOfText;
  r.channelStartID = think;
  r.thinkStartID = think;
  r.channelEndID = thinkEnd;
  r.thinkEndID = thinkEnd;
  r.stopTokenIDs = {imEnd, endOfText};
  r.vocabSize = 128000;
  return r;
}

SkTokenizer::ResolvedSpecialTokens resolveFlintTokens(const tokenizers::Tokenizer& t) {
  SkTokenizer::ResolvedSpecialTokens r;
  int32_t end = required(t, "<|end_of_text|>");
  int32_t user = required(t, "<|user|>");
  int32_t observation = required(t, "<|observation|>");
  int32_t developer = required(t, "<|developer|>");
  int32_t begin = required(t, "<|begin_of_text|>");
  // Optional, unlike in the ChatML resolvers: a vocabulary without think tags still loads and
  // leaves these fields empty.
  r.thinkStartID = roundTrip(t, "<think>");
  r.thinkEndID = roundTrip(t, "</think>");
  r.bosID = begin;
  // This dialect has no separate markers for these roles, so they all hold the end-of-text id.
  // Comparing a token with `toolCallStartID` therefore can't tell a tool call from the end of the
  // text here.
  r.eosID = r.padID = r.endOfTurnID = r.toolCallStartID = r.toolCallEndID = r.channelStartID = r.channelEndID = end;
  r.toolResponseID = observation;
  r.toolResponseEndID = developer;
  // The role markers stop generation as well, since a new role marker is what follows a finished
  // turn in this dialect's prompts.
  r.stopTokenIDs = {end, user, observation, developer};
  r.vocabSize = 150144;
  return r;
}

// Process-wide load sharing: one load per source, kept for the life of the process.
struct LoadCoordinator {
  std::mutex mutex;
  // Holds futures, not finished tokenizers, so a caller can find a load that is still running and
  // wait for it. A successful entry is never removed.
  std::map<std::string, std::shared_future<std::shared_ptr<const SkTokenizer>>> tasks;
  SkTokenizer::PretrainedLoader pretrained;

  static LoadCoordinator& shared() {
    static LoadCoordinator c;
    return c;
  }

  // The first caller for a key registers a future and runs `loader`; later callers find the entry
  // and wait on it. The loader runs with the mutex released, which lets other keys load meanwhile
  // and lets the pretrained loader lock the same mutex itself.
  SkTokenizer load(const std::string& key, const std::function<SkTokenizer()>& loader) {
    std::promise<std::shared_ptr<const SkTokenizer>> promise;
    std::shared_future<std::shared_ptr<const SkTokenizer>> joined;
    {
      std::lock_guard lock(mutex);
      auto it = tasks.find(key);
      if (it != tasks.end()) joined = it->second;
      else tasks.emplace(key, promise.get_future().share());
    }
    if (joined.valid()) return *joined.get();  // joined an existing load: its error is rethrown here
    try {
      auto tok = std::make_shared<const SkTokenizer>(loader());
      promise.set_value(tok);
      return *tok;
    } catch (...) {
      // Waiting callers get the error through the future. Erasing the key afterwards lets a later
      // call start a new load instead of meeting the old error again.
      promise.set_exception(std::current_exception());
      std::lock_guard lock(mutex);
      tasks.erase(key);
      throw;
    }
  }
};

}  // namespace

SkTokenizer::SkTokenizer(std::shared_ptr<const tokenizers::Tokenizer> t) : tokenizer(std::move(t)) {
  // Tests the member, because the parameter has been moved from by now.
  if (!tokenizer) throw std::invalid_argument("SkTokenizer needs a tokenizer");
  const auto& lib = *tokenizer;
  auto has = [&](const char* s) { return roundTrip(lib, s).has_value(); };
  ResolvedSpecialTokens r;
  // The order of the probes decides: a vocabulary with "<|im_end|>" is ChatML whatever else it
  // holds. Gemma is the fallback without a probe of its own, so an unknown vocabulary normally
  // fails in its resolver with a missing-token error.
  if (has("<|im_end|>")) {
    dialect = ChatDialect::chatml;
    // Both conditions are needed for LFM: a vocabulary that has "<|startoftext|>" but also
    // "<tool_call>" is treated as Qwen.
    chatMLFamily = has("<|startoftext|>") && !has("<tool_call>") ? ChatMLFamily::lfm : ChatMLFamily::qwen;
    r = chatMLFamily == ChatMLFamily::lfm ? resolveLFMTokens(lib) : resolveChatMLTokens(lib);
  } else if (has("<|assistant|>") && has("<|begin_of_text|>")) {
    dialect = ChatDialect::flint;
    r = resolveFlintTokens(lib);
  } else {
    dialect = ChatDialect::gemma;
    r = resolveGemmaTokens(lib);
  }
  bosID = r.bosID;
  eosID = r.eosID;
  padID = r.padID;
  endOfTurnID = r.endOfTurnID;
  toolCallStartID = r.toolCallStartID;
  toolCallEndID = r.toolCallEndID;
  toolResponseID = r.toolResponseID;
  toolResponseEndID = r.toolResponseEndID;
  channelStartID = r.channelStartID;
  channelEndID = r.channelEndID;
  thinkStartID = r.thinkStartID;
  thinkEndID = r.thinkEndID;
  stopTokenIDs = r.stopTokenIDs;
  vocabSize = r.vocabSize;
  bosPrefixID = r.bosPrefixID;
  // Roles that share an id collapse in the set. For Flint the ten entries name just four tokens:
  // begin, end, observation and developer.
  specialTokenIDs = {bosID,           eosID,         padID,          endOfTurnID,    toolCallStartID,
                     toolCallEndID,   toolResponseID, toolResponseEndID, channelStartID, channelEndID};
  // Flint's think tags stay out of the set, so `decode` does not count them as special even when
  // it skips special tokens.
  if (dialect != ChatDialect::flint) {
    if (thinkStartID) specialTokenIDs.insert(*thinkStartID);
    if (thinkEndID) specialTokenIDs.insert(*thinkEndID);
  }
}

// Unlike `specialTokenIDs`, this includes the think tags for every dialect that has them. In
// ChatML they equal the channel ids and add nothing.
std::unordered_set<int32_t> SkTokenizer::structuralMarkerIDs() const {
  std::unordered_set<int32_t> s{toolCallStartID, toolCallEndID, toolResponseID,
                                toolResponseEndID, channelStartID, channelEndID};
  if (thinkStartID) s.insert(*thinkStartID);
  if (thinkEndID) s.insert(*thinkEndID);
  return s;
}

std::optional<std::filesystem::path> SkTokenizer::tokenizerFolder(const std::filesystem::path& modelDirectory,
                                                                  const std::map<std::string, std::string>& env) {
  // The `error_code` overload reports an unreadable path as not found instead of throwing, so the
  // search moves on to the next place.
  std::error_code ec;
  auto own = (modelDirectory / "tokenizer").lexically_normal();
  if (std::filesystem::exists(own / "tokenizer.json", ec)) return own;
  auto it = env.find("SKERROW_TOKENIZER_DIR");
  // A variable that is set but empty counts as unset.
  if (it != env.end() && !it->second.empty()) {
    auto dir = std::filesystem::path(it->second).lexically_normal();
    if (std::filesystem::exists(dir / "tokenizer.json", ec)) return dir;
  }
  return std::nullopt;
}

SkTokenizer SkTokenizer::load(const std::filesystem::path& modelDirectory,
                              const std::map<std::string, std::string>& environment) {
  if (auto folder = tokenizerFolder(modelDirectory, environment)) return loadFrom(*folder);
  return loadPretrained();
}

SkTokenizer SkTokenizer::loadFrom(const std::filesystem::path& folder) {
  std::error_code ec;
  // The path becomes part of the cache key, so different spellings must agree: "a/../b" and "b"
  // share one load. Symbolic links are not resolved, so a link and its target are loaded
  // separately.
  auto abs = std::filesystem::absolute(folder, ec).lexically_normal();
  if (ec) abs = folder.lexically_normal();
  return LoadCoordinator::shared().load("local:" + abs.string(), [abs] {
    return SkTokenizer(tokenizers::Tokenizer::fromDirectory(abs));
  });
}

SkTokenizer SkTokenizer::loadPretrained() {
  return LoadCoordinator::shared().load(std::string("pretrained:") + modelID, [] {
    PretrainedLoader loader;
    {
      // The loader is copied under the lock and called after its release, so a slow fetch doesn't
      // block other loads.
      std::lock_guard lock(LoadCoordinator::shared().mutex);
      loader = LoadCoordinator::shared().pretrained;
    }
    if (!loader)
      throw std::runtime_error(std::string("no tokenizer folder in the model directory and no hub client to fetch ") +
                               modelID + "; set SKERROW_TOKENIZER_DIR to a folder holding tokenizer.json");
    return SkTokenizer(loader(modelID));
  });
}

// Affects only loads that start later. Once a pretrained load has succeeded, its cached result
// stays in use whatever is set here.
void SkTokenizer::setPretrainedLoader(PretrainedLoader loader) {
  std::lock_guard lock(LoadCoordinator::shared().mutex);
  LoadCoordinator::shared().pretrained = std::move(loader);
}

std::vector<int32_t> SkTokenizer::encode(std::string_view text, bool addBOS) const {
  auto ids = tokenizer->encode(text, false);
  std::vector<int32_t> out;
  out.reserve(ids.size() + 1);
  // Asking for a BOS has no effect when the dialect has no prefix id.
  if (addBOS && bosPrefixID) out.push_back(*bosPrefixID);
  for (auto id : ids) out.push_back(static_cast<int32_t>(id));
  return out;
}

// Each call builds its own detokenizer, so no held-back bytes carry over from an earlier call.
// `finish` must come after the last `push`, or text still held back would be lost.
std::string SkTokenizer::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
  SkDetokenizer d;
  d.tokenizer = tokenizer;
  d.skipSpecialTokens = skipSpecialTokens;
  d.dialect = dialect;
  d.specialTokenIDs = specialTokenIDs;
  std::string out;
  for (auto id : ids) out += d.push(id);
  out += d.finish();
  return out;
}

std::vector<size_t> subsequenceStartIndices(const std::vector<int32_t>& items, const std::vector<int32_t>& pattern) {
  std::vector<size_t> out;
  // An empty pattern matches nowhere, not everywhere.
  if (pattern.empty() || pattern.size() > items.size()) return out;
  // Moves on by one after a match, so overlaps count: {1, 1} in {1, 1, 1} gives 0 and 1.
  for (size_t i = 0; i + pattern.size() <= items.size(); ++i)
    if (std::equal(pattern.begin(), pattern.end(), items.begin() + static_cast<std::ptrdiff_t>(i))) out.push_back(i);
  return out;
}

}  // namespace skerrow
