/*
 * Rewrites a tensor table in place, renaming, repacking, splitting and stacking entries by
 * matching the ends or inner parts of their names. For a table holding .qweight tensors,
 * convertAutoAWQ has to come first: splitFusedMambaProjections and stackMoEExpertWeights look for
 * .weight, .scales and .biases and cut or stack on the assumption that axis 0 is the output axis,
 * which holds after its transposes. remapSharedMoERotations produces the gate_up_rot and down_rot
 * names that the module patching step searches for, so it must run before patching. Each pass
 * holds an array in a local before erasing its entry, and gathers names or prefixes before
 * changing the table.
 */
#include "PellucorCommon/ParoQuant/ParoQuantWeightConversion.h"

#include "Tensor/Ops.h"

#include <map>
#include <set>

namespace pellucor {

using namespace tensor;
using tensor::nn::ArrayMap;

namespace {

std::string withoutSuffix(const std::string& s, const std::string& suffix) { return s.substr(0, s.size() - suffix.size()); }

bool isCheckpointFloat(Dtype t) { return t == float16 || t == float32 || t == bfloat16 || t == complex64 || t == float64; }

// Accepts one to nine decimal digits, so the largest result is 999999999 and the running product
// cannot overflow. Signs, spaces and empty text give nullopt; leading zeros are accepted, so "007"
// is 7.
std::optional<int64_t> parseIndex(const std::string& s) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

} // namespace

Dtype checkpointFloatDType(const ArrayMap& weights) {
    for (const auto& [name, a] : weights)
        if (name.ends_with("theta")) {
            if (isCheckpointFloat(a.dtype())) return a.dtype();
            // The first theta tensor met is the one consulted. If its type is not a float, the
            // search moves on to channel_scales instead of trying another theta.
            break;
        }
    for (const auto& [name, a] : weights)
        if (name.ends_with("channel_scales")) return isCheckpointFloat(a.dtype()) ? a.dtype() : float16;
    return float16;
}

// Each 32-bit word holds eight 4-bit values, and column i of the result takes nibble order[i] of
// its word. For the word 0x76543210, where nibble k holds k, the columns come out as 0, 4, 1, 5,
// 2, 6, 3, 7: column 1 is read from bits 16 to 19.
Array unpackAndReorder(const Array& packed) {
    const int64_t rows = packed.shape(0), words = packed.shape(1);
    Array wide = expandDims(asType(packed, int64), -1);
    Array shifts(std::vector<int64_t>{0, 4, 8, 12, 16, 20, 24, 28}, {1, 1, 8}, int64);
    // A negative int32 word is sign-extended when widened, and the mask with 15 drops those copied
    // sign bits along with the neighbouring nibbles.
    Array nibbles = asType(bitwiseAnd(rightShift(wide, shifts), Array(int64_t(15), int64)), uint8);
    Array order(std::vector<int32_t>{0, 4, 1, 5, 2, 6, 3, 7}, {1, 1, 8}, int32);
    Array reordered = takeAlong(nibbles, broadcastTo(order, {rows, words, 8}), -1);
    return reshape(reordered, {rows, words * 8});
}

// Takes eight columns at a time and ORs them into one word. The values 1, 2 and six zeros give 1 |
// (2 << 4) = 33. Values above 15 would spill into the next slot, since nothing masks them here.
Array packMLX(const Array& values) {
    const int64_t rows = values.shape(0);
    Array v = reshape(values, {rows, -1, 8});
    Array result = asType(squeeze(slice(v, 2, 0, 1), 2), uint32);
    // Each slice is widened to uint32 before the shift, because shifts go up to 28 bits and would
    // push the value out of a byte.
    for (int i = 1; i < 8; ++i)
        result = bitwiseOr(result, leftShift(asType(squeeze(slice(v, 2, i, i + 1), 2), uint32),
                                             Array(uint32_t(4 * i), uint32)));
    return result;
}

// Works in two passes. The first derives biases from scales and zero points while both still have
// their groups on axis 0; the second transposes the scales and repacks the weights. Swapping the
// passes would multiply a transposed scale table by an untransposed zero-point table. A table
// without any .qweight name is returned unchanged.
void convertAutoAWQ(ArrayMap& weights, int) {
    std::set<std::string> prefixes;
    // The stored prefix keeps its trailing dot, so "a.qweight" gives "a." and the other names are
    // built by plain concatenation.
    for (const auto& [name, a] : weights)
        if (name.ends_with(".qweight")) prefixes.insert(withoutSuffix(name, "qweight"));
    if (prefixes.empty()) return;
    const Dtype floatType = checkpointFloatDType(weights);
    for (const auto& p : prefixes) {
        auto z = weights.find(p + "qzeros");
        if (z == weights.end()) continue;
        Array qzeros = z->second;
        weights.erase(z);
        auto s = weights.find(p + "scales");
        if (s == weights.end()) continue;
        Array zeroPoints = asType(unpackAndReorder(qzeros), float32);
        // An AutoAWQ value is scale * (q - zero), while the affine layout computes scale * q +
        // bias, so bias = -scale * zero. With scale 0.5 and zero 8 the bias is -4, and q = 10
        // gives 1 either way. The product is formed in float32 and narrowed to the checkpoint's
        // type at the end.
        weights[p + "biases"] = asType(transpose(multiply(negative(asType(s->second, float32)), zeroPoints)), floatType);
    }
    std::vector<std::string> names;
    for (const auto& [name, a] : weights) names.push_back(name);
    for (const auto& name : names) {
        auto it = weights.find(name);
        if (it == weights.end()) continue;
        if (name.ends_with("qweight")) {
            Array value = it->second;
            weights.erase(it);
            // Unpacking gives [inputs, outputs]; the transpose puts outputs first, so packing then
            // joins eight neighbouring inputs of one output row into each word.
            weights[withoutSuffix(name, "qweight") + "weight"] = packMLX(transpose(unpackAndReorder(value)));
        } else if (name.ends_with("channel_scales") && prefixes.count(withoutSuffix(name, "channel_scales"))) {
            if (it->second.ndim() == 1) it->second = reshape(it->second, {1, -1});
        } else if (name.ends_with("scales") && prefixes.count(withoutSuffix(name, "scales"))) {
            it->second = asType(transpose(it->second), floatType);
        }
    }
}

void splitFusedMambaProjections(ArrayMap& weights) {
    std::vector<std::string> prefixes;
    for (const auto& [name, a] : weights)
        if (name.ends_with(".in_proj_ba.weight")) prefixes.push_back(withoutSuffix(name, ".in_proj_ba.weight"));
    for (const auto& prefix : prefixes) {
        // An existing separate in_proj_b weight wins, and the fused tensors of that prefix stay as
        // they are.
        if (weights.count(prefix + ".in_proj_b.weight")) continue;
        for (const char* suffix : {".weight", ".scales", ".biases", ".bias"}) {
            auto it = weights.find(prefix + ".in_proj_ba" + suffix);
            if (it == weights.end()) continue;
            Array fused = it->second;
            weights.erase(it);
            // Rows 0 to half go to in_proj_b and the rest to in_proj_a. Weight, scales, biases and
            // the one-dimensional bias can share this cut because their first axis is the output
            // axis.
            const int64_t h = fused.shape(0), half = h / 2;
            weights[prefix + ".in_proj_b" + suffix] = slice(fused, 0, 0, half);
            weights[prefix + ".in_proj_a" + suffix] = slice(fused, 0, half, h);
        }
    }
}

void stackMoEExpertWeights(ArrayMap& weights) {
    // group → leaf → expert → tensor name
    std::map<std::string, std::map<std::string, std::map<int64_t, std::string>>> groups;
    for (const auto& [name, a] : weights) {
        // "m.experts.3.up.weight" becomes group "m.switch_mlp.up", leaf "weight", expert 3. Shared
        // rotation names such as "m.experts.down_weight_theta" have a single piece after the
        // marker and are passed over here.
        const auto at = name.find(".experts.");
        if (at == std::string::npos) continue;
        const std::string rest = name.substr(at + 9);
        std::vector<std::string> pieces;
        size_t start = 0;
        while (start <= rest.size()) {
            const size_t dot = rest.find('.', start);
            const std::string piece = rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (!piece.empty()) pieces.push_back(piece);
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        if (pieces.size() != 3) continue;
        auto e = parseIndex(pieces[0]);
        const std::string& leaf = pieces[2];
        if (!e || (leaf != "weight" && leaf != "scales" && leaf != "biases")) continue;
        groups[name.substr(0, at) + ".switch_mlp." + pieces[1]][leaf][*e] = name;
    }
    for (const auto& [group, leaves] : groups) {
        int64_t largest = -1;
        // The highest expert index is taken over the whole group, so a leaf that lacks the last
        // expert is noticed too: weights for 0 to 3 with scales for 0 to 2 stack the weights and
        // leave the scales alone.
        for (const auto& [leaf, experts] : leaves) largest = std::max(largest, experts.rbegin()->first);
        for (const char* leaf : {"weight", "scales", "biases"}) {
            const std::string target = group + "." + leaf;
            auto l = leaves.find(leaf);
            if (l == leaves.end() || weights.count(target)) continue;
            if (int64_t(l->second.size()) != largest + 1) continue;  // a gap: left per expert
            std::vector<Array> parts;
            for (const auto& [e, name] : l->second) parts.push_back(weights.at(name));
            // The inner map is keyed by number, so expert 10 follows expert 9 and position e on
            // the new axis 0 is expert e.
            weights[target] = stack(parts, 0);
            for (const auto& [e, name] : l->second) weights.erase(name);
        }
    }
}

void remapSharedMoERotations(ArrayMap& weights) {
    std::vector<std::pair<std::string, std::string>> rules;
    for (const char* kind : {"gate_up", "down"})
        for (const char* parameter : {"theta", "pairs", "channel_scales"})
            rules.push_back({std::string(".experts.") + kind + "_weight_" + parameter,
                             std::string(".switch_mlp.") + kind + "_rot." + parameter});
    std::vector<std::string> names;
    for (const auto& [name, a] : weights) names.push_back(name);
    for (const auto& name : names)
        for (const auto& [source, destination] : rules) {
            if (!name.ends_with(source)) continue;
            Array value = weights.at(name);
            weights.erase(name);
            if (destination.ends_with("channel_scales") && value.ndim() == 1) value = reshape(value, {1, -1});
            weights[withoutSuffix(name, source) + destination] = value;
            // The old name has just been erased, so trying further rules would make weights.at
            // throw if one matched.
            break;
        }
}

} // namespace pellucor
