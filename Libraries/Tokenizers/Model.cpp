/*
 * Turns pieces of pre-split text into token ids with one of four models: BPE, Unigram, WordPiece
 * or WordLevel. Model::fromJson picks the model from the parsed tokenizer file, fills its
 * Vocabulary and settings once, and returns it behind the Model interface; after that, tokenize
 * and tokenizeByteLevel are const and append ids to the caller's vector. BPE maps characters to
 * ids and merges neighbouring pairs by rank, with caches in front of that work. Unigram looks for
 * the best-scoring split over a byte trie, WordPiece takes the longest match from the left, and
 * WordLevel looks up the whole word. A malformed file is reported by throwing while loading.
 */
#include "Tokenizers/Model.h"

#include "Tokenizers/Json.h"
#include "Tokenizers/Unicode.h"
#include "Tokenizers/FlatMap64.h"
#include "Tokenizers/Vocabulary.h"
#include "Tokenizers/WordCache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <cstdio>
#include <limits>
#include <mutex>
#include <queue>
#include <thread>

namespace tokenizers {

// Default for models without a byte-level path of their own: the bytes are mapped to their
// printable form first. BpeModel overrides this so that its caches can be asked before any mapping
// is done.
void Model::tokenizeByteLevel(std::string_view bytes, std::vector<int32_t>& out) const {
    tokenize(unicode::toByteLevel(bytes), out);
}

namespace {

// Reads a {"token": id} object into the vocabulary, handing entries over in batches of 64. The key
// strings are reused from batch to batch, so their buffers are not allocated again for each token.
void readVocabObject(json::Element e, Vocabulary& vocab) {
    if (!e.is_object()) json::malformed("\"vocab\" is not an object");
    simdjson::dom::object obj(e);
    vocab.reserve(obj.size());
    std::string keys[64];
    int32_t ids[64];
    size_t n = 0;
    for (auto [key, value] : obj) {
        if (!value.is_int64() && !value.is_uint64()) json::malformed("vocabulary id is not an integer");
        // An unsigned id above the int64 range turns negative in this cast, so the range check
        // below rejects it as well.
        int64_t id = value.is_int64() ? int64_t(value) : static_cast<int64_t>(uint64_t(value));
        if (id < 0 || id > std::numeric_limits<int32_t>::max() / 2) json::malformed("vocabulary id out of range");
        keys[n].assign(key);
        ids[n++] = static_cast<int32_t>(id);
        if (n == 64) {
            vocab.addBatch(keys, ids, n);
            n = 0;
        }
    }
    // Adds the entries left after the last full batch; with 130 tokens that is 2, and n is 0 when
    // the count is a multiple of 64.
    vocab.addBatch(keys, ids, n);
}

// Byte 10 gives "<0x0A>": six characters and the terminator, which fit in the buffer. The hex
// digits are upper case and must match the vocabulary's spelling exactly.
std::string byteToken(unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "<0x%02X>", b);
    return buf;
}

/// Appends the byte-fallback ids of every byte of `bytes`; appends nothing and returns false
/// when one of the bytes has no "<0xNN>" token.
bool appendByteFallback(const int32_t (&byteIds)[256], std::string_view bytes, std::vector<int32_t>& out) {
    // The first pass only checks, so a character with one uncovered byte leaves the output
    // untouched. The cast to unsigned char matters where char is signed: byte 0xE2 would otherwise
    // be a negative index.
    for (char c : bytes)
        if (byteIds[static_cast<unsigned char>(c)] < 0) return false;
    for (char c : bytes) out.push_back(byteIds[static_cast<unsigned char>(c)]);
    return true;
}

// Setup happens in makeBpe, and only the caches change afterwards. Text takes one of two routes,
// tokenize for plain pieces and tokenizeByteLevel for raw bytes, and both end in merge and
// applyMerges.
class BpeModel : public Model {
public:
    Vocabulary vocab;
    // What joining a pair yields: rank is the merge's position in the file's list, where lower
    // goes first, and id is the joined token.
    struct Merge {
        int32_t rank;
        int32_t id;
    };
    // Keyed by the pair, left id in the high 32 bits and right id in the low 32: the pair (1, 2)
    // has the key 0x100000002.
    FlatMap64<Merge> merges;
    std::optional<int32_t> unk;
    std::string unkToken;
    bool byteFallback = false;
    bool fuseUnk = false;
    bool ignoreMerges = false;
    std::string prefix, suffix;
    // Id of the "<0xNN>" token for each byte value, or -1 when the vocabulary has none.
    int32_t byteIds[256];

