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
#include "core/acquisition/gdrive.h"
#include "core/ai/provider_connections.h"
#include "core/engine/audio_backend.h"
#include "core/net/account_client.h"
#include "core/plugins/plugin_api.h"
#include "gui/guidevoice/guide_recorder_dialog.h"

#include <QDialog>
#include <QSettings>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QAudioOutput;
class QCheckBox;
class QComboBox;
class QMediaPlayer;
class QRadioButton;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QVBoxLayout;
class QStackedWidget;

namespace qv {

class ElevenLabsValidateWorker;
class MainWindow;
namespace cloud {
class CloudMirrorWorker;
}
class GDriveOAuthWorker;
class OpenRouterOAuthWorker;
class PluginsSettingsWidget;
class TTSWorker;
class WorkerThread;
struct ModelPickerOptions;

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int DEFAULT_WIDTH = 760;
    static constexpr int DEFAULT_HEIGHT = 640;

    explicit SettingsDialog(QWidget *parent = nullptr);
    ~SettingsDialog() override;

    // Selects the first row whose text is `name` (building its page when it
    // is first shown); false, changing nothing, when no row has it.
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
    // A page frame in the stack, holding `page` when given; without one the
    // page is built later inside the frame's viewport.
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
    // Where the pages' connections go and what they run on; empty members
    // take the program's own (system browser, real ports and waits, public
    // services, the program's worker thread and folders, real devices).
    struct ConnectionSeams {
        BrowserOpener browser;
        std::optional<SignInTuning> sign_in;
        std::optional<gdrive::FlowOptions> gdrive_flow;
        std::optional<openrouter::PkceOptions> openrouter_flow;
        QString elevenlabs_api_root;
        WorkerThread *workers = nullptr;
        QString preview_cache_dir;
        QString bundled_preview_dir;
        std::function<void(ModelPickerOptions &)> model_picker;
        RecorderDevices recorder;
    };
    static void set_connection_seams(ConnectionSeams seams);
    static const ConnectionSeams &connection_seams();

    // The preview cache file of a voice and model: "{voice}.mp3" for the
    // preview model, else "{voice}__{model}.mp3"; both parts keep letters,
    // digits, "_" and "-" only, so a typed id never leaves `dir`.
    static QString preview_cache_file(const QString &dir, const QString &voice_id, const QString &model_id);

    // ---- Account page ----
    void _refresh_account_ui();
    // Fills in a secret read in the background after the window opened.
    void _on_secret_arrived(const QString &name);
    void _connect_quivolt();
    void _sign_out_quivolt();
    void _refresh_credits_async();
    void _update_credits_label();
    // ---- Cloud Backup block (drives the main window's one backup/restore job) ----
    void _bind_cloud_mirror();
    void _refresh_cloud_ui();
    void _refresh_cloud_usage();
    void _cloud_backup();
    void _cloud_restore();
    void _on_continuous_toggled(bool on);
    void _on_sync_progress(const QString &stage, double done, double total);
    void _on_sync_done(const QVariantMap &result);
    void _on_sync_error(const QString &message);
    // ---- Guide Voice page ----
    void _refresh_recorded_cues_label();
    void _open_cue_recorder();
    void _update_voice_picker_enabled();
    void _sync_voice_combo();
    void _on_voice_combo_changed(int index);
    void _preview_guide_voice();
    void _on_preview_generated(const QString &path, qint64 duration_ms, bool ok);
    void _play_preview(const QString &path);
    // ---- Google Drive page ----
    void _refresh_gdrive_status();
    void _connect_gdrive();
    void _disconnect_gdrive();
    // ---- AI page ----
    void _on_advanced_mode_toggled(bool on);
    void _apply_advanced_visibility();
    void _llm_load_provider(const QString &provider_id);
    void _on_llm_provider_changed(int index);
    void _keep_shown_llm_key();
    void _on_llm_connect_clicked();
    void _connect_openrouter();
    void _browse_llm_models();
    void _connect_elevenlabs();
    void _test_elevenlabs();
    void _install_ml_engine();
    void _reinstall_ml_engine_gpu();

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
    QLabel *account_status_line = nullptr;
    QPushButton *sign_in_button = nullptr;
    QPushButton *sign_out_button = nullptr;
    QWidget *credits_group = nullptr;
    QLabel *balance_label = nullptr;
    QPushButton *buy_credits_button = nullptr;
    QPushButton *refresh_credits_button = nullptr;
    QWidget *cloud_group = nullptr;
    QPushButton *cloud_backup_button = nullptr;
    QPushButton *cloud_restore_button = nullptr;
    QCheckBox *cloud_exports_box = nullptr;
    QCheckBox *cloud_continuous_box = nullptr;
    QLabel *cloud_usage_label = nullptr;
    QLabel *cloud_status_line = nullptr;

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
    QWidget *midi_no_system_row = nullptr;
    QLabel *midi_no_system_label = nullptr;
    QPushButton *midi_refresh_button = nullptr;
    QPushButton *device_catalog_button = nullptr;

