// Rotation-quantized checkpoints: the error texts, the pairwise rotation against a
// straightforward reference, the AutoAWQ conversion and weight passes, and a tiny checkpoint
// written here in the AutoAWQ layout that, once converted, patched and loaded, gives the same
// outputs as its dense equivalent.
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorCommon/ParoQuant/PairwiseRotation.h"
#include "PellucorCommon/ParoQuant/ParoQuantError.h"
#include "PellucorCommon/ParoQuant/ParoQuantWeightConversion.h"
#include "PellucorCommon/ParoQuant/RotateQuantizedLayers.h"
#include "PellucorCommon/ParoQuant/RotationLayerPatching.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Linear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

using namespace pellucor;
using namespace tensor;

namespace {

// Largest absolute difference over all elements. Both sides are cast to float32 first, so
// half-precision results can be compared with float references.
float maxAbsDiff(const Array& a, const Array& b) {
    return max(abs(subtract(asType(a, float32), asType(b, float32)))).item<float>();
}

/// Random rotation parameters: per round and group a random pairing of the group's channels.
struct Rotation {
    // The vectors are flat, ordered by round and then by group. With dims 128, groupSize 64 and
    // krot 3 there are 192 angles, 384 pair entries and 128 scales.
    int64_t dims, groupSize, krot;
    std::vector<float> theta, scales;
    std::vector<int16_t> pairs;
};

// dims must be a multiple of groupSize and groupSize must be even, or the vectors come out too
// short for the shapes used later.
Rotation randomRotation(int64_t dims, int64_t groupSize, int64_t krot, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> angle(-3.0f, 3.0f), scale(0.5f, 1.5f);
    Rotation r{dims, groupSize, krot, {}, {}, {}};
    for (int64_t k = 0; k < krot; ++k)
        for (int64_t g = 0; g < dims / groupSize; ++g) {
            // The entries are positions inside the group, starting at 0 for each group. A
            // permutation puts each channel in exactly one pair per round.
            std::vector<int16_t> perm(static_cast<size_t>(groupSize));
            std::iota(perm.begin(), perm.end(), int16_t(0));
            std::shuffle(perm.begin(), perm.end(), rng);
            r.pairs.insert(r.pairs.end(), perm.begin(), perm.end());
            for (int64_t p = 0; p < groupSize / 2; ++p) r.theta.push_back(angle(rng));
        }
    for (int64_t c = 0; c < dims; ++c) r.scales.push_back(scale(rng));
    return r;
}

/// The transform written out plainly, in double precision.
std::vector<float> referenceRotate(const Rotation& r, const std::vector<float>& x) {
    std::vector<float> out(x.size());
    // x holds whole rows of dims values; leading dimensions are flattened by the caller.
    const int64_t rows = int64_t(x.size()) / r.dims;
    for (int64_t row = 0; row < rows; ++row)
        for (int64_t g = 0; g < r.dims / r.groupSize; ++g) {
            // Each group is worked on in its own buffer, since pairs never cross a group boundary.
            // Doubles keep the reference's own rounding far below the tolerances.
            std::vector<double> v(static_cast<size_t>(r.groupSize));
            for (int64_t c = 0; c < r.groupSize; ++c)
                v[size_t(c)] = double(x[size_t(row * r.dims + g * r.groupSize + c)]) * r.scales[size_t(g * r.groupSize + c)];
            // Later rounds work on the output of earlier ones, so this loop cannot be reordered.
            for (int64_t k = 0; k < r.krot; ++k)
                for (int64_t p = 0; p < r.groupSize / 2; ++p) {
                    // For dims 128, groupSize 64, k = 2, g = 1 and p = 3 this reads entry 2 * 128
                    // + 64 + 6 = 326.
                    const int64_t i = r.pairs[size_t(k * r.dims + g * r.groupSize + 2 * p)];
                    const int64_t j = r.pairs[size_t(k * r.dims + g * r.groupSize + 2 * p + 1)];
                    // There is one angle per pair, so the offsets are half of those above: 2 * 64
                    // + 32 + 3 = 163 for the same pair.
                    const double t = r.theta[size_t(k * r.dims / 2 + g * r.groupSize / 2 + p)];
                    // Both values are taken before either is written, because each result needs
                    // the two old ones.
                    const double a = v[size_t(i)], b = v[size_t(j)];
                    v[size_t(i)] = a * std::cos(t) + b * std::sin(t);
                    v[size_t(j)] = b * std::cos(t) - a * std::sin(t);
                }
            for (int64_t c = 0; c < r.groupSize; ++c) out[size_t(row * r.dims + g * r.groupSize + c)] = float(v[size_t(c)]);
        }
    return out;
}

// Sets only the raw parameters. rotate does not use them until prepareDerivedRotationState has
// been called.
void loadRotation(PairwiseRotation& layer, const Rotation& r) {
    layer.theta = Array(r.theta, {r.krot, r.dims / 2});
    layer.pairs = Array(r.pairs, {r.krot, r.dims}, int16);
    layer.channelScales = Array(r.scales, {1, r.dims});
}

/// A projection quantized the AutoAWQ way (4 bits, zero points, groups along the input),
/// written in the AutoAWQ layout, and its dense weight.
struct AwqProjection {
    // For in inputs, out outputs and G groups: qweight is [in, out / 8], qzeros [G, out / 8] and
    // scales [G, out].
    Array qweight, qzeros, scales, dense;  // dense [out, in]
};

// out must be a multiple of 8 to fill whole words, and in must be a multiple of groupSize.
AwqProjection awqProjection(int64_t in, int64_t out, int64_t groupSize, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> code(0, 15);
    std::uniform_real_distribution<float> scale(0.01f, 0.05f);
    const int nibbleOf[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    // One zero point and one scale per group and output: 128 inputs, 64 outputs and groups of 64
    // give 8192 codes but only 128 zero points.
    std::vector<int> q(size_t(in * out)), z(size_t(in / groupSize * out));
    std::vector<float> s(size_t(in / groupSize * out));
    for (auto& v : q) v = code(rng);
    for (auto& v : z) v = code(rng);
    for (auto& v : s) v = scale(rng);
    // Packs eight neighbouring output columns into a word. With out = 64, row 1 and column 9 land
    // in word 8 + 1 = 9, at nibble nibbleOf[1] = 4. The weight codes and the zero points share
    // this layout.
    auto pack = [&](const std::vector<int>& values, int64_t rows) {
        std::vector<int32_t> words(size_t(rows * out / 8), 0);
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c = 0; c < out; ++c)
                words[size_t(r * out / 8 + c / 8)] |=
                    int32_t(uint32_t(values[size_t(r * out + c)]) << (4 * nibbleOf[c % 8]));
        return Array(words, {rows, out / 8}, int32);
    };
    std::vector<float> dense(size_t(out * in));
    for (int64_t i = 0; i < in; ++i)
        for (int64_t o = 0; o < out; ++o) {
            // Groups run along the input: with groupSize 64, input 70 takes the zero points and
            // scales of group 1.
            const int64_t g = i / groupSize;
            dense[size_t(o * in + i)] =
                float(q[size_t(i * out + o)] - z[size_t(g * out + o)]) * s[size_t(g * out + o)];
        }
    return {pack(q, in), pack(z, in / groupSize), Array(s, {in / groupSize, out}), Array(dense, {out, in})};
}

/// Two projections under the paths the checkpoint names.
class TinyBlock : public nn::Module {
public:
    // One projection has no bias and the other has one, so patching is tested both ways. The
    // registered names make up the checkpoint paths "block.up_proj" and "block.down_proj".
    TinyBlock() {
        upProj = std::make_shared<nn::Linear>(128, 64, false);
        downProj = std::make_shared<nn::Linear>(64, 128, true);
        registerModule("up_proj", upProj);
        registerModule("down_proj", downProj);
    }
    std::shared_ptr<nn::Linear> upProj, downProj;
};

class TinyModel : public nn::Module {
public:
    TinyModel() {
        block = std::make_shared<TinyBlock>();
        registerModule("block", block);
    }
    std::shared_ptr<TinyBlock> block;
};

} // namespace