    // Guards both cache and rawCache, which are written from const methods. The two stay separate
    // because cache is keyed by piece text and rawCache by bytes before mapping, so the same key
    // could mean different words.
    mutable std::mutex cacheMutex;
    mutable WordCache cache;

    // Resolves the byte and unknown tokens to ids. It has to run after the vocabulary and unkToken
    // are set; an unknown token that the vocabulary lacks leaves unk empty.
    void finish() {
        for (int b = 0; b < 256; ++b) byteIds[b] = vocab.find(byteToken(static_cast<unsigned char>(b))).value_or(-1);
        if (!unkToken.empty()) unk = vocab.find(unkToken);
    }

    std::optional<int32_t> tokenToId(std::string_view t) const override { return vocab.find(t); }
    const std::string* idToToken(int32_t id) const override { return vocab.token(id); }
    size_t vocabSize() const override { return vocab.size(); }
    std::optional<std::string> unknownToken() const override {
        if (unkToken.empty()) return std::nullopt;
        return unkToken;
    }

    // Words seen before, keyed by their raw bytes, for the byte-level path.
    mutable WordCache rawCache;

    // A small per-thread cache of short words in front of the shared one: no lock, and small
    // enough to stay in the processor's cache. Entries carry the id of the model that wrote
    // them, so models never see each other's words.
    struct FrontEntry {
        // With the usual layout an entry takes 8 + 8 + 1 + 1 + 14 + 32 = 64 bytes, so the 4096
        // entries come to 256 KiB per thread.
        uint64_t hash = 0, owner = 0;
        uint8_t length = 0, count = 0;
        char key[14];
        int32_t ids[8];
    };
    struct FrontCache {
        FrontEntry entries[4096];
    };
    static inline std::atomic<uint64_t> instances{1};
    // A running number rather than the object's address, since a new model may be placed where a
    // destroyed one was and would then match its stale entries. Counting from 1 keeps owner 0 for
    // entries never written.
    const uint64_t instance = instances++;

    // One cache per thread, shared by all BpeModel objects used on it and allocated at the first
    // call. Being thread-local, its entries need no synchronisation.
    static FrontCache& frontCache() {
        thread_local std::unique_ptr<FrontCache> cache;
        if (!cache) cache = std::make_unique<FrontCache>();
        return *cache;
    }

    void tokenizeByteLevel(std::string_view bytes, std::vector<int32_t>& out) const override {
        if (bytes.empty()) return;
        FrontEntry* front = nullptr;
        uint64_t h = 0;
        if (bytes.size() <= sizeof(FrontEntry::key)) {
            // The set low bit keeps the hash from being 0, the value in an unused entry. The low
            // 12 bits choose the slot, and the length and bytes are still compared because
            // different words can share a hash.
            h = hashBytes(bytes) | 1;
            front = &frontCache().entries[h & 4095];
            if (front->hash == h && front->owner == instance && front->length == bytes.size() &&
                std::memcmp(front->key, bytes.data(), bytes.size()) == 0) {
                out.insert(out.end(), front->ids, front->ids + front->count);
                return;
            }
        }
        // The caller's vector may already hold ids of earlier words, so only those appended from
        // here on belong to this word.
        size_t before = out.size();
        tokenizeByteLevelShared(bytes, out);
        size_t n = out.size() - before;
        // Words that give more than 8 ids do not fit an entry and are left to the shared cache. A
        // stored word simply replaces whatever was in its slot.
        if (front && n <= 8) {
            front->hash = h;
            front->owner = instance;
            front->length = static_cast<uint8_t>(bytes.size());
            front->count = static_cast<uint8_t>(n);
            std::memcpy(front->key, bytes.data(), bytes.size());
            std::copy(out.begin() + static_cast<long>(before), out.end(), front->ids);
        }
    }

