/*
 * Tests the model catalogue from raw JSON to the sorted list and the shortlist. Parsers turn
 * several reply shapes into model records, benchmark enrichment replaces scores with those of a
 * snapshot, and sorting, shortlist and price scale work on the resulting records. The parsing and
 * ordering tests call these functions directly. The fetching tests run the whole path against a
 * fake local service, including what happens when one of the reads fails. An unknown price or
 * score is an empty optional throughout and is kept apart from zero, which for a price means free.
 */
#include "core/ai/model_catalogue.h"
#include "core/net/account_client.h"
#include "fakes/fake_openrouter.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
using nlohmann::json;

namespace {

// The parsers take the order-keeping JSON type, while the tests write plain json. Going through
// text converts one to the other; object keys arrive sorted, list order is unchanged.
ojson oj(const json &j) { return ojson::parse(j.dump()); }

QStringList ids(const ModelList &models) {
    QStringList out;
    for (const auto &m : models) out << m.id;
    return out;
}

// Both prices default to 0, which is a known price and makes the model free. A test that needs an
// unknown price has to reset the field. The name equals the id unless the test sets another.
ModelInfo model(const QString &id, double prompt = 0, double completion = 0) {
    ModelInfo m;
    m.id = id;
    m.name = id;
    m.prompt_price = prompt;
    m.completion_price = completion;
    return m;
}

// One frontend catalogue entry; `extra` and `endpoint_extra` are merged in.
json frontend_entry(const std::string &slug, double prompt, double completion, int requests,
                    const json &extra = json::object(), const json &endpoint_extra = json::object()) {
    // Prices go in as text, and std::to_string writes six decimals: 1e-6 becomes "0.000001" and -1
    // becomes "-1.000000". Prices far below 1e-6 would come out as zero, so tests that need such
    // prices build their models directly.
    json endpoint = {{"pricing", {{"prompt", std::to_string(prompt)}, {"completion", std::to_string(completion)}}},
                     {"routing_heuristics", {{"request_count", requests}}}};
    // Callers pass {} to skip an argument, which makes a null json, and update() throws on null.
    // The merge is shallow: a given "routing_heuristics" replaces the whole object, request_count
    // included, so it must be repeated where it matters.
    if (!endpoint_extra.is_null()) endpoint.update(endpoint_extra);
    json entry = {{"slug", slug}, {"name", slug + " name"}, {"endpoint", endpoint}};
    if (!extra.is_null()) entry.update(extra);
    return entry;
}

} // namespace

// ---- parsing -------------------------------------------------------------------------

TEST(ModelCatalogueParse, FrontendListShapesAndSkippedEntries) {
    // One entry is usable. The others are hidden, disabled, private, without a slug, without an
    // endpoint object, or not objects at all, and each of them is left out without failing the
    // list.
    const json entries = json::array({
        frontend_entry("a/visible", 1e-6, 2e-6, 10),
        frontend_entry("a/hidden", 0, 0, 1, {{"hidden", true}}),
        frontend_entry("a/disabled", 0, 0, 1, {}, {{"is_disabled", true}}),
        frontend_entry("a/private", 0, 0, 1, {}, {{"is_private", true}}),
        {{"slug", ""}, {"endpoint", json::object()}},
        {{"slug", "a/no-endpoint"}},
        {{"slug", "a/endpoint-not-object"}, {"endpoint", "x"}},
        "not an object",
    });
    // The list may stand under "data", under "models" inside "data", or under "models" at the top.
    // Any other place gives an empty result and not an error.
    const struct {
        json body;
        int count;
    } shapes[] = {
        {{{"data", entries}}, 1},
        {{{"data", {{"models", entries}}}}, 1},
        {{{"models", entries}}, 1},
        {{{"data", {{"other", entries}}}}, 0},
        {{{"data", "text"}}, 0},
        {json::array({entries}), 0},
    };
    for (const auto &s : shapes) {
        const ModelList models = parse_frontend_models(oj(s.body));
        ASSERT_EQ(int(models.size()), s.count) << s.body.dump().substr(0, 60);
        // The shapes without a list have no first model to look at.
        if (s.count) {
            EXPECT_EQ(models[0].id, "a/visible");
        }
    }
}

