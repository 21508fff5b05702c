#pragma once
// The wrapping toolbar between the transport bar and the timeline: Add
// Marker, the editor-mode dropdown, the display toggles, the tool selector
// over four hidden tool toggles (none on is the Markers tool), the warp scope
// and the Clear menu. It also builds the four option groups the inspector
// hosts ("HeadRush", "MIDI", "Playback", "Voice / TTS"). It holds no song
// data: user actions leave as signals and values come back through setters
// that block the controls' own signals. GUI thread only.
#include "core/headrush/board_jobs.h"
#include "gui/timeline/add_marker_menu.h"

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class QSpinBox;

namespace qv {

struct BoardRig;

// One entry of the device profile list as the toolbar needs it.
struct ToolbarProfile {
    QString id;
    QString name;
    bool enabled = false;
    QString mode_label;           // the device integration's, empty without one
    QSet<QString> owned_types;    // marker types the integration manages
};

// What the toolbar reads from the rest of the program; the defaults are the
// program's own (plugin features, device profiles, rigs.db, the board).
struct MarkerToolbarDeps {
    std::function<bool(const QString &feature)> feature_enabled;
    std::function<std::vector<ToolbarProfile>()> profiles;
    QString rig_db_path;  // empty: the default rigs.db
    BoardJobs::Config board;
    // Opens the board's own web editor (default: the system browser).
    std::function<void(const QString &url)> open_url;
};

class MarkerToolbar : public QFrame {
    Q_OBJECT
public:
    struct ModeItem {
        QString label;
        QString mode;
        QString profile;
    };
    struct AvailableMode {
        QString mode;
        QString profile;
        QSet<QString> owned_types;
    };
    static constexpr const char *ADD_NEW_RIG = "\x01" "add-new-rig";

    // One row's width, and the height the rows take at the bar's width (not
    // at the narrowest width, which would stack every control).
    QSize sizeHint() const override;

    explicit MarkerToolbar(QWidget *parent = nullptr, MarkerToolbarDeps deps = {});
    ~MarkerToolbar() override;

    // ---- row ----
    QPushButton *btn_add_marker = nullptr;
    QComboBox *combo_mode = nullptr;
    QPushButton *btn_show_others = nullptr;
    QPushButton *btn_snap = nullptr;
    QPushButton *btn_nudge_transient = nullptr;
    QPushButton *btn_cut_mode = nullptr;
    QPushButton *btn_song_warp = nullptr;
    QPushButton *btn_time_shift = nullptr;
    QPushButton *btn_trim_mode = nullptr;
    QFrame *tool_selector = nullptr;
    QPushButton *btn_tool_markers = nullptr;
    QPushButton *btn_tool_cut = nullptr;
    QPushButton *btn_tool_warp = nullptr;
    QPushButton *btn_tool_shift = nullptr;
    QPushButton *btn_tool_trim = nullptr;
    QComboBox *combo_warp_scope = nullptr;
    QPushButton *btn_clear_guides = nullptr;
    QMenu *clear_menu = nullptr;
    QAction *action_clear_preset_guides = nullptr;
    QAction *action_clear_custom_guides = nullptr;
    QAction *action_clear_all_guides = nullptr;
    QAction *action_clear_pedal_markers = nullptr;  // only with the "pedals" feature at construction
    QAction *action_clear_all_markers = nullptr;

    QString _editor_mode = QStringLiteral("guide");
    QString _active_profile;
    std::vector<std::pair<QString, QString>> _device_profiles;  // (id, name), written by the workbench

    // ---- option groups ----
    std::vector<std::pair<QString, QWidget *>> inspector_sections;
    QSpinBox *spin_pc = nullptr;
    QComboBox *combo_rig = nullptr;
    QPushButton *btn_manage_rigs = nullptr;
    QLabel *lbl_rig_name = nullptr;
    QLabel *lbl_board_busy = nullptr;
    QPushButton *btn_midi_commands = nullptr;
    QPushButton *btn_dim = nullptr;
    QComboBox *combo_dim_db = nullptr;
    QCheckBox *chk_dim_click = nullptr;
    QCheckBox *chk_return_to_start = nullptr;
    QCheckBox *chk_loop_playback = nullptr;
    QSlider *slider_voice_speed = nullptr;
    QLabel *lbl_voice_speed = nullptr;
    bool _rigs_enabled = false;
    std::vector<BoardRig> _board_rigs;

    // ---- operations ----
    const QList<ModeItem> &mode_items() const { return mode_items_; }
    void set_editor_mode(const QString &mode, const QString &profile_id = QString());
    std::vector<AvailableMode> available_modes() const;
    void refresh_plugin_features();
    void set_custom_guides_provider(std::function<QStringList()> provider);
    void set_warp_scope_selection(const QString &key);
    void set_warp_tool_available(bool available);
    void _select_tool(const QString &key);
    void _show_marker_menu();
    static QString _menu_style();
    // The Clear menu's device entries, rebuilt as it is about to open.
    void _rebuild_clear_device_entries();
    QList<QAction *> device_clear_actions() const { return device_clear_actions_; }

    // ---- option group operations ----
    void _populate_rig_combo();
    LabelPairs _current_block_labels() const;
    LabelPairs _current_scene_labels() const;
    LabelPairs _current_footswitch_labels() const;
    // Whether a board check or an assignment is running.
    bool board_busy() const { return board_busy_; }

signals:
    void add_marker_requested(const QString &text, const QString &type);
    void add_count_sequence_requested(int count);
    void device_marker_requested(const QString &profile_id, const QVariantMap &preset);
    void editor_mode_changed(const QString &mode, const QString &profile_id);
    void show_others_toggled(bool on);
    void snap_toggled(bool on);
    void return_to_start_toggled(bool on);
    void loop_playback_toggled(bool on);
    void nudge_mode_changed(bool transient_steps);
    void cut_mode_toggled(bool on);
    void song_warp_mode_toggled(bool on);
    void warp_scope_selected(const QString &key);
    void time_shift_mode_toggled(bool on);
    void trim_mode_toggled(bool on);
    void clear_device_markers_requested(const QString &profile_id, const QString &name);
    // A board-number assignment or an add-flow check has finished (tests).
    void board_flow_finished();

protected:
    bool eventFilter(QObject *obj, QEvent *event) override;

private:
    void build_row();
    void build_tool_selector();
    void build_clear_menu();
    void build_groups();
    void restore_settings();
    void rebuild_mode_items();
    void mirror_tools();
    std::vector<ToolbarProfile> profiles() const;
    bool feature(const QString &name) const;

    // HeadRush group.
    void apply_rig_visibility();
    void select_rig_of_board_number();
    void update_rig_name();
    void on_rig_picked(int index);
    void start_assignment(const BoardRig &rig);
    void start_add_flow();
    void open_manage_rigs();
    void on_board_number_assigned(const QString &rig_id, int pc, bool on_board, const QString &error);
    void on_connection_checked(bool connected);
    void set_board_busy(bool busy, const QString &text = QString());
    BoardJobs &board_jobs();
    const BoardRig *current_board_rig() const;

    MarkerToolbarDeps deps_;
    QList<ModeItem> mode_items_;
    std::function<QStringList()> custom_guides_provider_;
    QButtonGroup *tool_group_ = nullptr;
    QAction *clear_separator_ = nullptr;
    QList<QAction *> device_clear_actions_;
    std::unique_ptr<BoardJobs> board_jobs_;
    bool board_busy_ = false;
    QString assigning_rig_name_;
    bool add_flow_pending_ = false;
};

} // namespace qv