    // Slower path behind the per-thread cache. The lock is held for the look-up and the store but
    // not for the merging, so two threads may work out the same new word at once; both reach the
    // same ids.
    void tokenizeByteLevelShared(std::string_view bytes, std::vector<int32_t>& out) const {
        bool cacheable = bytes.size() <= 128;
        if (cacheable) {
            std::lock_guard lock(cacheMutex);
            if (rawCache.lookup(bytes, out)) return;
        }
        std::vector<int32_t> ids;
        std::string mapped = unicode::toByteLevel(bytes);
        // With ignoreMerges, a word that is itself a token is taken whole; a word that is not
        // still goes through the merges.
        auto whole = ignoreMerges ? vocab.find(mapped) : std::nullopt;
        if (whole) ids.push_back(*whole);
        else merge(mapped, ids);
        out.insert(out.end(), ids.begin(), ids.end());
        if (cacheable) {
            std::lock_guard lock(cacheMutex);
            rawCache.store(bytes, ids);
        }
    }

    // Metaspace vocabularies (SentencePiece style) see whole texts as one piece. A point before
    // a "▁" can be split at when no token joins the scalar before it to a "▁": then no merge
    // crosses it and both sides merge independently, as the same result. Holds the scalars
    // that do join a following "▁" in some token.
    bool hasSpaceMark = false;
    std::vector<char32_t> joinsSpaceMark;

    // Collects joinsSpaceMark by scanning the vocabulary's tokens, so it must run once the
    // vocabulary is filled. A token "a▁b" adds 'a', while "▁the" only sets hasSpaceMark because
    // nothing precedes its mark.
    void findSpaceMarkJoins() {
        static const std::string mark = "\xE2\x96\x81";
        for (size_t id = 0; id < vocab.size(); ++id) {
            const std::string* t = vocab.token(static_cast<int32_t>(id));
            if (!t) continue;
            for (size_t at = t->find(mark); at != std::string::npos; at = t->find(mark, at + 3)) {
                hasSpaceMark = true;
                if (at == 0) continue;
                // Steps back over UTF-8 continuation bytes (10xxxxxx) to the first byte of the
                // scalar before the mark.
                size_t p = at - 1;
                while (p > 0 && (static_cast<unsigned char>((*t)[p]) & 0xC0) == 0x80) --p;
                size_t q = p;
                char32_t c = unicode::decodeOne(*t, q);
                // A mark that follows another mark is not recorded, because tokenize never splits
                // between two marks in the first place.
                if (c != 0x2581 && std::find(joinsSpaceMark.begin(), joinsSpaceMark.end(), c) == joinsSpaceMark.end()) joinsSpaceMark.push_back(c);
            }
        }
    }

    void tokenize(const std::string& piece, std::vector<int32_t>& out) const override {
        if (piece.empty()) return;
        // Long pieces are cut so that each part merges on its own, and parts of up to 256 bytes
        // can be served from the cache. Shorter pieces are cacheable as they are.
        if (piece.size() > 256 && hasSpaceMark) {
            size_t start = 0, pos = 0;
            char32_t prev = 0;
            bool split = false;
            while (pos < piece.size()) {
                size_t at = pos;
                char32_t c = unicode::decodeOne(piece, pos);
                // Splits before the first mark of a run only: "ab▁▁c" becomes "ab" and "▁▁c",
                // provided 'b' is not in joinsSpaceMark. The test at > start prevents an empty
                // part when the text begins with a mark.
                if (c == 0x2581 && at > start && prev != 0x2581 &&
                    std::find(joinsSpaceMark.begin(), joinsSpaceMark.end(), prev) == joinsSpaceMark.end()) {
                    tokenizeWord(piece.substr(start, at - start), out);
                    start = at;
                    split = true;
                }
                prev = c;
            }
            if (split) {
                tokenizeWord(piece.substr(start), out);
                return;
            }
        }
        tokenizeWord(piece, out);
    }

    void tokenizeWord(const std::string& piece, std::vector<int32_t>& out) const {
        if (ignoreMerges) {
            if (auto id = vocab.find(piece)) {
                out.push_back(*id);
                return;
            }
        }
        bool cacheable = piece.size() <= 256;
        if (cacheable) {
            std::lock_guard lock(cacheMutex);
            if (cache.lookup(piece, out)) return;
        }
        std::vector<int32_t> ids;
        // merge replaces the contents of the vector it is given, so it gets a fresh one instead of
        // out. The same vector then holds exactly this word's ids for the cache.
        merge(piece, ids);
        out.insert(out.end(), ids.begin(), ids.end());
        if (cacheable) {
            std::lock_guard lock(cacheMutex);
            cache.store(piece, ids);
        }
    }

