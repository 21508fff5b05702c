#pragma once
// Client of the community charts routes of the account service. Browsing and
// fetching are public (no credentials); publishing, the user's own list,
// rating, reporting and deleting go through the signed-in account. Every call
// blocks on the network and refuses to run on the GUI thread; failures are
// texts fit to show the user unchanged.
#include "core/library/arrangement.h"
#include "core/util/json.h"
#include "core/util/result.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUrlQuery>
#include <vector>

namespace qv {

// Time-out of the public calls; account calls use the account client's own.
inline constexpr int CHARTS_DEFAULT_TIMEOUT_S = 30;
// Largest answer read: a chart document never exceeds the chart file cap.
inline constexpr qint64 CHARTS_MAX_ANSWER_BYTES = ChartLimits::max_file_bytes;
inline constexpr const char *CHARTS_PATH = "/charts/v1/charts";

// One row of the community index; never the chart document itself.
struct ChartSummary {
    QString id;
    QString kv_slug;
    QString artist;
    QString title;
    QString track_fingerprint;
    QString content_fingerprint;
    qint64 track_count = 0;
    ojson badges = ojson::object();
    bool verified = false;
    QString contributor = QStringLiteral("anon");
    double avg_stars = 0.0;
    qint64 rating_count = 0;
    QString created_at;
    QString updated_at;
    bool takedown = false;

    static ChartSummary from_row(const ojson &row);
};

// The failure texts of the charts calls.
struct ChartsError {
    static QString network(const QString &transport_error);
    // An answer whose status is not 200: its "error" text, else the status.
    static QString from_answer(int status, const QByteArray &body);
    static QString malformed_payload();
    static QString unreadable_answer();
    static QString gui_thread();
    static QString bad_id();
};

struct ChartSearch {
    QString q;
    QString kv_slug;
    QString track_fingerprint;
    QString content_fingerprint;
    QStringList badges;
    double min_stars = 0.0;
    bool verified_only = false;
    QString sort = QStringLiteral("top");
    qint64 limit = 100;
    qint64 offset = 0;
};

// The query of a search, in the service's parameter order; values are sent
// percent-encoded so "&", "=" and "+" stay inside their parameter.
QUrlQuery chart_search_query(const ChartSearch &search);

// "/charts/v1/charts/<id>" with the id as exactly one path segment; fails
// for an id that is empty, "." or "..".
Result<QString> chart_path(const QString &chart_id);

struct FetchedChart {
    Arrangement chart;
    ChartSummary summary;
};

Result<std::vector<ChartSummary>> search_charts(const ChartSearch &search = {});
Result<FetchedChart> fetch_chart(const QString &chart_id);
// Publishes a copy of `chart` without its lyric text; `chart` is not changed.
Result<ojson> submit_chart(const Arrangement &chart, bool verified = false);
Result<std::vector<ChartSummary>> my_charts();
Result<ojson> rate_chart(const QString &chart_id, int stars);
Result<ojson> report_chart(const QString &chart_id, const QString &reason = {});
Result<ojson> delete_chart(const QString &chart_id);

} // namespace qv

// Results of the charts calls travel between threads inside QVariant.
Q_DECLARE_METATYPE(qv::ChartSummary)
Q_DECLARE_METATYPE(std::vector<qv::ChartSummary>)
Q_DECLARE_METATYPE(qv::FetchedChart)
