/*
 * Builds and runs a modal summary of an applied chart's gaps. show_chart_report() makes the
 * dialog, whose constructor lays out one card per gap through make_card(), and connects its three
 * signals to the caller's callbacks before run_dialog() starts. A click on a card's button emits
 * one of those signals and then accepts the dialog. action_label() decides both whether a card has
 * a button and what it says, while the click handler branches on the gap's kind again, so the two
 * must agree.
 */
#include "gui/charts/chart_report_dialog.h"

#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qv {

namespace {

// Chart text may contain characters such as < or &. PlainText turns off the label's automatic
// detection of rich text, so they appear literally.
QLabel *plain_label(const QString &text, const QString &style, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(style);
    return label;
}

} // namespace

// An empty result means the card gets no button. Unmatched tracks qualify only when the remedy
// contains "add click" in any letter case, so rewording that remedy can drop the button. A label
// added here also needs its own branch in make_card()'s click handler, whose last else emits
// add_click.
QString ChartReportDialog::action_label(const ChartGap &gap) {
    if (gap.kind == GAP_LYRICS_TEXT) return QStringLiteral("Open Lyrics\u2026");
    if (gap.kind == GAP_LYRICS_RESYNCED) return QStringLiteral("Sync Lyrics");
    if (gap.kind == GAP_UNMATCHED_TRACKS && gap.remedy.contains(QLatin1String("add click"), Qt::CaseInsensitive))
        return QStringLiteral("Add Click");
    return {};
}

QString ChartReportDialog::items_text(const QStringList &items) {
    // mid() takes fewer when the list is shorter. Eleven items give the first eight and " (+3
    // more)"; exactly eight give no suffix.
    QString text = items.mid(0, MAX_ITEMS_SHOWN).join(QStringLiteral(", "));
    if (items.size() > MAX_ITEMS_SHOWN)
        text += QStringLiteral(" (+") + QString::number(items.size() - MAX_ITEMS_SHOWN) + QStringLiteral(" more)");
    return text;
}

ChartReportDialog::ChartReportDialog(const QString &chart_title, std::vector<ChartGap> gaps,
                                     const QString &applied_summary, QWidget *parent)
    : QDialog(parent), gaps_(std::move(gaps)) {
    setWindowTitle(QStringLiteral("Chart Applied"));
    setModal(true);
    setMinimumWidth(MIN_WIDTH);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    col->setSpacing(Spacing::MEDIUM);

    const QString title = chart_title.isEmpty() ? QStringLiteral("Chart") : chart_title;
    col->addWidget(plain_label(QStringLiteral("\u201C") + title + QStringLiteral("\u201D is loaded."),
                               label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_LARGE, 600), this));
    if (!applied_summary.isEmpty())
        col->addWidget(plain_label(applied_summary, label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY), this));
    // One gap that needs action is enough for the wording that asks the user to fetch things; with
    // none, the cards are introduced as information. The parameter was moved from, so gaps_ is
    // read here.
    const bool any_action =
        std::any_of(gaps_.begin(), gaps_.end(), [](const ChartGap &g) { return g.needs_action(); });
    col->addWidget(plain_label(any_action ? QStringLiteral("Some of this chart's work can't travel with it - here's "
                                                           "what you may want to grab yourself:")
                                          : QStringLiteral("A few things worth knowing:"),
                               label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY), this));

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setMinimumHeight(MIN_CARDS_HEIGHT);
    auto *holder = new QWidget(scroll);
    holder->setObjectName(QStringLiteral("gapCards"));
    // The selector names this one widget, so the style does not spread to the cards inside it.
    holder->setStyleSheet(QStringLiteral("QWidget#gapCards { background: transparent; }"));
    auto *cards_col = new QVBoxLayout(holder);
    cards_col->setContentsMargins(0, 0, 0, 0);
    cards_col->setSpacing(Spacing::SMALL);
    for (const ChartGap &gap : gaps_) {
        QWidget *card = make_card(gap);
        cards_col->addWidget(card);
        cards << card;
    }
    // The stretch takes up spare height, which keeps a few cards together at the top.
    cards_col->addStretch(1);
    scroll->setWidget(holder);
    col->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    got_it_btn = new QPushButton(QStringLiteral("Got it"), this);
    got_it_btn->setDefault(true);
    connect(got_it_btn, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(got_it_btn);
    col->addLayout(buttons);
}

QWidget *ChartReportDialog::make_card(const ChartGap &gap) {
    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("gapCard"));
    // Labels are QFrame subclasses too; the object name in the selector keeps the border off them.
    card->setStyleSheet(QStringLiteral("QFrame#gapCard { background: transparent; border: 1px solid %1; "
                                       "border-left: 3px solid %2; border-radius: 4px; }")
                            .arg(Colors::BORDER, gap.needs_action() ? Colors::BRAND_AMBER : Colors::TEXT_TERTIARY));
    auto *lines = new QVBoxLayout(card);
    lines->setContentsMargins(Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM);
    lines->setSpacing(Spacing::SMALL);
    lines->addWidget(plain_label(gap.title, label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_BODY, 600), card));
    lines->addWidget(plain_label(gap.detail, label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL), card));
    if (!gap.items.isEmpty()) {
        QLabel *items = plain_label(items_text(gap.items),
                                    label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL) +
                                        QStringLiteral(" font-family: %1;").arg(Fonts::FAMILY_MONO),
                                    card);
        // Lets the user select and copy the item names.
        items->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lines->addWidget(items);
    }
    if (!gap.remedy.isEmpty())
        lines->addWidget(plain_label(gap.remedy, label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_SMALL), card));
    const QString label = action_label(gap);
    if (!label.isEmpty()) {
        auto *row = new QHBoxLayout();
        row->addStretch(1);
        auto *b = new QPushButton(label, card);
        b->setProperty("class", QStringLiteral("ghost"));
        // Keeps Return on "Got it", the default button, even when this one has the focus.
        b->setAutoDefault(false);
        const QString kind = gap.kind;
        connect(b, &QPushButton::clicked, this, [this, kind] {
            if (kind == GAP_LYRICS_TEXT) emit open_lyrics();
            else if (kind == GAP_LYRICS_RESYNCED) emit sync_lyrics();
            else emit add_click();
            // The signal's callbacks have run by now, while the dialog was still open; accept()
            // then ends the modal run.
            accept();
        });
        row->addWidget(b);
        lines->addLayout(row);
        action_buttons << b;
    }
    return card;
}

std::unique_ptr<ChartReportDialog> show_chart_report(const QString &chart_title, const std::vector<ChartGap> &gaps,
                                                     const QString &applied_summary,
                                                     const ChartReportActions &actions, QWidget *parent) {
    if (gaps.empty()) return nullptr;
    auto dialog = std::make_unique<ChartReportDialog>(chart_title, gaps, applied_summary, parent);
    // The callback is copied into the connection, so it does not depend on the lifetime of
    // actions. The check is needed because calling an empty std::function throws.
    QObject::connect(dialog.get(), &ChartReportDialog::open_lyrics, dialog.get(), [f = actions.open_lyrics] {
        if (f) f();
    });
    QObject::connect(dialog.get(), &ChartReportDialog::sync_lyrics, dialog.get(), [f = actions.sync_lyrics] {
        if (f) f();
    });
    QObject::connect(dialog.get(), &ChartReportDialog::add_click, dialog.get(), [f = actions.add_click] {
        if (f) f();
    });
    // The connections above must exist before this call, since the buttons are clicked while it
    // runs.
    run_dialog(*dialog);
    return dialog;
}

} // namespace qv
