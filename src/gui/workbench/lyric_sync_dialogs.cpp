/*
 * Builds the dialogs around a lyric sync: picking tracks, confirming the run and showing what came
 * back. Each constructor creates its widgets as children of the dialog and wires its buttons to
 * accept or reject; the user's choices stay in the check boxes until chosen() or add_markers()
 * reads them. The result dialog asks for no choice: it turns three optional text sources into copy
 * buttons and disables those with nothing to copy. Nothing here starts a sync, so the caller has
 * to act on the dialog's result code.
 */
#include "gui/workbench/lyric_sync_dialogs.h"

#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "gui/workbench/workbench_lyrics.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

// ------------------------------------------------------------------ picker --

VocalTrackPickerDialog::VocalTrackPickerDialog(std::vector<TrackModel> candidates,
                                               const std::vector<TrackModel> &preselected, QWidget *parent)
    : QDialog(parent), candidates_(std::move(candidates)) {
    setWindowTitle(QStringLiteral("Select Vocal Tracks"));
    setMinimumWidth(400);
    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(QStringLiteral("Select the vocal track(s) to use for lyric synchronization.\n"
                                            "For duets, select all vocalist tracks."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    // Loops over candidates_ because the parameter was already moved from in the initializer list.
    // One box is appended per candidate, so boxes[i] belongs to candidates_[i], and chosen()
    // depends on that pairing.
    for (const TrackModel &t : candidates_) {
        auto *box = new QCheckBox(t.filename, this);
        bool ticked = false;
        // Both id and file path must agree, so a track with the same id but another file starts
        // unticked. A preselected track that is not among the candidates has no effect.
        for (const TrackModel &p : preselected) ticked = ticked || (p.id == t.id && p.filepath == t.filepath);
        box->setChecked(ticked);
        layout->addWidget(box);
        boxes << box;
    }
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_button = buttons->button(QDialogButtonBox::Ok);
    set_style_class(ok_button, QStringLiteral("primary"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Pairs boxes and candidates by index and returns copies. With candidates A, B, C and the boxes of
// B and C ticked the result is B, C; with none ticked it is empty.
std::vector<TrackModel> VocalTrackPickerDialog::chosen() const {
    std::vector<TrackModel> out;
    for (size_t i = 0; i < candidates_.size(); ++i)
        if (boxes[qsizetype(i)]->isChecked()) out.push_back(candidates_[i]);
    return out;
}

// ------------------------------------------------------------ confirmation --

QString LyricSyncConfirmDialog::heading_text(const QString &title, const QString &artist) {
    // Joined with + rather than arg(), so a percent sign in a title stays as typed. "Song" and
    // "Band" give: Auto-sync "Song" by Band. An empty artist drops the " by " part too.
    QString text = QStringLiteral("Auto-sync \"") + title + QStringLiteral("\"");
    if (!artist.isEmpty()) text += QStringLiteral(" by ") + artist;
    return text;
}

// A plan that costs nothing gets only the time estimate, with no mention of credits or balance.
QString LyricSyncConfirmDialog::cost_text(const JobPlan &plan) {
    if (!plan.costs_credits())
        return QStringLiteral("Takes a few minutes. It runs in the background - you can keep working.");
    QString text = QStringLiteral("About ") + credits_phrase(plan.cost_credits);
    // The balance is optional. With 40 the sentence ends " - you have 40."; without one it just
    // gets its full stop, so an unknown balance is never shown as zero.
    text += plan.balance ? QStringLiteral(" - you have %1.").arg(*plan.balance) : QStringLiteral(".");
    return text + QStringLiteral(" Takes a few minutes and runs in the background - you can keep working.");
}

LyricSyncConfirmDialog::LyricSyncConfirmDialog(const QString &title, const QString &artist, const JobPlan &plan,
                                               bool add_markers, QWidget *parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Auto-Sync Lyrics"));
    setMinimumWidth(440);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(Spacing::MEDIUM);

    heading = new QLabel(heading_text(title, artist), this);
    // Titles and artists are free text; a label left on automatic detection would render one that
    // looks like HTML as markup.
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    heading->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_LARGE, 600));
    layout->addWidget(heading);

    auto *steps = new QVBoxLayout;
    steps->setSpacing(Spacing::SMALL);
    for (const char *line : {"This will:", "  1.  Look up the words for this song",
                             "  2.  Listen to your lead vocal and time every line to it",
                             "  3.  Mark each section it finds on the timeline"}) {
        auto *l = new QLabel(QString::fromUtf8(line), this);
        l->setTextFormat(Qt::PlainText);
        steps->addWidget(l);
    }
    layout->addLayout(steps);

    markers_check = new QCheckBox(QStringLiteral("Add a guide marker per section (Verse 1, Chorus\u2026)"), this);
    // The caller supplies the starting state, and add_markers() reads back whatever the user left,
    // so the caller can keep the choice between runs.
    markers_check->setChecked(add_markers);
    markers_check->setToolTip(QStringLiteral("Drops a guide marker on the timeline wherever a new section starts, so "
                                             "you can see the song's structure at a glance."));
    layout->addWidget(markers_check);

    cost_label = new QLabel(cost_text(plan), this);
    cost_label->setWordWrap(true);
    cost_label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    layout->addWidget(cost_label);

    auto *buttons = new QDialogButtonBox(this);
    // The standard Cancel button has the reject role and the custom one below gets AcceptRole.
    // Those roles decide whether the box emits rejected or accepted, the two signals connected at
    // the end.
    cancel_button = buttons->addButton(QDialogButtonBox::Cancel);
    sync_button = buttons->addButton(QStringLiteral("Sync Lyrics"), QDialogButtonBox::AcceptRole);
    set_style_class(sync_button, QStringLiteral("primary"));
    // Makes Enter start the sync.
    sync_button->setDefault(true);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

bool LyricSyncConfirmDialog::add_markers() const { return markers_check->isChecked(); }

// ------------------------------------------------------------------ result --

LyricSyncResultDialog::LyricSyncResultDialog(const QString &message,
                                             const std::optional<TranscriptionResult> &transcription,
                                             const std::optional<LRCLIBResult> &lrclib,
                                             const std::optional<GeniusResult> &genius,
                                             std::shared_ptr<TimerScheduler> timers, QWidget *parent)
    : QDialog(parent), timers_(timers ? std::move(timers) : std::make_shared<QtTimerScheduler>()) {
    setWindowTitle(QStringLiteral("Lyrics Synced"));
    setMinimumSize(520, 200);
    auto *layout = new QVBoxLayout(this);
    auto *text = new QLabel(message, this);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addStretch(1);

    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Copy to clipboard:"), this));

    // A transcription without words is treated like no transcription, so its button is disabled
    // instead of copying an empty text.
    const bool has_words = transcription && !transcription->words.empty();
    transcription_button =
        copy_button(QStringLiteral("Transcription"),
                    has_words ? format_transcription_phrases(*transcription) : QString(),
                    QStringLiteral("No transcription data available"));

    QString lrclib_text;
    // The tip is shown only when lrclib_text stays empty, so it has to tell apart "no result" and
    // "a result without text".
    QString lrclib_tip = QStringLiteral("No LRCLIB data found");
    if (lrclib) {
        // Synced lyrics win over plain ones. The emptiness test matters: a synced field that is
        // present but empty still falls through to the plain lyrics.
        if (lrclib->synced_lyrics && !lrclib->synced_lyrics->isEmpty()) lrclib_text = *lrclib->synced_lyrics;
        else if (lrclib->plain_lyrics && !lrclib->plain_lyrics->isEmpty()) lrclib_text = *lrclib->plain_lyrics;
        lrclib_tip = QStringLiteral("LRCLIB result had no lyrics text");
    }
    lrclib_button = copy_button(QStringLiteral("LRCLIB"), lrclib_text, lrclib_tip);

    genius_button = copy_button(QStringLiteral("Genius"),
                                genius && !genius->lyrics.empty() ? QString::fromStdString(genius->lyrics) : QString(),
                                QStringLiteral("No Genius data available"));
    row->addWidget(transcription_button);
    row->addWidget(lrclib_button);
    row->addWidget(genius_button);
    row->addStretch(1);
    layout->addLayout(row);

    auto *ok_row = new QHBoxLayout;
    ok_row->addStretch(1);
    ok_button = new QPushButton(QStringLiteral("OK"), this);
    ok_button->setFixedWidth(80);
    ok_button->setDefault(true);
    ok_row->addWidget(ok_button);
    layout->addLayout(ok_row);
    connect(ok_button, &QPushButton::clicked, this, &QDialog::accept);
}

// Makes one copy button. An empty text yields a disabled button whose tooltip gives the reason;
// otherwise each click copies the text captured here, so the button needs none of the result
// objects after construction.
QPushButton *LyricSyncResultDialog::copy_button(const QString &label, const QString &text,
                                                const QString &disabled_tip) {
    auto *button = new QPushButton(label, this);
    if (text.isEmpty()) {
        button->setEnabled(false);
        button->setToolTip(disabled_tip);
        return button;
    }
    // The timer may fire after the dialog and its buttons are gone. The guarded pointer then reads
    // as null, and the timer callback captures only it and the label, not the dialog.
    QPointer<QPushButton> guarded(button);
    connect(button, &QPushButton::clicked, this, [this, guarded, label, text] {
        QApplication::clipboard()->setText(text);
        guarded->setText(label + QStringLiteral(" (copied!)"));
        // Puts the plain label back after COPIED_MS, which is 1500 ms.
        timers_->single_shot(COPIED_MS, [guarded, label] {
            if (guarded) guarded->setText(label);
        });
    });
    return button;
}

} // namespace qv
