/*
 * Lets the user pick a model from a provider's list, with search, filters, sorting and a relative
 * price bar on each row. The dialog builds its widgets, then starts a background fetch; on_loaded
 * stores the models and calls rebuild, which recreates the rows from what models_to_show picks.
 * The filter controls lead to the same rebuild, so the widgets are the filter state, apart from
 * the free or paid segment. The selection is kept as a model id rather than a row, which lets it
 * survive rebuilds. With the rich option off, only search and a plain list remain.
 */
#include "gui/dialogs/model_picker.h"

#include "core/net/llm_client.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

constexpr const char *AA_SITE = "https://artificialanalysis.ai";

// Starts with a full stop because rebuild appends it to a status that has none.
QString closing_hint() { return QStringLiteral(". Click one, then \"Use selected\"."); }

QLabel *small_label(const QString &text, const char *colour, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    l->setStyleSheet(label_style(css(colour), Fonts::SIZE_TINY));
    return l;
}

QString no_decimals(double v) { return QString::number(v, 'f', 0); }

} // namespace

// ---- cost bar ----------------------------------------------------------------------

CostBar::CostBar(double fraction, QWidget *parent) : QWidget(parent), fraction_(fraction) {
    setFixedSize(BAR_WIDTH, BAR_HEIGHT);
    setAttribute(Qt::WA_TranslucentBackground);
}

// Blends linearly from green (34, 197, 94) at 0 to amber (245, 158, 11) at 0.5 and red (239, 68,
// 68) at 1. Each half rescales its part to t from 0 to 1, so both meet at the same amber. For
// 0.25, t is 0.5 and the colour is (139, 177, 52).
QColor CostBar::fill_colour(double fraction) {
    const double f = std::clamp(fraction, 0.0, 1.0);
    if (f < 0.5) {
        const double t = f / 0.5;
        return QColor(int(34 + 211 * t), int(197 - 39 * t), int(94 - 83 * t));
    }
    const double t = (f - 0.5) / 0.5;
    return QColor(int(245 - 6 * t), int(158 - 90 * t), int(11 + 57 * t));
}

void CostBar::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double h = BAR_HEIGHT, radius = h / 2;
    p.setBrush(QColor(QLatin1String(Colors::BG_LIGHT)));
    p.drawRoundedRect(QRectF(0, 0, BAR_WIDTH, h), radius, radius);
    // Clamping leaves NaN as it is, so non-finite values are turned into 0 first. At 0 only the
    // empty track is drawn.
    const double f = std::isfinite(fraction_) ? std::clamp(fraction_, 0.0, 1.0) : 0.0;
    if (f <= 0) return;
    // The fill is at least as wide as it is high; a narrower one couldn't hold the rounded ends,
    // so the cheapest models show a round dot.
    const int w = std::max(int(BAR_WIDTH * f), BAR_HEIGHT);
    p.setBrush(fill_colour(f));
    p.drawRoundedRect(QRectF(0, 0, w, h), radius, radius);
}

// ---- row ---------------------------------------------------------------------------