    // Gives each character a starting id, then applies the merges. A character without a token
    // falls back to its byte tokens, then to the unknown token, and is dropped when there is
    // neither.
    void merge(const std::string& piece, std::vector<int32_t>& ids) const {
        std::vector<int32_t> syms;
        syms.reserve(piece.size());
        bool lastUnk = false;
        size_t pos = 0;
        std::string buf;
        while (pos < piece.size()) {
            size_t start = pos;
            unicode::decodeOne(piece, pos);
            std::string_view ch(piece.data() + start, pos - start);
            std::optional<int32_t> id;
            if (prefix.empty() && suffix.empty()) {
                id = vocab.find(ch);
            } else {
                // The prefix marks characters after the first and the suffix marks the last one.
                // With prefix "##" and suffix "</w>", "ab" is looked up as "a" and "##b</w>"; a
                // single character gets the suffix alone.
                buf.clear();
                if (start > 0) buf += prefix;
                buf += ch;
                if (pos == piece.size()) buf += suffix;
                id = vocab.find(buf);
            }
            if (id) {
                syms.push_back(*id);
                lastUnk = false;
                continue;
            }
            if (byteFallback && appendByteFallback(byteIds, std::string_view(piece).substr(start, pos - start), syms)) {
                lastUnk = false;
                continue;
            }
            if (unk) {
                // With fuseUnk, a run of unknown characters yields one id; any known character or
                // byte fallback in between starts a new run.
                if (!(fuseUnk && lastUnk)) syms.push_back(*unk);
                lastUnk = true;
            }
        }
        applyMerges(syms);
        ids = std::move(syms);
    }

    // The key must be built just as makeBpe builds it. Going through uint32_t keeps a sign from
    // spreading into the left id's half.
    const Merge* findMerge(int32_t a, int32_t b) const {
        return merges.find((uint64_t(uint32_t(a)) << 32) | uint32_t(b));
    }