TEST(ParoQuant, ErrorTexts) {
    EXPECT_STREQ(ParoQuantError::invalidTensorShape("a.theta", {4096, 512}, {4096, 256}).what(),
                 "Invalid ParoQuant tensor shape for a.theta: expected [4096, 512], got [4096, 256]");
    EXPECT_STREQ(ParoQuantError::missingConfig().what(), "Missing quantization_config in config.json for ParoQuant model");
    EXPECT_STREQ(ParoQuantError::unsupportedModel().what(),
                 "The custom ParoQuant loader only supports z-lab/Qwen3.5-4B-PARO");
    EXPECT_STREQ(ParoQuantError::rotationLayerTypeMismatch("m.x", "Embedding").what(),
                 "ParoQuant rotation layer m.x is not a Linear-compatible module: Embedding");

    EXPECT_EQ(rotationGeometryProblem(96, 64, 1), "dims must be a positive multiple of groupSize (got dims 96, groupSize 64)");
    EXPECT_TRUE(rotationGeometryProblem(0, 64, 1)->rfind("dims must", 0) == 0);
    // Two rules are broken here, since 4096 is also no divisor of 128; the size limit is the one
    // reported. Likewise, group size 3 with krot 0 names krot, and with krot 1 it names the odd
    // size before the divisibility of dims.
    EXPECT_EQ(rotationGeometryProblem(128, 4096, 1), "groupSize must be <= 2048 (got 4096)");
    // 2048 itself is within the limit, so the complaint is about dims.
    EXPECT_TRUE(rotationGeometryProblem(128, 2048, 1)->rfind("dims must", 0) == 0);
    EXPECT_EQ(rotationGeometryProblem(128, 3, 0), "krot must be >= 1 (got 0)");
    EXPECT_EQ(rotationGeometryProblem(128, 3, 1), "groupSize must be even and >= 2 (got 3)");
    EXPECT_FALSE(rotationGeometryProblem(256, 128, 8));
}

