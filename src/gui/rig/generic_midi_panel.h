#pragma once
// The Rig tab's built-in "Generic MIDI" panel: a table that names raw
// program-change and control-change messages ("Solo Boost" instead of
// "CC 20"), saved for the "generic" profile 500 ms after the last edit, and
// presets of such name lists.
//
// Other editors (the device marker dialog) store names of the same profile.
// The panel reloads from disk when it is shown or told of such a save, and
// merges its own edits into what is on disk when it saves, so it never
// writes back a name list that has gone stale.
#include "core/app/timer_scheduler.h"
#include "core/midi/device_profile.h"

#include <QWidget>

#include <memory>

class QComboBox;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace qv {

class GenericMidiPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int SAVE_DELAY_MS = 500;
    enum Column { COL_MESSAGE = 0, COL_CHANNEL, COL_NUMBER, COL_NAME };

    // A null scheduler means Qt timers.
    explicit GenericMidiPanel(QWidget *parent = nullptr, std::shared_ptr<TimerScheduler> timers = nullptr);
    ~GenericMidiPanel() override;

    QTableWidget *table() const { return table_; }
    QComboBox *preset_combo() const { return preset_combo_; }
    QPushButton *load_button() const { return load_btn_; }
    QPushButton *save_preset_button() const { return save_preset_btn_; }
    QPushButton *delete_button() const { return delete_btn_; }
    QPushButton *add_button() const { return add_btn_; }
    QPushButton *remove_button() const { return remove_btn_; }
    QPushButton *clear_button() const { return clear_btn_; }
    // The editors of one row (null when the row has none).
    QComboBox *kind_combo(int row) const;
    QSpinBox *channel_box(int row) const;
    QSpinBox *number_box(int row) const;

    // The names the table holds now: trimmed, blanks skipped, a later row
    // replacing an earlier one with the same key.
    NameMap collect_names() const;
    bool save_pending() const { return save_timer_ != 0; }

public slots:
    // Stores the names at once (the debounce timer is stopped).
    void save_now();

signals:
    void rig_data_changed();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void build_ui();
    void load_names();
    void fill_table(const NameMap &names);
    void add_row(const QString &kind, int channel, int number, const QString &name);
    void schedule_save();
    void cancel_save();
    // `replace`: store the table as it is instead of merging it into what
    // is on disk (loading a preset, clearing all).
    bool save(bool replace);
    void reload_if_changed_on_disk();
    void reload_presets(const QString &select = QString());
    void on_add();
    void on_remove();
    void on_clear_all();
    void on_save_preset();
    void on_load_preset();
    void on_delete_preset();

    std::shared_ptr<TimerScheduler> timers_;
    TimerScheduler::TimerId save_timer_ = 0;
    bool loading_ = false;
    // The names as last loaded or stored: what the table's edits are made against.
    NameMap baseline_;

    QTableWidget *table_ = nullptr;
    QComboBox *preset_combo_ = nullptr;
    QPushButton *load_btn_ = nullptr;
    QPushButton *save_preset_btn_ = nullptr;
    QPushButton *delete_btn_ = nullptr;
    QPushButton *add_btn_ = nullptr;
    QPushButton *remove_btn_ = nullptr;
    QPushButton *clear_btn_ = nullptr;
};

} // namespace qv
