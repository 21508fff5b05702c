/*
 * Collects a title, an optional artist and a list of stem links, and turns them into one song
 * description. The fields are read afresh on each request, so the song the caller builds after
 * acceptance comes from the same text that was checked. OK closes the dialog only when those
 * checks pass.
 */
#include "gui/downloader/add_links_dialog.h"

#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

AddLinksDialog::AddLinksDialog(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Add Song from Links"));
    setMinimumWidth(480);
    auto *layout = new QVBoxLayout(this);

    layout->addWidget(new QLabel(QStringLiteral("Song title"), this));
    title_ = new QLineEdit(this);
    title_->setPlaceholderText(QStringLiteral("e.g. Harbour Lights"));
    layout->addWidget(title_);

    layout->addWidget(new QLabel(QStringLiteral("Artist (optional)"), this));
    artist_ = new QLineEdit(this);
    artist_->setPlaceholderText(QStringLiteral("e.g. The Ports"));
    layout->addWidget(artist_);

    layout->addWidget(new QLabel(QStringLiteral("Stem links - one URL per line"), this));
    links_ = new QPlainTextEdit(this);
    links_->setMinimumHeight(140);
    links_->setPlaceholderText(QStringLiteral("https://example.com/stems/drums.wav\n"
                                              "https://example.com/stems/bass.wav\n"
                                              "https://example.com/stems/vocals.wav"));
    layout->addWidget(links_);

    auto *hint = new QLabel(QStringLiteral("All links should belong to the same song; each becomes one stem."), this);
    hint->setWordWrap(true);
    hint->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
    layout->addWidget(hint);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &AddLinksDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &AddLinksDialog::reject);
    layout->addWidget(buttons);
}

// Gives one entry for each line that is not blank, in the order typed, without surrounding blanks.
// Repeated links are kept, and the text is not checked for being a valid URL.
QStringList AddLinksDialog::get_urls() const {
    QStringList out;
    for (const QString &line : links_->toPlainText().split(QLatin1Char('\n')))
        if (const QString t = line.trimmed(); !t.isEmpty()) out << t;
    return out;
}

// Can be called before acceptance, as the name check does, so title and links may still be empty
// here. Text is converted to UTF-8, and the link order becomes the stem order.
SongInfo AddLinksDialog::build_song() const {
    SongInfo song;
    song.title = title_->text().trimmed().toStdString();
    song.artist = artist_->text().trimmed().toStdString();
    song.source = "direct";
    for (const QString &u : get_urls()) song.stem_urls.push_back(u.toStdString());
    return song;
}

// Each failed check warns and returns, leaving the dialog open with the input intact. Links and
// title come first, so the name check sees a complete song.
void AddLinksDialog::accept() {
    if (get_urls().isEmpty()) {
        warning_box(this, QStringLiteral("No Links"), QStringLiteral("Please paste at least one stem URL."));
        return;
    }
    if (title_->text().trimmed().isEmpty()) {
        warning_box(this, QStringLiteral("No Title"), QStringLiteral("Please enter a song title."));
        return;
    }
    // The callback is optional; without one, no name is refused. It answers with the folder that
    // already exists, or an empty string when the name is free.
    if (taken_by) {
        if (const QString folder = taken_by(build_song()); !folder.isEmpty()) {
            warning_box(this, QStringLiteral("Name already used"),
                        QStringLiteral("“%1” already exists in your downloads folder.").arg(folder));
            return;
        }
    }
    QDialog::accept();
}

} // namespace qv