TEST(ModelCatalogueParse, FrontendFieldsAndFallbacks) {
    // The first entry mixes number formats, with a prompt price as text and a completion price as
    // a number. Its latest mmlu score stands in the middle, so picking the first or last would
    // show. Scores without a type or an accuracy are ignored: counting the untyped 1.0 would raise
    // the mean from 0.7 to 0.8.
    const json body = {{"data", json::array({
        {{"slug", "x/full"}, {"name", "Full"}, {"context_length", 0}, {"created_at", "2025-02-01T00:00:00Z"},
         {"output_modalities", {"text", "image"}},
         {"endpoint", {{"context_length", 65536},
                       {"pricing", {{"prompt", "0.000003"}, {"completion", 0.000015}}},
                       {"routing_heuristics", {{"request_count", 1234}, {"p50_latency", 850.5},
                                               {"p50_throughput", 61.2},
                                               {"benchmark_scores", json::array({
                                                   {{"benchmark_type", "mmlu"}, {"accuracy", 0.5}, {"timestamp", "2025-01-02"}},
                                                   {{"benchmark_type", "mmlu"}, {"accuracy", 0.9}, {"timestamp", "2025-03-01"}},
                                                   {{"benchmark_type", "mmlu"}, {"accuracy", 0.1}, {"timestamp", "2025-02-01"}},
                                                   {{"benchmark_type", "gpqa"}, {"accuracy", 0.5}},
                                                   {{"accuracy", 1.0}, {"timestamp", "2026-01-01"}},
                                                   {{"benchmark_type", "hle"}, {"timestamp", "2026-01-01"}},
                                               })}}}}}},
        {{"slug", "x/short"}, {"short_name", "Short"}, {"context_length", 4096},
         {"endpoint", {{"pricing", {{"prompt", "n/a"}, {"completion", "-1"}}},
                       {"routing_heuristics", {{"benchmark_scores", "not a list"}}}}}},
        {{"slug", "x/bare"}, {"endpoint", json::object()}},
    })}};
    const ModelList m = parse_frontend_models(oj(body));
    ASSERT_EQ(m.size(), 3u);

    EXPECT_EQ(m[0].name, "Full");
    EXPECT_DOUBLE_EQ(*m[0].prompt_price, 0.000003);
    EXPECT_DOUBLE_EQ(*m[0].completion_price, 0.000015);
    EXPECT_EQ(m[0].context_length, 65536);  // the endpoint's when the entry gives none
    // Besides the score list, the routing heuristics supply the request count, the median latency
    // and the throughput.
    EXPECT_EQ(m[0].request_count, 1234);
    EXPECT_DOUBLE_EQ(m[0].latency_ms, 850.5);
    EXPECT_DOUBLE_EQ(m[0].throughput, 61.2);
    // Only the latest mmlu score counts: mean of 0.9 and gpqa's 0.5.
    ASSERT_TRUE(m[0].benchmark);
    EXPECT_DOUBLE_EQ(*m[0].benchmark, 0.7);
    EXPECT_EQ(m[0].benchmark_source, "openrouter");
    EXPECT_EQ(m[0].created, "2025-02-01T00:00:00Z");
    EXPECT_EQ(m[0].output_modalities, QStringList({"text", "image"}));
    EXPECT_TRUE(m[0].is_text());

    // Names fall back from "name" to "short_name" and then to the slug, as the three entries show
    // in turn.
    EXPECT_EQ(m[1].name, "Short");
    EXPECT_EQ(m[1].context_length, 4096);
    EXPECT_EQ(m[1].prompt_price, 0.0);        // unreadable counts 0
    EXPECT_FALSE(m[1].completion_price);      // negative: unknown
    // One unknown price makes the sum unknown, even though the prompt price is 0. Without a cost
    // the model does not count as free either.
    EXPECT_FALSE(m[1].cost());
    EXPECT_FALSE(m[1].is_free());
    // A score list of the wrong type is treated like a missing one; the entry itself is kept.
    EXPECT_FALSE(m[1].benchmark);

    EXPECT_EQ(m[2].name, "x/bare");
    // Missing pricing counts as 0 for both prices and so as free, unlike a negative price, which
    // is unknown.
    EXPECT_TRUE(m[2].is_free());
    EXPECT_EQ(m[2].request_count, 0);
    EXPECT_EQ(m[2].context_length, 0);
}

TEST(ModelCatalogueParse, PublicListFields) {
    // This list names its models by "id" and needs no endpoint object. Entries with an empty or
    // missing id are dropped, which leaves two of four.
    const json body = {{"data", json::array({
        {{"id", "p/one"}, {"name", "One"}, {"pricing", {{"prompt", "0.000001"}, {"completion", "0.000002"}}},
         {"context_length", 8192}, {"created", 1717000000}, {"architecture", {{"output_modalities", {"image"}}}}},
        {{"id", "p/two"}},
        {{"id", ""}, {"name", "skipped"}},
        {{"name", "no id"}},
    })}};
    const ModelList m = parse_models(oj(body));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].name, "One");
    // The cost is the sum of both prices: 0.000001 + 0.000002.
    EXPECT_DOUBLE_EQ(*m[0].cost(), 0.000003);
    EXPECT_EQ(m[0].context_length, 8192);
    // The creation time is a number here and a date text in the frontend list; both are stored as
    // text.
    EXPECT_EQ(m[0].created, "1717000000");
    // The output modalities sit under "architecture" in this list, and a model that gives out
    // nothing but images is not a text model.
    EXPECT_FALSE(m[0].is_text());
    EXPECT_EQ(m[0].request_count, 0);
    EXPECT_EQ(m[1].name, "p/two");
    EXPECT_TRUE(m[1].is_free());
    EXPECT_TRUE(parse_models(oj(json::array())).empty());
}

