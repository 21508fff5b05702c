/*
 * Lets the user search shared charts, then rate, report, remove or apply the selected one. Each
 * service call runs in a ChartWorker made by start_worker(), and its answer returns to callbacks
 * that update the window. Row r of the table stands for shown_charts[r], which the selection
 * handlers rely on. _refresh() numbers its requests so that late answers are dropped, while a
 * separate scan fills library_index for the library view and column. Closing or destroying the
 * dialog hands unfinished workers to drain_workers().
 */
#include "gui/charts/charts_browser.h"

#include "core/acquisition/download_folders.h"
#include "core/charts/chart_badges.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"
#include "gui/workers/chart_worker.h"
#include "gui/workers/worker_drain.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv {

namespace {

const QString STAR_FILLED = QStringLiteral("\u2605");
const QString STAR_EMPTY = QStringLiteral("\u2606");
// Between the controls of one row.
constexpr int ROW_SPACING = 8;

// The fallback is chosen by the caller to suit the place: "Untitled" in the table, the chart's id
// while it is being fetched.
QString title_or(const ChartSummary &chart, const QString &fallback) {
    return chart.title.isEmpty() ? fallback : chart.title;
}

QTableWidgetItem *cell(const QString &text, bool centred = false) {
    // A table item never interprets markup: service text stays literal.
    auto *item = new QTableWidgetItem(text);
    // Leaving out the editable flag keeps the cell read-only, while its row can still be selected.
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    if (centred) item->setTextAlignment(Qt::AlignCenter);
    return item;
}

// Return in the search field searches; it must not reach the dialog's
// default button and apply the selected chart.
class ReturnFilter : public QObject {
public:
    ReturnFilter(QObject *parent, std::function<void()> on_return) : QObject(parent), on_return_(std::move(on_return)) {}
    // The keypad's Enter has a key code of its own, so both are tested. Returning true ends the
    // delivery of the event, so the field does not see the key either; everything else goes on to
    // the base class.
    bool eventFilter(QObject *obj, QEvent *event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                on_return_();
                return true;
            }
        }
        return QObject::eventFilter(obj, event);
    }

private:
    std::function<void()> on_return_;
};

// The theme styles table items, which hides an item's own background: this
// column paints it first, so a verified cell stays green.
class CellBackgroundDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The fill must come before the base call, which draws the text on top of it. A cell with no
    // background set yields a variant that cannot become a brush, and is painted as usual.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        const QVariant background = index.data(Qt::BackgroundRole);
        if (background.canConvert<QBrush>()) painter->fillRect(option.rect, background.value<QBrush>());
        QStyledItemDelegate::paint(painter, option, index);
    }
};

} // namespace

// ---- star bar ----

StarBar::StarBar(std::function<void(int)> on_rate, QWidget *parent) : QWidget(parent), on_rate_(std::move(on_rate)) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Counting from 1 makes the captured n the rating itself: the third button reports 3. A click
    // only calls on_rate_; the stars change when the owner calls set_stars().
    for (int n = 1; n <= STAR_COUNT; ++n) {
        auto *b = new QToolButton(this);
        b->setAutoRaise(true);
        b->setToolTip(QStringLiteral("Rate %1 star%2").arg(n).arg(n > 1 ? QStringLiteral("s") : QString()));
        b->setCursor(Qt::PointingHandCursor);
        connect(b, &QToolButton::clicked, this, [this, n] {
            if (on_rate_) on_rate_(n);
        });
        row->addWidget(b);
        buttons_ << b;
    }
    paint_stars();
}

// Values outside the range are clamped, so -1 shows no star and a value above STAR_COUNT shows a
// full bar. on_rate_ is not called, so displaying a rating does not send one.
void StarBar::set_stars(int n) {
    stars_ = std::clamp(n, 0, STAR_COUNT);
    paint_stars();
}

// Only the buttons change; stars_ is kept, so the rating shown stays the same.
void StarBar::set_enabled(bool enabled) {
    for (QToolButton *b : buttons_) b->setEnabled(enabled);
}

