/*
 * Two dialogs that settle a song's title and artist, both writing their results in accept() before
 * the base class closes the window. The batch dialog shows one table row per song and copies the
 * cells back into its song list by row number. The single-song dialog can split a combined title
 * and keeps an optional project name in step with the two fields until the user types a different
 * one. Cancelling skips accept(), so neither dialog's results change.
 */
#include "gui/dialogs/name_review_dialog.h"

#include "gui/theme/theme.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace qv {

namespace {

// The values are the table's column indexes and must stay in the order of the header labels.
enum ReviewColumn { TITLE_COL, ARTIST_COL, STEMS_COL };

// Passing the dialog as parent installs the layout on it, so call this once per dialog.
QVBoxLayout *dialog_layout(QDialog *dialog) {
    auto *outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    outer->setSpacing(Spacing::MEDIUM);
    return outer;
}

// The "class" property is what style sheet class selectors match. It is set at creation, before
// the button is first shown.
QPushButton *footer_button(const QString &text, const char *css_class, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setProperty("class", QString::fromLatin1(css_class));
    return b;
}

} // namespace

// Row i stands for songs_[i] throughout. Sorting is left off, and turning it on would make
// accept() write names to the wrong songs.
NameReviewDialog::NameReviewDialog(std::vector<SongInfo> songs, QWidget *parent)
    : QDialog(parent), songs_(std::move(songs)) {
    setWindowTitle(QStringLiteral("Review Song Names"));
    setMinimumSize(480, 320);
    resize(620, 420);
    QVBoxLayout *outer = dialog_layout(this);

    auto *intro = new QLabel(QStringLiteral("Check the title and artist for each song - these set the library folder "
                                            "name. Double-click a cell to edit. You can also rename later from the "
                                            "table or in the workbench."),
                             this);
    intro->setWordWrap(true);
    intro->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    outer->addWidget(intro);

    const int n = int(songs_.size());
    table_ = new QTableWidget(n, 3, this);
    table_->setHorizontalHeaderLabels({QStringLiteral("Title"), QStringLiteral("Artist"), QStringLiteral("Stems")});
    table_->verticalHeader()->setVisible(false);
    table_->setAlternatingRowColors(true);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    QHeaderView *header = table_->horizontalHeader();
    header->setSectionResizeMode(TITLE_COL, QHeaderView::Stretch);
    header->setSectionResizeMode(ARTIST_COL, QHeaderView::Stretch);
    header->setSectionResizeMode(STEMS_COL, QHeaderView::Fixed);
    table_->setColumnWidth(STEMS_COL, 64);
    for (int row = 0; row < n; ++row) {
        const SongInfo &song = songs_[size_t(row)];
        auto *title = new QTableWidgetItem(QString::fromStdString(song.title));
        // A blank or all-space title is coloured as a warning. The colour is set once here and
        // doesn't follow later edits.
        if (QString::fromStdString(song.title).trimmed().isEmpty()) title->setForeground(QColor(Colors::WARNING));
        table_->setItem(row, TITLE_COL, title);
        table_->setItem(row, ARTIST_COL, new QTableWidgetItem(QString::fromStdString(song.artist)));
        // Counts the stems that have a URL, not the slots: "a", "", "b" gives 2.
        const auto stems = std::count_if(song.stem_urls.begin(), song.stem_urls.end(),
                                         [](const std::string &url) { return !url.empty(); });
        auto *count = new QTableWidgetItem(QString::number(stems));
        count->setTextAlignment(Qt::AlignCenter);
        // Leaving out ItemIsEditable makes the count read-only, while the title and artist cells
        // keep the default editable flags.
        count->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table_->setItem(row, STEMS_COL, count);
    }
    outer->addWidget(table_, 1);

    auto *footer = new QHBoxLayout;
    footer->addStretch(1);
    auto *cancel = footer_button(QStringLiteral("Cancel"), "ghost", this);
    // Buttons in a QDialog are auto-default, so without this a focused Cancel would take over the
    // Enter key from the default button.
    cancel->setAutoDefault(false);
    footer->addWidget(cancel);
    // One song gives "Add 1 Song", three give "Add 3 Songs" and none gives "Add 0 Songs".
    add_ = footer_button(QStringLiteral("Add %1 Song%2").arg(n).arg(n == 1 ? QString() : QStringLiteral("s")),
                         "primary", this);
    add_->setDefault(true);
    footer->addWidget(add_);
    outer->addLayout(footer);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(add_, &QPushButton::clicked, this, &NameReviewDialog::accept);
}

