#pragma once
// The modal Settings window: a section list beside one page per section,
// built afresh at each opening, so every page shows the state of that
// moment. "Save Settings" writes the pages' controls in one step; the MIDI
// output port, channel and live switch, the live-MIDI install, catalog
// installs and the Plugins page act at once. Every way of closing drains
// the window's worker threads first. GUI thread.
//
// Plugin pages come from the plugin manager as (title, factory) pairs; a
// page saves on "Save Settings" when it offers an invokable
// `save_settings()` (a slot or Q_INVOKABLE; a bool result of false or an
// exception counts as a failed save).
#include "core/engine/audio_backend.h"
#include "core/plugins/plugin_api.h"

#include <QDialog>
#include <QSettings>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QStackedWidget;

namespace qv {

class PluginsSettingsWidget;

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int DEFAULT_WIDTH = 760;
    static constexpr int DEFAULT_HEIGHT = 640;

    explicit SettingsDialog(QWidget *parent = nullptr);
    ~SettingsDialog() override;

    // Selects the first row whose text is `name`; false, changing nothing,
    // when no row has it.
    bool select_section(const QString &name);
    // "Save Settings": checks the project root, writes every setting and
    // closes as accepted; a failed check leaves the window open.
    void save_settings();
    // Every way of closing ends here: the workers are drained first.
    void done(int result) override;

    // ---- builders shared by every page ----
    QLabel *_create_label(const QString &text);
    QPushButton *_create_connect_button(const QString &text);
    QPushButton *_create_secondary_button(const QString &text);
    // Empty message: the line is hidden.
    void _set_status(QLabel *line, const QString &message, const QString &colour,
                     const QString &icon_name = QString());
    QScrollArea *_wrap_page(QWidget *page);
    QListWidgetItem *_plugin_nav_item(const QString &title);

    // ---- MIDI Devices page handlers ----
    void _enable_live_midi();
    void _browse_device_catalog();

    // ---- seams (null members: the program's own) ----
    using PluginPageSource = std::function<std::vector<SettingsPage>()>;
    static void set_plugin_page_source(PluginPageSource source);
    using AudioBackendSource = std::function<std::shared_ptr<IAudioBackend>()>;
    static void set_audio_backend_source(AudioBackendSource source);
    // What Save switches at once besides the settings.
    struct SaveHooks {
        std::function<void(bool)> set_verbose;
        std::function<void(bool)> set_telemetry_enabled;
        std::function<void()> upload_pending_crashes;
    };
    static void set_save_hooks(SaveHooks hooks);

    // ---- fields other code reads ----
    QSettings settings;
    QListWidget *nav = nullptr;
    QStackedWidget *tab_stack = nullptr;
    std::vector<QWidget *> _plugin_pages;
    // Set once the Plugins page reported a change; read by the opener.
    bool plugins_changed = false;
    int _builtin_count = 0;
    QStringList _section_names;

    // ---- the pages' controls ----
    QLineEdit *project_root_edit = nullptr;
    QPushButton *project_root_browse = nullptr;
    QCheckBox *title_marker_box = nullptr;
    QCheckBox *count_in_box = nullptr;
    QCheckBox *combine_click_box = nullptr;
    QCheckBox *mono_box = nullptr;
    QComboBox *bitrate_combo = nullptr;
    QCheckBox *zoom_bar_box = nullptr;

    QComboBox *device_combo = nullptr;
    QPushButton *device_refresh_button = nullptr;
    QComboBox *sample_rate_combo = nullptr;
    QComboBox *buffer_size_combo = nullptr;

    // (profile id, box) in page order.
    std::vector<std::pair<QString, QCheckBox *>> profile_boxes;
    QComboBox *midi_port_combo = nullptr;
    QSpinBox *midi_channel_spin = nullptr;
    QCheckBox *midi_live_box = nullptr;
    QWidget *midi_enable_row = nullptr;
    QPushButton *midi_enable_button = nullptr;
    QPushButton *device_catalog_button = nullptr;

    QCheckBox *lyric_sync_box = nullptr;
    QCheckBox *precompute_box = nullptr;

    QComboBox *crash_mode_combo = nullptr;
    QCheckBox *telemetry_box = nullptr;
    QCheckBox *verbose_box = nullptr;
    QPushButton *report_problem_button = nullptr;
    QPushButton *export_diagnostics_button = nullptr;
    QPushButton *open_log_button = nullptr;
    QLabel *support_id_label = nullptr;

    PluginsSettingsWidget *plugins_page = nullptr;
    QPushButton *cancel_button = nullptr;
    QPushButton *save_button = nullptr;

private:
    QWidget *_create_general_tab();
    QWidget *_create_audio_tab();
    QWidget *_create_midi_devices_tab();
    QWidget *_create_lyrics_tab();
    QWidget *_create_support_tab();

    void _add_section(const QString &name, QWidget *page, int row = -1);
    void _build_plugin_pages();
    void _record_section_names();
    void _on_plugins_changed();
    void _rebuild_plugin_pages();
    void _cleanup_workers();

    void _browse_project_root();
    void _refresh_audio_devices();
    void _update_buffer_latency_labels();
    void _fill_midi_ports();
    void _store_rig_meta(const QString &key, const QString &value);

    void _save_audio();
    void _save_general();
    void _save_midi_profiles();
    void _save_lyrics();
    void _save_support();
    void _save_plugin_pages();

    // A stored buffer size the list does not offer; kept as an entry of its own.
    std::optional<int> extra_buffer_size_;
};

} // namespace qv