    QRadioButton *own_voice_choice = nullptr;
    QRadioButton *elevenlabs_choice = nullptr;
    QPushButton *record_cues_button = nullptr;
    QLabel *recorded_cues_label = nullptr;
    QLabel *elevenlabs_unavailable_label = nullptr;
    QLabel *voice_caption = nullptr;
    QComboBox *voice_combo = nullptr;
    QPushButton *preview_button = nullptr;
    QWidget *tts_advanced_container = nullptr;
    QLineEdit *model_id_edit = nullptr;
    QLineEdit *voice_id_edit = nullptr;
    TTSWorker *preview_worker = nullptr;
    QAudioOutput *preview_output = nullptr;
    QMediaPlayer *preview_player = nullptr;

    QCheckBox *advanced_box = nullptr;
    QLabel *credits_info_label = nullptr;
    QLabel *advanced_warning_label = nullptr;
    QWidget *own_key_container = nullptr;
    QComboBox *llm_provider_combo = nullptr;
    QWidget *llm_custom_block = nullptr;
    QLineEdit *llm_custom_name_edit = nullptr;
    QLineEdit *llm_custom_base_url_edit = nullptr;
    QLineEdit *llm_key_edit = nullptr;
    QPushButton *llm_connect_button = nullptr;
    QLabel *llm_status_line = nullptr;
    QLineEdit *llm_model_edit = nullptr;
    QPushButton *llm_browse_button = nullptr;
    QWidget *elevenlabs_container = nullptr;
    QCheckBox *elevenlabs_credits_box = nullptr;
    QLineEdit *elevenlabs_key_edit = nullptr;
    QPushButton *elevenlabs_connect_button = nullptr;
    QPushButton *elevenlabs_test_button = nullptr;
    QLabel *elevenlabs_status_line = nullptr;
    // Provider id -> key / model typed during this opening.
    std::map<QString, QString> _llm_key_cache;
    std::map<QString, QString> _llm_model_cache;
    QString _llm_shown_provider;
    OpenRouterOAuthWorker *openrouter_worker = nullptr;
    ElevenLabsValidateWorker *elevenlabs_validate_worker = nullptr;
    QCheckBox *llm_categorization_box = nullptr;
    QCheckBox *llm_sanitization_box = nullptr;
    QRadioButton *separation_local_choice = nullptr;
    QRadioButton *separation_cloud_choice = nullptr;
    QLabel *engine_status_line = nullptr;
    QPushButton *engine_button = nullptr;

    QCheckBox *lyric_sync_box = nullptr;
    QCheckBox *precompute_box = nullptr;

    QComboBox *crash_mode_combo = nullptr;
    QCheckBox *telemetry_box = nullptr;
    QCheckBox *verbose_box = nullptr;
    QPushButton *report_problem_button = nullptr;
    QPushButton *export_diagnostics_button = nullptr;
    QPushButton *open_log_button = nullptr;
    QLabel *support_id_label = nullptr;

