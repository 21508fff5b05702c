/*
 * Serves the charts routes on the account service's HTTP server from rows held in memory. One
 * handler covers the root path and what lies beneath it: a scripted answer is taken first, then
 * the token check runs, then the index logic. The test's own calls and the handler share the rows,
 * the queue and the records of what was sent, so both sides take the same mutex. The request list
 * is read from the account server's log instead.
 */
#include "fakes/fake_charts_service.h"

#include <QUrl>

namespace qv::test {

using nlohmann::json;

namespace {
const QString ROOT = QStringLiteral("/charts/v1/charts");

HttpResponse json_answer(int status, const json &body) {
    return HttpResponse::json(status, QByteArray::fromStdString(body.dump()));
}
} // namespace

FakeChartsService::FakeChartsService(FakeAccountService &account) : account_(account) {
    auto &server = account_.server();
    const auto handler = [this](const HttpRequest &r) { return handle(r); };
    // The prefix ends in a slash and so does not cover the bare listing path, which needs its
    // exact route as well.
    for (const QByteArray method : {"GET", "POST", "DELETE"}) {
        server.route(method, ROOT, handler);
        server.route_prefix(method, ROOT + "/", handler);
    }
}

// The handlers capture this object, so their routes have to go before its members do; the account
// service must still be alive here.
FakeChartsService::~FakeChartsService() { account_.server().remove_routes_under(ROOT); }

void FakeChartsService::add_chart(const json &row, const json &data) {
    std::lock_guard l(mutex_);
    json r = row;
    r["data"] = data;
    rows_.push_back(r);
}

void FakeChartsService::queue_response(HttpResponse r) {
    std::lock_guard l(mutex_);
    queue_.push_back(std::move(r));
}

std::vector<HttpRequest> FakeChartsService::requests() const {
    std::vector<HttpRequest> out;
    for (const auto &r : account_.server().requests())
        if (r.path == ROOT || r.path.startsWith(ROOT + "/")) out.push_back(r);
    return out;
}

std::vector<json> FakeChartsService::submitted() const {
    std::lock_guard l(mutex_);
    return submitted_;
}

std::vector<QString> FakeChartsService::deleted() const {
    std::lock_guard l(mutex_);
    return deleted_;
}

// Splits the raw target before decoding, so an encoded slash stays inside the id:
// "/charts/v1/charts/a%2Fb/rate?x=1" is cut to "a%2Fb/rate", then "a%2Fb", and decodes to "a/b".
QString FakeChartsService::chart_id(const HttpRequest &req) {
    QByteArray rest = req.target.mid(ROOT.size() + 1);
    if (const int q = rest.indexOf('?'); q >= 0) rest = rest.left(q);
    return QUrl::fromPercentEncoding(rest.split('/').value(0));
}

// Takes and releases the mutex itself. handle() has to call it before locking, because std::mutex
// cannot be locked twice by one thread.
std::optional<HttpResponse> FakeChartsService::scripted() {
    std::lock_guard l(mutex_);
    if (queue_.empty()) return std::nullopt;
    HttpResponse r = queue_.front();
    queue_.pop_front();
    return r;
}

HttpResponse FakeChartsService::handle(const HttpRequest &req) {
    // Runs ahead of the token check, so a call without a token also uses up a scripted answer.
    if (auto r = scripted()) return *r;
    const bool listing = req.path == ROOT;
    const QString id = listing ? QString() : chart_id(req);
    // The segment after the id: "c1/rate?x=1" gives "rate", and "c1" alone gives an empty tail,
    // which is what DELETE requires.
    const QByteArray tail = listing ? QByteArray() : req.target.mid(ROOT.size() + 1).split('?').value(0).split('/').value(1);
    const bool is_public = req.method == "GET" && id != QLatin1String("mine");
    if (!is_public && !account_.authorized(req)) return json_answer(401, {{"error", "unauthorized"}});

    std::lock_guard l(mutex_);
    const auto find = [&]() {
        return std::find_if(rows_.begin(), rows_.end(), [&](const json &r) { return r.value("id", "") == id.toStdString(); });
    };
    const auto index = [&]() {
        json list = json::array();
        // Iterates by value, so erasing "data" changes the copy and leaves the stored row whole.
        for (json r : rows_) {
            r.erase("data");
            list.push_back(r);
        }
        return json_answer(200, {{"charts", list}});
    };
    if (req.method == "GET") {
        if (listing || id == QLatin1String("mine")) return index();
        const auto it = find();
        if (it == rows_.end()) return json_answer(404, {{"error", "Chart not found."}});
        return json_answer(200, *it);
    }
    if (req.method == "POST" && listing) {
        // With exceptions off, malformed JSON becomes a discarded value; is_object() is false for
        // it and the call ends in a 400.
        const json body = json::parse(req.body.toStdString(), nullptr, false);
        if (!body.is_object() || !body.contains("arrangement")) return json_answer(400, {{"error", "No chart sent."}});
        // The body is recorded but no row is added, so the returned id ("c1", then "c2") cannot be
        // fetched until a test calls add_chart().
        submitted_.push_back(body);
        return json_answer(200, {{"id", "c" + std::to_string(++serial_)}});
    }
    const auto it = find();
    if (it == rows_.end()) return json_answer(404, {{"error", "Chart not found."}});
    if (req.method == "DELETE" && tail.isEmpty()) {
        deleted_.push_back(id);
        rows_.erase(it);
        return json_answer(200, {{"ok", true}});
    }
    if (req.method == "POST" && tail == "rate") {
        const json body = json::parse(req.body.toStdString(), nullptr, false);
        if (!body.is_object() || !body.contains("stars") || !body["stars"].is_number_integer())
            return json_answer(400, {{"error", "Stars must be a whole number."}});
        // Rebuilds the sum from the stored average: 4.0 over 2 ratings plus 5 stars is 13, so the
        // row becomes 13 / 3 with a count of 3.
        const double total = it->value("avg_stars", 0.0) * it->value("rating_count", 0) + body["stars"].get<int>();
        const int count = it->value("rating_count", 0) + 1;
        (*it)["avg_stars"] = total / count;
        (*it)["rating_count"] = count;
        return json_answer(200, {{"avg_stars", total / count}, {"rating_count", count}});
    }
    if (req.method == "POST" && tail == "report") return json_answer(200, {{"ok", true}});
    return json_answer(404, {{"error", "No such route."}});
}

} // namespace qv::test