ModelRow::ModelRow(const ModelInfo &m, bool rich, double scale_max, QWidget *parent) : QFrame(parent), id_(m.id) {
    setObjectName(QStringLiteral("modelRow"));
    setAttribute(Qt::WA_Hover);
    // The style sheet below selects on this dynamic property, and set_selected switches it. The
    // object name in the selectors keeps the border off the labels inside the row.
    setProperty("selected", false);
    setStyleSheet(QStringLiteral("QFrame#modelRow { background: %1; border: 1px solid %2; border-radius: 6px; }"
                                 "QFrame#modelRow:hover { border-color: %3; }"
                                 "QFrame#modelRow[selected=\"true\"] { background: %4; border-color: %5; }")
                      .arg(css(Colors::SURFACE), css(Colors::BORDER), css(Colors::BORDER_LIGHT),
                           css(Colors::SURFACE_ELEVATED), css(Colors::ACCENT_PRIMARY)));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(Spacing::LARGE, Spacing::MEDIUM, Spacing::LARGE, Spacing::MEDIUM);
    row->setSpacing(8);
    auto *text = new QVBoxLayout;
    text->setSpacing(1);
    // The id appears again in the small line below, so an unnamed model shows its id twice.
    auto *name = new QLabel(m.name.isEmpty() ? m.id : m.name, this);
    name->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_SMALL, 600));
    text->addWidget(name);
    text->addWidget(small_label(m.id, Colors::TEXT_TERTIARY, this));
    row->addLayout(text, 1);
    // Plain lists end here, with no scores, prices or cost bar.
    if (!rich) return;

    if (m.benchmark) {
        const bool aa = m.benchmark_source == QLatin1String("aa");
        // The score is stored as a fraction and shown times 100: 0.57 reads "AA 57" for the index,
        // which is not a percentage, and "BM 57%" for benchmark accuracy.
        const QString score = no_decimals(*m.benchmark * 100);
        auto *bm = small_label(aa ? QStringLiteral("AA ") + score : QStringLiteral("BM ") + score + QLatin1Char('%'),
                               Colors::ACCENT_TERTIARY, this);
        bm->setToolTip(aa ? QStringLiteral("Artificial Analysis Intelligence Index")
                          : QStringLiteral("OpenRouter benchmark accuracy (gpqa, tau-bench, …)"));
        row->addWidget(bm);
    }
    // Zero or less means there is no figure to show, so the label is left out.
    if (m.latency_ms > 0) {
        auto *lat = small_label(no_decimals(m.latency_ms) + QStringLiteral("ms"), Colors::INFO, this);
        lat->setToolTip(QStringLiteral("Median (p50) latency"));
        row->addWidget(lat);
    }
    // Free is tested first, so a free model never shows as $0.00/$0.00. A dollar figure needs both
    // prices; with either missing the row says "unknown".
    QLabel *price = nullptr;
    if (m.is_free()) {
        price = small_label(QStringLiteral("Free"), Colors::SUCCESS, this);
        price->setToolTip(QStringLiteral("No token charges"));
    } else if (m.prompt_price && m.completion_price) {
        price = small_label(QStringLiteral("$%1/$%2")
                                .arg(price_per_million(*m.prompt_price), 0, 'f', 2)
                                .arg(price_per_million(*m.completion_price), 0, 'f', 2),
                            Colors::TEXT_SECONDARY, this);
        price->setToolTip(QStringLiteral("Price per million tokens (input / output)"));
    } else {
        // A router whose price depends on the model it picks.
        price = small_label(QStringLiteral("unknown"), Colors::TEXT_SECONDARY, this);
        price->setToolTip(QStringLiteral("Price per million tokens (input / output)"));
    }
    row->addWidget(price);

    const std::optional<double> cost = m.cost();
    // An unknown cost or a zero scale gives 0, which avoids a division by zero and draws an empty
    // track. A cost of 2 on a scale of 8 gives 0.25, or "25% of the price scale". The fraction may
    // pass 1 here; CostBar clamps it when painting.
    const double fraction = cost && scale_max > 0 ? *cost / scale_max : 0.0;
    bar_ = new CostBar(fraction, this);
    if (!cost) bar_->setToolTip(QStringLiteral("Price unknown"));
    else if (fraction >= 1) bar_->setToolTip(QStringLiteral("Among the most expensive models (top of price scale)"));
    else bar_->setToolTip(QStringLiteral("Relative price: %1% of the price scale").arg(no_decimals(fraction * 100)));
    row->addWidget(bar_, 0, Qt::AlignVCenter);
}

void ModelRow::set_selected(bool on) {
    // rebuild and select call this on all rows, so unchanged ones return before the restyling
    // below.
    if (selected_ == on) return;
    selected_ = on;
    setProperty("selected", on);
    // Qt doesn't re-evaluate style sheet selectors when a dynamic property changes. Unpolishing
    // and polishing again makes the [selected="true"] rule take effect.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void ModelRow::mousePressEvent(QMouseEvent *event) {
    emit clicked(id_);
    QFrame::mousePressEvent(event);
}

void ModelRow::mouseDoubleClickEvent(QMouseEvent *event) {
    // Qt delivers a normal press before the double click, so clicked has already gone out once.
    // The base handler below calls mousePressEvent, which emits it again with the same id.
    emit double_clicked(id_);
    QFrame::mouseDoubleClickEvent(event);
}