TEST(ModelCatalogueParse, SimpleListsKeepEachIdOnceSortedIgnoringCase) {
    // Entries may be plain strings or objects. Ids are trimmed before they are compared, so " m2 "
    // and "m2" are one model and the first name, "Model Two", stays. An entry with just a name
    // uses it as its id. Blank strings, numbers and objects with neither field are skipped.
    const struct {
        json body;
        QStringList ids;
        QStringList names;
    } cases[] = {
        {json::array({"zeta", "Alpha", "beta", "zeta", " ", 7}), {"Alpha", "beta", "zeta"}, {"Alpha", "beta", "zeta"}},
        {{{"data", json::array({{{"id", " m2 "}, {"name", "Model Two"}}, {{"name", "only-name"}},
                                {{"id", "m2"}, {"name", "repeat"}}, {{"other", 1}}})}},
         {"m2", "only-name"}, {"Model Two", "only-name"}},
        {{{"models", json::array({"b", "A"})}}, {"A", "b"}, {"A", "b"}},
        {{{"data", nullptr}, {"models", json::array({5, "A"})}}, {"A"}, {"A"}},  // a null list is no list
        {{{"data", "text"}}, {}, {}},
        {"text", {}, {}},
    };
    for (const auto &c : cases) {
        const ModelList m = parse_simple_models(oj(c.body));
        QStringList names;
        for (const auto &x : m) names << x.name;
        EXPECT_EQ(ids(m), c.ids) << c.body.dump();
        EXPECT_EQ(names, c.names) << c.body.dump();
    }
}

// ---- benchmark enrichment --------------------------------------------------------

TEST(ModelCatalogueBenchmarks, MatchFormsDropNoiseAndDateSuffixes) {
    // Several date styles are covered: full dates with or without hyphens, month and day, year and
    // month, and a date after a colon. "1234" stays because 34 is not a day. Apart from dates,
    // "preview", "instruct", ":free" and "(Turbo)" drop out, since they do not tell one model from
    // another.
    const struct {
        QString tail;
        QString form;
    } cases[] = {
        {"gpt-4o-2024-08-06", "gpt 4o"},
        {"gemini-2.5-flash-preview-05-20", "gemini 2 5 flash"},
        {"claude-3-5-sonnet-20241022", "claude 3 5 sonnet"},
        {"mistral-large-2407", "mistral large"},
        {"gpt-4-0314", "gpt 4"},
        {"o3:2025-01-31", "o3"},
        {"llama-3.1-70b-instruct:free", "llama 3 1 70b"},
        {"Qwen2.5 Coder 32B Instruct (Turbo)", "qwen2 5 coder 32b"},
        {"model-2023", "model 2023"},   // a year alone is no date suffix
        {"gpt-4o-1234", "gpt 4o 1234"}, // nor four digits of another kind
    };
    // The date is cut from the raw tail first. After that the form goes to lower case and puts
    // spaces for hyphens and dots, so "gemini-2.5-flash" ends as "gemini 2 5 flash".
    for (const auto &c : cases)
        EXPECT_EQ(benchmark_match_form(strip_date_suffix(c.tail)), c.form) << c.tail.toStdString();
    EXPECT_EQ(strip_date_suffix("x-2024-08-06"), "x");  // the leftmost suffix goes, once
}

