#pragma once
// The community charts routes ("/charts/v1/charts") of the fake account
// service: a small in-memory index. Searches and fetches are public; the
// other routes answer 401 without a valid access token. Scripted answers, one
// per call to any charts route, come before the index logic.
#include "fakes/fake_account_service.h"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace qv::test {

class FakeChartsService {
public:
    explicit FakeChartsService(FakeAccountService &account);
    ~FakeChartsService();
    FakeChartsService(const FakeChartsService &) = delete;
    FakeChartsService &operator=(const FakeChartsService &) = delete;

    // Adds a chart: `row` is its index row (with "id"), `data` its document.
    void add_chart(const nlohmann::json &row, const nlohmann::json &data);
    void queue_response(HttpResponse r);

    // Requests to any charts route, in order.
    std::vector<HttpRequest> requests() const;
    // Bodies of the authorised publishing calls, parsed.
    std::vector<nlohmann::json> submitted() const;
    std::vector<QString> deleted() const;

    // The first path segment after "/charts/v1/charts/", percent-decoded.
    static QString chart_id(const HttpRequest &req);

private:
    std::optional<HttpResponse> scripted();
    HttpResponse handle(const HttpRequest &req);

    FakeAccountService &account_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> rows_;  // each with its "data"
    std::deque<HttpResponse> queue_;
    std::vector<nlohmann::json> submitted_;
    std::vector<QString> deleted_;
    int serial_ = 0;
};

} // namespace qv::test
