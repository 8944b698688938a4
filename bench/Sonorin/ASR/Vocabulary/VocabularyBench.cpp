// The three hot paths of vocabulary boosting, each against a baseline measured in the
// same run:
// - spotting 10 terms of 4-8 tokens in 15 s of CTC log-probabilities (188 × 1025)
//   against a naive spotter that reruns a CTC Viterbi from every start frame (the best
//   scores are checked equal);
// - term-centric rescoring of a 40-word, 11 s window against 100 terms, as a multiple of
//   real time;
// - BK-tree search over 10,000 vocabulary-like terms at distance 2 against measuring
//   every term (the result sets are checked equal).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonorin/ASR/Vocabulary/BKTree.h"
#include "Sonorin/ASR/Vocabulary/CtcKeywordSpotter.h"
#include "Sonorin/ASR/Vocabulary/VocabularyRescorer.h"
#include "Sonorin/Shared/StringUtils.h"

namespace {

using namespace sonorin;
using Clock = std::chrono::steady_clock;

// 188 frames at the 0.08 s frame step passed to the spotter cover about 15 s (188 × 0.08 = 15.04).
constexpr int kFrames = 188;
constexpr int kClasses = 1025;
// The blank is the last class, so the random keyword tokens, drawn from 0 to 1023, can never
// coincide with it.
constexpr int kBlank = 1024;
// The lowest finite float marks an unreachable Viterbi state; any score at or below half of it is
// pinned back to this value so it never drifts.
constexpr float kUnreachable = -std::numeric_limits<float>::max();

// Log-softmax rows of random logits, peaky as CTC outputs are (the blank dominates every
// frame), with `spoken` token sequences made likely at the given frames.
LogProbMatrix randomLogProbs(int frames, std::mt19937& random,
                             const std::vector<std::pair<int, std::vector<int>>>& spoken = {}) {
    std::normal_distribution<float> logit(0.0f, 1.0f);
    LogProbMatrix raw(static_cast<std::size_t>(frames), std::vector<float>(kClasses));
    for (auto& row : raw) {
        for (float& v : row) v = logit(random);
        // A +15 bias makes the blank win every frame that no spoken token overrides.
        row[kBlank] += 15.0f;
    }
    // Token k of a spoken sequence gets +25 at frame first + k, enough to beat the blank's +15.
    // Tokens that would fall past the last frame are dropped, and boosts from overlapping
    // sequences add up.
    for (const auto& [first, ids] : spoken)
        for (std::size_t k = 0; k < ids.size() && first + static_cast<int>(k) < frames; ++k)
            raw[static_cast<std::size_t>(first) + k][static_cast<std::size_t>(ids[k])] += 25.0f;
    // The rows are normalised with the spotter's own routine, so the fast and the naive spotter
    // read the very same matrix.
    return CtcKeywordSpotter::applyLogSoftmax(raw, kBlank, 1.0f, 0.0f);
}

// The naive spotter: for every start frame, a CTC Viterbi over the keyword's tokens with
// blanks between them whose first token is emitted at that frame; the best whole-keyword
// score over all starts and ends, per token.
float naiveBestScore(const LogProbMatrix& lp, const std::vector<int>& keyword) {
    const int T = static_cast<int>(lp.size());
    const int K = static_cast<int>(keyword.size());
    // There are 2K + 1 states, blanks around and between the tokens: for K = 2 the states are
    // blank, t0, blank, t1, blank.
    const int S = 2 * K + 1;
    std::vector<int> symbol(static_cast<std::size_t>(S));
    // Odd states hold tokens and even states hold the blank.
    for (int s = 0; s < S; ++s) symbol[static_cast<std::size_t>(s)] = s % 2 ? keyword[static_cast<std::size_t>(s / 2)] : kBlank;
    float best = kUnreachable;
    std::vector<float> previous(static_cast<std::size_t>(S)), current(static_cast<std::size_t>(S));
    // The whole Viterbi is rerun from every start frame, which makes the cost O(T² · S). That cost
    // is the baseline being beaten.
    for (int start = 0; start < T; ++start) {
        std::fill(previous.begin(), previous.end(), kUnreachable);
        // Only state 1 is seeded, forcing the keyword's first token to be emitted exactly at
        // `start`. The leading blank state 0 is never entered.
        previous[1] = lp[static_cast<std::size_t>(start)][static_cast<std::size_t>(symbol[1])];
        // A one-token keyword is already complete at its start frame.
        if (K == 1) best = std::max(best, previous[1]);
        for (int t = start + 1; t < T; ++t) {
            const auto& row = lp[static_cast<std::size_t>(t)];
            for (int s = 1; s < S; ++s) {
                float chosen = previous[static_cast<std::size_t>(s)];
                chosen = std::max(chosen, previous[static_cast<std::size_t>(s - 1)]);
                // Skipping the blank between two tokens is allowed only into a token state whose
                // token differs from the previous one. Repeated tokens need a blank between them,
                // as in CTC.
                if (s >= 3 && s % 2 == 1 && symbol[static_cast<std::size_t>(s)] != symbol[static_cast<std::size_t>(s - 2)])
                    chosen = std::max(chosen, previous[static_cast<std::size_t>(s - 2)]);
                // An unreachable predecessor keeps the state unreachable instead of adding a
                // log-probability to it.
                current[static_cast<std::size_t>(s)] =
                    chosen <= kUnreachable / 2 ? kUnreachable : chosen + row[static_cast<std::size_t>(symbol[static_cast<std::size_t>(s)])];
            }
            // State 0 stays unreachable because every path here has already emitted its first
            // token.
            current[0] = kUnreachable;
            std::swap(previous, current);
            // A keyword may end on its last token or on the trailing blank, at any frame.
            best = std::max({best, previous[static_cast<std::size_t>(S - 2)], previous[static_cast<std::size_t>(S - 1)]});
        }
    }
    // Dividing by the token count gives the per-token score that the check in BM_SpotTenTerms
    // compares against.
    return best / static_cast<float>(K);
}

struct SpottingScene {
    LogProbMatrix logProbs;
    CustomVocabularyContext vocabulary;
    SpottingScene() {
        // A fixed seed makes the terms, their placement and the logits the same on every run.
        std::mt19937 random(11);
        // Term lengths are 4 to 8 tokens, and token ids never reach the blank.
        std::uniform_int_distribution<int> token(0, kBlank - 1), length(4, 8);
        std::vector<std::pair<int, std::vector<int>>> spoken;
        for (int i = 0; i < 10; ++i) {
            std::vector<int> ids(static_cast<std::size_t>(length(random)));
            for (int& id : ids) id = token(random);
            // The three nullopt fields are left unset; the token ids are what the spotter searches
            // for.
            vocabulary.terms.emplace_back("term" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt, ids);
            // Only the even terms are spoken, starting at frames 10, 44, 78, 112 and 146. The last
            // one ends by frame 153 at most, well inside the 188 frames.
            if (i % 2 == 0) spoken.push_back({10 + i * 17, ids});
        }
        // The same generator continues here, so the logits depend on the term draws made above.
        logProbs = randomLogProbs(kFrames, random, spoken);
    }
};

// The scene is built once, on first use, and shared by both spotting benchmarks.
const SpottingScene& spottingScene() {
    static const SpottingScene scene;
    return scene;
}

// Seconds per call: the best of `batches` batches of `calls` calls (the machine's other
// load only ever adds time; short batches are likelier to run undisturbed).
template <class F>
double secondsPerCall(F&& f, int calls, int batches = 5) {
    double best = std::numeric_limits<double>::infinity();
    for (int batch = 0; batch < batches; ++batch) {
        const auto start = Clock::now();
        // Each batch is timed as a whole and divided by `calls`; the best per-call figure across
        // batches is kept.
        for (int i = 0; i < calls; ++i) f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
    }
    return best;
}

void BM_SpotTenTerms(benchmark::State& state) {
    const SpottingScene& scene = spottingScene();
    const CtcKeywordSpotter spotter(CtcModels{}, kBlank);
    // Equal best scores, term by term.
    for (const auto& term : scene.vocabulary.terms) {
        // Every scene term has token ids set, so dereferencing the optional is sound here.
        const auto& ids = *term.ctcTokenIds;
        const auto tables = CtcDPAlgorithm::fillDPTable(scene.logProbs, ids, kBlank);
        float best = kUnreachable;
        // dp(r, K) is read for every end row r from 1 to kFrames. The maximum is the best
        // whole-keyword score ending anywhere, matching the naive spotter's search over all ends.
        for (int r = 1; r <= kFrames; ++r) best = std::max(best, tables.dp(r, static_cast<int>(ids.size())));
        best /= static_cast<float>(ids.size());
        const float naive = naiveBestScore(scene.logProbs, ids);
        // The tolerance is relative with a floor of 1. For a naive score of -20 the scores may
        // differ by at most 2e-3; for -0.5 the limit is 1e-4.
        if (std::abs(best - naive) > 1e-4f * std::max(1.0f, std::abs(naive)))
            throw std::logic_error("the spotter and the naive spotter disagree on " + term.text);
    }
    for (auto _ : state) {
        auto result = spotter.findDetections(scene.logProbs, 0.08, scene.vocabulary, -8.0f);
        benchmark::DoNotOptimize(result);
    }
    // Ten calls per batch over 40 batches yields the best-case time of one findDetections call.
    const double ours = secondsPerCall(
        [&] { benchmark::DoNotOptimize(spotter.findDetections(scene.logProbs, 0.08, scene.vocabulary, -8.0f)); }, 10, 40);
    // The same with the result that also carries a copy of the log-probabilities.
    const double withCopy = secondsPerCall(
        [&] { benchmark::DoNotOptimize(spotter.spotKeywordsFromLogProbs(scene.logProbs, 0.08, scene.vocabulary, -8.0f)); },
        50);
    // The naive spotter is slow, so each batch is a single pass over all ten terms, repeated 20
    // times.
    const double naive = secondsPerCall(
        [&] {
            for (const auto& term : scene.vocabulary.terms) benchmark::DoNotOptimize(naiveBestScore(scene.logProbs, *term.ctcTokenIds));
        },
        1, 20);
    // One extra untimed call supplies the detection count for the report.
    state.counters["detections"] =
        static_cast<double>(spotter.findDetections(scene.logProbs, 0.08, scene.vocabulary, -8.0f).size());
    state.counters["naive_ms"] = naive * 1e3;
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["x_faster_than_naive"] = naive / ours;
    state.counters["x_faster_with_matrix_copy"] = naive / withCopy;
}
BENCHMARK(BM_SpotTenTerms)->Unit(benchmark::kMillisecond);

void BM_NaiveSpotTenTerms(benchmark::State& state) {
    const SpottingScene& scene = spottingScene();
    for (auto _ : state)
        for (const auto& term : scene.vocabulary.terms) benchmark::DoNotOptimize(naiveBestScore(scene.logProbs, *term.ctcTokenIds));
}
BENCHMARK(BM_NaiveSpotTenTerms)->Unit(benchmark::kMillisecond);

// --- Rescoring -----------------------------------------------------------------------

const std::vector<std::string> kWords = {
    "the", "team", "shipped", "a", "new", "build", "of", "the", "dictation", "app", "yesterday", "and", "we",
    "tested", "it", "with", "cooper", "nettys", "running", "on", "three", "nodes", "while", "jon", "smith",
    "reviewed", "the", "release", "notes", "for", "voxel", "and", "sonoran", "before", "lunch", "at", "the",
    "office", "near", "tarnwick"};

const std::vector<std::string> kTerms = {
    "Kubernetes", "John Smith", "Voxelle", "Sonorin", "Tarnwick", "OpenAI", "PostgreSQL", "TensorFlow", "PyTorch",
    "Grafana", "Prometheus", "Elasticsearch", "Kibana", "Terraform", "Ansible", "Jenkins", "GitLab", "Bitbucket",
    "Confluence", "Jira", "Slack", "Zendesk", "Salesforce", "HubSpot", "Mailchimp", "Stripe", "Twilio", "SendGrid",
    "Cloudflare", "Fastly", "Akamai", "Vercel", "Netlify", "Heroku", "DigitalOcean", "Linode", "Vultr", "Hetzner",
    "Scaleway", "OVHcloud", "Backblaze", "Wasabi", "Dropbox", "Box", "OneDrive", "SharePoint", "Teams", "Zoom",
    "Webex", "GoToMeeting", "BlueJeans", "Discord", "Telegram", "Signal", "WhatsApp", "Viber", "WeChat", "LINE",
    "KakaoTalk", "Snapchat", "Pinterest", "Reddit", "Quora", "Medium", "Substack", "Ghost", "WordPress", "Drupal",
    "Joomla", "Magento", "Shopify", "WooCommerce", "BigCommerce", "Squarespace", "Wix", "Webflow", "Figma",
    "Sketch", "InVision", "Zeplin", "Miro", "Mural", "Lucidchart", "Whimsical", "Notion", "Obsidian", "Roam",
    "Logseq", "Evernote", "OneNote", "Bear", "Craft", "Ulysses", "Scrivener", "Grammarly", "ProWritingAid",
    "Hemingway", "LanguageTool", "DeepL", "Sonoran Desert"};

struct RescoringScene {
    std::vector<VocabularyRescorer::WordTiming> words;
    LogProbMatrix logProbs;
    std::optional<VocabularyRescorer> rescorer;
    std::string transcript;
    RescoringScene() {
        const CtcTokenizer tokenizer = CtcTokenizer::load(VX_VOCABULARY_TOKENIZER_DIR);
        CustomVocabularyContext vocabulary;
        // Each term carries 10.0f in its second field and the tokenizer's ids for its text.
        for (const auto& t : kTerms) vocabulary.terms.emplace_back(t, 10.0f, std::nullopt, std::nullopt, tokenizer.encode(t));
        // resize keeps exactly the first 100 terms, or pads with default-constructed terms if
        // there are fewer.
        vocabulary.terms.resize(100);
        // 11 s: 138 frames of 0.08 s, the transcript's words spoken one after another.
        std::mt19937 random(5);
        std::vector<std::pair<int, std::vector<int>>> spoken;
        for (std::size_t i = 0; i < kWords.size(); ++i) {
            // Words start every 0.275 s and last 0.25 s. The 40th word starts at 10.725 s and ends
            // at 10.975 s, inside the 11 s window.
            const double start = 0.275 * static_cast<double>(i);
            words.push_back({kWords[i], start, start + 0.25});
            // The start frame is truncated, so the word at 0.825 s lands at frame 10. Words are
            // about 3.4 frames apart, so a longer word's tokens run into the next word's frames.
            spoken.push_back({static_cast<int>(start / 0.08), tokenizer.encode(kWords[i])});
            // The transcript is the words joined by single spaces, matching the word timings one
            // to one.
            transcript += (i ? " " : "") + kWords[i];
        }
        logProbs = randomLogProbs(138, random, spoken);
        rescorer = VocabularyRescorer::create(CtcKeywordSpotter(CtcModels{}, kBlank), vocabulary,
                                              VocabularyRescorer::Config::defaults(), VX_VOCABULARY_TOKENIZER_DIR);
    }
};

void BM_TermCentricRescoring(benchmark::State& state) {
    // The scene, tokenizer load included, is built once on the first run, before the timed loop.
    static const RescoringScene scene;
    for (auto _ : state) {
        auto out = scene.rescorer->rescoreWithConstrainedCTCTermCentric(scene.transcript, scene.words, scene.logProbs,
                                                                        0.08, 4.5f, 0.5, 0.55f);
        benchmark::DoNotOptimize(out);
    }
    const double seconds = secondsPerCall(
        [&] {
            benchmark::DoNotOptimize(scene.rescorer->rescoreWithConstrainedCTCTermCentric(
                scene.transcript, scene.words, scene.logProbs, 0.08, 4.5f, 0.5, 0.55f));
        },
        10);
    state.counters["ms_per_window"] = seconds * 1e3;
    // An 11 s window divided by the seconds one rescoring takes gives the multiple of real time.
    state.counters["x_real_time"] = 11.0 / seconds;
}
BENCHMARK(BM_TermCentricRescoring)->Unit(benchmark::kMillisecond);

// --- BK-tree ------------------------------------------------------------------------

struct TreeScene {
    std::vector<CustomVocabularyTerm> terms;
    std::vector<std::string> queries;
    std::vector<std::vector<std::uint64_t>> keys;
    std::optional<BKTree> tree;
    TreeScene() {
        // Vocabulary-like terms: names built from 2 to 5 syllables (distinct).
        std::mt19937 random(3);
        const std::vector<std::string> syllables = {"ka", "ri", "to", "na", "me", "lo", "su", "de", "vi", "ra", "po",
                                                    "li", "ne", "ba", "mo", "shi", "ter", "son", "vox", "el", "an",
                                                    "or", "in", "ex", "qu", "zen", "dra", "gol", "mir", "tak"};
        // Each word has 2 to 5 syllables drawn from the list.
        std::uniform_int_distribution<int> count(2, 5), pick(0, static_cast<int>(syllables.size()) - 1);
        auto word = [&] {
            std::string w;
            for (int i = count(random); i > 0; --i) w += syllables[static_cast<std::size_t>(pick(random))];
            return w;
        };
        std::set<std::string> distinct;
        while (distinct.size() < 10000) distinct.insert(word());
        std::vector<std::string> shuffled(distinct.begin(), distinct.end());
        // The set is sorted, so the shuffle makes the tree get its terms in random rather than
        // alphabetical order.
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        for (const auto& w : shuffled) terms.emplace_back(w);
        // The scan's term keys are computed once here, so the scan's timing covers only the
        // distance computations.
        for (const auto& t : terms) keys.push_back(StringUtils::graphemeKeys(t.textLowercased));
        // Queries near some terms (one or two edits) and random ones.
        for (int i = 0; i < 50; ++i) {
            // Index i × 37 reaches at most 1,813, always within the 10,000 terms.
            std::string q = terms[static_cast<std::size_t>(i * 37)].text;
            // One character is overwritten with 'z'. The result is a single substitution, or no
            // change when that character already was 'z'.
            q[static_cast<std::size_t>(i) % q.size()] = 'z';
            queries.push_back(q);
            // Each round adds a random word, which may or may not be a term, giving 100 queries in
            // all.
            queries.push_back(word());
        }
        tree.emplace(terms);
    }
    std::set<std::string> scan(const std::string& query) const {
        const auto q = StringUtils::graphemeKeys(query);
        std::set<std::string> out;
        for (std::size_t i = 0; i < terms.size(); ++i)
            if (StringUtils::levenshteinDistance(q, keys[i]) <= 2) out.insert(terms[i].text);
        return out;
    }
};

const TreeScene& treeScene() {
    static const TreeScene scene;
    return scene;
}

void BM_BKTreeSearch(benchmark::State& state) {
    const TreeScene& scene = treeScene();
    // Before any timing, every query's tree result must equal the full scan's result; otherwise
    // the benchmark throws.
    for (const auto& q : scene.queries) {
        std::set<std::string> found;
        for (const auto& r : scene.tree->search(q, 2)) found.insert(r.term.text);
        if (found != scene.scan(q)) throw std::logic_error("the tree and the scan disagree on " + q);
    }
    for (auto _ : state)
        for (const auto& q : scene.queries) benchmark::DoNotOptimize(scene.tree->search(q, 2));
    // The tree is timed over five calls per batch, and the slower scan over two.
    const double tree = secondsPerCall([&] {
        for (const auto& q : scene.queries) benchmark::DoNotOptimize(scene.tree->search(q, 2));
    }, 5);
    const double scan = secondsPerCall([&] {
        for (const auto& q : scene.queries) benchmark::DoNotOptimize(scene.scan(q));
    }, 2);
    state.counters["x_faster_than_scan"] = scan / tree;
}
BENCHMARK(BM_BKTreeSearch)->Unit(benchmark::kMillisecond);

void BM_DistanceToEveryTerm(benchmark::State& state) {
    const TreeScene& scene = treeScene();
    for (auto _ : state)
        for (const auto& q : scene.queries) benchmark::DoNotOptimize(scene.scan(q));
}
BENCHMARK(BM_DistanceToEveryTerm)->Unit(benchmark::kMillisecond);

}  // namespace
