/*
 * Turns each charts operation into one blocking HTTP request, and its JSON answer into summaries,
 * a chart or a failure text. Searching and fetching go through public_get; publishing, listing
 * one's own charts, rating, reporting and deleting go through account_call. Both helpers refuse
 * the GUI thread first and end in answer_object, so a caller gets either the object of a 200
 * answer or a failure. Chart ids pass chart_path before a request is built, so a bad id fails
 * without network traffic.
 */
#include "core/charts/charts_client.h"

#include "core/net/account_client.h"
#include "core/net/http_client.h"
#include "core/util/json_capped.h"

#include <QCoreApplication>
#include <QThread>
#include <QUrl>

namespace qv {

namespace {

// Without a QCoreApplication there is no GUI thread to keep free, so the answer is false and the
// calls may run.
bool on_gui_thread() {
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The JSON object of a 200 answer, or the failure the caller passes on.
Result<ojson> answer_object(const HttpReply &reply) {
    if (reply.status != 200) return fail(ChartsError::from_answer(reply.status, reply.body));
    // An answer is untrusted like a chart file: no list is stored past the chart cap.
    auto doc = parse_json_capped(reply.body, ChartLimits::max_list);
    // A top-level array, string or number counts as unreadable too, because the callers look up
    // keys in the result.
    if (!doc || !doc->is_object()) return fail(ChartsError::unreadable_answer());
    return std::move(*doc);
}

Result<ojson> public_get(const QString &path, const QUrlQuery &query = {}) {
    if (on_gui_thread()) return fail(ChartsError::gui_thread());
    HttpCall call;
    call.method = "GET";
    call.url = account_client()->api_url() + path;
    call.query = query;
    // The constant is in seconds and the call takes milliseconds: 30 becomes 30000.
    call.timeout_ms = CHARTS_DEFAULT_TIMEOUT_S * 1000;
    call.max_body_bytes = CHARTS_MAX_ANSWER_BYTES;
    const HttpResult res = http_client()->send(call);
    if (!res) return fail(ChartsError::network(res.error()));
    return answer_object(*res);
}

// The body is taken by value so that it can be moved into the options. Callers with nothing to
// send pass an empty object, for GET and DELETE as well.
Result<ojson> account_call(const QByteArray &method, const QString &path, ojson body) {
    if (on_gui_thread()) return fail(ChartsError::gui_thread());
    ApiOptions options;
    options.json = std::move(body);
    options.max_body_bytes = CHARTS_MAX_ANSWER_BYTES;
    const auto res = account_client()->api_request(method, path, options);
    if (!res) return res.failure();  // the account client's text, unchanged
    return answer_object(*res);
}

// A missing "charts" list gives an empty result, not a failure. Rows that are not objects are
// dropped, so the result can be shorter than the list in the answer.
std::vector<ChartSummary> summaries(const ojson &answer) {
    std::vector<ChartSummary> out;
    const auto it = answer.find("charts");
    if (it == answer.end() || !it->is_array()) return out;
    for (const auto &row : *it)
        if (row.is_object()) out.push_back(ChartSummary::from_row(row));
    return out;
}

// Percent-encoding leaves plain ASCII, so fromLatin1 loses nothing: "a/b" becomes "a%2Fb".
QString encoded(const QString &value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

} // namespace

// Reads leniently, so one absent field does not cost the whole row: a number or flag that cannot
// be had becomes 0 or false.
ChartSummary ChartSummary::from_row(const ojson &row) {
    ChartSummary s;
    s.id = json_str(row, "id");
    s.kv_slug = json_str(row, "kv_slug");
    s.artist = json_str(row, "artist");
    s.title = json_str(row, "title");
    s.track_fingerprint = json_str(row, "track_fingerprint");
    s.content_fingerprint = json_str(row, "content_fingerprint");
    s.track_count = json_opt_int(row, "track_count").value_or(0);
    if (row.is_object())
        if (const auto it = row.find("badges"); it != row.end() && it->is_object()) s.badges = *it;
    s.verified = json_opt_bool(row, "verified").value_or(false);
    s.contributor = json_str(row, "contributor");
    // Puts back the default that the line above replaced with an empty text.
    if (s.contributor.isEmpty()) s.contributor = QStringLiteral("anon");
    s.avg_stars = json_opt_double(row, "avg_stars").value_or(0.0);
    s.rating_count = json_opt_int(row, "rating_count").value_or(0);
    s.created_at = json_str(row, "created_at");
    s.updated_at = json_str(row, "updated_at");
    s.takedown = json_opt_bool(row, "takedown").value_or(false);
    return s;
}

QString ChartsError::network(const QString &transport_error) {
    return QStringLiteral("Network error contacting the charts service: ") + transport_error;
}

// Prefers the service's own text. A body that is no JSON object, or has no "error" text, falls
// back to the status: 503 gives "Charts service error (503)."
QString ChartsError::from_answer(int status, const QByteArray &body) {
    if (const auto doc = parse_json(body); doc && doc->is_object()) {
        const QString text = json_str(*doc, "error");
        if (!text.isEmpty()) return text;
    }
    return QStringLiteral("Charts service error (%1).").arg(status);
}

QString ChartsError::malformed_payload() { return QStringLiteral("Chart payload is malformed."); }

QString ChartsError::unreadable_answer() {
    return QStringLiteral("The charts service sent an answer that could not be read.");
}

QString ChartsError::gui_thread() {
    return QStringLiteral("Charts calls cannot run on the interface thread.");
}

QString ChartsError::bad_id() { return QStringLiteral("This chart has no valid id."); }

// Sort, limit and offset go into every query; a filter is added only when it is set, so an empty
// field does not narrow the search.
QUrlQuery chart_search_query(const ChartSearch &search) {
    QUrlQuery q;
    const auto add = [&q](const char *key, const QString &value) { q.addQueryItem(QLatin1String(key), encoded(value)); };
    add("sort", search.sort);
    add("limit", QString::number(search.limit));
    add("offset", QString::number(search.offset));
    if (!search.q.isEmpty()) add("q", search.q);
    if (!search.kv_slug.isEmpty()) add("kv_slug", search.kv_slug);
    if (!search.track_fingerprint.isEmpty()) add("track_fingerprint", search.track_fingerprint);
    if (!search.content_fingerprint.isEmpty()) add("content_fingerprint", search.content_fingerprint);
    // Several badges share one "badge" parameter; the joining comma is encoded along with them, as
    // "%2C".
    if (!search.badges.isEmpty()) add("badge", search.badges.join(QLatin1Char(',')));
    if (search.min_stars > 0) {
        // Whole numbers are sent as decimals too: 3.5 stays "3.5", while 4 is first written "4"
        // and then becomes "4.0". A text with an exponent is left as it is, since "1e-05.0" would
        // not be a number.
        QString stars = QString::number(search.min_stars, 'g', 15);
        if (!stars.contains(QLatin1Char('.')) && !stars.contains(QLatin1Char('e'))) stars += QStringLiteral(".0");
        add("min_stars", stars);
    }
    if (search.verified_only) add("verified", QStringLiteral("1"));
    return q;
}

Result<QString> chart_path(const QString &chart_id) {
    // "." and ".." would be folded into the path by any URL normaliser.
    if (chart_id.isEmpty() || chart_id == QLatin1String(".") || chart_id == QLatin1String(".."))
        return fail(ChartsError::bad_id());
    // A slash inside the id becomes "%2F" here and so does not start another path segment.
    return QLatin1String(CHARTS_PATH) + QLatin1Char('/') + encoded(chart_id);
}

Result<std::vector<ChartSummary>> search_charts(const ChartSearch &search) {
    const auto answer = public_get(QLatin1String(CHARTS_PATH), chart_search_query(search));
    if (!answer) return answer.failure();
    return summaries(*answer);
}

// One answer serves twice: its "data" object is the chart document, and its top-level fields are
// read as the summary row.
Result<FetchedChart> fetch_chart(const QString &chart_id) {
    const auto path = chart_path(chart_id);
    if (!path) return path.failure();
    const auto answer = public_get(*path);
    if (!answer) return answer.failure();
    const auto data = answer->find("data");
    if (data == answer->end() || !data->is_object()) return fail(ChartsError::malformed_payload());
    return FetchedChart{Arrangement::from_dict(*data), ChartSummary::from_row(*answer)};
}

Result<ojson> submit_chart(const Arrangement &chart, bool verified) {
    // Charts never carry lyric text; the copy keeps only the line timings.
    Arrangement copy = Arrangement::from_dict(chart.to_dict());
    // Must run before to_dict below, which writes whatever the copy still holds into the body.
    copy.strip_lyric_text();
    ojson body = ojson::object();
    body["arrangement"] = copy.to_dict();
    body["verified"] = verified;
    return account_call("POST", QLatin1String(CHARTS_PATH), std::move(body));
}

Result<std::vector<ChartSummary>> my_charts() {
    const auto answer = account_call("GET", QLatin1String(CHARTS_PATH) + QStringLiteral("/mine"), ojson::object());
    if (!answer) return answer.failure();
    return summaries(*answer);
}

Result<ojson> rate_chart(const QString &chart_id, int stars) {
    const auto path = chart_path(chart_id);
    if (!path) return path.failure();
    // The suffix is added after the id was encoded, so its slash stays a real path separator.
    return account_call("POST", *path + QStringLiteral("/rate"), ojson{{"stars", stars}});
}

Result<ojson> report_chart(const QString &chart_id, const QString &reason) {
    const auto path = chart_path(chart_id);
    if (!path) return path.failure();
    // The default reason is still sent, as an empty string.
    return account_call("POST", *path + QStringLiteral("/report"), ojson{{"reason", reason.toStdString()}});
}

Result<ojson> delete_chart(const QString &chart_id) {
    const auto path = chart_path(chart_id);
    if (!path) return path.failure();
    return account_call("DELETE", *path, ojson::object());
}

} // namespace qv