// ---- dialog ------------------------------------------------------------------------

ModelPickerDialog::ModelPickerDialog(const QString &current_model, QWidget *parent, ModelPickerOptions options)
    : QDialog(parent), options_(std::move(options)), selected_model_id_(current_model) {
    // Must come before fetch_models, which uses the refresh button and the status label made here.
    build();
    fetch_models();
}

// Creates all widgets first and connects signals last. Initial setChecked calls therefore can't
// trigger a rebuild while the list layout or the status label is still missing.
void ModelPickerDialog::build() {
    setWindowTitle(QStringLiteral("Choose ") + options_.provider_name + QStringLiteral(" Model"));
    setMinimumSize(600, 600);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::MEDIUM);
    outer->setSpacing(Spacing::SMALL);

    // Title row.
    auto *title_row = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Choose a model"), this);
    title->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_LARGE, 700));
    title_row->addWidget(title);
    title_row->addStretch(1);
    sort_label_ = new QLabel(QStringLiteral("Sort:"), this);
    sort_label_->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    title_row->addWidget(sort_label_);
    sort_ = new QComboBox(this);
    // The key travels as item data next to the visible label, and sort_key reads it back. The
    // first option added becomes the current one.
    for (const SortOption &o : SORT_OPTIONS)
        sort_->addItem(QString::fromUtf8(o.label), QString::fromLatin1(o.key));
    title_row->addWidget(sort_);
    refresh_ = new QPushButton(this);
    refresh_->setIcon(icons::icon(QStringLiteral("rotate-cw")));
    refresh_->setIconSize(QSize(18, 18));
    refresh_->setFixedSize(Sizes::ICON_BTN, Sizes::CONTROL_H_SM);
    refresh_->setToolTip(QStringLiteral("Reload models from ") + options_.provider_name);
    title_row->addWidget(refresh_);
    outer->addLayout(title_row);

    // Filter row.
    auto *filters = new QHBoxLayout;
    filters->setSpacing(Spacing::MEDIUM);
    recommended_ = new QCheckBox(QStringLiteral("Recommended"), this);
    recommended_->setIcon(icons::icon(QStringLiteral("star"), css(Colors::ACCENT_PRIMARY)));
    recommended_->setStyleSheet(QStringLiteral("QCheckBox { color: %1; font-weight: 600; }"
                                               "QCheckBox:disabled { color: %2; }")
                                    .arg(css(Colors::ACCENT_PRIMARY), css(Colors::TEXT_DISABLED)));
    recommended_->setChecked(true);
    recommended_->setToolTip(QStringLiteral(
        "Top free (most popular) + top paid (cheap & fast, but only models with a benchmark competitive with the "
        "best - weak models are excluded)"));
    filters->addWidget(recommended_);
    auto *segments = new QHBoxLayout;
    segments->setSpacing(0);
    // Each arg call fills the lowest markers still open, so the calls must follow the numbering:
    // three colours, the font size as %4, then three more colours.
    const QString segment_style =
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 0px;"
                       " padding: 4px 16px; font-weight: 600; font-size: %4px; }"
                       "QPushButton:checked { background: %5; color: %6; }"
                       "QPushButton:disabled { color: %7; }")
            .arg(css(Colors::SURFACE), css(Colors::TEXT_SECONDARY), css(Colors::BORDER))
            .arg(Fonts::SIZE_SMALL)
            .arg(css(Colors::ACCENT_PRIMARY), css(Colors::BG_DARKEST), css(Colors::TEXT_DISABLED));
    // Pairs each member's address with its text, so one loop can create both buttons and assign
    // them to the members.
    for (auto [btn, text] : {std::pair{&free_btn_, "Free"}, std::pair{&paid_btn_, "Paid"}}) {
        *btn = new QPushButton(QString::fromLatin1(text), this);
        (*btn)->setCheckable(true);
        (*btn)->setFixedHeight(28);
        (*btn)->setStyleSheet(segment_style);
        segments->addWidget(*btn);
    }
    free_btn_->setChecked(true);
    filters->addLayout(segments);
    show_all_ = new QCheckBox(QStringLiteral("Show all"), this);
    show_all_->setToolTip(QStringLiteral("Show free and paid models together"));
    filters->addWidget(show_all_);
    filters->addStretch(1);
    outer->addLayout(filters);

    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("Search models by name or id…"));
    search_->setClearButtonEnabled(true);
    outer->addWidget(search_);

    status_ = new QLabel(this);
    status_->setWordWrap(true);
    status_->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    outer->addWidget(status_);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // Has no parent at first; setWidget hands it to the scroll area, which then owns it.
    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("modelList"));
    list->setStyleSheet(QStringLiteral("QWidget#modelList { background: transparent; }"));
    list_layout_ = new QVBoxLayout(list);
    list_layout_->setContentsMargins(0, 0, 0, 0);
    list_layout_->setSpacing(6);
    // Keeps rows packed at the top when the list is short. It must remain the last item, since
    // add_header and add_row insert at count() - 1, just ahead of it.
    list_layout_->addStretch(1);
    scroll->setWidget(list);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);

    attribution_ = new QLabel(this);
    attribution_->setTextFormat(Qt::RichText);
    attribution_->setText(QStringLiteral("Benchmarks via <a href=\"%1\" style=\"color: %2;\">Artificial Analysis</a> &amp; OpenRouter")
                              .arg(QLatin1String(AA_SITE), css(Colors::TEXT_SECONDARY)));
    attribution_->setOpenExternalLinks(true);
    attribution_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
    outer->addWidget(attribution_);

    auto *footer = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setProperty("class", QStringLiteral("ghost"));
    cancel_->setFixedSize(80, 32);
    footer->addWidget(cancel_);
    footer->addStretch(1);
    use_ = new QPushButton(QStringLiteral("Use selected"), this);
    use_->setFixedHeight(32);
    // Only select enables this, so the model passed in as current can't be confirmed again without
    // a click on a row.
    use_->setEnabled(false);
    use_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 6px;"
                                       " padding: 6px 16px; font-weight: 600; }"
                                       "QPushButton:hover { background: %3; }"
                                       "QPushButton:disabled { background: %4; color: %5; }")
                            .arg(css(Colors::ACCENT_PRIMARY), css(Colors::BG_DARKEST), css(Colors::ACCENT_PRIMARY_HOVER),
                                 css(Colors::BG_LIGHT), css(Colors::TEXT_DISABLED)));
    footer->addWidget(use_);
    outer->addLayout(footer);

    // Plain lists are neither ranked nor grouped, so these controls are hidden. The connections
    // come later, so unchecking starts no rebuild.
    if (!options_.rich) {
        recommended_->setChecked(false);
        for (QWidget *w : std::initializer_list<QWidget *>{recommended_, free_btn_, paid_btn_, show_all_, sort_,
                                                           sort_label_, attribution_})
            w->hide();
    }

    connect(refresh_, &QPushButton::clicked, this, &ModelPickerDialog::fetch_models);
    connect(sort_, &QComboBox::currentIndexChanged, this, &ModelPickerDialog::rebuild);
    connect(recommended_, &QCheckBox::toggled, this, &ModelPickerDialog::rebuild);
    connect(show_all_, &QCheckBox::toggled, this, &ModelPickerDialog::rebuild);
    connect(search_, &QLineEdit::textChanged, this, &ModelPickerDialog::rebuild);
    // The segment buttons use clicked, which setChecked doesn't emit. set_segment can therefore
    // set both buttons without calling itself again.
    connect(free_btn_, &QPushButton::clicked, this, [this] { set_segment(QStringLiteral("free")); });
    connect(paid_btn_, &QPushButton::clicked, this, [this] { set_segment(QStringLiteral("paid")); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(use_, &QPushButton::clicked, this, &QDialog::accept);
    update_usability();
}

QString ModelPickerDialog::sort_key() const { return sort_->currentData().toString(); }
QString ModelPickerDialog::sort_label_text() const { return sort_->currentText(); }
// Spaces alone don't count as a search; models_to_show and rebuild trim the text the same way.
bool ModelPickerDialog::searching() const { return !search_->text().trimmed().isEmpty(); }

QStringList ModelPickerDialog::headers() const {
    QStringList out;
    for (const QLabel *h : headers_) out << h->text();
    return out;
}

// Disables controls that have no effect at the moment, in the order models_to_show applies them:
// search overrides everything but sorting, then Recommended, then Show all, then the segment.
// While Recommended is in force sorting is disabled too, because that list comes with its own
// order.
void ModelPickerDialog::update_usability() {
    const bool search = searching();
    const bool recommending = recommended_->isChecked() && !search;
    recommended_->setEnabled(!search);
    show_all_->setEnabled(!recommending && !search);
    sort_->setEnabled(!recommending);
    const bool segments = !recommending && !search && !show_all_->isChecked();
    free_btn_->setEnabled(segments);
    paid_btn_->setEnabled(segments);
}

void ModelPickerDialog::set_segment(const QString &segment) {
    segment_ = segment;
    // The buttons are independent checkable ones, so a click on the active one would switch it
    // off. Setting both from segment_ keeps exactly one checked.
    free_btn_->setChecked(segment_ == QLatin1String("free"));
    paid_btn_->setChecked(segment_ == QLatin1String("paid"));
    rebuild();
}

// Drops models that don't handle text, then applies the first filter that is in force. The order
// of the checks matters and must stay in step with update_usability, or enabled controls would do
// nothing.
ModelList ModelPickerDialog::models_to_show() const {
    ModelList text;
    for (const ModelInfo &m : models_)
        if (m.is_text()) text.push_back(m);
    const QString needle = search_->text().trimmed().toLower();
    // Matches the id or the name without regard to case; the needle is already in lower case.
    auto matching = [&] {
        ModelList out;
        for (const ModelInfo &m : text)
            if (m.id.toLower().contains(needle) || m.name.toLower().contains(needle)) out.push_back(m);
        return out;
    };
    // Plain lists keep the order in which the models were fetched.
    if (!options_.rich) return needle.isEmpty() ? text : matching();
    // A search covers all text models, free and paid, even if Recommended is still checked.
    if (!needle.isEmpty()) return sort_models(matching(), sort_key());
    if (recommended_->isChecked()) return recommended(text);
    if (show_all_->isChecked()) return sort_models(text, sort_key());
    const bool want_free = segment_ == QLatin1String("free");
    ModelList out;
    for (const ModelInfo &m : text)
        if (m.is_free() == want_free) out.push_back(m);
    return sort_models(out, sort_key());
}

void ModelPickerDialog::add_header(const QString &text) {
    // Created without a parent; inserting it into the layout gives it to the list widget.
    auto *h = new QLabel(text);
    h->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL, 700) +
                     QStringLiteral(" margin-top: 4px;"));
    list_layout_->insertWidget(list_layout_->count() - 1, h);
    headers_.push_back(h);
}

