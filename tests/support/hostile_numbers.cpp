/*
 * Tests how a record's reader copes with extreme numbers. The sample is walked once to collect a
 * JSON pointer to each number in it; then every hostile value is put at every such place, passed
 * through the caller's round trip, and the number found at the same place is judged. Results
 * gather as text lines, so one run reports all problems together.
 */
#include "support/hostile_numbers.h"

#include <cmath>
#include <limits>

namespace qv::test {

const std::vector<HostileNumber> &hostile_numbers() {
    static const std::vector<HostileNumber> values = {
        {"NaN", std::numeric_limits<double>::quiet_NaN(), 0},
        {"+inf", std::numeric_limits<double>::infinity(), 1},
        {"-inf", -std::numeric_limits<double>::infinity(), -1},
        {"1e300", 1e300, 1},
        {"-1e300", -1e300, -1},
        {"2^63", uint64_t(1) << 63, 1},
        {"2^64-1", std::numeric_limits<uint64_t>::max(), 1},
    };
    return values;
}

namespace {

// Walks depth first, extending the pointer by a key or an index; {"a": [1, "x", 2]} gives /a/0 and
// /a/2.
void numeric_places(const ojson &v, const ojson::json_pointer &at,
                    std::vector<ojson::json_pointer> &out) {
    if (v.is_number()) {
        out.push_back(at);
    } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) numeric_places(it.value(), at / it.key(), out);
    } else if (v.is_array()) {
        for (size_t i = 0; i < v.size(); ++i) numeric_places(v[i], at / i, out);
    }
}

} // namespace

QStringList hostile_number_problems(const ojson &sample, const RoundTrip &round_trip) {
    std::vector<ojson::json_pointer> places;
    numeric_places(sample, ojson::json_pointer(), places);
    QStringList problems;
    for (const auto &place : places) {
        for (const HostileNumber &h : hostile_numbers()) {
            // A fresh copy each time keeps exactly one hostile value in the document.
            ojson doc = sample;
            doc[place] = h.value;
            const ojson out = round_trip(doc);
            // A refused document comes back as null and drops out here or at the number check
            // below.
            if (!out.contains(place)) continue;
            const ojson &got = out[place];
            if (!got.is_number()) continue;
            const double x = got.get<double>();
            const double in = h.value.get<double>();
            // Kept as it came (a value the record carries without reading it).
            if (got.type() == h.value.type() && (x == in || (std::isnan(x) && std::isnan(in))))
                continue;
            const QString where = QString::fromStdString(place.to_string()) + " " + h.name;
            // An undefined cast shows on x86 as the most negative integer.
            const bool indefinite = got.is_number_integer() && !got.is_number_unsigned() &&
                                    (got.get<int64_t>() == std::numeric_limits<int64_t>::min() ||
                                     got.get<int64_t>() == std::numeric_limits<int32_t>::min());
            // 2^63 that comes back as -2^63 has sign 1 and x < 0, so it is reported as negative.
            if (!std::isfinite(x)) problems << where + ": read as " + QString::number(x);
            else if (h.sign > 0 && x < 0) problems << where + ": read as a negative number";
            else if (h.sign == 0 && indefinite) problems << where + ": read as " + QString::number(x);
        }
    }
    return problems;
}

} // namespace qv::test
