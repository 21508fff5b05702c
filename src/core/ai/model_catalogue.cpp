/*
 * Loads model lists over HTTP, turns their JSON into ModelInfo records, attaches benchmark figures
 * and orders the result for display. The fullest path is fetch_catalogue, which reads the popular
 * list, adds weekly counts from a second request and then passes the list through
 * apply_aa_benchmarks. Missing weekly counts or benchmarks are logged and worked around, so that
 * path fails only when both the popular list and the public list fail. The parsers skip entries
 * they cannot use instead of rejecting the whole reply, while the fetchers report failures as
 * text. Enrichment, sorting and recommending work on copies and leave the caller's list unchanged.
 */
#include "core/ai/model_catalogue.h"

#include "core/net/account_client.h"
#include "core/net/http_client.h"
#include "core/util/fuzzy_ratio.h"
#include "core/util/rounding.h"

#include <QHash>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

Q_LOGGING_CATEGORY(lcModels, "model_catalogue")

namespace qv {

// ---- ModelInfo -------------------------------------------------------------------

bool ModelInfo::is_free() const {
    // Both prices must be known and zero. An unknown price makes the model not free, so
    // recommended() puts it in the paid group.
    return prompt_price && completion_price && *prompt_price == 0.0 && *completion_price == 0.0;
}

std::optional<double> ModelInfo::cost() const {
    // One unknown price makes the whole cost unknown, not a partial sum that would look cheap.
    // Price sorts put such models last in both directions.
    if (!prompt_price || !completion_price) return std::nullopt;
    return *prompt_price + *completion_price;
}

bool ModelInfo::is_text() const {
    // A source that states no output modalities leaves the list empty, and such a model counts as
    // a text model.
    return output_modalities.isEmpty() || output_modalities.contains(QStringLiteral("text"));
}

QString benchmarks_url() {
    // The environment value replaces the whole default, including the "/api" part, so it has to be
    // the complete address. A blank value counts as unset.
    const QString env = qEnvironmentVariable("QUIVOLT_BENCHMARKS_URL").trimmed();
    if (!env.isEmpty()) return env;
    return QString::fromLatin1(DEFAULT_API_URL) + QStringLiteral("/api");
}

// ---- parsing -----------------------------------------------------------------------

namespace {

// The returned pointer refers into `obj`, so it must not outlive that document; never pass a
// temporary. A key holding JSON null still gives a non-null pointer, which is why callers also
// check the type.
const ojson *member(const ojson &obj, const char *key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Numbers or numeric text; anything unreadable counts 0. A negative price is
// unknown rather than cheaper than free.
std::optional<double> read_price(const ojson *pricing, const char *key) {
    // A missing pricing object or key also ends as 0, so such a model counts as free. A price of
    // -1 returns no value, which makes cost() unknown and is_free() false.
    const ojson *v = pricing ? member(*pricing, key) : nullptr;
    const double price = v ? json_as_double(*v).value_or(0.0) : 0.0;
    if (price < 0) return std::nullopt;
    return price;
}

void read_prices(ModelInfo &m, const ojson *pricing) {
    m.prompt_price = read_price(pricing, "prompt");
    m.completion_price = read_price(pricing, "completion");
}

QStringList text_list(const ojson *v) {
    QStringList out;
    // Accepts the null pointer that member() returns for a missing key; items that are not text
    // are dropped.
    if (!v || !v->is_array()) return out;
    for (const auto &item : *v)
        if (item.is_string()) out << QString::fromStdString(item.get<std::string>());
    return out;
}

// First non-empty text among the keys, else `fallback`.
QString first_text(const ojson &obj, std::initializer_list<const char *> keys, const QString &fallback = {}) {
    for (const char *k : keys) {
        const QString v = json_str(obj, k);
        if (!v.isEmpty()) return v;
    }
    return fallback;
}

// Mean of the latest accuracy of each benchmark type.
std::optional<double> benchmark_from_scores(const ojson *scores) {
    if (!scores || !scores->is_array()) return std::nullopt;
    struct Latest {
        QString timestamp;
        double accuracy;
    };
    // Keeps one entry per benchmark type. With type a at 0.6 and later at 0.8, and type b at 0.4,
    // the result is (0.8 + 0.4) / 2 = 0.6; the older 0.6 has no effect.
    std::map<QString, Latest> latest;
    for (const auto &entry : *scores) {
        const QString type = json_str(entry, "benchmark_type");
        const auto accuracy = json_opt_double(entry, "accuracy");
        if (type.isEmpty() || !accuracy) continue;
        const QString ts = json_str(entry, "timestamp");
        // Timestamps are compared as text, which follows time only while they share one format
        // that sorts by date. On equal timestamps the entry read first stays.
        const auto it = latest.find(type);
        if (it == latest.end()) latest.emplace(type, Latest{ts, *accuracy});
        else if (ts > it->second.timestamp) it->second = Latest{ts, *accuracy};
    }
    if (latest.empty()) return std::nullopt;
    double sum = 0;
    for (const auto &[type, l] : latest) sum += l.accuracy;
    return sum / static_cast<double>(latest.size());
}

} // namespace

ModelList parse_frontend_models(const ojson &data) {
    // Accepts three shapes: the list under data.models, directly under data, or under a top-level
    // models. When data is present, the top-level models is not consulted.
    const ojson *list = nullptr;
    if (const ojson *d = member(data, "data")) list = d->is_object() ? member(*d, "models") : d;
    else list = member(data, "models");
    ModelList out;
    if (!list || !list->is_array()) return out;
    for (const auto &entry : *list) {
        if (!entry.is_object()) continue;
        const QString slug = json_str(entry, "slug");
        const ojson *endpoint = member(entry, "endpoint");
        // Prices, the disabled and private flags and the measured figures are read from the
        // endpoint, so an entry without one is skipped.
        if (slug.isEmpty() || !endpoint || !endpoint->is_object()) continue;
        if (json_bool(entry, "hidden") || json_bool(*endpoint, "is_disabled") || json_bool(*endpoint, "is_private"))
            continue;
        ModelInfo m;
        m.id = slug;
        m.name = first_text(entry, {"name", "short_name"}, slug);
        read_prices(m, member(*endpoint, "pricing"));
        m.context_length = json_int(entry, "context_length");
        // The entry's own context length wins; the endpoint's is used when that is missing or not
        // positive. A negative value ends as 0.
        if (m.context_length <= 0) m.context_length = std::max<int64_t>(0, json_int(*endpoint, "context_length"));
        if (const ojson *h = member(*endpoint, "routing_heuristics"); h && h->is_object()) {
            m.request_count = json_int(*h, "request_count");
            m.latency_ms = json_double(*h, "p50_latency");
            m.throughput = json_double(*h, "p50_throughput");
            m.benchmark = benchmark_from_scores(member(*h, "benchmark_scores"));
            // This tag matters later: apply_aa_benchmarks clears figures carrying it when the
            // snapshot has no match for the model.
            if (m.benchmark) m.benchmark_source = QStringLiteral("openrouter");
        }
        m.created = json_str(entry, "created_at");
        m.output_modalities = text_list(member(entry, "output_modalities"));
        out.push_back(std::move(m));
    }
    return out;
}

// Reads the public list, which fills no request counts, latency, throughput or benchmark here.
// Those fields keep their defaults, so sorts by them have nothing to separate the models.
ModelList parse_models(const ojson &data) {
    ModelList out;
    const ojson *list = member(data, "data");
    if (!list || !list->is_array()) return out;
    for (const auto &entry : *list) {
        if (!entry.is_object()) continue;
        const QString id = json_str(entry, "id");
        if (id.isEmpty()) continue;
        ModelInfo m;
        m.id = id;
        m.name = first_text(entry, {"name"}, id);
        read_prices(m, member(entry, "pricing"));
        m.context_length = std::max<int64_t>(0, json_int(entry, "context_length"));
        m.created = json_str(entry, "created");
        if (const ojson *arch = member(entry, "architecture"))
            m.output_modalities = text_list(member(*arch, "output_modalities"));
        out.push_back(std::move(m));
    }
    return out;
}

ModelList parse_simple_models(const ojson &data) {
    // The document may be a bare array, or an object with the list under "data" or "models".
    const ojson *list = &data;
    if (data.is_object()) {
        list = member(data, "data");
        // A null list is no list: the models may still be under their other name.
        if (!list || list->is_null()) list = member(data, "models");
    }
    ModelList out;
    if (!list || !list->is_array()) return out;
    // Guards against duplicate ids: the first entry with an id wins. The comparison is
    // case-sensitive, so ids differing only in case both stay, and the stable sort below keeps
    // them in reply order.
    QSet<QString> seen;
    for (const auto &entry : *list) {
        QString id, name;
        if (entry.is_string()) {
            id = name = QString::fromStdString(entry.get<std::string>()).trimmed();
        } else if (entry.is_object()) {
            // Id and name stand in for each other, so an object with just a name still gets a
            // usable id.
            id = first_text(entry, {"id", "name"}).trimmed();
            name = first_text(entry, {"name", "id"}, id).trimmed();
        } else {
            continue;
        }
        if (id.isEmpty() || seen.contains(id)) continue;
        seen.insert(id);
        ModelInfo m;
        m.id = id;
        m.name = name;
        out.push_back(std::move(m));
    }
    std::stable_sort(out.begin(), out.end(), [](const ModelInfo &a, const ModelInfo &b) {
        return a.id.compare(b.id, Qt::CaseInsensitive) < 0;
    });
    return out;
}

// ---- fetching ----------------------------------------------------------------------

namespace {

QString trimmed_root(QString root) {
    root = root.trimmed();
    while (root.endsWith(QLatin1Char('/'))) root.chop(1);
    return root;
}

QString site_or_default(const QString &site) {
    return trimmed_root(site.isEmpty() ? QString::fromLatin1(OPENROUTER_SITE) : site);
}

HttpResult get(const QString &url, const QUrlQuery &query, int timeout_s, HttpHeaderList headers = {}) {
    HttpCall call;
    call.url = url;
    call.query = query;
    call.headers = std::move(headers);
    // A zero or negative timeout is raised to one second before the conversion to milliseconds.
    call.timeout_ms = std::max(1, timeout_s) * 1000;
    return http_client()->send(call);
}

// The shared reader of OpenRouter's two lists.
ModelsResult read_openrouter_list(const QString &url, const QUrlQuery &query, int timeout_s,
                                  ModelList (*parse)(const ojson &)) {
    // Anything but status 200, unreadable JSON and a list without usable models are all failures
    // here, so a caller that gets a value can rely on at least one model.
    const HttpResult r = get(url, query, timeout_s);
    if (!r) return fail(QStringLiteral("Network error fetching models: %1").arg(r.error()));
    if (r->status != 200)
        return fail(QStringLiteral("OpenRouter returned HTTP %1 for the model list.").arg(r->status));
    QString error;
    const auto doc = parse_json(r->body, &error);
    if (!doc) return fail(QStringLiteral("Could not parse model list: %1").arg(error));
    ModelList models = parse(*doc);
    // A reply whose shape the parser does not recognise also ends here. For the frontend list,
    // this is what makes fetch_catalogue fall back to the public one.
    if (models.empty()) return fail(QStringLiteral("OpenRouter returned an empty model list."));
    return models;
}

} // namespace

ModelsResult fetch_frontend_models(const QString &order, int timeout_s, const QString &site) {
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("order"), order);
    return read_openrouter_list(site_or_default(site) + QStringLiteral("/api/frontend/models/find"), query,
                                timeout_s, &parse_frontend_models);
}

ModelsResult fetch_models(int timeout_s, const QString &site) {
    return read_openrouter_list(site_or_default(site) + QStringLiteral("/api/v1/models"), {}, timeout_s,
                                &parse_models);
}

ModelsResult fetch_simple_models(const QString &base_url, const QString &api_key, int timeout_s) {
    const QString root = trimmed_root(base_url);
    if (root.isEmpty()) return fail(QStringLiteral("No base URL configured for this provider."));
    const QString url = root + QStringLiteral("/models");
    HttpHeaderList headers;
    // Without a key the request goes out with no Authorization header, and the https check does
    // not apply. With a key, the check must stay ahead of the append.
    if (!api_key.isEmpty()) {
        // A key never travels in the clear; plain http only to this machine.
        if (!credentials_allowed(url))
            return fail(QStringLiteral("Refusing to send the API key to %1 without https.").arg(QUrl(url).host()));
        headers.append({"Authorization", "Bearer " + api_key.toUtf8()});
    }
    const HttpResult r = get(url, {}, timeout_s, headers);
    if (!r) return fail(QStringLiteral("Could not load models from %1: %2").arg(url, r.error()));
    // Only 4xx and 5xx count as failures here; a reply with another status goes on to the JSON
    // parser.
    if (r->status >= 400 && r->status <= 599)
        return fail(QStringLiteral("Could not load models from %1: HTTP %2").arg(url).arg(r->status));
    QString error;
    const auto doc = parse_json(r->body, &error);
    if (!doc) return fail(QStringLiteral("Invalid models response from %1: %2").arg(url, error));
    // An empty list is a success here, unlike in read_openrouter_list, so callers must handle zero
    // models.
    return parse_simple_models(*doc);
}

Result<std::vector<ojson>> fetch_aa_benchmarks(const QString &url, int timeout_s) {
    const HttpResult r = get(url, {}, timeout_s);
    if (!r) return fail(QStringLiteral("Network error fetching benchmarks: %1").arg(r.error()));
    if (r->status != 200) return fail(QStringLiteral("Benchmark proxy returned HTTP %1.").arg(r->status));
    QString error;
    const auto doc = parse_json(r->body, &error);
    // Valid JSON that is not an object leaves no parser message, so one is supplied for the
    // failure text below.
    if (doc && !doc->is_object()) error = QStringLiteral("expected a JSON object");
    if (!doc || !doc->is_object()) return fail(QStringLiteral("Could not parse benchmark payload: %1").arg(error));
    std::vector<ojson> entries;
    // An object without a "models" array gives an empty vector, not a failure. apply_aa_benchmarks
    // then returns the models unchanged.
    if (const ojson *list = member(*doc, "models"); list && list->is_array())
        entries.assign(list->begin(), list->end());
    return entries;
}

ModelsResult fetch_catalogue(int timeout_s, const CatalogueSources &sources) {
    ModelsResult popular = fetch_frontend_models(QStringLiteral("most-popular"), timeout_s, sources.openrouter_site);
    if (!popular) {
        qCWarning(lcModels, "Frontend catalogue unavailable, using the public model list: %s",
                  qUtf8Printable(popular.error()));
        // This path returns at once: no weekly counts are added and no benchmark snapshot is
        // requested.
        return fetch_models(timeout_s, sources.openrouter_site);
    }
    ModelList models = std::move(popular).value();

    const ModelsResult weekly = fetch_frontend_models(QStringLiteral("top-weekly"), timeout_s, sources.openrouter_site);
    if (!weekly) {
        qCWarning(lcModels, "Weekly catalogue unavailable; the weekly sort mirrors the all-time one: %s",
                  qUtf8Printable(weekly.error()));
        // Copying the all-time counts keeps the weekly sort usable; it then gives the same order
        // as the all-time one.
        for (auto &m : models) m.weekly_request_count = m.request_count;
    } else {
        // Weekly counts are joined by id. A popular model absent from the weekly list gets 0, and
        // a model found only in the weekly list is not added.
        QHash<QString, int64_t> counts;
        for (const auto &m : *weekly) counts.insert(m.id, m.request_count);
        for (auto &m : models) m.weekly_request_count = counts.value(m.id, 0);
    }

    const QString snapshot_url = sources.benchmarks_url.isEmpty() ? benchmarks_url() : sources.benchmarks_url;
    const auto snapshot = fetch_aa_benchmarks(snapshot_url, timeout_s);
    if (!snapshot) {
        qCWarning(lcModels, "Benchmark snapshot unavailable: %s", qUtf8Printable(snapshot.error()));
        // Without a snapshot the models keep the benchmark figures that came with the OpenRouter
        // list.
        return models;
    }
    return apply_aa_benchmarks(models, *snapshot);
}

// ---- benchmark enrichment ----------------------------------------------------------

namespace {

// Words that say nothing about which model is meant. They are compared as whole tokens after
// normalise(), so "it" is dropped from "model 3 it" but not cut out of a longer word.
const QSet<QString> &noise_tokens() {
    static const QSet<QString> noise{"hf",      "it",     "exp",     "beta",    "chat",
                                     "fast",    "free",   "turbo",   "latest",  "online",
                                     "preview", "instruct", "thinking", "reasoning", "experimental"};
    return noise;
}

// Lower case; every run of characters other than a-z and 0-9 becomes one blank.
QString normalise(const QString &text) {
    const QString lower = text.toLower();
    QString out;
    out.reserve(lower.size());
    // A separator is held back until the next kept character, so the result has no leading,
    // trailing or doubled blanks. "Model-4.1 (Mini)" becomes "model 4 1 mini".
    bool gap = false;
    for (const QChar c : lower) {
        const ushort u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
            if (gap && !out.isEmpty()) out += QLatin1Char(' ');
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return out;
}

// Brings different spellings of a creator to one key: "Meta-Llama" normalises to "meta llama",
// loses its blank and maps to "meta". A creator not in the table keeps its squeezed form. The
// index and the lookup must both use this function, or their keys will not meet.
QString creator_key(const QString &creator) {
    static const QHash<QString, QString> aliases{
        {"metallama", "meta"},      {"meta", "meta"},         {"metaai", "meta"},
        {"mistralai", "mistral"},   {"mistral", "mistral"},   {"google", "google"},
        {"googleaistudio", "google"}, {"googlevertex", "google"}, {"alibaba", "qwen"},
        {"qwen", "qwen"},           {"xai", "xai"},
    };
    const QString key = normalise(creator).remove(QLatin1Char(' '));
    return aliases.value(key, key);
}

// Collects the tokens made wholly of digits: "model 4 1 70b" gives 4 and 1. The result is a set,
// so order and repeats do not matter.
QSet<QString> digit_tokens(const QString &form) {
    QSet<QString> out;
    for (const QString &t : form.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const bool digits = std::all_of(t.begin(), t.end(), [](QChar c) { return c >= '0' && c <= '9'; });
        if (digits) out.insert(t);
    }
    return out;
}

// One benchmark entry with the comparable forms of its slug and name. If both reduce to nothing,
// `forms` is empty and the entry can never match.
struct IndexEntry {
    double index;
    std::vector<QString> forms;  // distinct, non-empty
};

void add_form(std::vector<QString> &forms, const QString &text) {
    if (text.isEmpty()) return;
    const QString form = benchmark_match_form(text);
    // A text of noise words only would match every other such text.
    if (!form.isEmpty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
}

// The index entry a model's targets match, or none.
const IndexEntry *match(const std::vector<IndexEntry> &candidates, const std::vector<QString> &targets) {
    for (const auto &c : candidates)
        for (const QString &f : c.forms)
            if (std::find(targets.begin(), targets.end(), f) != targets.end()) return &c;
    const IndexEntry *best = nullptr;
    double best_score = -1;
    for (const auto &c : candidates) {
        for (const QString &f : c.forms) {
            // The digit sets must be equal before a score is even computed. "model 4 1 mini" has 4
            // and 1 while "model 4 mini" has just 4, so the pair is skipped however alike the
            // texts are.
            const QSet<QString> digits = digit_tokens(f);
            for (const QString &t : targets) {
                // Versions and sizes never match across different numbers.
                if (digit_tokens(t) != digits) continue;
                const double score = fuzzy::token_sort_ratio(f, t);
                // The strict comparison gives ties to the candidate listed first.
                if (score > best_score) {
                    best_score = score;
                    best = &c;
                }
            }
        }
    }
    return best_score >= BENCHMARK_MATCH_CUTOFF ? best : nullptr;
}

} // namespace

QString benchmark_match_form(const QString &text) {
    // The remaining words keep their order. A text made up of noise words alone gives an empty
    // form, which add_form discards.
    QStringList kept;
    for (const QString &t : normalise(text).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (!noise_tokens().contains(t)) kept << t;
    return kept.join(QLatin1Char(' '));
}

// Removes one date or release stamp from the very end: "model-4-2024-08-06" becomes "model-4" and
// "model-large-2407" becomes "model-large". Left in place, the stamp's digits would enter
// digit_tokens and block a match with an undated benchmark name.
QString strip_date_suffix(const QString &tail) {
    // Alternatives: 2024-08-06, 20241022, 2407 (YYMM of 2024-2026), 0314, 05-20.
    static const QRegularExpression suffix(
        QStringLiteral(R"([-_:](?:\d{4}-\d{2}-\d{2}|20\d{6}|2[4-6]\d{2}|0\d{3}|\d{2}-\d{2})\z)"));
    const auto m = suffix.match(tail);
    return m.hasMatch() ? tail.left(m.capturedStart()) : tail;
}

ModelList apply_aa_benchmarks(const ModelList &models, const std::vector<ojson> &aa_models) {
    // An empty snapshot is treated as no information: existing figures stay, whereas a filled one
    // clears unmatched OpenRouter figures.
    if (aa_models.empty()) return models;
    // Entries are grouped by creator, so a model is compared only with benchmarks filed under its
    // own creator key, and similar names from other creators cannot match.
    std::map<QString, std::vector<IndexEntry>> index;
    for (const auto &entry : aa_models) {
        const auto value = json_opt_double(entry, "intelligence_index");
        if (!value) continue;
        IndexEntry e{*value, {}};
        add_form(e.forms, json_str(entry, "slug"));
        add_form(e.forms, json_str(entry, "name"));
        index[creator_key(first_text(entry, {"creator_slug", "creator"}))].push_back(std::move(e));
    }

    ModelList out = models;
    for (auto &m : out) {
        // "maker/model-4-2024-08-06" splits into creator "maker" and tail "model-4". An id without
        // a slash serves as both the creator and the text to match.
        const qsizetype slash = m.id.indexOf(QLatin1Char('/'));
        const QString creator = slash < 0 ? m.id : m.id.left(slash);
        const QString tail = slash < 0 ? QString() : strip_date_suffix(m.id.mid(slash + 1));
        std::vector<QString> targets;
        add_form(targets, tail.isEmpty() ? m.id : tail);
        add_form(targets, m.name);
        const auto it = index.find(creator_key(creator));
        const IndexEntry *hit = it == index.end() ? nullptr : match(it->second, targets);
        if (hit) {
            // The index is divided by 100 to give a fraction, so 57 becomes 0.57, and the result
            // is capped at 1.0.
            m.benchmark = std::min(hit->index / 100.0, 1.0);
            m.benchmark_source = QStringLiteral("aa");
        } else if (m.benchmark_source == QLatin1String("openrouter")) {
            // An accuracy mean from OpenRouter and a snapshot index are different measures.
            // Keeping both would let sort_models and recommended() compare them as if they were
            // one.
            m.benchmark.reset();
            m.benchmark_source.reset();
        }
    }
    return out;
}

// ---- ordering ----------------------------------------------------------------------

bool has_popularity(const ModelList &models) {
    return std::any_of(models.begin(), models.end(), [](const ModelInfo &m) { return m.request_count > 0; });
}

namespace {

// Stable order by a figure; models without one follow in their input order.
template <class Key>
ModelList sorted_by(const ModelList &models, Key key, bool descending) {
    ModelList out = models;
    std::stable_sort(out.begin(), out.end(), [&](const ModelInfo &a, const ModelInfo &b) {
        const auto ka = key(a), kb = key(b);
        // A model with a figure precedes one without, whatever the direction; two without compare
        // as equal, so the stable sort keeps their order.
        if (!ka || !kb) return ka.has_value() && !kb.has_value();
        // Descending swaps the operands instead of negating the result. Negation would return true
        // for equal keys and break the strict ordering std::stable_sort requires.
        return descending ? *kb < *ka : *ka < *kb;
    });
    return out;
}

} // namespace

ModelList sort_models(const ModelList &models, const QString &sort_key) {
    using D = std::optional<double>;
    if (sort_key == QLatin1String("most_popular"))
        return sorted_by(models, [](const ModelInfo &m) { return std::optional(m.request_count); }, true);
    if (sort_key == QLatin1String("top_weekly"))
        return sorted_by(models, [](const ModelInfo &m) { return std::optional(m.weekly_request_count); }, true);
    if (sort_key == QLatin1String("benchmark_high"))
        return sorted_by(models, [](const ModelInfo &m) { return m.benchmark; }, true);
    // The creation stamp is compared as text, so the order follows time only for stamps in one
    // sortable format. Empty stamps come last.
    if (sort_key == QLatin1String("newest"))
        return sorted_by(models, [](const ModelInfo &m) { return std::optional<QString>(m.created); }, true);
    if (sort_key == QLatin1String("price_low"))
        return sorted_by(models, [](const ModelInfo &m) { return m.cost(); }, false);
    if (sort_key == QLatin1String("price_high"))
        return sorted_by(models, [](const ModelInfo &m) { return m.cost(); }, true);
    // A latency of 0 or less means no measurement; it is turned into an absent figure so that it
    // does not rank as the fastest.
    if (sort_key == QLatin1String("latency_low"))
        return sorted_by(models, [](const ModelInfo &m) { return m.latency_ms > 0 ? D(m.latency_ms) : D(); }, false);
    if (sort_key == QLatin1String("throughput_high"))
        return sorted_by(models, [](const ModelInfo &m) { return D(m.throughput); }, true);
    // An unknown sort key is no error: the models come back in their input order.
    return models;
}

ModelList recommended(const ModelList &models) {
    // The best benchmark is taken over free and paid models together, so both groups are held to
    // the same floor.
    std::optional<double> best;
    for (const auto &m : models)
        if (m.benchmark && (!best || *m.benchmark > *best)) best = m.benchmark;
    const bool floor_on = best && *best > 0;
    const auto above_floor = [&](const ModelInfo &m) {
        // A model without a benchmark passes this test. Free models may therefore lack one, while
        // the paid group below drops such models separately. If no benchmark is positive, the
        // floor is off.
        return !(floor_on && m.benchmark && *m.benchmark < BENCHMARK_FLOOR_RATIO * *best);
    };

    ModelList free_part;
    ModelList paid;
    for (const auto &m : models) {
        if (m.is_free()) {
            if (above_floor(m)) free_part.push_back(m);
        } else {
            paid.push_back(m);
        }
    }
    free_part = sort_models(free_part, QStringLiteral("most_popular"));
    if (free_part.size() > RECOMMENDED_FREE_COUNT) free_part.resize(RECOMMENDED_FREE_COUNT);

    const bool paid_benchmarks = std::any_of(paid.begin(), paid.end(), [](const ModelInfo &m) { return m.benchmark; });
    // Once one paid model has a benchmark, those without are dropped; if none has, all stay. This
    // must precede the range scan below, so that removed models do not stretch the cost and
    // latency scales.
    if (paid_benchmarks)
        std::erase_if(paid, [&](const ModelInfo &m) { return !m.benchmark || !above_floor(m); });

    double cost_lo = 0, cost_hi = 0, lat_lo = 0, lat_hi = 0;
    bool any_cost = false, any_latency = false;
    for (const auto &m : paid) {
        if (const auto c = m.cost(); c && *c > 0) {
            // Costs are compared by ratio. For 0.000001, 0.00001 and 0.0001 the logarithms are -6,
            // -5 and -4, so the middle one gets 0.5 for cheapness; on a linear scale it would get
            // about 0.91. Costs of zero or less have no usable logarithm and are left out.
            const double l = std::log10(*c);
            cost_lo = any_cost ? std::min(cost_lo, l) : l;
            cost_hi = any_cost ? std::max(cost_hi, l) : l;
            any_cost = true;
        }
        if (m.latency_ms > 0) {
            lat_lo = any_latency ? std::min(lat_lo, m.latency_ms) : m.latency_ms;
            lat_hi = any_latency ? std::max(lat_hi, m.latency_ms) : m.latency_ms;
            any_latency = true;
        }
    }
    // Maps a value to 0..1 within its range. When all values are equal the range is empty, and 0.5
    // avoids a division by zero.
    const auto norm = [](double v, double lo, double hi) { return hi > lo ? (v - lo) / (hi - lo) : 0.5; };

    std::vector<double> scores;
    scores.reserve(paid.size());
    for (const auto &m : paid) {
        const auto c = m.cost();
        // An unknown cost scores 0, and the test for zero or less must come before log10.
        const double cheap = !c ? 0.0 : *c <= 0 ? 1.0 : 1.0 - norm(std::log10(*c), cost_lo, cost_hi);
        // A missing latency, or a range with no spread, gives the neutral 0.5, neither rewarding
        // nor punishing the model.
        const double fast = (m.latency_ms <= 0 || !(lat_hi > lat_lo)) ? 0.5 : 1.0 - norm(m.latency_ms, lat_lo, lat_hi);
        // Quality is a multiplier that rises from PAID_QUALITY_WEIGHT_FLOOR towards 1.0 at the
        // best benchmark, so a weaker model loses part of its score but not all of it. Without
        // paid benchmarks it stays 1.0 and has no effect.
        double quality = 1.0;
        if (paid_benchmarks && floor_on && m.benchmark)
            quality = PAID_QUALITY_WEIGHT_FLOOR + (1.0 - PAID_QUALITY_WEIGHT_FLOOR) * std::min(*m.benchmark / *best, 1.0);
        scores.push_back((PAID_CHEAP_WEIGHT * cheap + PAID_FAST_WEIGHT * fast) * quality);
    }
    // Positions are sorted instead of the models, because scores[i] belongs to paid[i] and moving
    // the models would break that pairing.
    std::vector<size_t> order(paid.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // An unknown price is no bargain: such models follow every priced one.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const bool ka = paid[a].cost().has_value(), kb = paid[b].cost().has_value();
        if (ka != kb) return ka;
        return scores[a] > scores[b];
    });

    // Free models come first, then the best-scoring paid ones. Either part may be shorter than its
    // limit, and places left by one are not filled from the other.
    ModelList out = std::move(free_part);
    for (size_t i = 0; i < order.size() && i < size_t(RECOMMENDED_PAID_COUNT); ++i) out.push_back(paid[order[i]]);
    return out;
}

// Converts a price per token to one per million tokens: 0.0000025 becomes 2.5.
double price_per_million(double price) { return price * 1'000'000.0; }

double cost_scale_max(const ModelList &models, double percentile) {
    std::vector<double> costs;
    for (const auto &m : models)
        if (const auto c = m.cost(); c && *c > 0) costs.push_back(*c);
    if (costs.empty()) return 0.0;
    std::sort(costs.begin(), costs.end());
    // Picks the nearest rank without interpolating: six costs at 0.5 give 2.5, which rounds to the
    // even 2, the third smallest. Positions outside the list are clamped to its ends.
    const double at = round_half_even(percentile * double(costs.size() - 1));
    const size_t i = at <= 0 ? 0 : std::min(costs.size() - 1, static_cast<size_t>(at));
    return costs[i];
}

} // namespace qv
