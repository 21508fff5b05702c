#pragma once
// "Add Song from Links": a title, an optional artist and one stem link per
// line, checked for presence only (each link is examined when it downloads).
#include "core/plugins/plugin_api.h"

#include <QDialog>
#include <QStringList>

#include <functional>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qv {

class AddLinksDialog : public QDialog {
    Q_OBJECT
public:
    explicit AddLinksDialog(QWidget *parent = nullptr);

    // The non-empty trimmed lines of the links field, in order.
    QStringList get_urls() const;
    // Trimmed title and artist, source "direct", the links as stems.
    SongInfo build_song() const;

    QLineEdit *title_edit() const { return title_; }
    QLineEdit *artist_edit() const { return artist_; }
    QPlainTextEdit *links_edit() const { return links_; }
    QPushButton *ok_button() const { return ok_; }

    // The name of a folder that already holds a download of the song, or
    // empty: OK then says that the name is taken.
    std::function<QString(const SongInfo &)> taken_by;

public slots:
    void accept() override;

private:
    QLineEdit *title_ = nullptr;
    QLineEdit *artist_ = nullptr;
    QPlainTextEdit *links_ = nullptr;
    QPushButton *ok_ = nullptr;
};

} // namespace qv