TEST(ParoQuant, PairwiseRotationMatchesReference) {
    // Each pair becomes one 32-bit word with its first channel in the low half: (3, 0) gives 3,
    // and (1, 2) gives 1 + 2 * 65536 = 131073.
    EXPECT_EQ(contiguous(packPairs(Array(std::vector<int16_t>{3, 0, 1, 2}, {1, 4}, int16), 4)).toVector<int32_t>(),
              (std::vector<int32_t>{3, 131073}));
    // The first name leaves out the group size, while the generic one spells it out as g64.
    EXPECT_EQ(pairwiseRotationKernelName(4, 128, 8, float32), "paro_rotate_r4_k8_float");
    EXPECT_EQ(pairwiseRotationKernelName(1, 64, 8, bfloat16), "paro_rotate_generic_r1_g64_k8_bfloat16_t");

    // The cases vary the number of groups, the rounds, single and multiple rows and the three
    // float types, down to groups of 4 channels.
    for (auto [dims, groupSize, krot, rows, dtype] :
         {std::tuple<int64_t, int64_t, int64_t, int64_t, Dtype>{256, 128, 8, 5, float32},
          {128, 64, 3, 1, float32}, {512, 256, 2, 3, float16}, {64, 4, 1, 2, bfloat16}}) {
        SCOPED_TRACE(::testing::Message() << dims << "/" << groupSize << "/" << krot << "/" << rows);
        PairwiseRotation layer(dims, groupSize, krot);
        Array x = asType(random::normal({rows, dims}, float32, 0.0f, 1.0f, random::key(uint64_t(dims))), dtype);
        EXPECT_EQ(maxAbsDiff(layer.rotate(x), x), 0.0f);  // identity until prepared
        auto r = randomRotation(dims, groupSize, krot, uint32_t(dims + krot));
        loadRotation(layer, r);
        // Must come after loadRotation, since the derived state is computed from the parameters
        // set there.
        eval(layer.prepareDerivedRotationState());
        Array out = layer.rotate(x);
        EXPECT_EQ(out.dtype(), dtype);
        // The reference starts from x as already rounded to dtype, so the rounding of the input
        // does not count as an error of the rotation.
        auto expected = referenceRotate(r, contiguous(asType(x, float32)).toVector<float>());
        const float tolerance = dtype == float32 ? 1e-4f : 0.05f;
        EXPECT_LT(maxAbsDiff(out, Array(expected, {rows, dims})), tolerance);
    }
    // A batch without rows must come back with its shape intact.
    PairwiseRotation empty(64, 64, 1);
    EXPECT_EQ(empty.rotate(zeros({0, 64})).shape(), (Shape{0, 64}));
}