void StarBar::paint_stars() {
    for (int i = 0; i < buttons_.size(); ++i) {
        // i counts from 0 and stars_ from 1: with stars_ at 3, buttons 0, 1 and 2 are filled and
        // the rest are empty.
        const bool filled = i + 1 <= stars_;
        QToolButton *b = buttons_[i];
        b->setText(filled ? STAR_FILLED : STAR_EMPTY);
        b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; font-size: %1px; "
                                        "padding: 0px %2px; color: %3; } QToolButton:hover { color: %4; }")
                             .arg(GLYPH_PX)
                             .arg(Spacing::TINY)
                             .arg(filled ? Colors::BRAND_AMBER : Colors::TEXT_TERTIARY, Colors::BRAND_AMBER));
    }
}

// ---- category window ----

QString chart_category_label(const QString &category) {
    // A doubled ampersand shows as a single one on a check box; one alone would mark a shortcut
    // key.
    static const QHash<QString, QString> labels{
        {CATEGORY_MARKERS, QStringLiteral("Markers (sections, cues, lights, devices)")},
        {CATEGORY_MIX, QStringLiteral("Mix (faders, pan, EQ, mutes)")},
        {CATEGORY_WARP, QStringLiteral("Warp && tempo")},
        {CATEGORY_CUTS, QStringLiteral("Cuts && comps")},
        {CATEGORY_CLICK, QStringLiteral("Click edits (extra bars, nudge, offsets)")},
        {CATEGORY_MIDI, QStringLiteral("MIDI commands")},
        {CATEGORY_LYRICS, QStringLiteral("Synced lyrics")},
        {CATEGORY_DETAILS, QStringLiteral("Song details")},
    };
    // A category without an entry above is shown by its own key instead of a blank label.
    return labels.value(category, category);
}

