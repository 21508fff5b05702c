#pragma once
// The language-model catalogue behind the model picker. For OpenRouter a rich
// catalogue (prices, context, popularity over all time and this week, latency,
// throughput, a benchmark score, creation date, output kinds) from the site's
// frontend list, with the public model list as fallback, enriched from the
// account service's benchmark snapshot; for any other OpenAI-compatible
// provider the plain id list of its "/models" route. None of the OpenRouter or
// snapshot reads need a key. Fetches block (worker threads only); parsing,
// sorting, the shortlist and the price scale are pure.
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <vector>

namespace qv {

inline constexpr const char *OPENROUTER_SITE = "https://openrouter.ai";

inline constexpr int RECOMMENDED_FREE_COUNT = 2;
inline constexpr int RECOMMENDED_PAID_COUNT = 5;
// A known benchmark below this share of the best one keeps a model off the shortlist.
inline constexpr double BENCHMARK_FLOOR_RATIO = 0.6;
// A paid model's quality factor runs from this (benchmark 0) to 1 (the best).
inline constexpr double PAID_QUALITY_WEIGHT_FLOOR = 0.5;
inline constexpr double PAID_CHEAP_WEIGHT = 0.6;
inline constexpr double PAID_FAST_WEIGHT = 0.4;
inline constexpr double COST_BAR_PERCENTILE = 0.95;
// Least token-sort score (0 to 100) for a benchmark name match.
inline constexpr double BENCHMARK_MATCH_CUTOFF = 85;

inline constexpr int CATALOGUE_TIMEOUT_S = 20;
inline constexpr int BENCHMARKS_TIMEOUT_S = 15;

struct ModelInfo {
    QString id;    // on OpenRouter "creator/name"
    QString name;  // display name
    // US dollars per token. Absent when the source gave a negative price
    // (OpenRouter's marker for a router whose price depends on the model it
    // picks): unknown, neither free nor cheap.
    std::optional<double> prompt_price = 0.0;
    std::optional<double> completion_price = 0.0;
    int64_t context_length = 0;        // 0: not given
    int64_t request_count = 0;         // all-time ("most-popular") window
    int64_t weekly_request_count = 0;  // weekly ("top-weekly") window
    double latency_ms = 0;             // median; 0: none reported
    double throughput = 0;             // median; 0: none reported
    std::optional<double> benchmark;   // 0 to 1
    std::optional<QString> benchmark_source;  // "openrouter" or "aa"
    QString created;  // ISO date or Unix seconds as the source gives it; compared as text
    QStringList output_modalities;

    // Both prices known and 0.
    bool is_free() const;
    // Prompt plus completion price, the comparable cost per token; absent
    // when either price is unknown.
    std::optional<double> cost() const;
    // No output kinds given, or "text" among them.
    bool is_text() const;

    bool operator==(const ModelInfo &) const = default;
};

using ModelList = std::vector<ModelInfo>;
// A model list, or the text the picker shows (with its hint that an id can
// still be typed by hand).
using ModelsResult = Result<ModelList>;

struct SortOption {
    const char *key;
    const char *label;
};
inline constexpr std::array<SortOption, 8> SORT_OPTIONS{{
    {"most_popular", "Most popular"},
    {"top_weekly", "Top this week"},
    {"benchmark_high", "Benchmark (intelligence)"},
    {"newest", "Newest"},
    {"price_low", "Lowest price"},
    {"price_high", "Highest price"},
    {"latency_low", "Lowest latency"},
    {"throughput_high", "Highest throughput"},
}};

// "QUIVOLT_BENCHMARKS_URL" when set, else the account service's built-in root
// followed by "/api" ("QUIVOLT_API_URL" does not move it).
QString benchmarks_url();

// Where the rich catalogue is read; empty members take the defaults
// (OpenRouter's site, `benchmarks_url()`).
struct CatalogueSources {
    QString openrouter_site;
    QString benchmarks_url;
};

// The rich OpenRouter catalogue: all-time window, weekly counts and the
// benchmark snapshot. Fails only when neither the frontend catalogue nor the
// public list can be had; a failed weekly or snapshot read is logged and
// leaves that part out.
ModelsResult fetch_catalogue(int timeout_s = CATALOGUE_TIMEOUT_S, const CatalogueSources &sources = {});
// One window of the frontend catalogue ("most-popular" or "top-weekly").
ModelsResult fetch_frontend_models(const QString &order = QStringLiteral("most-popular"),
                                   int timeout_s = CATALOGUE_TIMEOUT_S, const QString &site = {});
// The documented public model list.
ModelsResult fetch_models(int timeout_s = CATALOGUE_TIMEOUT_S, const QString &site = {});
// A provider's plain id list from its API root's "/models"; the key, when
// given, travels as a bearer token (only over https or to this computer).
ModelsResult fetch_simple_models(const QString &base_url, const QString &api_key = {},
                                 int timeout_s = CATALOGUE_TIMEOUT_S);
// The snapshot's model entries as they are.
Result<std::vector<ojson>> fetch_aa_benchmarks(const QString &url, int timeout_s = BENCHMARKS_TIMEOUT_S);

// A new list with benchmarks taken from the snapshot where a model matches
// one of its entries; an OpenRouter benchmark that finds no match is dropped,
// since the two scales are not comparable. An empty snapshot changes nothing.
ModelList apply_aa_benchmarks(const ModelList &models, const std::vector<ojson> &aa_models);

// Parsed bodies to model lists; malformed entries are skipped, unreadable
// prices count 0, and a body of another shape gives an empty list.
ModelList parse_frontend_models(const ojson &data);
ModelList parse_models(const ojson &data);
ModelList parse_simple_models(const ojson &data);

// True when any model has an all-time request count above 0.
bool has_popularity(const ModelList &models);
// A new list in the order of a `SORT_OPTIONS` key; ties and models without the
// sorted figure keep their input order; an unknown key changes nothing.
ModelList sort_models(const ModelList &models, const QString &sort_key);
// Up to 2 free models by popularity, then up to 5 paid ones ranked by
// cheapness and speed, weighted by benchmark quality.
ModelList recommended(const ModelList &models);
// Dollars per million tokens.
double price_per_million(double price);
// The cost that fills a price bar: the given percentile of the positive
// known costs (index rounded half to even); 0 when there are none.
double cost_scale_max(const ModelList &models, double percentile = COST_BAR_PERCENTILE);

// Two steps of the benchmark name matching, public so their rules can be
// checked on their own: lower-case, runs of anything but a-z and 0-9 as
// one blank, noise words dropped ("gpt-4o Preview" gives "gpt 4o"), and the
// release-date suffix of an id's tail removed ("gpt-4o-2024-08-06" gives
// "gpt-4o").
QString benchmark_match_form(const QString &text);
QString strip_date_suffix(const QString &tail);

} // namespace qv