// The two columns treat blanks differently: a title cleared to spaces keeps the song's old title,
// while a cleared artist is stored as empty. The item pointers need no null check because the
// constructor fills every cell.
void NameReviewDialog::accept() {
    for (int row = 0; row < table_->rowCount(); ++row) {
        SongInfo &song = songs_[size_t(row)];
        const QString title = table_->item(row, TITLE_COL)->text().trimmed();
        if (!title.isEmpty()) song.title = title.toStdString();
        song.artist = table_->item(row, ARTIST_COL)->text().trimmed().toStdString();
    }
    QDialog::accept();
}

TitleArtistDialog::TitleArtistDialog(const QString &title, const QString &artist, const QString &order,
                                     const std::optional<QString> &project_name, QWidget *parent)
    : QDialog(parent), order_(order) {
    setWindowTitle(QStringLiteral("Rename Song"));
    setMinimumWidth(380);
    QVBoxLayout *outer = dialog_layout(this);

    auto *form = new QFormLayout;
    form->setVerticalSpacing(Spacing::SMALL);
    form->setHorizontalSpacing(Spacing::SMALL);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    title_ = new QLineEdit(title, this);
    title_->setPlaceholderText(QStringLiteral("Song title (or “Artist - Title”)"));
    form->addRow(QStringLiteral("Title"), title_);
    artist_ = new QLineEdit(artist, this);
    artist_->setPlaceholderText(QStringLiteral("Artist (optional)"));
    form->addRow(QStringLiteral("Artist"), artist_);
    // Without a project name project_ stays null, and the code that uses it later tests for that.
    if (project_name) {
        project_ = new QLineEdit(*project_name, this);
        project_->setPlaceholderText(QStringLiteral("Defaults to “Title - Artist”"));
        project_->setToolTip(QStringLiteral("How this project is listed in your library. Only a name - the song's "
                                            "folder on disk doesn't move."));
        form->addRow(QStringLiteral("Project name"), project_);
        const QString shown = project_name->trimmed();
        // The name follows title and artist if it is blank or already equals the name built from
        // them; anything else is taken as the user's own wording and left alone. The qv:: prefix
        // is needed because the parameter hides the function of the same name.
        follows_ = shown.isEmpty() || shown == qv::project_name(title, artist);
    }
    outer->addLayout(form);

    auto *hint = new QLabel(QStringLiteral("Tip: leave Artist blank and type “Artist - Title” (or “Title - Artist”) in "
                                           "Title - it splits automatically."),
                            this);
    hint->setWordWrap(true);
    hint->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
    outer->addWidget(hint);

    auto *footer = new QHBoxLayout;
    footer->addStretch(1);
    auto *cancel = footer_button(QStringLiteral("Cancel"), "ghost", this);
    cancel->setAutoDefault(false);
    footer->addWidget(cancel);
    save_ = footer_button(QStringLiteral("Save"), "primary", this);
    save_->setDefault(true);
    footer->addWidget(save_);
    outer->addLayout(footer);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &TitleArtistDialog::accept);

    // Only the user's own edits count: textEdited, never textChanged.
    connect(title_, &QLineEdit::textEdited, this, &TitleArtistDialog::follow);
    connect(artist_, &QLineEdit::textEdited, this, &TitleArtistDialog::follow);
    // Typing a name stops the following, and clearing the field starts it again. The setText() in
    // follow() doesn't emit textEdited, so it can't flip the flag.
    if (project_)
        connect(project_, &QLineEdit::textEdited, this,
                [this](const QString &text) { follows_ = text.trimmed().isEmpty(); });
}

// A blank title empties the project field, which lets its placeholder show. The title is used
// unsplit here; accept() builds the name again from the split result.
void TitleArtistDialog::follow() {
    if (!project_ || !follows_) return;
    const QString title = title_->text().trimmed();
    project_->setText(title.isEmpty() ? QString() : qv::project_name(title, artist_->text().trimmed()));
}

// The title is split only when the artist is blank and a hyphen or en dash stands between spaces.
// "A-B" stays whole, and so does "A - B" once an artist is given. The split must come before the
// project name, which is built from the final pair.
void TitleArtistDialog::accept() {
    QString title = title_->text().trimmed();
    QString artist = artist_->text().trimmed();
    if (artist.isEmpty() && (title.contains(QStringLiteral(" - ")) || title.contains(QStringLiteral(" – ")))) {
        const TitleArtist split = split_title_artist(title, order_);
        title = split.first;
        artist = split.second;
    }
    title_result_ = title;
    artist_result_ = artist;
    project_result_.clear();
    if (project_) {
        const QString typed = project_->text().trimmed();
        // A following name is rebuilt rather than read from the field, whose text may still come
        // from the unsplit title. A field holding only spaces also gets the built name.
        project_result_ = follows_ || typed.isEmpty() ? qv::project_name(title, artist) : typed;
    }
    QDialog::accept();
}

} // namespace qv
