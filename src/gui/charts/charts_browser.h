#pragma once
// The non-modal "Community Charts" window: lists the community index,
// filters it, marks the charts that match a song folder in the downloads
// folder, rates, reports and removes charts, and hands a fetched chart with
// its scope and matching folder to the workbench. It applies nothing itself.
// Every network call and the library scan run on chart workers; their
// reports arrive on the GUI thread. Service text is always shown as plain
// text.
#include "core/charts/charts_client.h"
#include "core/charts/library_fingerprints.h"
#include "core/library/arrangement.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QToolButton;

namespace qv {

class ChartWorker;

// None: every category; a set: only those categories (possibly none).
using ChartScope = std::optional<QSet<QString>>;

// Five star buttons; clicking star n calls the function with n.
class StarBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int STAR_COUNT = 5;
    static constexpr int GLYPH_PX = 18;
    explicit StarBar(std::function<void(int)> on_rate, QWidget *parent = nullptr);

    void set_stars(int n);
    void set_enabled(bool enabled);
    int stars() const { return stars_; }
    QToolButton *button(int n) const { return buttons_.value(n - 1); }

private:
    void paint_stars();
    std::function<void(int)> on_rate_;
    QList<QToolButton *> buttons_;
    int stars_ = 0;
};

// The category window of "Choose…": one box per chart category, all ticked.
class ChartCategoryDialog : public QDialog {
    Q_OBJECT
public:
    explicit ChartCategoryDialog(QWidget *parent = nullptr);
    QSet<QString> chosen() const;
    // Category name -> its box, in category order.
    QList<std::pair<QString, QCheckBox *>> boxes;
    QPushButton *apply_btn = nullptr;
    QPushButton *cancel_btn = nullptr;
};

// The label a category shows in the category window.
QString chart_category_label(const QString &category);

// What the window calls; the defaults are the charts client and the scan.
// Each runs on a chart worker, never on the GUI thread.
struct ChartsBrowserDeps {
    std::function<Result<std::vector<ChartSummary>>(const ChartSearch &)> search = &search_charts;
    std::function<Result<std::vector<ChartSummary>>()> mine = &my_charts;
    std::function<Result<FetchedChart>(const QString &)> fetch = &fetch_chart;
    std::function<Result<ojson>(const QString &, int)> rate = &rate_chart;
    std::function<Result<ojson>(const QString &, const QString &)> report = &report_chart;
    std::function<Result<ojson>(const QString &)> remove = &delete_chart;
    std::function<LibraryFingerprintIndex(const QString &)> scan = &build_library_fingerprint_index;
    // Read on the GUI thread before the scan starts (null: the downloads folder).
    std::function<QString()> download_dir;
};

class ChartsBrowserDialog : public QDialog {
    Q_OBJECT
public:
    enum View { VIEW_ALL = 0, VIEW_LIBRARY = 1, VIEW_MINE = 2 };
    enum Column { COL_TITLE, COL_ARTIST, COL_RATING, COL_FEATURES, COL_TRACKS, COL_BY, COL_VERIFIED, COL_LIBRARY };
    static constexpr int SEARCH_LIMIT = 500;
    static constexpr int MIN_WIDTH = 760;
    static constexpr int MIN_HEIGHT = 480;
    static constexpr int FIRST_WIDTH = 980;
    static constexpr int FIRST_HEIGHT = 620;

    explicit ChartsBrowserDialog(QWidget *parent = nullptr, ChartsBrowserDeps deps = {});
    ~ChartsBrowserDialog() override;

    // (badge key, the filter's own label), in the order of their buttons.
    static const std::vector<std::pair<QString, QString>> &FILTER_BADGES();

    // ---- controls ----
    QComboBox *view_combo = nullptr;
    QLineEdit *search_edit = nullptr;
    QPushButton *search_btn = nullptr;
    QComboBox *sort_combo = nullptr;
    QComboBox *rating_combo = nullptr;
    QList<QToolButton *> badge_buttons;
    QCheckBox *verified_check = nullptr;
    QTableWidget *table = nullptr;
    QLabel *status_label = nullptr;
    StarBar *star_bar = nullptr;
    QPushButton *report_btn = nullptr;
    QPushButton *remove_btn = nullptr;
    QPushButton *share_btn = nullptr;
    QComboBox *scope_combo = nullptr;
    QPushButton *apply_btn = nullptr;

    // ---- state ----
    std::vector<ChartSummary> shown_charts;
    LibraryFingerprintIndex library_index;
    QHash<QString, int> my_ratings;
    QList<ChartWorker *> running_workers;
    int refresh_sequence = 0;

    // Re-runs the current query (the workbench calls it after a share).
    void _refresh();
    // The selected chart's row, or -1.
    int selected_row() const;
    // The folder of a chart in the index as it is now.
    QString folder_for(const ChartSummary &chart) const;
    // "★ 4.0 (1)" or "unrated".
    static QString rating_text(const ChartSummary &chart);
    // What "Apply Chart", a star, "Report…" and "Remove mine" do.
    void on_apply();
    void on_rate(int stars);
    void on_report();
    void on_remove();
    // Escape and the close button both end here: the workers are drained.
    void done(int result) override;

signals:
    void apply_chart(const qv::Arrangement &chart, const qv::ChartScope &scope, const QString &folder);
    void share_requested();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void build();
    ChartWorker *start_worker(std::function<Result<QVariant>()> job, std::function<void(const QVariant &)> on_done,
                              std::function<void(const QString &)> on_failed);
    void start_library_scan();
    void use_answer(std::vector<ChartSummary> rows, int view);
    void fill_row(int row);
    void refresh_library_cells();
    void update_selection_state();
    void drain_workers();

    ChartsBrowserDeps deps_;
    bool drained_ = false;
};

} // namespace qv
