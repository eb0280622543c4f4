#pragma once
// The families the peer check runs: our config.json, the peer's architecture name and keys,
// and how our tensor names and layouts become the peer's.
#include "GgufWriter.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace peercheck {

struct Family {
  std::string name;
  nlohmann::json config;
  std::string arch;
  /// GGUF keys beyond the ones derived from the config; names without the "<arch>." prefix
  /// unless they start with "general." or "tokenizer."; null drops a derived key.
  nlohmann::json keys = nlohmann::json::object();
  /// (ours, peer's) name rules tried before the common ones. A rule starting with "^" is a
  /// regular expression on the whole name; otherwise it is a path inside decoder layer N,
  /// "<prefix>.layers.N.<ours>[.weight|.bias]" becoming "blk.N.<peer's>[.weight|.bias]". An
  /// empty peer name drops the tensor; "a|b" splits its rows evenly into the peer's a and b;
  /// "=key" makes the tensor (one number) layer N's entry of the float array key "key" (the
  /// whole key name: no "<arch>." prefix); "name[k]" makes it entry k along a new first axis
  /// of the peer's tensor "name".
  std::vector<std::pair<std::string, std::string>> names = {};
  /// (regular expression on our name, operation) layout changes: "permute_q" / "permute_k"
  /// (halves-rotation heads into the peer's pairwise order; "permute:rows,heads" for the first
  /// rows only), "plus1" (norms the peer stores
  /// with the one added), "exp", "neg_exp", "squeeze" (drops unit dimensions) and
  /// "reshape:a,b,..." (row-major, one -1 inferred).
  std::vector<std::pair<std::string, std::string>> adjust = {};
  /// Regular expressions on our names: tensors left out of our checkpoint, as published
  /// checkpoints of the family leave them out (the model fills in their neutral values).
  std::vector<std::string> absent = {};
  /// Regular expressions on our names: learned scales moved to 1 plus their noise, as trained
  /// checkpoints hold them near 1 (a random one shrinks the residual stream layer by layer until
  /// the norms' epsilon decides the result).
  std::vector<std::string> nearOne = {};
  /// Tensors of the peer's own making (its converter derives them), or ones its loader requires
  /// that the family's checkpoints leave out and its graph never reads.
  std::vector<GgufTensor> extra = {};
  /// Set where the peer rounds on purpose (say why): greedy decoding then only has to agree up
  /// to the first step whose two best logits lie within twice max |Δ|.
  std::string peerRounding = {};
  /// The float32 bound on max |Δ| relative to the spread; raised only where the peer's rounding
  /// compounds over many layers (the note says why).
  double tolerance = 1e-3;
  std::string note = {};
  /// Built by the vision-language type table (its text decoder is what the peer runs; the
  /// vision tower gets no peer names and is left out of the GGUF file).
  bool vision = false;
};

const std::vector<Family>& families();

} // namespace peercheck