TEST(ParoQuant, WeightConversion) {
    // One AutoAWQ word whose nibble n holds n unpacks in column order.
    int32_t word = 0;
    // Builds 0x76543210. Reading its columns in order gives nibbles 0, 4, 1, 5 and so on, and each
    // nibble holds its own index.
    for (int n = 0; n < 8; ++n) word |= n << (4 * n);
    EXPECT_EQ(contiguous(unpackAndReorder(Array(std::vector<int32_t>{word}, {1, 1}, int32))).toVector<uint8_t>(),
              (std::vector<uint8_t>{0, 4, 1, 5, 2, 6, 3, 7}));
    // The first code goes to the lowest nibble, so 1 to 8 read from right to left in the
    // hexadecimal word.
    auto packed = contiguous(packMLX(Array(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}, {1, 8}, uint8))).toVector<uint32_t>();
    EXPECT_EQ(packed[0], 0x87654321u);

    nn::ArrayMap w;
    auto p = awqProjection(128, 64, 64, 1);
    w["m.q_proj.qweight"] = p.qweight;
    w["m.q_proj.qzeros"] = p.qzeros;
    w["m.q_proj.scales"] = p.scales;
    w["m.q_proj.channel_scales"] = ones({128}, float32);
    // The only bfloat16 tensor in the map. It decides the checkpoint's float type although the
    // scales are float32, and the converted biases take that type.
    w["m.q_proj.theta"] = zeros({1, 64}, bfloat16);
    w["m.k_proj.qweight"] = p.qweight;  // no zero points: no biases
    w["m.k_proj.scales"] = p.scales;
    w["m.v_proj.qweight"] = p.qweight;  // zero points without scales disappear
    w["m.v_proj.qzeros"] = p.qzeros;
    // Belongs to no quantized weight, so it keeps its flat shape, while that of q_proj gains a
    // leading dimension.
    w["m.other.channel_scales"] = ones({128}, float32);
    EXPECT_EQ(checkpointFloatDType(w), bfloat16);
    convertAutoAWQ(w, 64);
    // 128 codes of 4 bits fill 512 bits, or 16 words, for each of the 64 outputs. The two groups
    // of 64 inputs give the two columns of scales.
    EXPECT_EQ(w.at("m.q_proj.weight").shape(), (Shape{64, 16}));
    EXPECT_EQ(w.at("m.q_proj.scales").shape(), (Shape{64, 2}));
    EXPECT_EQ(w.at("m.q_proj.biases").dtype(), bfloat16);
    EXPECT_EQ(w.at("m.q_proj.channel_scales").shape(), (Shape{1, 128}));
    EXPECT_EQ(w.at("m.other.channel_scales").shape(), (Shape{128}));
    EXPECT_FALSE(w.count("m.k_proj.biases"));
    EXPECT_FALSE(w.count("m.v_proj.qzeros") || w.count("m.v_proj.biases") || w.count("m.q_proj.qweight"));
    // Comparing with the dense weight checks codes, scales and biases together: a wrong nibble
    // order or a wrong sign of the biases would show here.
    Array deq = dequantize(w.at("m.q_proj.weight"), asType(w.at("m.q_proj.scales"), float32),
                           asType(w.at("m.q_proj.biases"), float32), 64, 4);
    EXPECT_LT(maxAbsDiff(deq, p.dense), 5e-3);  // the biases went through bfloat16

    nn::ArrayMap f;
    // The first half of the rows goes to in_proj_b and the rest to in_proj_a. Row 32 of this table
    // starts with 32 * 2 = 64, the value looked for below.
    f["l.0.linear_attn.in_proj_ba.weight"] = reshape(arange(0, 64 * 2), {64, 2});
    f["l.0.linear_attn.in_proj_ba.scales"] = zeros({64, 1});
    f["l.1.linear_attn.in_proj_ba.weight"] = zeros({4, 2});
    // A separate in_proj_b is already there for this layer, so the fused tensor next to it stays
    // as it is.
    f["l.1.linear_attn.in_proj_b.weight"] = zeros({2, 2});
    splitFusedMambaProjections(f);
    EXPECT_EQ(f.at("l.0.linear_attn.in_proj_b.weight").shape(), (Shape{32, 2}));
    EXPECT_EQ(contiguous(f.at("l.0.linear_attn.in_proj_a.weight")).toVector<int32_t>()[0], 64);
    EXPECT_TRUE(f.count("l.0.linear_attn.in_proj_a.scales"));
    EXPECT_TRUE(f.count("l.1.linear_attn.in_proj_ba.weight"));

    nn::ArrayMap e;
    for (int x = 0; x < 4; ++x) {
        const std::string base = "model.layers.3.mlp.experts." + std::to_string(x) + ".gate_proj.";
        // Each expert's weight is filled with its own number, so slice 3 of the stack must contain
        // 3.0; this shows that the experts are stacked in order.
        e[base + "weight"] = full({2, 2}, Array(float(x)));
        // Expert 2 has no scales. An incomplete set is not stacked, and the scales of the other
        // experts keep their own names.
        if (x != 2) e[base + "scales"] = zeros({2, 1});
    }
    e["model.layers.3.mlp.experts.gate_up_weight_theta"] = zeros({2, 4});
    e["model.layers.3.mlp.experts.down_weight_channel_scales"] = ones({768});
    stackMoEExpertWeights(e);
    remapSharedMoERotations(e);
    EXPECT_EQ(e.at("model.layers.3.mlp.switch_mlp.gate_proj.weight").shape(), (Shape{4, 2, 2}));
    EXPECT_EQ(contiguous(slice(e.at("model.layers.3.mlp.switch_mlp.gate_proj.weight"), 0, 3, 4)).toVector<float>()[0], 3.0f);
    EXPECT_FALSE(e.count("model.layers.3.mlp.switch_mlp.gate_proj.scales"));
    EXPECT_TRUE(e.count("model.layers.3.mlp.experts.0.gate_proj.scales"));
    EXPECT_TRUE(e.count("model.layers.3.mlp.switch_mlp.gate_up_rot.theta"));
    EXPECT_EQ(e.at("model.layers.3.mlp.switch_mlp.down_rot.channel_scales").shape(), (Shape{1, 768}));
}

