#pragma once
// Confirming a song's title and artist: the review table for a batch of songs
// picked in a download source, and the two-field rename of one song with its
// smart "A - B" split and the project name that follows title and artist.
#include "core/naming/song_naming.h"
#include "core/plugins/plugin_api.h"

#include <QDialog>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

class QLineEdit;
class QPushButton;
class QTableWidget;

namespace qv {

class NameReviewDialog : public QDialog {
    Q_OBJECT
public:
    explicit NameReviewDialog(std::vector<SongInfo> songs, QWidget *parent = nullptr);

    // The songs in the order given, with the edits applied on acceptance.
    const std::vector<SongInfo> &songs() const { return songs_; }

    QTableWidget *table() const { return table_; }
    QPushButton *add_button() const { return add_; }

public slots:
    void accept() override;

private:
    std::vector<SongInfo> songs_;
    QTableWidget *table_ = nullptr;
    QPushButton *add_ = nullptr;
};

class TitleArtistDialog : public QDialog {
    Q_OBJECT
public:
    // Without a project name the Project name field is not shown; an empty
    // text shows it.
    explicit TitleArtistDialog(const QString &title = QString(), const QString &artist = QString(),
                               const QString &order = ORDER_TITLE_ARTIST,
                               const std::optional<QString> &project_name = std::nullopt, QWidget *parent = nullptr);

    // Valid after acceptance.
    std::pair<QString, QString> values() const { return {title_result_, artist_result_}; }
    QString project_name() const { return project_result_; }

    QLineEdit *title_edit() const { return title_; }
    QLineEdit *artist_edit() const { return artist_; }
    QLineEdit *project_edit() const { return project_; }
    QPushButton *save_button() const { return save_; }
    bool project_follows() const { return follows_; }

public slots:
    void accept() override;

private:
    void follow();

    QString order_;
    bool follows_ = false;
    QLineEdit *title_ = nullptr;
    QLineEdit *artist_ = nullptr;
    QLineEdit *project_ = nullptr;
    QPushButton *save_ = nullptr;
    QString title_result_;
    QString artist_result_;
    QString project_result_;
};

} // namespace qv