    // Both branches follow one rule, lowest rank first and leftmost among equals, so the length of
    // a word affects only the speed. A change to the order in one must be made in the other.
    void applyMerges(std::vector<int32_t>& syms) const {
        size_t n = syms.size();
        if (n < 2) return;
        if (n <= 48) {
            // Short words: repeatedly merge the best-ranked pair, leftmost first.
            while (syms.size() > 1) {
                int32_t best = std::numeric_limits<int32_t>::max();
                size_t at = 0;
                int32_t newId = 0;
                for (size_t i = 0; i + 1 < syms.size(); ++i) {
                    const Merge* m = findMerge(syms[i], syms[i + 1]);
                    // The strict comparison keeps the leftmost of several pairs with the same
                    // rank.
                    if (m && m->rank < best) { best = m->rank; at = i; newId = m->id; }
                }
                if (best == std::numeric_limits<int32_t>::max()) break;
                syms[at] = newId;
                syms.erase(syms.begin() + static_cast<long>(at) + 1);
            }
            return;
        }
        // A doubly linked list over array indices, with -1 for no neighbour. A merge keeps the
        // left node and unlinks the right one, so node 0 stays the head.
        struct Node { int32_t id; int32_t prev, next; };
        std::vector<Node> nodes(n);
        for (size_t i = 0; i < n; ++i) nodes[i] = {syms[i], int32_t(i) - 1, i + 1 < n ? int32_t(i + 1) : -1};
        // Stores the two ids seen when the pair was queued, so that a pair changed by a later
        // merge can be recognised when it is popped.
        struct Cand { int32_t rank, pos, left, right, id; };
        // priority_queue puts the largest element on top, so the comparison is reversed to bring
        // up the lowest rank, then the lowest position.
        auto cmp = [](const Cand& a, const Cand& b) { return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos; };
        std::priority_queue<Cand, std::vector<Cand>, decltype(cmp)> heap(cmp);
        auto consider = [&](int32_t p) {
            if (p < 0) return;
            int32_t q = nodes[p].next;
            if (q < 0) return;
            if (const Merge* m = findMerge(nodes[p].id, nodes[q].id)) heap.push({m->rank, p, nodes[p].id, nodes[q].id, m->id});
        };
        for (size_t i = 0; i + 1 < n; ++i) consider(int32_t(i));
        while (!heap.empty()) {
            Cand c = heap.top();
            heap.pop();
            Node& left = nodes[c.pos];
            // Outdated candidates are skipped here instead of being removed from the heap. For a b
            // c with (b,c) ranked before (a,b), joining b and c changes node 1, so the queued
            // (a,b) no longer finds b on its right. An unlinked node has id -1, which matches no
            // candidate.
            if (left.id != c.left || left.next < 0) continue;
            Node& right = nodes[left.next];
            if (right.id != c.right) continue;
            left.id = c.id;
            int32_t after = right.next;
            right.id = -1;
            left.next = after;
            if (after >= 0) nodes[after].prev = c.pos;
            // Only the pairs on either side of the new token have changed, so only these two need
            // queuing.
            consider(left.prev);
            consider(c.pos);
        }
        syms.clear();
        for (int32_t p = 0; p >= 0; p = nodes[p].next) syms.push_back(nodes[p].id);
    }
};

std::unique_ptr<Model> makeBpe(json::Element e) {
    auto m = std::make_unique<BpeModel>();
    auto vocab = json::field(e, "vocab");
    if (!vocab) json::malformed("BPE model without \"vocab\"");
    readVocabObject(*vocab, m->vocab);
    // "dropout" only matters for training: encoding here is always deterministic.
    m->unkToken = json::string(e, "unk_token");
    m->byteFallback = json::boolean(e, "byte_fallback", false);
    m->fuseUnk = json::boolean(e, "fuse_unk", false);
    m->ignoreMerges = json::boolean(e, "ignore_merges", false);
    m->prefix = json::string(e, "continuing_subword_prefix");
    m->suffix = json::string(e, "end_of_word_suffix");
    // The steps from here depend on what is loaded above: finish needs the vocabulary and
    // unkToken, and resolving merges needs the vocabulary's ids and the prefix.
    m->finish();
    m->findSpaceMarkJoins();
    auto merges = json::field(e, "merges");
    if (merges) {
        if (!merges->is_array()) json::malformed("\"merges\" is not a list");
        simdjson::dom::array list(*merges);
        m->merges.reserve(list.size());
        // Copied to a vector because a simdjson array is walked from its start, whereas the
        // threads below need direct access by index.
        std::vector<json::Element> items;
        items.reserve(list.size());
        for (auto item : list) items.push_back(item);
        // Resolving a merge is three vocabulary look-ups; they run in batches (so that the
        // memory accesses overlap) on a few threads, and the results go into the map in rank order.
        struct Resolved {
            uint64_t key;
            BpeModel::Merge merge;
        };
        // Sized in advance, so each thread writes only the elements of its own range and no lock
        // is needed.
        std::vector<Resolved> resolved(items.size());
        auto resolveRange = [&](size_t from, size_t to) {
            constexpr size_t batch = 64;
            std::string joined[batch];
            std::string_view keys[batch * 3];
            int32_t ids[batch * 3];
            for (size_t index = from; index < to; index += batch) {
                size_t n = std::min(batch, to - index);
                for (size_t k = 0; k < n; ++k) {
                    auto item = items[index + k];
                    std::string_view a, b;
                    if (item.is_string()) {
                        std::string_view s(item);
                        // The search starts at the second character so that a left token may
                        // itself begin with a space: " a b" splits into " a" and "b".
                        size_t sp = s.find(' ', 1);
                        if (sp == std::string_view::npos) json::malformed("merge without a space");
                        a = s.substr(0, sp);
                        b = s.substr(sp + 1);
                    } else if (item.is_array()) {
                        simdjson::dom::array pair(item);
                        if (pair.size() != 2 || !pair.at(0).is_string() || !pair.at(1).is_string()) json::malformed("merge is not a pair of strings");
                        a = std::string_view(pair.at(0));
                        b = std::string_view(pair.at(1));
                    } else {
                        json::malformed("merge is neither a string nor a pair");
                    }
                    std::string_view rest = b;
                    // The right token loses its continuation prefix when joined: "play" and
                    // "##ing" give "playing", which must be in the vocabulary too.
                    if (!m->prefix.empty() && rest.substr(0, m->prefix.size()) == m->prefix) rest.remove_prefix(m->prefix.size());
                    joined[k].assign(a);
                    joined[k].append(rest);
                    keys[3 * k] = a;
                    keys[3 * k + 1] = b;
                    // This view points into joined[k], which must stay unchanged until findBatch
                    // has run.
                    keys[3 * k + 2] = joined[k];
                }
                m->vocab.findBatch(keys, 3 * n, ids);
                for (size_t k = 0; k < n; ++k) {
                    int32_t ia = ids[3 * k], ib = ids[3 * k + 1], ij = ids[3 * k + 2];
                    if (ia < 0 || ib < 0 || ij < 0) json::malformed("merge of tokens outside the vocabulary");
                    // The position in the whole list becomes the rank, so it does not depend on
                    // which thread or batch handled the merge.
                    resolved[index + k] = {(uint64_t(uint32_t(ia)) << 32) | uint32_t(ib), {static_cast<int32_t>(index + k), ij}};
                }
            }
        };
        // Short lists are not worth starting threads for. hardware_concurrency may return 0 when
        // the count is unknown, and the clamp turns that into 1.
        size_t threads = items.size() < 20000 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
        std::vector<std::exception_ptr> errors(threads);
        std::vector<std::thread> workers;
        // Rounded up so that the ranges cover every item: 20001 merges on 4 threads give 5001
        // each, and the last range is cut to 4998.
        size_t per = (items.size() + threads - 1) / threads;
        for (size_t t = 1; t < threads; ++t)
            workers.emplace_back([&, t] {
                // An exception that leaves a thread's function ends the program, so it is kept and
                // rethrown on the calling thread.
                try {
                    resolveRange(std::min(items.size(), t * per), std::min(items.size(), (t + 1) * per));
                } catch (...) {
                    errors[t] = std::current_exception();
                }
            });
        // The calling thread does the first range itself. Its exception is held back too, because
        // destroying a thread that has not been joined would also end the program.
        try {
            resolveRange(0, std::min(items.size(), per));
        } catch (...) {
            errors[0] = std::current_exception();
        }
        for (auto& w : workers) w.join();
        for (auto& e : errors)
            if (e) std::rethrow_exception(e);
        for (auto& r : resolved) m->merges.tryEmplace(r.key, r.merge);
    }
    return m;
}

// A byte trie over the pieces of a Unigram vocabulary.
class PieceTrie {
public:
    // Node 0 is the root and exists from the start, so the empty prefix is always a valid place to
    // begin.
    PieceTrie() : nodes(1) {}
    void insert(std::string_view s, int32_t id) {
        uint32_t node = 0;
        for (unsigned char c : s) {
            // An edge is found by parent node and byte in one number: node 3 with byte 0x41 has
            // the key 3 * 256 + 65 = 833.
            uint64_t key = (uint64_t(node) << 8) | c;
            auto it = edges.find(key);
            if (it == edges.end()) {
                nodes.push_back({});
                it = edges.emplace(key, uint32_t(nodes.size() - 1)).first;
            }
            node = it->second;
        }
        // A piece inserted twice keeps the later id. An empty piece lands on the root, which
        // prefixes never reports because it checks a node only after following an edge.
        nodes[node].id = id;
    }
    // Calls f(endOffset, id) for every piece that starts at `start`.
    template <typename F> void prefixes(std::string_view s, size_t start, F&& f) const {
        uint32_t node = 0;
        for (size_t i = start; i < s.size(); ++i) {
            auto it = edges.find((uint64_t(node) << 8) | static_cast<unsigned char>(s[i]));
            if (it == edges.end()) return;
            node = it->second;
            if (nodes[node].id >= 0) f(i + 1, nodes[node].id);
        }
    }

private:
    struct N { int32_t id = -1; };
    std::vector<N> nodes;
    std::unordered_map<uint64_t, uint32_t> edges;
};

// Each piece has a score, and the chosen split is the one with the highest sum. scores is indexed
// by token id, so it must grow in step with the vocabulary.
class UnigramModel : public Model {
public:
    Vocabulary vocab;
    std::vector<double> scores;
    PieceTrie trie;
    std::optional<int32_t> unk;
    bool byteFallback = false;
    double unkScore = 0;
    int32_t byteIds[256];