ChartCategoryDialog::ChartCategoryDialog(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Choose What to Apply"));
    setModal(true);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    col->setSpacing(Spacing::MEDIUM);
    // The boxes follow the order of ALL_CATEGORIES() and start ticked, so accepting the window
    // unchanged chooses everything. Each box is stored with its key because chosen() returns keys,
    // not labels.
    for (const QString &category : ALL_CATEGORIES()) {
        auto *box = new QCheckBox(chart_category_label(category), this);
        box->setChecked(true);
        col->addWidget(box);
        boxes.append({category, box});
    }
    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_btn = new QPushButton(QStringLiteral("Cancel"), this);
    apply_btn = new QPushButton(QStringLiteral("Apply"), this);
    apply_btn->setDefault(true);
    connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
    connect(apply_btn, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(cancel_btn);
    buttons->addWidget(apply_btn);
    col->addLayout(buttons);
}

// Reads the boxes as they stand, whichever way the window was closed, so the caller checks for
// acceptance first. With nothing ticked the set is empty.
QSet<QString> ChartCategoryDialog::chosen() const {
    QSet<QString> out;
    for (const auto &[category, box] : boxes)
        if (box->isChecked()) out.insert(category);
    return out;
}

// ---- browser ----

const std::vector<std::pair<QString, QString>> &ChartsBrowserDialog::FILTER_BADGES() {
    // The first string is the key sent with a search, the second the text on the button. The order
    // here is the order of the filter buttons.
    static const std::vector<std::pair<QString, QString>> badges{
        {QStringLiteral("has_guide_voices"), QStringLiteral("Guide cues")},
        {QStringLiteral("has_warp"), QStringLiteral("Warp")},
        {QStringLiteral("has_cuts"), QStringLiteral("Cuts")},
        {QStringLiteral("has_mix"), QStringLiteral("Mix")},
        {QStringLiteral("has_midi"), QStringLiteral("MIDI")},
        {QStringLiteral("has_lighting"), QStringLiteral("Lighting")},
        {QStringLiteral("has_lyrics"), QStringLiteral("Lyrics")},
    };
    return badges;
}

ChartsBrowserDialog::ChartsBrowserDialog(QWidget *parent, ChartsBrowserDeps deps)
    : QDialog(parent), deps_(std::move(deps)) {
    // The widgets must exist before _refresh() reads them. The library scan and the first search
    // then run side by side, and either may finish first: fill_row() uses the index if it is
    // there, and otherwise refresh_library_cells() adds the ticks when the scan is done.
    build();
    start_library_scan();
    _refresh();
}

ChartsBrowserDialog::~ChartsBrowserDialog() {
    // Destroyed with the workbench without being closed first: the workers
    // still go through the drain, never down with their parent.
    drain_workers();
}

void ChartsBrowserDialog::build() {
    setWindowTitle(QStringLiteral("Community Charts"));
    // Not modal, so the rest of the program stays usable while the browser is open.
    setModal(false);
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    resize(FIRST_WIDTH, FIRST_HEIGHT);

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    col->setSpacing(Spacing::MEDIUM);

    // 1. view, search, sort
    auto *top = new QHBoxLayout();
    top->setSpacing(ROW_SPACING);
    view_combo = new QComboBox(this);
    // The position of each entry is its meaning: the current index is compared with VIEW_LIBRARY
    // and VIEW_MINE, so reordering the entries means changing those constants as well.
    view_combo->addItems({QStringLiteral("All charts"), QStringLiteral("For my library"),
                          QStringLiteral("My shared charts")});
    view_combo->setToolTip(QStringLiteral("All charts: the whole community database.\n"
                                          "For my library: only charts matching songs in your downloads folder.\n"
                                          "My shared charts: charts you have published."));
    search_edit = new QLineEdit(this);
    search_edit->setPlaceholderText(QStringLiteral("Search by artist or title\u2026"));
    // The field is both the watched object and the filter's parent, so the filter is deleted along
    // with it.
    search_edit->installEventFilter(new ReturnFilter(search_edit, [this] { _refresh(); }));
    search_btn = new QPushButton(QStringLiteral("Search"), this);
    // Without this the button could become the default one when focused and take Return away from
    // Apply Chart.
    search_btn->setAutoDefault(false);
    sort_combo = new QComboBox(this);
    // The second argument is the sort key that _refresh() sends; the visible text can change
    // without touching the search.
    sort_combo->addItem(QStringLiteral("Top rated"), QStringLiteral("top"));
    sort_combo->addItem(QStringLiteral("Newest"), QStringLiteral("new"));
    sort_combo->addItem(QStringLiteral("Most rated"), QStringLiteral("ratings"));
    top->addWidget(view_combo);
    top->addWidget(search_edit, 1);
    top->addWidget(search_btn);
    top->addWidget(sort_combo);
    col->addLayout(top);

    // 2. filters
    auto *filters = new QHBoxLayout();
    filters->setSpacing(ROW_SPACING);
    filters->addWidget(new QLabel(QStringLiteral("Filter:"), this));
    rating_combo = new QComboBox(this);
    rating_combo->addItem(QStringLiteral("Any rating"), 0.0);
    for (const auto &[text, min] : {std::pair{"3", 3.0}, std::pair{"4", 4.0}, std::pair{"4.5", 4.5}})
        rating_combo->addItem(QString::fromLatin1(text) + STAR_FILLED + QStringLiteral("+"), min);
    filters->addWidget(rating_combo);
    for (const auto &[key, label] : FILTER_BADGES()) {
        auto *b = new QToolButton(this);
        b->setText(label);
        b->setCheckable(true);
        b->setToolTip(QStringLiteral("Only show charts that include ") + label.toLower());
        // _refresh() reads the key back through this property name, so both places must use the
        // same one.
        b->setProperty("badge_key", key);
        connect(b, &QToolButton::clicked, this, [this] { _refresh(); });
        filters->addWidget(b);
        badge_buttons << b;
    }
    verified_check = new QCheckBox(QStringLiteral("Verified stems"), this);
    verified_check->setToolTip(QStringLiteral("Only charts made against unmodified Karaoke Version downloads -\n"
                                              "applying one recreates the contributor's project exactly."));
    filters->addWidget(verified_check);
    filters->addStretch(1);
    col->addLayout(filters);

    // 3. table
    table = new QTableWidget(0, 8, this);
    table->setHorizontalHeaderLabels({QStringLiteral("Title"), QStringLiteral("Artist"), QStringLiteral("Rating"),
                                      QStringLiteral("Features"), QStringLiteral("Tracks"), QStringLiteral("By"),
                                      QStringLiteral("Verified"), QStringLiteral("In library")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    // The view does not take ownership of a delegate, so the table is given as its parent to have
    // it deleted.
    table->setItemDelegateForColumn(COL_VERIFIED, new CellBackgroundDelegate(table));
    QHeaderView *header = table->horizontalHeader();
    // Each column is first fitted to its contents; the next loop then overrides three text columns
    // so that they share the remaining width.
    for (int c = 0; c < table->columnCount(); ++c) header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    for (int c : {COL_TITLE, COL_ARTIST, COL_FEATURES}) header->setSectionResizeMode(c, QHeaderView::Stretch);
    col->addWidget(table, 1);

    // 4. status
    status_label = new QLabel(this);
    // Messages from failed calls are shown here as well, so markup in them must stay literal.
    status_label->setTextFormat(Qt::PlainText);
    status_label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    col->addWidget(status_label);

    // 5. rate, report, remove, share, apply
    auto *bottom = new QHBoxLayout();
    bottom->setSpacing(ROW_SPACING);
    bottom->addWidget(new QLabel(QStringLiteral("Rate:"), this));
    star_bar = new StarBar([this](int n) { on_rate(n); }, this);
    bottom->addWidget(star_bar);
    report_btn = new QPushButton(QStringLiteral("Report\u2026"), this);
    report_btn->setToolTip(QStringLiteral("Flag this chart for review (abuse/spam)"));
    report_btn->setAutoDefault(false);
    remove_btn = new QPushButton(QStringLiteral("Remove mine"), this);
    remove_btn->setToolTip(QStringLiteral("Delete this chart you shared"));
    remove_btn->setAutoDefault(false);
    // Hidden until update_selection_state() finds a selected row in the view of the user's own
    // charts.
    remove_btn->setVisible(false);
    share_btn = new QPushButton(QStringLiteral("Share current song\u2026"), this);
    share_btn->setToolTip(QStringLiteral("Publish the arrangement of the song open in the workbench"));
    share_btn->setAutoDefault(false);
    scope_combo = new QComboBox(this);
    // on_apply() tests this data: the markers key narrows the scope to that one category, "custom"
    // opens the category window, and any other value leaves the scope as it was constructed.
    scope_combo->addItem(QStringLiteral("Everything"), QString());
    scope_combo->addItem(QStringLiteral("Markers only"), CATEGORY_MARKERS);
    scope_combo->addItem(QStringLiteral("Choose\u2026"), QStringLiteral("custom"));
    scope_combo->setToolTip(QStringLiteral("Everything: the full chart (mix, warp, cuts, markers, MIDI\u2026).\n"
                                           "Markers only: just section/cue markers - your own edits elsewhere.\n"
                                           "Choose\u2026: pick categories when applying."));
    apply_btn = new QPushButton(QStringLiteral("Apply Chart"), this);
    apply_btn->setDefault(true);
    bottom->addWidget(report_btn);
    bottom->addWidget(remove_btn);
    bottom->addStretch(1);
    bottom->addWidget(share_btn);
    bottom->addWidget(new QLabel(QStringLiteral("Apply:"), this));
    bottom->addWidget(scope_combo);
    bottom->addWidget(apply_btn);
    col->addLayout(bottom);

    // Connected only after the combo boxes are filled: adding the first item to an empty combo box
    // changes its current index, which would start a search while the window is still being built.
    connect(view_combo, &QComboBox::currentIndexChanged, this, [this] { _refresh(); });
    connect(sort_combo, &QComboBox::currentIndexChanged, this, [this] { _refresh(); });
    connect(rating_combo, &QComboBox::currentIndexChanged, this, [this] { _refresh(); });
    connect(verified_check, &QCheckBox::toggled, this, [this] { _refresh(); });
    connect(search_btn, &QPushButton::clicked, this, [this] { _refresh(); });
    connect(table, &QTableWidget::itemSelectionChanged, this, [this] { update_selection_state(); });
    connect(table, &QTableWidget::cellDoubleClicked, this, [this] { on_apply(); });
    connect(apply_btn, &QPushButton::clicked, this, [this] { on_apply(); });
    connect(report_btn, &QPushButton::clicked, this, [this] { on_report(); });
    connect(remove_btn, &QPushButton::clicked, this, [this] { on_remove(); });
    connect(share_btn, &QPushButton::clicked, this, &ChartsBrowserDialog::share_requested);
    // The table has no rows yet, so this call puts the buttons that need a selection into their
    // disabled state.
    update_selection_state();
}

// Runs job on a thread of its own and passes the outcome to on_done or on_failed, either of which
// may be empty. The job must not touch widgets or members of the dialog, so callers capture copies
// of the service function and its arguments. The connections use the dialog as context, so the
// callbacks run in its thread and may update widgets.
ChartWorker *ChartsBrowserDialog::start_worker(std::function<Result<QVariant>()> job,
                                               std::function<void(const QVariant &)> on_done,
                                               std::function<void(const QString &)> on_failed) {
    auto *worker = new ChartWorker(std::move(job), this);
    connect(worker, &ChartWorker::done, this, [on_done = std::move(on_done)](const QVariant &v) {
        if (on_done) on_done(v);
    });
    connect(worker, &ChartWorker::failed, this, [on_failed = std::move(on_failed)](const QString &m) {
        if (on_failed) on_failed(m);
    });
    // `finished` is queued behind the report, so the report is handled first.
    connect(worker, &QThread::finished, this, [this, worker] {
        // The entry goes before the worker is deleted, so that drain_workers() does not meet a
        // dangling pointer.
        running_workers.removeAll(worker);
        worker->deleteLater();
    });
    running_workers << worker;
    worker->start();
    return worker;
}

void ChartsBrowserDialog::start_library_scan() {
    // The folder is worked out here, before the thread starts; the job receives only the path and
    // the scan function.
    const QString dir = deps_.download_dir ? deps_.download_dir() : get_download_dir();
    auto scan = deps_.scan;
    start_worker(
        [scan, dir]() -> Result<QVariant> {
            if (!scan) return fail(QStringLiteral("No library scan."));
            return QVariant::fromValue(scan(dir));
        },
        [this](const QVariant &v) {
            // The index is stored before the cells are redrawn, because folder_for() reads it.
            // Only the library column is redone: an answer already filtered for the library view
            // is not filtered again.
            library_index = v.value<LibraryFingerprintIndex>();
            refresh_library_cells();
        },
        {});  // a failed scan leaves the index empty and says nothing
}

// Reads all the controls anew and loads the table from the first result on. It runs after a change
// of view, sort or filter, on a search, and after a chart has been removed. Earlier requests are
// not stopped; their answers are ignored when they arrive.
void ChartsBrowserDialog::_refresh() {
    const int view = view_combo->currentIndex();
    ChartSearch search;
    search.q = search_edit->text().trimmed();
    search.sort = sort_combo->currentData().toString();
    // With no current item the combo box yields no key, so the search falls back to the best
    // rated.
    if (search.sort.isEmpty()) search.sort = QStringLiteral("top");
    search.min_stars = rating_combo->currentData().toDouble();
    for (QToolButton *b : badge_buttons)
        if (b->isChecked()) search.badges << b->property("badge_key").toString();
    search.verified_only = verified_check->isChecked();
    search.limit = SEARCH_LIMIT;
    search.offset = 0;

    // If two quick changes take numbers 5 and 6, the answer to 5 finds refresh_sequence at 6 and
    // is dropped, whether it succeeded or failed. Without this, a slow old answer could overwrite
    // the newer rows or status text.
    const int sequence = ++refresh_sequence;
    status_label->setText(QStringLiteral("Loading charts\u2026"));

    std::function<Result<QVariant>()> job;
    // This call takes no search, so the text, sort order and filters have no effect on the user's
    // own charts.
    if (view == VIEW_MINE) {
        job = [mine = deps_.mine]() -> Result<QVariant> {
            Result<std::vector<ChartSummary>> rows = mine();
            if (!rows) return rows.failure();
            return QVariant::fromValue(*rows);
        };
    } else {
        // The search is captured by value: the worker gets its own copy, and later changes to the
        // controls cannot reach it.
        job = [find = deps_.search, search]() -> Result<QVariant> {
            Result<std::vector<ChartSummary>> rows = find(search);
            if (!rows) return rows.failure();
            return QVariant::fromValue(*rows);
        };
    }
    start_worker(
        std::move(job),
        [this, sequence, view](const QVariant &v) {
            if (sequence != refresh_sequence) return;  // a newer refresh owns the table
            use_answer(v.value<std::vector<ChartSummary>>(), view);
        },
        [this, sequence](const QString &message) {
            if (sequence != refresh_sequence) return;
            status_label->setText(message);
        });
}

// Makes rows the new content of the table. The list is replaced before the cells, as fill_row()
// reads shown_charts, and the selection is set last, when each row has its chart.
void ChartsBrowserDialog::use_answer(std::vector<ChartSummary> rows, int view) {
    if (view == VIEW_LIBRARY) {
        // A filter over the page the search returned; no query of its own.
        std::vector<ChartSummary> kept;
        // A row is tested before it is moved from, and the emptied originals are then replaced by
        // the kept ones. If a page of 50 has 3 charts with a library folder, 3 rows remain.
        for (ChartSummary &row : rows)
            if (!folder_for(row).isEmpty()) kept.push_back(std::move(row));
        rows = std::move(kept);
    }
    // Changing the rows below can alter the selection and so call update_selection_state().
    // selected_row() checks its row against this list, which therefore has to be the new one by
    // then.
    shown_charts = std::move(rows);
    table->clearContents();
    table->setRowCount(int(shown_charts.size()));
    for (int r = 0; r < int(shown_charts.size()); ++r) fill_row(r);
    if (!shown_charts.empty()) table->selectRow(0);
    // Called directly because the selection signal may not come: row 0 can stay selected while a
    // different chart moves into it, and an empty answer selects nothing.
    update_selection_state();
    const auto n = qsizetype(shown_charts.size());
    // One row gives "1 chart."; none gives "0 charts.".
    QString status = QString::number(n) + QStringLiteral(" chart") + (n == 1 ? QString() : QStringLiteral("s")) +
                     QStringLiteral(".");
    if (view == VIEW_LIBRARY && library_index.isEmpty())
        status += QStringLiteral(" (library scan still running - try again in a moment)");
    status_label->setText(status);
}

QString ChartsBrowserDialog::rating_text(const ChartSummary &chart) {
    if (chart.rating_count <= 0) return QStringLiteral("unrated");
    return STAR_FILLED + QStringLiteral(" ") + QString::number(chart.avg_stars, 'f', 1) + QStringLiteral(" (") +
           QString::number(chart.rating_count) + QStringLiteral(")");
}

// Needs shown_charts and the table's row count to be set already, with row valid in both. The
// table takes ownership of the new items and deletes those they replace.
void ChartsBrowserDialog::fill_row(int row) {
    const ChartSummary &chart = shown_charts[size_t(row)];
    table->setItem(row, COL_TITLE, cell(title_or(chart, QStringLiteral("Untitled"))));
    table->setItem(row, COL_ARTIST, cell(chart.artist));
    table->setItem(row, COL_RATING, cell(rating_text(chart), true));
    const QStringList chips = badge_chips(chart.badges);
    table->setItem(row, COL_FEATURES, cell(chips.isEmpty() ? QStringLiteral("-") : chips.join(QStringLiteral(", "))));
    table->setItem(row, COL_TRACKS, cell(QString::number(chart.track_count), true));
    table->setItem(row, COL_BY, cell(chart.contributor.isEmpty() ? QStringLiteral("anon") : chart.contributor));
    QTableWidgetItem *verified = cell(chart.verified ? QStringLiteral("\u2713") : QString(), true);
    if (chart.verified) {
        // This is the background that CellBackgroundDelegate paints; the other rows set none.
        verified->setBackground(QColor(Qt::darkGreen));
        verified->setToolTip(QStringLiteral("Made against unmodified Karaoke Version stems"));
    }
    table->setItem(row, COL_VERIFIED, verified);
    table->setItem(row, COL_LIBRARY, cell(folder_for(chart).isEmpty() ? QString() : QStringLiteral("\u2713"), true));
}

// Updates the ticks in place, so the selection and the other cells stay as they are. Before the
// first answer there are no rows and nothing happens; a cell that has no item yet is skipped.
void ChartsBrowserDialog::refresh_library_cells() {
    for (int r = 0; r < int(shown_charts.size()) && r < table->rowCount(); ++r)
        if (QTableWidgetItem *item = table->item(r, COL_LIBRARY))
            item->setText(folder_for(shown_charts[size_t(r)]).isEmpty() ? QString() : QStringLiteral("\u2713"));
}

// An empty result means the chart has no match in the index, which is also the case before the
// scan has finished. The library column and the library view both rest on this test.
QString ChartsBrowserDialog::folder_for(const ChartSummary &chart) const {
    return library_folder_for(library_index, chart);
}

// Rows are selected whole and one at a time, so the top of the first range is the selected row.
// The comparison with shown_charts covers moments when the table and the list differ in length; -1
// tells callers that there is no chart to act on.
int ChartsBrowserDialog::selected_row() const {
    const QList<QTableWidgetSelectionRange> ranges = table->selectedRanges();
    if (ranges.isEmpty()) return -1;
    const int row = ranges.first().topRow();
    return row >= 0 && row < int(shown_charts.size()) ? row : -1;
}

void ChartsBrowserDialog::update_selection_state() {
    const int row = selected_row();
    const bool selected = row >= 0;
    apply_btn->setEnabled(selected);
    report_btn->setEnabled(selected);
    star_bar->set_enabled(selected);
    // Shows the rating kept in my_ratings, not the chart's average; a chart without an entry there
    // shows no stars.
    star_bar->set_stars(selected ? my_ratings.value(shown_charts[size_t(row)].id, 0) : 0);
    remove_btn->setVisible(selected && view_combo->currentIndex() == VIEW_MINE);
}

void ChartsBrowserDialog::on_apply() {
    const int row = selected_row();
    if (row < 0) {
        status_label->setText(QStringLiteral("Select a chart first."));
        return;
    }
    // A copy, not a reference: while the category window is open, a search may finish and replace
    // shown_charts.
    const ChartSummary chart = shown_charts[size_t(row)];
    ChartScope scope;
    const QString choice = scope_combo->currentData().toString();
    if (choice == CATEGORY_MARKERS) {
        scope = QSet<QString>{CATEGORY_MARKERS};
    } else if (choice == QLatin1String("custom")) {
        ChartCategoryDialog dialog(this);
        // Cancelling leaves here before the status text or the button has changed, so there is
        // nothing to restore.
        if (run_dialog(dialog) != QDialog::Accepted) return;
        scope = dialog.chosen();
    }
    // Looked up for this chart and captured below, so the folder still belongs to the fetched
    // chart if the user selects another row in the meantime.
    const QString folder = folder_for(chart);
    status_label->setText(QStringLiteral("Fetching '") + title_or(chart, chart.id) + QStringLiteral("'\u2026"));
    apply_btn->setEnabled(false);
    start_worker(
        [fetch = deps_.fetch, id = chart.id]() -> Result<QVariant> {
            Result<FetchedChart> fetched = fetch(id);
            if (!fetched) return fetched.failure();
            return QVariant::fromValue(*fetched);
        },
        [this, scope, folder](const QVariant &v) {
            apply_btn->setEnabled(true);
            status_label->clear();
            // The dialog changes no project itself; it passes the chart, the scope and the folder
            // to whatever is connected to this signal, and stays open.
            emit apply_chart(v.value<FetchedChart>().chart, scope, folder);
        },
        [this](const QString &message) {
            apply_btn->setEnabled(true);
            status_label->setText(QStringLiteral("Fetch failed: ") + message);
        });
}

void ChartsBrowserDialog::on_rate(int stars) {
    const int row = selected_row();
    if (row < 0) return;
    const ChartSummary chart = shown_charts[size_t(row)];
    // The stars are shown and remembered before the service answers, so selecting another row and
    // coming back finds them again through update_selection_state().
    star_bar->set_stars(stars);
    my_ratings.insert(chart.id, stars);
    start_worker(
        [rate = deps_.rate, id = chart.id, stars]() -> Result<QVariant> {
            Result<ojson> answer = rate(id, stars);
            if (!answer) return answer.failure();
            // Only what the window reads crosses the thread.
            QVariantMap out;
            // A field left out of the map makes the row keep its old value. The two fields differ
            // on bad input: an avg_stars that is present but not a number, such as null, becomes
            // 0.0, while such a rating_count is left out.
            if (answer->is_object() && answer->contains("avg_stars")) {
                const ojson &avg = (*answer)["avg_stars"];
                out.insert(QStringLiteral("avg_stars"), avg.is_number() ? avg.get<double>() : 0.0);
            }
            if (answer->is_object() && answer->contains("rating_count") && (*answer)["rating_count"].is_number())
                out.insert(QStringLiteral("rating_count"), qlonglong(json_int(*answer, "rating_count", 0)));
            return QVariant(out);
        },
        [this, chart, stars](const QVariant &v) {
            const QVariantMap answer = v.toMap();
            // Searched by id rather than by the old row number, because a refresh may have changed
            // the list during the request. If the chart is no longer shown, no row changes and
            // only the message below appears.
            for (size_t r = 0; r < shown_charts.size(); ++r) {
                ChartSummary &row = shown_charts[r];
                if (row.id != chart.id) continue;
                if (answer.contains(QStringLiteral("avg_stars")))
                    row.avg_stars = answer.value(QStringLiteral("avg_stars")).toDouble();
                if (answer.contains(QStringLiteral("rating_count")))
                    row.rating_count = answer.value(QStringLiteral("rating_count")).toLongLong();
                if (QTableWidgetItem *item = table->item(int(r), COL_RATING)) item->setText(rating_text(row));
            }
            toast_success(QStringLiteral("Rating saved"), QString::number(stars) + STAR_FILLED +
                                                              QStringLiteral(" for \u201C") +
                                                              title_or(chart, QStringLiteral("chart")) +
                                                              QStringLiteral("\u201D"));
        },
        [this, chart](const QString &message) {
            my_ratings.remove(chart.id);
            star_bar->set_stars(0);
            status_label->setText(QStringLiteral("Could not save rating: ") + message);
        });
}

void ChartsBrowserDialog::on_report() {
    const int row = selected_row();
    if (row < 0) return;
    // The id is taken before the question is asked, as the row may hold another chart by the time
    // it is answered.
    const QString id = shown_charts[size_t(row)].id;
    const std::optional<QString> reason =
        ask_text(this, QStringLiteral("Report Chart"),
                 QStringLiteral("Why should this chart be reviewed? (spam, abusive text, broken\u2026)"));
    // Without an answer nothing is sent.
    if (!reason) return;
    start_worker(
        [report = deps_.report, id, text = reason->trimmed()]() -> Result<QVariant> {
            Result<ojson> answer = report(id, text);
            if (!answer) return answer.failure();
            return QVariant(true);
        },
        [](const QVariant &) { toast_success(QStringLiteral("Reported"), QStringLiteral("Thanks - we'll take a look.")); },
        [this](const QString &message) { status_label->setText(QStringLiteral("Could not report: ") + message); });
}

void ChartsBrowserDialog::on_remove() {
    const int row = selected_row();
    if (row < 0) return;
    // Copied before the question for the same reason as in on_apply(): the list may be replaced
    // while the user decides.
    const ChartSummary chart = shown_charts[size_t(row)];
    if (!confirm(this, QStringLiteral("Remove Shared Chart"),
                        QStringLiteral("Remove \u201C") + title_or(chart, QStringLiteral("this chart")) +
                            QStringLiteral("\u201D from the community database?"), false,
                        false))
        return;
    start_worker(
        [remove = deps_.remove, id = chart.id]() -> Result<QVariant> {
            Result<ojson> answer = remove(id);
            if (!answer) return answer.failure();
            return QVariant(true);
        },
        [this, title = chart.title](const QVariant &) {
            toast_success(QStringLiteral("Chart removed"), title);
            // The table is loaded again instead of having one row taken out, so the cells and
            // shown_charts are replaced together.
            _refresh();
        },
        [this](const QString &message) { status_label->setText(QStringLiteral("Could not remove: ") + message); });
}

// May be called several times for one closing, for example by closeEvent(), then done(), then the
// destructor; after the first call the list is empty and it returns at once.
void ChartsBrowserDialog::drain_workers() {
    if (running_workers.isEmpty()) return;
    QList<QThread *> threads;
    for (ChartWorker *w : std::as_const(running_workers)) {
        // Cut before the wait, so that no callback runs for a window on its way out. done and
        // failed are cut from all receivers, finished only from this dialog, whose handler would
        // otherwise delete the worker as well.
        disconnect(w, &ChartWorker::done, nullptr, nullptr);
        disconnect(w, &ChartWorker::failed, nullptr, nullptr);
        disconnect(w, &QThread::finished, this, nullptr);
        threads << w;
    }
    running_workers.clear();
    // From here on the threads are in the hands of release_threads(), with DRAIN_TIMEOUT_MS as its
    // limit; the dialog keeps no pointer to them.
    release_threads(threads, DRAIN_TIMEOUT_MS);
}

// QDialog's accept() and reject() both lead here, so leaving with Escape drains the workers too.
void ChartsBrowserDialog::done(int result) {
    drain_workers();
    QDialog::done(result);
}

void ChartsBrowserDialog::closeEvent(QCloseEvent *event) {
    // Covers closing from the title bar. The base class may go on to reject() and so to done(),
    // where the second drain finds nothing left to do.
    drain_workers();
    QDialog::closeEvent(event);
}

} // namespace qv
