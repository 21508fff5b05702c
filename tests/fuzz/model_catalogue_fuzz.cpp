// libFuzzer entry for model catalogues of every source.
#include "core/ai/model_catalogue.h"
#include "fuzz_support.h"

#include <cmath>

using namespace qv;

// Parses arbitrary bytes as one JSON document and hands it to three catalogue parsers. Each list
// then passes the same checks: filled ids, benchmarks within 0 to 1, sorting that keeps the count,
// and a cost scale that is a number. The site list is kept because benchmark rows are merged into
// it afterwards.
static void check(const ModelList &models) {
    for (const ModelInfo &m : models) {
        fuzz::require(!m.id.isEmpty());
        if (m.benchmark) fuzz::require(*m.benchmark >= 0 && *m.benchmark <= 1);
    }
    for (const SortOption &o : SORT_OPTIONS) fuzz::require(sort_models(models, QLatin1String(o.key)).size() == models.size());
    fuzz::require(recommended(models).size() <= models.size());
    fuzz::require(!std::isnan(cost_scale_max(models)));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto doc = parse_json(fuzz::bytes_of(data, size));
    if (!doc) return 0;
    const ModelList site = parse_frontend_models(*doc);
    check(site);
    check(parse_models(*doc));
    check(parse_simple_models(*doc));
    if (doc->is_object() && doc->contains("data") && (*doc)["data"].is_array()) {
        const std::vector<ojson> aa((*doc)["data"].begin(), (*doc)["data"].end());
        check(apply_aa_benchmarks(site, aa));
    }
    return 0;
}