TEST(ModelCatalogueBenchmarks, SnapshotMatchesByCreatorAndName) {
    // Gives a model a score from the catalogue itself, to show whether the snapshot replaces it,
    // as with 0.4 turning into 0.47, or removes it, as with 0.9.
    auto with_or = [](ModelInfo m, double b) {
        m.benchmark = b;
        m.benchmark_source = QStringLiteral("openrouter");
        return m;
    };
    // The display name carries the maker as a prefix and the snapshot slug has its words in
    // another order, so an exact comparison of forms fails and the fuzzy one has to find it.
    ModelInfo named = model("anthropic/claude-3.7-sonnet");
    named.name = "Anthropic: Claude 3.7 Sonnet";
    const ModelList models = {
        model("openai/gpt-4o-2024-08-06"),                    // tail without its date
        model("meta-llama/llama-3.3-70b-instruct"),           // creator alias
        model("x-ai/grok-3"),                                  // "x-ai" is "xai"
        with_or(model("google/gemini-2.5-flash-preview-05-20"), 0.4),
        model("openai/gpt-4.7"),                              // only 4.8 in the snapshot
        with_or(model("unknown/thing"), 0.9),                 // no match: OpenRouter score dropped
        model("qwen/qwen3-235b-a22b"),                        // index above 100: capped
        named,                                                 // fuzzy by name, word order differs
        model("mistralai/mistral-small"),                     // fuzzy below the cutoff
        model("deepseek"),                                     // no "/": the id is the creator
    };
    // The creator comes from "creator_slug" or from "creator", as in the Meta entry. The index is
    // divided by 100 and capped at 1, so 41 becomes 0.41 and 120 becomes 1.0. Makers can differ in
    // spelling from the model ids: "qwen" is filed under "alibaba" and "mistralai" under
    // "mistral".
    const std::vector<ojson> snapshot = {
        oj({{"creator_slug", "openai"}, {"slug", "gpt-4o"}, {"name", "GPT-4o (Nov)"}, {"intelligence_index", 41}}),
        oj({{"creator", "Meta"}, {"slug", "llama-3-3-instruct-70b"}, {"name", "Llama 3.3 70B"},
            {"intelligence_index", 28}}),
        oj({{"creator_slug", "xai"}, {"slug", "grok-3"}, {"intelligence_index", 36}}),
        oj({{"creator_slug", "google"}, {"slug", "gemini-2-5-flash"}, {"intelligence_index", 47}}),
        oj({{"creator_slug", "openai"}, {"slug", "gpt-4-8"}, {"intelligence_index", 60}}),
        oj({{"creator_slug", "alibaba"}, {"slug", "qwen3-235b-a22b"}, {"intelligence_index", 120}}),
        oj({{"creator_slug", "anthropic"}, {"slug", "sonnet-claude-3-7"}, {"intelligence_index", 50}}),
        oj({{"creator_slug", "mistral"}, {"slug", "mistral-small-creative"}, {"intelligence_index", 30}}),
        oj({{"creator_slug", "openai"}, {"slug", "gpt-4o-mini"}}),  // no index: not filed
    };
    const ModelList out = apply_aa_benchmarks(models, snapshot);
    // Same order as the models above. The gpt-4.7 row guards the version rule: 4.8 is close in
    // spelling but is another model, so its score must not be borrowed.
    const struct {
        const char *id;
        std::optional<double> benchmark;
    } expect[] = {
        {"openai/gpt-4o-2024-08-06", 0.41},
        {"meta-llama/llama-3.3-70b-instruct", 0.28},
        {"x-ai/grok-3", 0.36},
        {"google/gemini-2.5-flash-preview-05-20", 0.47},
        {"openai/gpt-4.7", std::nullopt},
        {"unknown/thing", std::nullopt},
        {"qwen/qwen3-235b-a22b", 1.0},
        {"anthropic/claude-3.7-sonnet", 0.5},
        {"mistralai/mistral-small", std::nullopt},
        {"deepseek", std::nullopt},
    };
    // The size is checked first because the loop indexes both lists; enrichment neither drops nor
    // reorders models.
    ASSERT_EQ(out.size(), std::size(expect));
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(expect[i].id);
        EXPECT_EQ(out[i].id, expect[i].id);
        if (expect[i].benchmark) {
            ASSERT_TRUE(out[i].benchmark);
            EXPECT_DOUBLE_EQ(*out[i].benchmark, *expect[i].benchmark);
            EXPECT_EQ(out[i].benchmark_source, "aa");
        } else {
            // Without a match the score and its source are cleared together, so that scores from
            // two different scales do not end up in one list.
            EXPECT_FALSE(out[i].benchmark);
            EXPECT_FALSE(out[i].benchmark_source);
        }
    }
}

TEST(ModelCatalogueBenchmarks, WithoutASnapshotOpenRouterScoresStay) {
    ModelInfo m = model("a/b");
    m.benchmark = 0.8;
    m.benchmark_source = QStringLiteral("openrouter");
    // An empty snapshot leaves the list as it is. This differs from a snapshot that has entries
    // but no match, where the old score is dropped.
    EXPECT_EQ(apply_aa_benchmarks({m}, {}), ModelList{m});
}

// ---- sorting, shortlist and price scale ----------------------------------------------

TEST(ModelCatalogueOrder, EachSortKeyOrdersStablyWithMissingFiguresLast) {
    // The figures contain ties on purpose: a and c share a request count and a date, a and b a
    // throughput, a and d a weekly count. Tied models must keep their input order, which is what
    // shows that the sort is stable.
    ModelInfo a = model("a", 2e-6, 2e-6), b = model("b", 1e-6, 1e-6), c = model("c", 0, 0), d = model("d", -1, 1);
    // Leaves d with one known price, so its cost is unknown and it comes last for both price
    // orders. Costs of the others are 4e-6 for a, 2e-6 for b and 0 for c.
    d.prompt_price.reset();
    a.request_count = 5, b.request_count = 9, c.request_count = 5, d.request_count = 0;
    a.weekly_request_count = 1, b.weekly_request_count = 0, c.weekly_request_count = 7, d.weekly_request_count = 1;
    a.benchmark = 0.5, c.benchmark = 0.7;
    a.created = "2024-05-01", b.created = "2025-01-01", c.created = "2024-05-01", d.created = "";
    // A latency of 0 means there is no figure. Taken as a number it would put a and c ahead of d
    // with 120 ms.
    a.latency_ms = 0, b.latency_ms = 300, c.latency_ms = 0, d.latency_ms = 120;
    a.throughput = 10, b.throughput = 10, c.throughput = 50, d.throughput = 0;
    const ModelList models{a, b, c, d};
    const struct {
        const char *key;
        QStringList order;
    } cases[] = {
        {"most_popular", {"b", "a", "c", "d"}},
        {"top_weekly", {"c", "a", "d", "b"}},
        {"benchmark_high", {"c", "a", "b", "d"}},
        {"newest", {"b", "a", "c", "d"}},
        {"price_low", {"c", "b", "a", "d"}},   // unknown price after every known one
        {"price_high", {"a", "b", "c", "d"}},
        {"latency_low", {"d", "b", "a", "c"}}, // no latency: after, in input order
        {"throughput_high", {"c", "a", "b", "d"}},
        {"no_such_key", {"a", "b", "c", "d"}},
    };
    // One case per sort option plus one for an unknown key, which keeps the input order. A new
    // option without a case here fails this check.
    ASSERT_EQ(std::size(cases), SORT_OPTIONS.size() + 1);
    for (const auto &cs : cases) EXPECT_EQ(ids(sort_models(models, cs.key)), cs.order) << cs.key;
}