void ModelPickerDialog::add_row(const ModelInfo &model, double scale_max) {
    auto *row = new ModelRow(model, options_.rich, scale_max);
    connect(row, &ModelRow::clicked, this, &ModelPickerDialog::select);
    // Selects first, so that selected_model_id_ holds this row's id by the time the dialog closes.
    connect(row, &ModelRow::double_clicked, this, [this](const QString &id) {
        select(id);
        accept();
    });
    list_layout_->insertWidget(list_layout_->count() - 1, row);
    rows_.push_back(row);
}

void ModelPickerDialog::rebuild() {
    // Rebuilds come from the filter controls and fetch results, never from a row.
    for (ModelRow *r : rows_) delete r;
    // Deleting a widget also takes it out of the layout, leaving just the stretch. Both lists are
    // then cleared so the loops below never meet a dead pointer.
    for (QLabel *h : headers_) delete h;
    rows_.clear();
    headers_.clear();
    update_usability();

    const ModelList shown = models_to_show();
    // The scale comes from the models on display, so the same model's bar can change length when
    // the filter changes.
    const double scale = cost_scale_max(shown);
    const QString search = search_->text().trimmed().toLower();
    const qsizetype n = qsizetype(shown.size());
    QString status;
    if (options_.rich && recommended_->isChecked() && search.isEmpty()) {
        // The note is appended after arg has run, so nothing in it can be taken for a marker.
        status = QStringLiteral("Recommended: %1 models by value vs popularity · ").arg(n) + ranking_note_;
        ModelList free, paid;
        // The split keeps the recommended order within each group. Both groups share one scale, so
        // free and paid bars compare directly, and an empty group gets no header.
        for (const ModelInfo &m : shown) (m.is_free() ? free : paid).push_back(m);
        if (!free.empty()) add_header(QStringLiteral("Free (%1)").arg(free.size()));
        for (const ModelInfo &m : free) add_row(m, scale);
        if (!paid.empty()) add_header(QStringLiteral("Paid (%1)").arg(paid.size()));
        for (const ModelInfo &m : paid) add_row(m, scale);
    } else {
        for (const ModelInfo &m : shown) add_row(m, scale);
        // The search text and sort label go in with one arg call, so a typed "%3" stays as typed
        // and isn't replaced by the label.
        if (options_.rich && !search.isEmpty())
            status = QStringLiteral("%1 models matching \"%2\" · sorted by %3").arg(n).arg(search, sort_label_text());
        else if (options_.rich)
            status = QStringLiteral("%1 models · sorted by %2 · ").arg(n).arg(sort_label_text()) + ranking_note_;
        else if (!search.isEmpty())
            status = QStringLiteral("%1 models matching \"%2\"").arg(n).arg(search);
        else
            status = QStringLiteral("%1 models · ").arg(n) + ranking_note_;
    }
    // on_failed may have left the label in rich text mode; plain text also shows any markup typed
    // into the search box literally.
    status_->setTextFormat(Qt::PlainText);
    status_->setText(status + closing_hint());
    // New rows start unselected, so the highlight is restored by id. If the filter hides the
    // selected model, no row lights up but the selection stays.
    for (ModelRow *r : rows_) r->set_selected(r->model_id() == selected_model_id_);
}

