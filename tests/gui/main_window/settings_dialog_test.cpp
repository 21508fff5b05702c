// The Settings window offscreen with real clicks and keys: what Save writes
// into the settings store, the project root checks, values the lists do not
// offer, the section list with plugin pages, and the crash upload start.
#include "core/app/diagnostics.h"
#include "core/midi/rig_database.h"
#include "core/guidevoice/guide_voices.h"
#include "core/net/account_client.h"
#include "core/net/llm_client.h"
#include "core/net/support_client.h"
#include "fakes/memory_secret_store.h"
#include "gui/plugins/plugins_settings.h"
#include "gui/theme/icons.h"
#include "gui/widgets/file_dialogs.h"
#include "settings_fixture.h"
#include "gui/theme/log_capture.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QSemaphore>
#include <QSpinBox>
#include <QThreadPool>

#include <atomic>
#include <unistd.h>

namespace qv {
namespace {

using test::SettingsTest;

// A plugin page that counts its saves and can be told to fail.
class CountingPage : public QWidget {
    Q_OBJECT
public:
    CountingPage(QWidget *parent, int *saves, bool fail) : QWidget(parent), saves_(saves), fail_(fail) {}
    Q_INVOKABLE void save_settings() {
        if (fail_) throw std::runtime_error("disk full");
        ++*saves_;
    }

private:
    int *saves_;
    bool fail_;
};

// A plugin page that says whether it saved.
class ReportingPage : public QWidget {
    Q_OBJECT
public:
    ReportingPage(QWidget *parent, bool saves) : QWidget(parent), saves_(saves) {}
    Q_INVOKABLE bool save_settings() { return saves_; }

private:
    bool saves_;
};

// A plugin page's worker: runs until cancelled.
class PageWorker : public QThread {
    Q_OBJECT
public:
    explicit PageWorker(QObject *parent) : QThread(parent) {}
    Q_INVOKABLE void cancel() { gate_.release(); }

protected:
    void run() override { gate_.acquire(); }

private:
    QSemaphore gate_;
};

SettingsPage plain_page(const char *title) {
    return {title, [](void *parent) -> void * { return new QWidget(static_cast<QWidget *>(parent)); }};
}

QStringList items(const QComboBox *combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
}

// A sound card whose device list is held back until the test lets it go,
// one listing per release, as a slow audio system does. It notes whether it
// was ever made or asked on the window thread, where it answers at once
// instead (a held window thread would stop the test).
class HeldSoundCard : public test::FakeAudioBackend {
public:
    DeviceList output_devices() override {
        if (on_window_thread()) return FakeAudioBackend::output_devices();
        gate.acquire();
        ++listed;
        return FakeAudioBackend::output_devices();
    }
    std::optional<int> default_output_device() override {
        (void)on_window_thread();
        return FakeAudioBackend::default_output_device();
    }
    bool on_window_thread() {
        const bool here = QThread::currentThread() == qApp->thread();
        if (here) used_on_window_thread = true;
        return here;
    }
    QSemaphore gate;
    std::atomic_int listed{0};
    std::atomic_bool used_on_window_thread{false};
    std::atomic_bool made_on_window_thread{false};
};

QStringList rows(const SettingsDialog &d) {
    QStringList out;
    for (int i = 0; i < d.nav->count(); ++i) out << d.nav->item(i)->text();
    return out;
}

// Save writes exactly the keys of the pages present, with what the controls
// show after the user changed some of them; the count-in box is written
// while it is disabled, and the switches Save applies at once are made.
TEST_F(SettingsTest, SaveWritesExactlyTheKeyTable) {
    auto d = open();
    EXPECT_EQ(d->windowTitle(), "Settings");
    EXPECT_EQ(d->size(), QSize(760, 640));
    EXPECT_EQ(d->minimumSize(), QSize(720, 520));

    show_section(*d, "General");
    EXPECT_EQ(d->project_root_edit->text(), QDir::homePath() + "/Quivolt");
    EXPECT_EQ(d->project_root_edit->placeholderText(), QDir::homePath() + "/Quivolt");
    type_into(d->project_root_edit, "  " + path("songs") + " ");
    click_box(d->title_marker_box);
    EXPECT_FALSE(d->count_in_box->isEnabled());
    EXPECT_TRUE(d->count_in_box->isChecked());
    click_box(d->mono_box);
    pick(d->bitrate_combo, "320k");
    click_box(d->zoom_bar_box);

    show_section(*d, "Audio");
    wait_for_devices(*d);
    EXPECT_EQ(d->device_combo->currentText(), "System Default");
    pick(d->device_combo, "Fake Interface");
    pick(d->sample_rate_combo, "48000 Hz");
    pick(d->buffer_size_combo, "512 samples (~10.7 ms)");

    show_section(*d, "MIDI Devices");
    ASSERT_EQ(d->profile_boxes.size(), 2u);
    click_box(d->profile_boxes[1].second);  // HeadRush
    click_box(d->profile_boxes[0].second);  // XR18

    show_section(*d, "Lyrics");
    click_box(d->precompute_box);

    show_section(*d, "Support");
    pick(d->crash_mode_combo, "Never send");
    click_box(d->telemetry_box);

    // Looked at, not changed.
    show_section(*d, "Guide Voice");
    show_section(*d, "AI");

    EXPECT_EQ(stored_settings(), (std::map<QString, QString>{})) << "nothing is written before Save";
    click(d->save_button);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_FALSE(d->isVisible());
    const std::map<QString, QString> expected{
        {"project_root", path("songs")},
        {"auto_add_title_marker", "false"},
        {"auto_add_count_markers", "true"},
        {"combine_intro_click", "true"},
        {"export_mono", "true"},
        {"export_bitrate", "320k"},
        {"ui/show_zoom_bar", "true"},
        {"audio_device_index", "1"},
        {"audio_sample_rate", "48000"},
        {"audio_buffer_size", "512"},
        {"midi_device_profiles", "xr18,headrush"},
        {"enable_lyric_sync", "false"},
        {"enable_parallel_precompute", "true"},
        {"crash_report_mode", "never"},
        {"telemetry_enabled", "true"},
        {"verbose_logging", "false"},
        // Guide Voice and AI pages as they opened; signed out with no key the
        // guide voice and stem splitting modes are not written.
        {"elevenlabs_use_credits", "true"},
        {"elevenlabs_model", "eleven_turbo_v2"},
        {"elevenlabs_voice", guide_voices::DEFAULT_VOICE_ID},
        {"advanced_mode", "false"},
        {"enable_llm_categorization", "false"},
        {"enable_llm_sanitization", "false"},
        {"llm_provider", "openrouter"},
        {"llm_custom_name", ""},
        {"llm_custom_base_url", ""},
        {"openrouter_model", get_provider("openrouter").default_model},
    };
    EXPECT_EQ(stored_settings(), expected);
    EXPECT_EQ(telemetry_calls, std::vector<bool>{true});
    EXPECT_EQ(verbose_calls, std::vector<bool>{false});
    EXPECT_EQ(crash_upload_starts, 0);
    EXPECT_TRUE(QFileInfo(path("songs/_StagingDB")).isDir());
}

// The window opens without building its pages; Save writes nothing for a
// page the user never opened, so what it holds stays as stored, also where its
// controls would have shown something else (an unknown MIDI profile).
TEST_F(SettingsTest, APageNeverOpenedWritesNothing) {
    const std::map<QString, QString> stored{
        {"project_root", path("songs")},  {"export_mono", "true"},           {"audio_buffer_size", "333"},
        {"midi_device_profiles", "gone"}, {"enable_lyric_sync", "false"},    {"crash_report_mode", "never"},
        {"advanced_mode", "true"},        {"elevenlabs_model", "old_model"},
    };
    for (const auto &[key, value] : stored) QSettings().setValue(key, value);
    auto d = open();
    EXPECT_EQ(d->tab_stack->currentIndex(), 0);
    click(d->save_button);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(stored_settings(), stored);
    EXPECT_TRUE(telemetry_calls.empty());
    EXPECT_TRUE(verbose_calls.empty());
}

// Cancel (and Escape) write none of the Save keys, while the MIDI output
// port, channel and live switch were stored the moment they changed; a
// changed profile box is not kept.
TEST_F(SettingsTest, CancelWritesNothingButKeepsTheMidiOutput) {
    for (const bool escape : {false, true}) {
        auto d = open();
        show_section(*d, "General");
        click_box(d->mono_box);
        show_section(*d, "MIDI Devices");
        click_box(d->profile_boxes[0].second);
        pick(d->midi_port_combo, escape ? "Port A" : "Port B");
        d->midi_channel_spin->setFocus();
        QTest::keyClick(d->midi_channel_spin, Qt::Key_Up);
        click_box(d->midi_live_box);
        if (escape)
            QTest::keyClick(d.get(), Qt::Key_Escape);
        else
            click(d->cancel_button);
        EXPECT_EQ(d->result(), QDialog::Rejected);
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(stored_settings(), (std::map<QString, QString>{}));
        const RigDatabase db;
        EXPECT_EQ(db.get_meta("midi_out_port")->value_or(""), escape ? "Port A" : "Port B");
        EXPECT_EQ(db.get_meta("midi_channel")->value_or(""), escape ? "9" : "8");
        EXPECT_EQ(db.get_meta("midi_live_enabled")->value_or(""), escape ? "0" : "1");
    }
}

TEST_F(SettingsTest, AnEmptyProjectRootWarnsAndWritesNothing) {
    auto d = open();
    show_section(*d, "General");
    type_into(d->project_root_edit, "   ");
    click(d->save_button);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Project Root Required");
    EXPECT_EQ(boxes[0].text, "Please choose a Project Root folder - this is where your songs, library, and exports "
                             "are stored.");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(stored_settings(), (std::map<QString, QString>{}));
}

// A root that does not exist yet is made with its staging folder, and the
// write probe leaves nothing behind; the folder chooser fills the field.
TEST_F(SettingsTest, AMissingRootIsCreatedAndProbedWithoutATrace) {
    auto d = open();
    show_section(*d, "General");
    QStringList asked;
    set_file_chooser([&](const QString &title, const QString &start, const QString &) {
        asked << title << start;
        return path("new/deeper/root");
    });
    click(d->project_root_browse);
    set_file_chooser(nullptr);
    EXPECT_EQ(asked, (QStringList{"Select Project Root", QDir::homePath() + "/Quivolt"}));
    EXPECT_EQ(d->project_root_edit->text(), path("new/deeper/root"));
    EXPECT_EQ(stored_settings(), (std::map<QString, QString>{})) << "the chooser stores nothing";
    click(d->save_button);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_TRUE(QFileInfo(path("new/deeper/root/_StagingDB")).isDir());
    EXPECT_FALSE(QFileInfo::exists(path("new/deeper/root/.quivolt_write_test")));
    EXPECT_EQ(QDir(path("new/deeper/root")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"_StagingDB"});
    EXPECT_EQ(stored_settings().at("project_root"), path("new/deeper/root"));
}

// Roots the program cannot use: the critical box names the folder and the
// system's reason, no setting is written and the window stays open.
TEST_F(SettingsTest, AnUnusableRootIsRefusedWithTheSystemsReason) {
    write_file("a-file", "x");
    QDir().mkpath(path("probe-taken/.quivolt_write_test"));
    QDir().mkpath(path("read-only"));
    QFile::setPermissions(path("read-only"), QFile::ReadOwner | QFile::ExeOwner);
    struct Case {
        QString root;
        bool needs_non_root;  // permissions do not stop the superuser
    };
    const Case cases[] = {
        {path("a-file/root"), false},
        {path("probe-taken"), false},
        {path("read-only"), true},
    };
    for (const Case &c : cases) {
        if (c.needs_non_root && geteuid() == 0) continue;
        boxes.clear();
        auto d = open();
        show_section(*d, "General");
        type_into(d->project_root_edit, c.root);
        click(d->save_button);
        ASSERT_EQ(boxes.size(), 1u) << c.root.toStdString();
        EXPECT_EQ(boxes[0].title, "Project Root Not Usable");
        EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
        const QString prefix = "Quivolt cannot write to this folder:\n" + c.root + "\n\n";
        const QString suffix = "\n\nPick a folder you own (e.g. inside your Documents).";
        EXPECT_TRUE(boxes[0].text.startsWith(prefix)) << boxes[0].text.toStdString();
        EXPECT_TRUE(boxes[0].text.endsWith(suffix)) << boxes[0].text.toStdString();
        EXPECT_GT(boxes[0].text.size(), prefix.size() + suffix.size()) << "the system's error text";
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(stored_settings(), (std::map<QString, QString>{}));
    }
    QFile::setPermissions(path("read-only"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A stored value that a list does not offer is shown as an entry of its own
// and written back unchanged, until the user picks another entry.
TEST_F(SettingsTest, StoredValuesTheListsLackAreShownAndKept) {
    struct Case {
        const char *key;
        QVariant stored;
        QComboBox *SettingsDialog::*combo;
        const char *section;
        QString shown;
        QString other;    // an entry the user may pick instead
        QString written;  // what Save then writes ("" : the key is removed)
    };
    const Case cases[] = {
        {"export_bitrate", "224k", &SettingsDialog::bitrate_combo, "General", "224k", "320k", "320k"},
        {"audio_sample_rate", 22050, &SettingsDialog::sample_rate_combo, "Audio", "22050 Hz", "44100 Hz", "44100"},
        {"audio_buffer_size", 8192, &SettingsDialog::buffer_size_combo, "Audio", "8192 samples (~185.8 ms)",
         "4096 samples (~92.9 ms)", "4096"},
        {"audio_device_index", 7, &SettingsDialog::device_combo, "Audio", "Device 7 (not connected)",
         "System Default", ""},
    };
    for (const Case &c : cases) {
        for (const bool change : {false, true}) {
            QSettings().clear();
            QSettings().setValue(c.key, c.stored);
            auto d = open();
            show_section(*d, c.section);
            if (c.combo == &SettingsDialog::device_combo) wait_for_devices(*d);
            QComboBox *combo = (*d).*c.combo;
            EXPECT_EQ(combo->currentText(), c.shown) << c.key;
            if (change) pick(combo, c.other);
            click(d->save_button);
            ASSERT_EQ(d->result(), QDialog::Accepted) << c.key;
            const QSettings s;
            if (!change) {
                EXPECT_EQ(s.value(c.key).toString(), c.stored.toString()) << c.key;
            } else if (QString(c.written).isEmpty()) {
                EXPECT_FALSE(s.contains(c.key)) << c.key;
            } else
                EXPECT_EQ(s.value(c.key).toString(), c.written) << c.key;
        }
    }
    // Numbers are listed in order, the kept one among them.
    QSettings().setValue("audio_sample_rate", 22050);
    QSettings().setValue("export_bitrate", "224k");
    auto d = open();
    show_section(*d, "Audio");
    EXPECT_EQ(d->sample_rate_combo->itemText(0), "22050 Hz");
    show_section(*d, "General");
    EXPECT_EQ(d->bitrate_combo->itemText(5), "224k");
}

// A stored value is kept only when it reads as a plausible value of its kind
// (a bit rate of 8-512 kbit/s, a rate of 8-384 kHz, a power-of-two buffer of
// 16-16384 samples); anything else shows and saves as the list's default.
TEST_F(SettingsTest, StoredValuesThatAreNotPlausibleGiveWayToTheDefault) {
    struct Case {
        const char *key;
        QVariant stored;
        QComboBox *SettingsDialog::*combo;
        const char *section;
        QString shown;
        QString written;
    };
    const Case cases[] = {
        {"export_bitrate", "abc", &SettingsDialog::bitrate_combo, "General", "192k", "192k"},
        {"export_bitrate", "always", &SettingsDialog::bitrate_combo, "General", "192k", "192k"},
        {"export_bitrate", "192K", &SettingsDialog::bitrate_combo, "General", "192k", "192k"},
        {"export_bitrate", "4k", &SettingsDialog::bitrate_combo, "General", "192k", "192k"},
        {"export_bitrate", "640k", &SettingsDialog::bitrate_combo, "General", "192k", "192k"},
        {"export_bitrate", "8k", &SettingsDialog::bitrate_combo, "General", "8k", "8k"},
        {"export_bitrate", "512k", &SettingsDialog::bitrate_combo, "General", "512k", "512k"},
        {"audio_sample_rate", 100, &SettingsDialog::sample_rate_combo, "Audio", "44100 Hz", "44100"},
        {"audio_sample_rate", 400000, &SettingsDialog::sample_rate_combo, "Audio", "44100 Hz", "44100"},
        {"audio_sample_rate", "fast", &SettingsDialog::sample_rate_combo, "Audio", "44100 Hz", "44100"},
        {"audio_sample_rate", 8000, &SettingsDialog::sample_rate_combo, "Audio", "8000 Hz", "8000"},
        {"audio_sample_rate", 384000, &SettingsDialog::sample_rate_combo, "Audio", "384000 Hz", "384000"},
        {"audio_buffer_size", 96000, &SettingsDialog::buffer_size_combo, "Audio", "1024 samples (~23.2 ms)", "1024"},
        {"audio_buffer_size", 96, &SettingsDialog::buffer_size_combo, "Audio", "1024 samples (~23.2 ms)", "1024"},
        {"audio_buffer_size", 32768, &SettingsDialog::buffer_size_combo, "Audio", "1024 samples (~23.2 ms)", "1024"},
        {"audio_buffer_size", 16, &SettingsDialog::buffer_size_combo, "Audio", "16 samples (~0.4 ms)", "16"},
        {"audio_buffer_size", 16384, &SettingsDialog::buffer_size_combo, "Audio", "16384 samples (~371.5 ms)",
         "16384"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 = %2").arg(c.key, c.stored.toString()).toStdString());
        QSettings().clear();
        QSettings().setValue(c.key, c.stored);
        auto d = open();
        show_section(*d, c.section);
        EXPECT_EQ(((*d).*c.combo)->currentText(), c.shown);
        click(d->save_button);
        ASSERT_EQ(d->result(), QDialog::Accepted);
        EXPECT_EQ(QSettings().value(c.key).toString(), c.written);
    }
}

// Choosing another rate relabels the buffer sizes at once and keeps the
// chosen size; the crash mode list falls back to its first entry.
TEST_F(SettingsTest, AudioListsFollowTheChosenRateAndTheStoredDevice) {
    QSettings().setValue("crash_report_mode", "sometimes");
    auto d = open();
    show_section(*d, "Audio");
    EXPECT_EQ(d->buffer_size_combo->currentText(), "1024 samples (~23.2 ms)");
    pick(d->sample_rate_combo, "48000 Hz");
    EXPECT_EQ(d->buffer_size_combo->currentText(), "1024 samples (~21.3 ms)");
    EXPECT_EQ(d->buffer_size_combo->count(), 7);

    wait_for_devices(*d);
    EXPECT_EQ(items(d->device_combo), (QStringList{"System Default", "Fake Output (default)", "Fake Interface"}));
    // The refresh button shows the stored device again, dropping the choice
    // made since opening.
    pick(d->device_combo, "Fake Interface");
    click(d->device_refresh_button);
    wait_for_devices(*d);
    EXPECT_EQ(d->device_combo->currentText(), "System Default");
    audio->devices.clear();
    click(d->device_refresh_button);
    wait_for_devices(*d);
    EXPECT_EQ(d->device_combo->count(), 1);

    show_section(*d, "Support");
    EXPECT_EQ(d->crash_mode_combo->currentText(), "Ask me each time");
}

// The output devices are looked for off the window thread: the Audio page
// shows at once with System Default and the stored device under a neutral
// name, and the list replaces them in one step when it comes. What the user
// does meanwhile holds: a save keeps the stored device, a pick survives the
// list's arrival, a refresh click starts no second listing, and a window
// closed and gone before the answer takes no harm from it.
TEST_F(SettingsTest, DeviceListArrivesFromOffTheWindowThread) {
    enum class Meanwhile { Nothing, Save, PickDefault, Refresh, CloseAndDelete };
    struct Case {
        const char *what;
        Meanwhile meanwhile;
        QString shown_after;        // the current entry once the list is in
        std::optional<int> stored;  // "audio_device_index" after Save; nullopt: removed
    };
    const Case cases[] = {
        {"left alone", Meanwhile::Nothing, "Fake Interface", 1},
        {"saved before the list", Meanwhile::Save, QString(), 1},
        {"System Default picked", Meanwhile::PickDefault, "System Default", std::nullopt},
        {"refresh clicked", Meanwhile::Refresh, "Fake Interface", 1},
        {"closed and deleted", Meanwhile::CloseAndDelete, QString(), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QSettings().clear();
        QSettings().setValue("audio_device_index", 1);
        auto card = std::make_shared<HeldSoundCard>();
        SettingsDialog::set_audio_backend_source([card] {
            if (QThread::currentThread() == qApp->thread()) card->made_on_window_thread = true;
            return card;
        });
        auto d = open();
        show_section(*d, "Audio");
        EXPECT_FALSE(card->made_on_window_thread) << "the sound card was opened on the window thread";
        EXPECT_FALSE(card->used_on_window_thread) << "the devices were listed on the window thread";
        EXPECT_EQ(items(d->device_combo), (QStringList{"System Default", "Device 1"}));
        EXPECT_EQ(d->device_combo->currentText(), "Device 1");

        switch (c.meanwhile) {
        case Meanwhile::Nothing:
            break;
        case Meanwhile::Save:
            click(d->save_button);
            EXPECT_EQ(d->result(), QDialog::Accepted);
            EXPECT_EQ(QSettings().value("audio_device_index").toString(), "1");
            break;
        case Meanwhile::PickDefault:
            pick(d->device_combo, "System Default");
            break;
        case Meanwhile::Refresh:
            d->device_refresh_button->click();
            d->device_refresh_button->click();
            break;
        case Meanwhile::CloseAndDelete:
            d->reject();
            d.reset();
            break;
        }
        // Room for a second listing, had one been started.
        card->gate.release(2);
        if (d) wait_for_devices(*d);
        // Every listing started has ended and told its window, if there is one.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        EXPECT_EQ(card->listed, 1);
        if (c.shown_after.isEmpty()) continue;
        EXPECT_EQ(items(d->device_combo),
                  (QStringList{"System Default", "Fake Output (default)", "Fake Interface"}));
        EXPECT_EQ(d->device_combo->currentText(), c.shown_after);
        if (c.meanwhile == Meanwhile::Refresh) {
            // Once the list is in, a click looks again.
            click(d->device_refresh_button);
            wait_for_devices(*d);
            EXPECT_EQ(card->listed, 2);
        }
        click(d->save_button);
        ASSERT_EQ(d->result(), QDialog::Accepted);
        const QSettings s;
        if (c.stored)
            EXPECT_EQ(s.value("audio_device_index").toString(), QString::number(*c.stored));
        else
            EXPECT_FALSE(s.contains("audio_device_index"));
    }
}

// select_section picks the first row with the exact text; rows of plugin
// pages sit between the built-in rows and "Plugins", failing factories are
// left out with a warning.
TEST_F(SettingsTest, SectionsAndPluginPages) {
    pages = {plain_page("Alpha"),
             {"Broken", [](void *) -> void * { throw std::runtime_error("boom"); }},
             {"Empty", [](void *) -> void * { return nullptr; }},
             plain_page("Audio")};
    test::LogCapture log("settings");
    auto d = open();
    EXPECT_EQ(rows(*d), (QStringList{"Account", "General", "Audio", "MIDI Devices", "Guide Voice", "AI", "Lyrics", "Google Drive", "Support", "Alpha", "Audio",
                                     "Plugins"}));
    EXPECT_EQ(d->_builtin_count, 9);
    EXPECT_EQ(d->_plugin_pages.size(), 2u);
    EXPECT_EQ(d->tab_stack->count(), 12);
    EXPECT_EQ(d->nav->currentRow(), 0);
    EXPECT_EQ(log.count_containing("Settings page 'Broken' failed: boom"), 1);
    EXPECT_EQ(log.count_containing("Settings page 'Empty' failed"), 1);

    QListWidgetItem *alpha = d->nav->item(9);
    EXPECT_EQ(alpha->toolTip(), "\"Alpha\" is added by an installed plugin");
    EXPECT_FALSE(alpha->icon().isNull());
    EXPECT_TRUE(d->nav->item(0)->icon().isNull());

    EXPECT_FALSE(d->select_section("Nonexistent"));
    EXPECT_EQ(d->nav->currentRow(), 0);
    EXPECT_TRUE(d->select_section("Audio"));
    EXPECT_EQ(d->nav->currentRow(), 2) << "the built-in row wins";
    EXPECT_EQ(d->plugins_page, nullptr) << "Plugins is built when first shown";
    EXPECT_TRUE(d->select_section("Plugins"));
    EXPECT_EQ(d->nav->currentRow(), 11);
    EXPECT_EQ(d->tab_stack->currentIndex(), 11);
    auto *area = qobject_cast<QScrollArea *>(d->tab_stack->currentWidget());
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->widget(), d->plugins_page);
    EXPECT_EQ(area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_TRUE(area->widgetResizable());

    pages_fail = true;
    test::LogCapture log2("settings");
    auto bare = open();
    EXPECT_EQ(rows(*bare), (QStringList{"Account", "General", "Audio", "MIDI Devices", "Guide Voice", "AI", "Lyrics", "Google Drive", "Support", "Plugins"}));
    EXPECT_EQ(log2.count_containing("Could not load plugin settings pages: host unavailable"), 1);
}

// Plugin pages are saved in row order after the built-in settings; a page
// whose save fails is logged and the next one is still saved.
TEST_F(SettingsTest, AFailingPluginPageSaveDoesNotStopTheOthers) {
    int saves = 0;
    const auto page = [&saves](const char *title, bool fail) {
        return SettingsPage{title, [&saves, fail](void *parent) -> void * {
                                return new CountingPage(static_cast<QWidget *>(parent), &saves, fail);
                            }};
    };
    pages = {page("First", true), plain_page("No Save"), page("Second", false)};
    test::LogCapture log("settings");
    auto d = open();
    show_section(*d, "Support");
    click(d->save_button);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(log.count_containing("Plugin settings save failed: disk full"), 1);
    EXPECT_TRUE(QSettings().contains("verbose_logging"));
}

// A page that reports it could not save (it has told the user why) keeps the
// window open so the user can try again; one that saved lets it close.
TEST_F(SettingsTest, APluginPageThatCouldNotSaveKeepsTheWindowOpen) {
    for (const bool saves : {false, true}) {
        SCOPED_TRACE(saves ? "saved" : "refused");
        pages = {{"Reporting", [saves](void *parent) -> void * {
                      return new ReportingPage(static_cast<QWidget *>(parent), saves);
                  }}};
        auto d = open();
        show_section(*d, "Support");
        click(d->save_button);
        EXPECT_EQ(d->result() == QDialog::Accepted, saves);
        EXPECT_TRUE(QSettings().contains("verbose_logging"));  // the rest is saved either way
    }
}

// A settings file that cannot be written (here a folder stands in its place)
// is reported, and the window stays open instead of claiming a save.
TEST_F(SettingsTest, ASettingsFileThatCannotBeWrittenIsReported) {
    const QString file = QSettings().fileName();
    QSettings().sync();
    QFile::remove(file);
    ASSERT_TRUE(QDir().mkpath(file));
    auto d = open();
    click(d->save_button);
    EXPECT_NE(d->result(), QDialog::Accepted);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, "Settings Not Saved");
    d.reset();
    ASSERT_TRUE(QDir(file).removeRecursively());
}

// A plugin change reported by the Plugins page rebuilds every plugin page
// between the built-in rows and "Plugins", keeping the selected section, or
// selecting "Plugins" when its page went away.
TEST_F(SettingsTest, APluginChangeRebuildsThePluginPagesKeepingTheSelection) {
    QDir().mkpath(folders.user);
    ASSERT_TRUE(QFile::copy(test::FakeAccountService::built_test_plugin("good"), folders.user + "/qvtest_good.so"));
    get_plugin_manager().reload();
    pages = {plain_page("Alpha")};
    auto d = open();

    // A real click on a plugin's Enabled box on the Plugins page.
    show_section(*d, "Plugins");
    pages = {plain_page("Beta"), plain_page("Alpha")};
    PluginCard *card = d->plugins_page->card("good");
    ASSERT_NE(card, nullptr);
    click_box(card->enabled_box());
    EXPECT_TRUE(d->plugins_changed);
    EXPECT_EQ(rows(*d), (QStringList{"Account", "General", "Audio", "MIDI Devices", "Guide Voice", "AI", "Lyrics", "Google Drive", "Support", "Beta", "Alpha",
                                     "Plugins"}));
    EXPECT_EQ(d->nav->currentItem()->text(), "Plugins");
    EXPECT_EQ(d->tab_stack->currentIndex(), 11);
    EXPECT_EQ(d->_section_names, rows(*d));

    // Reported while another section is shown (the catalog window installs
    // while the Plugins page stays open behind it, and pages may report too).
    show_section(*d, "Alpha");
    QPointer<QWidget> old_page = d->_plugin_pages.at(1);
    pages = {plain_page("Alpha")};
    emit d->plugins_page->plugins_changed();
    EXPECT_EQ(rows(*d), (QStringList{"Account", "General", "Audio", "MIDI Devices", "Guide Voice", "AI", "Lyrics", "Google Drive", "Support", "Alpha", "Plugins"}));
    EXPECT_EQ(d->nav->currentItem()->text(), "Alpha");
    EXPECT_EQ(d->tab_stack->currentIndex(), 9);
    EXPECT_NE(d->_plugin_pages.at(0), old_page.data()) << "every plugin page is rebuilt";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old_page.isNull());

    pages = {plain_page("Beta")};
    emit d->plugins_page->plugins_changed();
    EXPECT_EQ(rows(*d), (QStringList{"Account", "General", "Audio", "MIDI Devices", "Guide Voice", "AI", "Lyrics", "Google Drive", "Support", "Beta", "Plugins"}));
    EXPECT_EQ(d->nav->currentItem()->text(), "Plugins");
    EXPECT_EQ(d->tab_stack->currentIndex(), 10);
    EXPECT_TRUE(d->select_section("Beta"));
}

// Every way of closing drains the window's workers first: a page's running
// worker is cancelled and has ended when the window has closed.
TEST_F(SettingsTest, EveryWayOfClosingDrainsTheWorkers) {
    QPointer<PageWorker> worker;
    pages = {{"Busy", [&worker](void *parent) -> void * {
                  auto *page = new QWidget(static_cast<QWidget *>(parent));
                  worker = new PageWorker(page);
                  worker->start();
                  return page;
              }}};
    for (const char *way : {"cancel", "escape", "save", "close"}) {
        auto d = open();
        ASSERT_TRUE(worker && worker->isRunning()) << way;
        const std::string w = way;
        if (w == "cancel") click(d->cancel_button);
        if (w == "escape") QTest::keyClick(d.get(), Qt::Key_Escape);
        if (w == "save") click(d->save_button);
        if (w == "close") d->close();
        EXPECT_FALSE(d->isVisible()) << way;
        EXPECT_TRUE(worker->isFinished()) << way;
    }
}

// The shared builders: the status line shows a tinted icon before the text
// and hides when empty; the buttons keep their fixed height.
TEST_F(SettingsTest, SharedBuilders) {
    auto d = open();
    QLabel line;
    d->_set_status(&line, "Connected", Colors::SUCCESS, "check");
    EXPECT_TRUE(line.isVisibleTo(&line));
    EXPECT_TRUE(line.text().contains("<img")) << line.text().toStdString();
    EXPECT_TRUE(line.text().endsWith("&nbsp;Connected"));
    EXPECT_TRUE(line.styleSheet().contains(Colors::SUCCESS));
    d->_set_status(&line, "Plain <b>text</b>", Colors::ERROR);
    EXPECT_EQ(line.text(), "Plain <b>text</b>");
    EXPECT_EQ(line.textFormat(), Qt::PlainText);
    d->_set_status(&line, "", Colors::ERROR);
    EXPECT_TRUE(line.isHidden());

    std::unique_ptr<QPushButton> primary(d->_create_connect_button("Connect"));
    std::unique_ptr<QPushButton> secondary(d->_create_secondary_button("Test"));
    for (QPushButton *b : {primary.get(), secondary.get()}) {
        EXPECT_EQ(b->minimumHeight(), 32);
        EXPECT_EQ(b->maximumHeight(), 32);
    }
    EXPECT_EQ(primary->property("class").toString(), "primary");
}

// Switching the crash mode from "never" to "always" sends the reports left
// unsent, each once; saving again with "always" starts no upload.
class SettingsCrashTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        SettingsDialog::set_save_hooks({[](bool) {}, [](bool) {}, [this] {
                                            ++crash_upload_starts;
                                            support_client::upload_pending_crashes_async();
                                        }});
    }
};

TEST_F(SettingsCrashTest, SwitchingToAlwaysSendsThePendingReportsOnce) {
    QSettings().setValue("crash_report_mode", "never");
    ASSERT_TRUE(write_crash_report("First", "one", "trace"));
    ASSERT_TRUE(write_crash_report("Second", "two", "trace"));
    ASSERT_EQ(pending_crash_reports().size(), 2);
    {
        auto d = open();
        show_section(*d, "Support");
        EXPECT_EQ(d->crash_mode_combo->currentText(), "Never send");
        pick(d->crash_mode_combo, "Always send automatically");
        click(d->save_button);
    }
    EXPECT_EQ(crash_upload_starts, 1);
    ASSERT_TRUE(QTest::qWaitFor([] { return pending_crash_reports().isEmpty(); }, 30000));
    EXPECT_EQ(account.support_requests("crash").size(), 2u);
    {
        auto d = open();
        show_section(*d, "Support");
        EXPECT_EQ(d->crash_mode_combo->currentText(), "Always send automatically");
        click(d->save_button);
    }
    EXPECT_EQ(crash_upload_starts, 1);
    EXPECT_EQ(QSettings().value("crash_report_mode").toString(), "always");
}

} // namespace
} // namespace qv

#include "settings_dialog_test.moc"