TEST(ParoQuant, TinyCheckpointMatchesDenseEquivalent) {
    const int64_t groupSize = 64, krot = 3;
    // Each projection and rotation has its own seed, so mixing up the two layers would change the
    // outputs.
    auto up = awqProjection(128, 64, groupSize, 11), down = awqProjection(64, 128, groupSize, 12);
    auto upRot = randomRotation(128, groupSize, krot, 21), downRot = randomRotation(64, groupSize, krot, 22);
    std::vector<float> bias(128);
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = 0.01f * float(i);
    // Builds the raw tensors and runs the four weight passes on them. The names here are neither
    // fused nor expert weights, so the last three passes must leave them usable.
    auto checkpoint = [&] {
        nn::ArrayMap w;
        auto add = [&](const std::string& path, const AwqProjection& p, const Rotation& r) {
            w[path + ".qweight"] = p.qweight;
            w[path + ".qzeros"] = p.qzeros;
            w[path + ".scales"] = p.scales;
            w[path + ".theta"] = Array(r.theta, {r.krot, r.dims / 2});
            w[path + ".pairs"] = Array(r.pairs, {r.krot, r.dims}, int16);
            // Stored flat, as a checkpoint has it; convertAutoAWQ gives it the leading dimension.
            w[path + ".channel_scales"] = Array(r.scales, {r.dims});
        };
        add("block.up_proj", up, upRot);
        add("block.down_proj", down, downRot);
        w["block.down_proj.bias"] = Array(bias, {128});
        convertAutoAWQ(w, int(groupSize));
        splitFusedMambaProjections(w);
        stackMoEExpertWeights(w);
        remapSharedMoERotations(w);
        return w;
    };

    auto modelPtr = std::make_shared<TinyModel>();
    TinyModel& model = *modelPtr;
    auto weights = checkpoint();
    patchMoESwitchGLULayers(model, weights, int(groupSize));
    // Patching comes before update, because a plain Linear has no parameters to take the angles,
    // pairs and scales.
    patchRotationLayers(model, weights, 4, int(groupSize));
    ASSERT_TRUE(dynamic_cast<RotateQuantizedLinear*>(model.block->upProj.get()));
    ASSERT_TRUE(dynamic_cast<RotateQuantizedLinear*>(model.block->downProj.get()));
    // A rotated layer has scales in the table but does not count as a plainly quantized one;
    // otherwise it could be handled as both.
    EXPECT_FALSE(isCheckpointQuantizedLayer("block.up_proj", weights));
    model.update(weights);
    std::vector<Array> derived;
    // The derived arrays of all rotated layers are collected and evaluated together. This has to
    // follow update, which brings in the angles they are computed from.
    for (auto& [path, m] : rotationLeafModules(model))
        if (auto* r = dynamic_cast<RotationStatePreparing*>(m.get())) {
            auto d = r->prepareDerivedRotationState();
            derived.insert(derived.end(), d.begin(), d.end());
        }
    eval(derived);

    // Two leading dimensions check that the layers rotate along the last axis only.
    Array x = random::normal({2, 3, 128}, float32, 0.0f, 1.0f, random::key(5));
    Array hidden = (*model.block->upProj)(x);
    Array y = (*model.block->downProj)(hidden);
    ASSERT_EQ(y.shape(), (Shape{2, 3, 128}));
    // Dense: W · R(s ⊙ x) (+ b), each rotation written out plainly.
    auto dense = [](const Array& in, const Rotation& r, const Array& w) {
        Array rotated(referenceRotate(r, contiguous(in).toVector<float>()), in.shape());
        return matmul(rotated, transpose(w));
    };
    Array expectedHidden = dense(x, upRot, up.dense);
    EXPECT_LT(maxAbsDiff(hidden, expectedHidden), 2e-3);
    // Starts from the layer's own hidden output and not from expectedHidden, so an error of the
    // first projection is not charged to the second.
    Array expected = add(dense(hidden, downRot, down.dense), Array(bias, {128}));
    EXPECT_LT(maxAbsDiff(y, expected), 2e-3);
}