    QLabel *gdrive_status_line = nullptr;
    QPushButton *gdrive_connect_button = nullptr;
    QPushButton *gdrive_disconnect_button = nullptr;
    QLabel *gdrive_message_line = nullptr;
    GDriveOAuthWorker *gdrive_worker = nullptr;

    PluginsSettingsWidget *plugins_page = nullptr;  // built when first shown
    QPushButton *cancel_button = nullptr;
    QPushButton *save_button = nullptr;

private:
    QWidget *_create_account_tab(QWidget *parent);
    QWidget *_create_tts_tab(QWidget *parent);
    QWidget *_create_ai_tab(QWidget *parent);
    QWidget *_create_gdrive_tab(QWidget *parent);
    QWidget *_create_general_tab(QWidget *parent);
    QWidget *_create_audio_tab(QWidget *parent);
    QWidget *_create_midi_devices_tab(QWidget *parent);
    QWidget *_create_lyrics_tab(QWidget *parent);
    QWidget *_create_support_tab(QWidget *parent);
    QWidget *_create_plugins_tab(QWidget *parent);

    // Shows a row's page, building a built-in one or Plugins the first time.
    void _show_row(int row);
    void _build_plugin_pages();
    void _record_section_names();
    void _on_plugins_changed();
    void _rebuild_plugin_pages();
    void _cleanup_workers();

    void _browse_project_root();
    // Looks for the output devices on a worker (the sound system can take a
    // noticeable time to answer); one look at a time.
    void _refresh_audio_devices();
    // Fills the device list in one step with what the look found.
    void _show_audio_devices(const std::vector<std::pair<int, QString>> &devices, std::optional<int> system_default);
    void _update_buffer_latency_labels();
    void _fill_midi_ports();
    // The enable row without the MIDI library, the no-system row without a
    // MIDI service, neither while a backend works.
    void _show_midi_availability();
    void _store_rig_meta(const QString &key, const QString &value);

    void _save_audio();
    void _save_general();
    void _save_midi_profiles();
    void _save_lyrics();
    void _save_support();
    // False when a page reported that it could not save (it has told the user).
    bool _save_plugin_pages();
    // The pages' keys and voice, AI and separation settings; the credential
    // store's refusals are appended to `refused`.
    void _save_voice(QStringList &refused);
    void _save_ai();
    void _save_providers(QStringList &refused);
    void _cancel_sign_in();

    // The built-in pages and Plugins, each built the first time it is shown so
    // the window opens without building them all; a page never shown is not
    // saved.
    struct LazyPage {
        // Builds the page inside `parent`, its scroll area's viewport: a page
        // built elsewhere and moved in would be styled all over again.
        QWidget *(SettingsDialog::*build)(QWidget *parent) = nullptr;
        QScrollArea *area = nullptr;  // holds the page once built
    };
    std::vector<LazyPage> _lazy_pages;

    // A stored buffer size the list does not offer; kept as an entry of its own.
    std::optional<int> extra_buffer_size_;
    // A device look is running; the user picked a device while it ran.
    bool devices_looking_ = false;
    bool device_picked_while_looking_ = false;

    // A hosted sign-in may be deleted on its thread at any time after it
    // ends; `gone` (under the mutex) says whether it still may be cancelled.
    struct HostedGuard {
        std::mutex mutex;
        bool gone = false;
    };
    QuivoltAuthWorker *auth_worker_ = nullptr;
    std::shared_ptr<HostedGuard> auth_guard_;
    bool auth_running_ = false;
    bool credits_running_ = false;
    void _reset_cloud_buttons();
    void _build_cloud_block(QVBoxLayout *layout);
    // Null when the window was opened by anything but the main window.
    MainWindow *cloud_window_ = nullptr;
    cloud::CloudMirrorWorker *cloud_list_worker_ = nullptr;
    cloud::CloudMirrorWorker *cloud_usage_worker_ = nullptr;
    // Read once when the pages are built.
    bool elevenlabs_usable_ = false;
    bool cloud_separation_usable_ = false;
};

} // namespace qv