    std::optional<int32_t> tokenToId(std::string_view t) const override { return vocab.find(t); }
    const std::string* idToToken(int32_t id) const override { return vocab.token(id); }
    size_t vocabSize() const override { return vocab.size(); }
    std::optional<std::string> unknownToken() const override {
        // The unknown id may name an empty piece, which the vocabulary keeps as no token.
        const std::string* t = unk ? vocab.token(*unk) : nullptr;
        if (!t) return std::nullopt;
        return *t;
    }

    void tokenize(const std::string& s, std::vector<int32_t>& out) const override {
        size_t n = s.size();
        if (!n) return;
        struct Best { double score; size_t from; int32_t id; bool reached; };
        // best[i] describes the best split of the first i bytes: its score, where its last piece
        // starts and that piece's id. With scores a = -1, b = -2 and ab = -2.5, best[2] for "ab"
        // is -2.5 from 0, since a then b totals -3.
        std::vector<Best> best(n + 1, {0, 0, -1, false});
        best[0].reached = true;
        size_t pos = 0;
        while (pos < n) {
            size_t next = pos;
            unicode::decodeOne(s, next);
            if (best[pos].reached) {
                bool single = false;
                double base = best[pos].score;
                trie.prefixes(s, pos, [&](size_t end, int32_t id) {
                    double sc = base + scores[size_t(id)];
                    // On equal scores the earlier entry stays. Starts are visited from left to
                    // right, so that is the longer last piece.
                    if (!best[end].reached || sc > best[end].score) best[end] = {sc, pos, id, true};
                    if (end == next) single = true;
                });
                // A character with no piece of its own gets an unknown step. That makes every
                // character boundary reachable, so the walk back from the end always finds a path.
                if (!single) {
                    double sc = base + unkScore;
                    if (!best[next].reached || sc > best[next].score) best[next] = {sc, pos, -2, true};
                }
            }
            pos = next;
        }
        std::vector<std::pair<size_t, int32_t>> path; // start, id (-2 = unknown)
        // Following from gives the pieces last to first, which is why the loop below counts down
        // and takes a piece's end from path[k - 1].
        for (size_t at = n; at > 0; at = best[at].from) path.emplace_back(best[at].from, best[at].id);
        bool lastUnk = false;
        for (size_t k = path.size(); k-- > 0;) {
            auto [start, id] = path[k];
            size_t end = k == 0 ? n : path[k - 1].first;
            if (id >= 0) {
                out.push_back(id);
                lastUnk = false;
                continue;
            }
            if (byteFallback && appendByteFallback(byteIds, std::string_view(s).substr(start, end - start), out)) {
                lastUnk = false;
                continue;
            }
            // Neighbouring unknown characters share one unknown id; a known piece or byte fallback
            // between them ends the run.
            if (unk && !lastUnk) out.push_back(*unk);
            lastUnk = true;
        }
    }
};

// Token ids are the positions in the list, so the vocabulary, the scores and the trie are filled
// together, one entry at a time.
std::unique_ptr<Model> makeUnigram(json::Element e) {
    auto m = std::make_unique<UnigramModel>();
    auto vocab = json::field(e, "vocab");
    if (!vocab || !vocab->is_array()) json::malformed("Unigram model without a \"vocab\" list");
    double minScore = std::numeric_limits<double>::max();
    int32_t id = 0;
    for (auto item : simdjson::dom::array(*vocab)) {
        if (!item.is_array()) json::malformed("Unigram vocabulary entry is not a pair");
        simdjson::dom::array pair(item);
        if (pair.size() != 2 || !pair.at(0).is_string() || !pair.at(1).is_number()) json::malformed("Unigram vocabulary entry is not [piece, score]");
        std::string piece(std::string_view(pair.at(0)));
        double score = pair.at(1).is_double() ? double(pair.at(1)) : static_cast<double>(int64_t(pair.at(1)));
        m->vocab.add(piece, id);
        m->scores.push_back(score);
        m->trie.insert(piece, id);
        minScore = std::min(minScore, score);
        ++id;
    }
    // An unknown character costs 10 more than the worst piece: a lowest score of -12.5 gives
    // -22.5. An empty vocabulary gives -10.
    m->unkScore = (id ? minScore : 0) - 10.0;
    int64_t unkId = json::integer(e, "unk_id", -1);
    // A missing or out-of-range unk_id leaves the model without an unknown token, and unknown
    // characters then produce nothing unless byte fallback covers them.
    if (unkId >= 0 && unkId < id) m->unk = static_cast<int32_t>(unkId);
    m->byteFallback = json::boolean(e, "byte_fallback", false);
    for (int b = 0; b < 256; ++b) m->byteIds[b] = m->vocab.find(byteToken(static_cast<unsigned char>(b))).value_or(-1);
    return m;
}

// Splits a word greedily, with the longest matching token first and prefix added to every piece
// after the first: "playing" becomes "play" and "##ing" when no longer match exists.
class WordPieceModel : public Model {
public:
    Vocabulary vocab;
    std::string unkToken = "[UNK]";
    std::string prefix = "##";
    size_t maxChars = 100;