TEST(ParoQuant, PatchingErrorsLeaveTheModelAlone) {
    auto up = awqProjection(128, 64, 64, 1), down = awqProjection(64, 128, 64, 2);
    // Returns a fresh and valid set of tensors, so that each case below breaks exactly one thing.
    auto base = [&] {
        nn::ArrayMap w;
        for (auto [path, p, dims] : {std::tuple<std::string, AwqProjection*, int64_t>{"block.up_proj", &up, 128},
                                     {"block.down_proj", &down, 64}}) {
            w[path + ".qweight"] = p->qweight;
            w[path + ".qzeros"] = p->qzeros;
            w[path + ".scales"] = p->scales;
            w[path + ".theta"] = zeros({8, dims / 2});
            w[path + ".pairs"] = zeros({8, dims}, int16);
            w[path + ".channel_scales"] = ones({dims});
        }
        w["block.down_proj.bias"] = zeros({128});
        convertAutoAWQ(w, 64);
        return w;
    };
    // Takes the map by value and patches a new model each time, so no case sees traces of another.
    auto expectError = [&](nn::ArrayMap w, int groupSize, ParoQuantError::Case c, const std::string& text) {
        auto modelPtr = std::make_shared<TinyModel>();
        TinyModel& model = *modelPtr;
        try {
            patchRotationLayers(model, w, 4, groupSize);
            ADD_FAILURE() << "patched";
        } catch (const ParoQuantError& e) {
            EXPECT_EQ(e.errorCase(), c);
            EXPECT_EQ(std::string(e.what()), text);
        }
        // Both layers must be untouched, including the one whose tensors were fine: the checks
        // have to finish before the first layer is replaced.
        EXPECT_STREQ(model.block->upProj->kind(), "Linear");
        EXPECT_STREQ(model.block->downProj->kind(), "Linear");
    };
    auto w = base();
    w.erase("block.up_proj.channel_scales");
    expectError(w, 64, ParoQuantError::Case::missingTensor,
                "Missing required ParoQuant tensor: block.up_proj.channel_scales");
    w = base();
    // 64 channels form 32 pairs, so each of the 8 rounds needs 32 angles and not 16.
    w["block.down_proj.theta"] = zeros({8, 16});
    expectError(w, 64, ParoQuantError::Case::invalidTensorShape,
                "Invalid ParoQuant tensor shape for block.down_proj.theta: expected [8, 32], got [8, 16]");
    // The tensors are complete and only the group size is wrong. With both layers affected, the
    // error names down_proj.
    expectError(base(), 0, ParoQuantError::Case::unsupportedRotationGeometry,
                "Unsupported ParoQuant rotation geometry at block.down_proj: groupSize must be even and >= 2 (got 0)");
    w = base();
    // This Linear was built with a bias, so the checkpoint has to bring one.
    w.erase("block.down_proj.bias");
    expectError(w, 64, ParoQuantError::Case::missingTensor, "Missing required ParoQuant tensor: block.down_proj.bias");
    w = base();
    w["block.nothing.theta"] = zeros({8, 8});
    expectError(w, 64, ParoQuantError::Case::rotationLayerNotFound,
                "Unable to find ParoQuant rotation layer in model: block.nothing");

    nn::ArrayMap plain;
    plain["a.scales"] = zeros({1});
    EXPECT_TRUE(isCheckpointQuantizedLayer("a", plain));
    EXPECT_FALSE(isCheckpointQuantizedLayer("b", plain));
    auto untouched = std::make_shared<TinyModel>();
    // Scales without any rotation tensors ask for no patching, so nothing is replaced and nothing
    // is thrown.
    patchRotationLayers(*untouched, plain, 4, 64);
    EXPECT_STREQ(untouched->block->upProj->kind(), "Linear");
}

