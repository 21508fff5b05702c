#pragma once
// The editor of a song's StageRizod MIDI command tags ("This song": trigger,
// time, commands in the StageRizod syntax with live validation, a private
// note) and of the app-wide command slots ("App commands (.st4b)"). The
// song's tags change only when the caller takes result_tags() after
// acceptance; OK stays disabled while any tag or slot is invalid.
#include "core/model/midi_command_tag.h"

#include <QDialog>

#include <map>
#include <optional>
#include <vector>

class QComboBox;
class QDialogButtonBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;

namespace qv {

class GlobalCommandsTab;

// A "MM:SS" or "MM:SS.mmm" field (1 to 3 digits of minutes, seconds up to
// 59, 1 to 3 digits of fraction; blanks around it ignored) in milliseconds.
std::optional<qint64> _parse_time_field(const QString &text);

class MidiCommandsDialog : public QDialog {
    Q_OBJECT
public:
    MidiCommandsDialog(const std::vector<MidiCommandTag> &tags, QWidget *parent = nullptr, qint64 playhead_ms = 0,
                       int default_channel = 1);
    ~MidiCommandsDialog() override;

    // The edited tags that have at least one command (disabled ones
    // included); valid after acceptance.
    std::vector<MidiCommandTag> result_tags() const;

    // The working copy, in list order.
    const std::vector<MidiCommandTag> &tags() const { return tags_; }
    // Row -> error text of that row.
    const std::map<int, QString> &row_errors() const { return errors_; }

    QTabWidget *tabs() const { return tabs_; }
    QListWidget *tag_list() const { return list_; }
    QGroupBox *tag_group() const { return group_; }
    QComboBox *trigger_combo() const { return trigger_; }
    QLineEdit *time_edit() const { return time_; }
    QLineEdit *commands_edit() const { return commands_; }
    QLineEdit *note_edit() const { return note_; }
    QLabel *preview_label() const { return preview_; }
    QLabel *error_label() const { return error_; }
    QPushButton *add_button() const { return add_; }
    QPushButton *duplicate_button() const { return duplicate_; }
    QPushButton *remove_button() const { return remove_; }
    QPushButton *import_button() const { return import_; }
    QPushButton *playhead_button() const { return playhead_btn_; }
    QPushButton *add_command_button() const { return add_command_; }
    QPushButton *ok_button() const;
    GlobalCommandsTab *global_tab() const { return global_; }
    bool time_row_visible() const;

private:
    void build_song_tab(QWidget *tab);
    void append_item(const MidiCommandTag &tag);
    void insert_item(int row, const MidiCommandTag &tag);
    void refresh_item(int row);
    int current_row() const;
    void on_row_selected();
    void live_edit();
    void refresh_state();
    void on_playhead();
    void on_add_command();
    void on_add();
    void on_duplicate();
    void on_remove();
    void on_import();
    void on_ok();
    // Sets or clears a row's error.
    void set_row_error(int row, const std::optional<QString> &error);

    std::vector<MidiCommandTag> tags_;
    qint64 playhead_ms_ = 0;
    int default_channel_ = 1;
    std::map<int, QString> errors_;
    bool updating_ = false;

    QTabWidget *tabs_ = nullptr;
    QListWidget *list_ = nullptr;
    QGroupBox *group_ = nullptr;
    QFormLayout *form_ = nullptr;
    QComboBox *trigger_ = nullptr;
    QWidget *time_row_ = nullptr;
    QLineEdit *time_ = nullptr;
    QPushButton *playhead_btn_ = nullptr;
    QLineEdit *commands_ = nullptr;
    QPushButton *add_command_ = nullptr;
    QLineEdit *note_ = nullptr;
    QLabel *preview_ = nullptr;
    QLabel *error_ = nullptr;
    QPushButton *add_ = nullptr;
    QPushButton *duplicate_ = nullptr;
    QPushButton *remove_ = nullptr;
    QPushButton *import_ = nullptr;
    GlobalCommandsTab *global_ = nullptr;
    QDialogButtonBox *buttons_ = nullptr;
};

} // namespace qv