    std::optional<int32_t> tokenToId(std::string_view t) const override { return vocab.find(t); }
    const std::string* idToToken(int32_t id) const override { return vocab.token(id); }
    size_t vocabSize() const override { return vocab.size(); }
    std::optional<std::string> unknownToken() const override { return unkToken; }

    void tokenize(const std::string& s, std::vector<int32_t>& out) const override {
        std::vector<uint32_t> offsets;
        std::vector<char32_t> cps;
        unicode::decode(s, cps, offsets);
        auto unk = vocab.find(unkToken);
        // The limit counts characters, not bytes. A longer word becomes a single unknown token
        // without any search.
        if (cps.size() > maxChars) {
            if (unk) out.push_back(*unk);
            return;
        }
        std::vector<int32_t> pieces;
        size_t start = 0;
        std::string buf;
        while (start < cps.size()) {
            size_t end = cps.size();
            std::optional<int32_t> found;
            while (end > start) {
                buf.clear();
                if (start > 0) buf += prefix;
                // end starts at cps.size(), so offsets must have one entry more than there are
                // characters, holding the end of the text.
                buf.append(s, offsets[start], offsets[end] - offsets[start]);
                if ((found = vocab.find(buf))) break;
                --end;
            }
            // One part without a match makes the whole word unknown. The pieces are collected
            // apart from out so that none of them are emitted in that case.
            if (!found) {
                if (unk) out.push_back(*unk);
                return;
            }
            pieces.push_back(*found);
            start = end;
        }
        out.insert(out.end(), pieces.begin(), pieces.end());
    }
};

class WordLevelModel : public Model {
public:
    Vocabulary vocab;
    std::string unkToken;
    std::optional<int32_t> tokenToId(std::string_view t) const override { return vocab.find(t); }
    const std::string* idToToken(int32_t id) const override { return vocab.token(id); }
    size_t vocabSize() const override { return vocab.size(); }
    std::optional<std::string> unknownToken() const override {
        if (unkToken.empty()) return std::nullopt;
        return unkToken;
    }
    // Looks up the word as a whole; when neither it nor the unknown token is in the vocabulary,
    // nothing is appended.
    void tokenize(const std::string& s, std::vector<int32_t>& out) const override {
        if (auto id = vocab.find(s)) out.push_back(*id);
        else if (auto u = vocab.find(unkToken)) out.push_back(*u);
    }
};

} // namespace