TEST(ParoQuant, RotatedExpertBlock) {
    // A switch block patched with identity rotations computes what the plain block computes.
    class Moe : public nn::Module {
    public:
        Moe() {
            mlp = std::make_shared<SwitchGLU>(64, 128, 4);
            registerModule("switch_mlp", mlp);
        }
        std::shared_ptr<SwitchGLU> mlp;
    };
    auto modelPtr = std::make_shared<Moe>();
    Moe& model = *modelPtr;
    Array x = random::normal({3, 64}, float32, 0.0f, 1.0f, random::key(1));
    Array indices(std::vector<int32_t>{0, 1, 2, 3, 1, 0}, {3, 2}, int32);
    // Has to be computed before patching, while the plain block is still in place.
    Array before = (*model.mlp)(x, indices);
    // Starts from the block's own parameters, so after patching and update the experts have the
    // same weights as before.
    nn::ArrayMap w = model.parameters();
    for (auto [rot, dims] : {std::pair<std::string, int64_t>{"gate_up_rot", 64}, {"down_rot", 128}}) {
        // Zero angles give a cosine of 1 and a sine of 0, so each pair keeps its values whatever
        // the pair table says. With scales of one the rotation is the identity.
        w["switch_mlp." + rot + ".theta"] = zeros({2, dims / 2});
        w["switch_mlp." + rot + ".pairs"] = zeros({2, dims}, int16);
        w["switch_mlp." + rot + ".channel_scales"] = ones({1, dims});
    }
    // Group size 32 divides both rotated widths, 64 and 128.
    patchMoESwitchGLULayers(model, w, 32);
    ASSERT_TRUE(dynamic_cast<RotateSwitchGLU*>(model.mlp.get()));
    model.update(w);
    for (auto& [path, m] : rotationLeafModules(model))
        if (auto* r = dynamic_cast<RotationStatePreparing*>(m.get())) eval(r->prepareDerivedRotationState());
    EXPECT_LT(maxAbsDiff((*model.mlp)(x, indices), before), 1e-5);

    nn::ArrayMap bad = w;
    auto other = std::make_shared<Moe>();
    try {
        // 48 does not divide 64, so the rotation in front of the gate and up projections is
        // refused, and the message must contain its path.
        patchMoESwitchGLULayers(*other, bad, 48);
        ADD_FAILURE();
    } catch (const ParoQuantError& e) {
        EXPECT_EQ(e.errorCase(), ParoQuantError::Case::unsupportedRotationGeometry);
        EXPECT_NE(std::string(e.what()).find("switch_mlp.gate_up_rot"), std::string::npos);
    }
}