TEST(ModelCatalogueOrder, ShortlistTakesPopularFreeModelsThenTheBestValuePaidOnes) {
    // Sets score and latency together; latency 0 stands for no figure.
    auto bench = [](ModelInfo m, double b, double latency = 0) {
        m.benchmark = b;
        m.latency_ms = latency;
        return m;
    };
    // One free model has a score and the others have none. A missing score does not exclude a free
    // model, but a score below the floor does, however popular the model is.
    ModelInfo free_weak = bench(model("free/weak"), 0.3), free_pop = model("free/popular"),
              free_mid = model("free/mid"), free_low = model("free/low");
    free_weak.request_count = 1000, free_pop.request_count = 500, free_mid.request_count = 100,
    free_low.request_count = 100;
    // Cheapness runs on a logarithmic scale: the costs 2e-7, 2e-6 and 2e-5 give 1, 0.5 and 0. A
    // linear scale would give paid/mid about 0.91 and move it to the front. Speed is linear, so
    // 800 ms between 200 and 2000 gives 2/3. Quality lies halfway between the score and 1, so 0.8
    // counts as 0.9. The last two models would win on price, but one is under the floor and one
    // has no score.
    const ModelList models{
        free_weak, free_low, free_pop, free_mid,
        bench(model("paid/cheap-slow", 1e-7, 1e-7), 0.8, 2000),
        bench(model("paid/dear-fast", 1e-5, 1e-5), 1.0, 200),
        bench(model("paid/mid", 1e-6, 1e-6), 0.9, 800),
        bench(model("paid/below-floor", 1e-8, 1e-8), 0.5, 100),
        model("paid/no-benchmark", 1e-8, 1e-8),
    };
    // Free: floor (0.6 × 1.0) drops the weak one; then by popularity, ties in input order.
    // Paid: only benchmarked ones above the floor, by (0.6 cheap + 0.4 fast) × quality.
    //   cheap-slow: (0.6·1 + 0.4·0) × 0.9 = 0.54; mid: (0.6·0.5 + 0.4·(2/3)) × 0.95 ≈ 0.538;
    //   dear-fast: (0 + 0.4·1) × 1 = 0.4.
    EXPECT_EQ(ids(recommended(models)),
              QStringList({"free/popular", "free/low", "paid/cheap-slow", "paid/mid", "paid/dear-fast"}));
}

TEST(ModelCatalogueOrder, WithoutPaidBenchmarksCheapnessAndSpeedDecide) {
    ModelList paid;
    // Seven models are more than the shortlist takes, so the test also shows the cut after five
    // paid ones. With no scores at all, a missing score no longer keeps a paid model out.
    for (int i = 0; i < 7; ++i) {
        ModelInfo m = model(QString("p%1").arg(i), 1e-7 * (i + 1), 0);
        m.latency_ms = 100;  // one latency: no range, speed is neutral
        paid.push_back(m);
    }
    EXPECT_EQ(ids(recommended(paid)), QStringList({"p0", "p1", "p2", "p3", "p4"}));
}