std::unique_ptr<Model> Model::fromJson(const simdjson::dom::element& e) {
    if (!e.is_object()) json::malformed("\"model\" is not an object");
    std::string t = json::string(e, "type");
    // The order of the tests matters: a BPE model may also have continuing_subword_prefix, so
    // merges is tested first. A field set to null counts as absent.
    if (t.empty()) {
        // Old files leave the type out; the fields tell.
        if (json::field(e, "merges")) t = "BPE";
        else if (json::field(e, "unk_id")) t = "Unigram";
        else if (json::field(e, "continuing_subword_prefix")) t = "WordPiece";
        else t = "WordLevel";
    }
    if (t == "BPE") return makeBpe(e);
    if (t == "Unigram") return makeUnigram(e);
    if (t == "WordPiece") {
        auto m = std::make_unique<WordPieceModel>();
        auto vocab = json::field(e, "vocab");
        if (!vocab) json::malformed("WordPiece model without \"vocab\"");
        readVocabObject(*vocab, m->vocab);
        m->unkToken = json::string(e, "unk_token", "[UNK]");
        m->prefix = json::string(e, "continuing_subword_prefix", "##");
        // Raised to at least 1 before the cast, since a negative limit would turn into a huge
        // size_t.
        m->maxChars = static_cast<size_t>(std::max<int64_t>(1, json::integer(e, "max_input_chars_per_word", 100)));
        return m;
    }
    if (t == "WordLevel") {
        auto m = std::make_unique<WordLevelModel>();
        auto vocab = json::field(e, "vocab");
        if (!vocab) json::malformed("WordLevel model without \"vocab\"");
        readVocabObject(*vocab, m->vocab);
        m->unkToken = json::string(e, "unk_token");
        return m;
    }
    throw TokenizerFileError("Unsupported tokenizer model in tokenizer file: " + t);
}

} // namespace tokenizers