void ModelPickerDialog::select(const QString &id) {
    selected_model_id_ = id;
    // Stays enabled after later rebuilds, even when the selected row is filtered out.
    use_->setEnabled(true);
    for (ModelRow *r : rows_) r->set_selected(r->model_id() == id);
}

void ModelPickerDialog::fetch_models() {
    // One fetch at a time: the flag is cleared in on_loaded and on_failed, so each outcome must
    // reach one of them or refreshing stays blocked.
    if (fetching_) return;
    fetching_ = true;
    refresh_->setEnabled(false);
    status_->setTextFormat(Qt::PlainText);
    status_->setText(QStringLiteral("Loading models from ") + options_.provider_name + QStringLiteral("…"));

    // Everything is set and both signals are connected before the worker starts, since it may
    // finish at once on another thread.
    auto *worker = new ModelsFetchWorker(options_.rich, options_.base_url, options_.api_key);
    worker->set_account_token(options_.provider_id == QLatin1String(QUIVOLT_ID));
    worker->set_sources(options_.sources);
    worker->set_fetch(options_.fetch);
    // Queued to this dialog; a dialog gone by then simply receives nothing.
    connect(worker, &ModelsFetchWorker::loaded, this, &ModelPickerDialog::on_loaded);
    connect(worker, &ModelsFetchWorker::failed, this, &ModelPickerDialog::on_failed);
    (options_.workers ? *options_.workers : model_list_workers()).start(worker);
}

void ModelPickerDialog::on_loaded(const ModelList &models) {
    fetching_ = false;
    refresh_->setEnabled(true);
    models_ = models;
    // The note must be ready before rebuild, which puts it in the status line. For plain lists it
    // counts all fetched models, including those that models_to_show drops.
    if (!options_.rich) ranking_note_ = QStringLiteral("%1 models").arg(models_.size());
    else if (has_popularity(models_)) ranking_note_ = QStringLiteral("live data");
    else ranking_note_ = QStringLiteral("popularity/benchmarks unavailable - basic catalogue");
    rebuild();
}

// Leaves models_ and the rows alone, so after a failed refresh the earlier list is still usable.
void ModelPickerDialog::on_failed(const QString &message) {
    fetching_ = false;
    refresh_->setEnabled(true);
    // icon_text returns markup, so the label needs rich text here; the next rebuild or fetch sets
    // it back to plain.
    status_->setTextFormat(Qt::RichText);
    status_->setText(icons::icon_text(QStringLiteral("x"),
                                      message + QStringLiteral("  You can still type a model id manually in Settings."),
                                      css(Colors::ERROR), 12));
}

} // namespace qv