TEST(ModelCatalogueOrder, ANegativePriceIsUnknownAndNeverTopsTheShortlist) {
    // OpenRouter marks a router whose price depends on the model it picks
    // with "-1"; read as a price it would be cheaper than free.
    const json body = {{"data", json::array({
        frontend_entry("openrouter/auto", -1, -1, 900000, {}, {{"routing_heuristics", {{"request_count", 900000}, {"p50_latency", 100}}}}),
        frontend_entry("paid/a", 1e-6, 1e-6, 10, {}, {{"routing_heuristics", {{"p50_latency", 900}}}}),
        frontend_entry("paid/b", 1e-6, 1e-6, 10, {}, {{"routing_heuristics", {{"p50_latency", 900}}}}),
    })}};
    // The router's prices reach the parser as the text "-1.000000" and become empty optionals, so
    // the tests below see an unknown cost and not a negative one.
    const ModelList models = parse_frontend_models(oj(body));
    ASSERT_EQ(models.size(), 3u);
    EXPECT_FALSE(models[0].is_free());
    EXPECT_FALSE(models[0].cost());
    // The router is the fastest, 100 ms against 900, and has by far the most requests. It still
    // comes last, as its unknown cost earns it nothing for cheapness.
    const ModelList shortlist = recommended(models);
    ASSERT_EQ(shortlist.size(), 3u);  // no free part
    EXPECT_EQ(shortlist.back().id, "openrouter/auto");
    EXPECT_EQ(ids(sort_models(models, "price_low")).last(), "openrouter/auto");
    // The unknown cost is left out of the scale, which leaves two costs of 2e-6.
    EXPECT_DOUBLE_EQ(cost_scale_max(models), 2e-6);
}

TEST(ModelCatalogueOrder, PriceScaleIsThePercentileOfPositiveCosts) {
    ModelList models;
    // Added from the highest cost to the lowest, so the function has to sort before it picks an
    // index.
    for (int i = 31; i >= 1; --i) models.push_back(model(QString::number(i), i, 0));
    models.push_back(model("free"));
    // 0.95 × 30 = 28.5, half to even: index 28, the 29th cost.
    EXPECT_DOUBLE_EQ(cost_scale_max(models), 29.0);
    // The fraction runs over positions 0 to 30: 1.0 picks the last cost, 31, and 0.0 the first, 1.
    // If the free model were counted, the lower end would be 0.
    EXPECT_DOUBLE_EQ(cost_scale_max(models, 1.0), 31.0);
    EXPECT_DOUBLE_EQ(cost_scale_max(models, 0.0), 1.0);
    // With no positive cost there is nothing to scale, and the result is 0.
    EXPECT_DOUBLE_EQ(cost_scale_max({model("f"), model("g")}), 0.0);
    EXPECT_DOUBLE_EQ(cost_scale_max({model("one", 3e-6, 1e-6)}), 4e-6);
    EXPECT_DOUBLE_EQ(price_per_million(2.5e-6), 2.5);
}

// ---- fetching ---------------------------------------------------------------------------

class ModelCatalogueFetch : public TempEnvTest {
protected:
    // The default replies describe a healthy service: an all-time list, a weekly list and a
    // snapshot. Tests for failures then replace just the reply they are about.
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(fake.start());
        // Points the snapshot read at the fake. Without this variable the address falls back to
        // the default one, which is not local.
        env.set("QUIVOLT_BENCHMARKS_URL", fake.benchmarks_url());
        // The first model carries a catalogue score but has no match in the snapshot below; the
        // second is matched but has no score here. The heuristics object is replaced as a whole,
        // so the count of 300 is given again.
        fake.set_frontend("most-popular", FakeOpenRouter::json(200, {{"data", json::array({
            frontend_entry("openai/gpt-4o", 2.5e-6, 1e-5, 300, {}, {{"routing_heuristics", {{"request_count", 300},
                {"benchmark_scores", json::array({{{"benchmark_type", "t"}, {"accuracy", 0.6}}})}}}}),
            frontend_entry("meta-llama/llama-3-8b", 0, 0, 200),
            frontend_entry("z/rare", 1e-6, 1e-6, 100),
        })}}));
        // The weekly window has another order and lacks the llama model, so a join by position
        // would give wrong counts.
        fake.set_frontend("top-weekly", FakeOpenRouter::json(200, {{"data", json::array({
            frontend_entry("z/rare", 1e-6, 1e-6, 70),
            frontend_entry("openai/gpt-4o", 2.5e-6, 1e-5, 50),
        })}}));
        // "meta" and "meta-llama" are spellings of one creator, and the index of 20 becomes a
        // score of 0.2.
        fake.set_snapshot(FakeOpenRouter::json(200, {{"models", json::array({
            {{"creator_slug", "meta"}, {"slug", "llama-3-8b"}, {"intelligence_index", 20}},
        })}}));
    }
    // Only the site address is given; the snapshot address comes from the variable set in SetUp.
    CatalogueSources sources() const { return {fake.site(), {}}; }
    FakeOpenRouter fake;
};

TEST_F(ModelCatalogueFetch, RichCatalogueJoinsBothWindowsAndTheSnapshot) {
    const ModelsResult r = fetch_catalogue(5, sources());
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    ASSERT_EQ(r->size(), 3u);
    // The catalogue keeps the all-time order, and weekly counts are attached by id: 50 for the
    // first model although it is second in the weekly list.
    EXPECT_EQ((*r)[0].weekly_request_count, 50);
    EXPECT_EQ((*r)[1].weekly_request_count, 0);  // missing from the weekly window
    EXPECT_EQ((*r)[2].weekly_request_count, 70);
    EXPECT_EQ(ids(sort_models(*r, "top_weekly")), QStringList({"z/rare", "openai/gpt-4o", "meta-llama/llama-3-8b"}));
    // The 0.6 it came with is gone, because a snapshot with entries drops scores it cannot match.
    EXPECT_FALSE((*r)[0].benchmark);  // the snapshot has no match for it
    EXPECT_EQ((*r)[1].benchmark, 0.2);
    EXPECT_TRUE(has_popularity(*r));
    const auto reqs = fake.server().requests_to("/api/frontend/models/find");
    // The catalogue costs two list reads, the all-time one first. Nothing is asked of the public
    // list while these work.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].query.queryItemValue("order"), "most-popular");
    EXPECT_EQ(reqs[1].query.queryItemValue("order"), "top-weekly");
    // These are public lists, so no request may carry a key.
    for (const auto &req : fake.server().requests()) EXPECT_FALSE(req.headers.contains("authorization"));
}

TEST_F(ModelCatalogueFetch, AFailedWeeklyReadMirrorsTheAllTimeOrder) {
    fake.set_frontend("top-weekly", HttpResponse::text(502, "bad gateway"));
    const ModelsResult r = fetch_catalogue(5, sources());
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    // Zero counts would make the weekly sort meaningless, so the all-time counts are copied and
    // both orders agree.
    for (const auto &m : *r) EXPECT_EQ(m.weekly_request_count, m.request_count);
    EXPECT_EQ(ids(sort_models(*r, "top_weekly")), ids(sort_models(*r, "most_popular")));
}

TEST_F(ModelCatalogueFetch, AFailedSnapshotReadKeepsTheCatalogue) {
    // The status is 200 but the body is not JSON, so this fails in parsing and not in the HTTP
    // check. Either way the catalogue is still delivered.
    fake.set_snapshot(HttpResponse::text(200, "<html>"));
    const ModelsResult r = fetch_catalogue(5, sources());
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    ASSERT_TRUE((*r)[0].benchmark);  // the OpenRouter score stays without a snapshot
    EXPECT_EQ((*r)[0].benchmark_source, "openrouter");
    // This model's score could come from nowhere but the snapshot, so it has none now.
    EXPECT_FALSE((*r)[1].benchmark);
}

TEST_F(ModelCatalogueFetch, WithoutTheFrontendCatalogueThePublicListStandsIn) {
    // The all-time read is the one that decides: when it fails, the public list is used instead.
    fake.set_frontend("most-popular", HttpResponse::text(500, "oops"));
    fake.set_public_list(FakeOpenRouter::json(200, {{"data", json::array({{{"id", "p/one"}}})}}));
    const ModelsResult r = fetch_catalogue(5, sources());
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(ids(*r), QStringList({"p/one"}));
    // The public list has no request counts, so there is no popularity to sort by.
    EXPECT_FALSE(has_popularity(*r));
    EXPECT_TRUE(fake.server().requests_to("/benchmarks").empty());

    fake.set_public_list(FakeOpenRouter::json(200, {{"data", json::array()}}));
    const ModelsResult none = fetch_catalogue(5, sources());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "OpenRouter returned an empty model list.");
}

TEST_F(ModelCatalogueFetch, ListReadErrorsAreTextsForThePicker) {
    // The third reply has an entry with a slug but no endpoint, so parsing skips it and the list
    // counts as empty. The fourth is valid JSON of the wrong shape and ends in the same message.
    const struct {
        HttpResponse answer;
        QString error;
    } cases[] = {
        {HttpResponse::text(503, "busy"), "OpenRouter returned HTTP 503 for the model list."},
        {HttpResponse::text(200, "{not json"), "Could not parse model list: "},
        {FakeOpenRouter::json(200, {{"data", json::array({{{"slug", "x"}}})}}), "OpenRouter returned an empty model list."},
        {FakeOpenRouter::json(200, json::array({1, 2})), "OpenRouter returned an empty model list."},
    };
    for (const auto &c : cases) {
        fake.set_frontend("most-popular", c.answer);
        const ModelsResult r = fetch_frontend_models("most-popular", 5, fake.site());
        ASSERT_FALSE(r.ok());
        // Parse errors end in the parser's own text, so the start is what gets compared.
        EXPECT_TRUE(r.error().startsWith(c.error)) << r.error().toStdString();
    }
    // With nothing answering at the address there is no status to report, and the message says
    // network error instead.
    const ModelsResult down = fetch_models(5, closed_url());
    ASSERT_FALSE(down.ok());
    EXPECT_TRUE(down.error().startsWith("Network error fetching models: ")) << down.error().toStdString();
}

TEST_F(ModelCatalogueFetch, SnapshotReadErrors) {
    // The last case is valid JSON, but a list at the top level is refused with a message saying
    // what was expected.
    const struct {
        HttpResponse answer;
        QString error;
    } cases[] = {
        {HttpResponse::text(404, "no"), "Benchmark proxy returned HTTP 404."},
        {HttpResponse::text(200, "nope"), "Could not parse benchmark payload: "},
        {FakeOpenRouter::json(200, json::array()), "Could not parse benchmark payload: expected a JSON object"},
    };
    for (const auto &c : cases) {
        fake.set_snapshot(c.answer);
        const auto r = fetch_aa_benchmarks(fake.benchmarks_url(), 5);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().startsWith(c.error)) << r.error().toStdString();
    }
    // An object without "models" is a valid, empty snapshot. The catalogue then keeps its own
    // scores, as it does without one.
    fake.set_snapshot(FakeOpenRouter::json(200, json::object()));
    const auto empty = fetch_aa_benchmarks(fake.benchmarks_url(), 5);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    const auto down = fetch_aa_benchmarks(closed_url(), 5);
    ASSERT_FALSE(down.ok());
    EXPECT_TRUE(down.error().startsWith("Network error fetching benchmarks: "));
}

TEST_F(ModelCatalogueFetch, SnapshotAddressComesFromItsOwnVariableOnly) {
    EXPECT_EQ(benchmarks_url(), fake.benchmarks_url());
    // With its own variable gone, the address must come from the built-in default, even though the
    // variable for the API address is set to another host.
    env.unset("QUIVOLT_BENCHMARKS_URL");
    env.set("QUIVOLT_API_URL", "https://elsewhere.example.test");
    EXPECT_EQ(benchmarks_url(), QString::fromLatin1(DEFAULT_API_URL) + "/api");
}

TEST_F(ModelCatalogueFetch, PlainProviderListWithAndWithoutKey) {
    // A separate server plays a provider with its own base path, so the OpenRouter fake is not
    // involved.
    LoopbackHttpServer provider;
    ASSERT_TRUE(provider.start());
    provider.route("GET", "/v1/models", [](const HttpRequest &) {
        return FakeOpenRouter::json(200, {{"data", json::array({{{"id", "b"}}, {{"id", "A"}}})}});
    });
    // Surplus slashes at the end of the base address are removed: "/v1//" still asks for
    // "/v1/models".
    const ModelsResult keyed = fetch_simple_models(provider.base_url() + "/v1//", "sk-own", 5);
    ASSERT_TRUE(keyed.ok()) << keyed.error().toStdString();
    EXPECT_EQ(ids(*keyed), QStringList({"A", "b"}));
    ASSERT_TRUE(fetch_simple_models(provider.base_url() + "/v1", {}, 5).ok());
    const auto reqs = provider.requests_to("/v1/models");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-own");
    // An empty key means no header at all and not a "Bearer" with nothing after it, as a local
    // provider may need no key.
    EXPECT_FALSE(reqs[1].headers.contains("authorization"));
}

TEST_F(ModelCatalogueFetch, PlainProviderListErrors) {
    LoopbackHttpServer provider;
    ASSERT_TRUE(provider.start());
    const QString root = provider.base_url() + "/v1";
    const QString url = root + "/models";
    const struct {
        HttpResponse answer;
        QString error;
    } cases[] = {
        {HttpResponse::text(401, "no key"), "Could not load models from " + url + ": HTTP 401"},
        {HttpResponse::text(200, "<html>"), "Invalid models response from " + url + ": "},
    };
    for (const auto &c : cases) {
        // The handler holds c by reference, so it is valid during this pass only. The next pass,
        // and the route set after the loop, replace it before another request is made.
        provider.route("GET", "/v1/models", [&](const HttpRequest &) { return c.answer; });
        const ModelsResult r = fetch_simple_models(root, {}, 5);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().startsWith(c.error)) << r.error().toStdString();
    }
    // An empty list is a success here, unlike with the OpenRouter lists, where it is an error.
    provider.route("GET", "/v1/models", [](const HttpRequest &) { return FakeOpenRouter::json(200, json::array()); });
    const ModelsResult empty = fetch_simple_models(root, {}, 5);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    // Spaces and slashes are trimmed from the base address. Nothing is left of this one, so it
    // counts as not configured.
    const ModelsResult no_root = fetch_simple_models(" / ", {}, 5);
    ASSERT_FALSE(no_root.ok());
    EXPECT_EQ(no_root.error(), "No base URL configured for this provider.");
    const QString closed = closed_url();
    const ModelsResult down = fetch_simple_models(closed, {}, 5);
    ASSERT_FALSE(down.ok());
    // The message contains the full address that was tried, with "/models" added.
    EXPECT_TRUE(down.error().startsWith("Could not load models from " + closed + "/models: "));
    // A key never travels over plain http to another machine.
    const ModelsResult insecure = fetch_simple_models("http://models.example.test/v1", "sk-own", 5);
    ASSERT_FALSE(insecure.ok());
    // The refusal names the host. A key sent to the loopback server is accepted in the test above,
    // so plain http is refused by host and not in general.
    EXPECT_EQ(insecure.error(), "Refusing to send the API key to models.example.test without https.");
}
