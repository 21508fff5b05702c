/*
 * Builds the settings window: a list of sections beside a stack of pages, and a footer that saves.
 * Row i of the list shows widget i of the stack, and every change to one has to be made to the
 * other. Built-in pages are empty scroll areas until first shown, so a control pointer stays null
 * until its page is opened, and saving skips such pages. Plugin pages are built at once and
 * rebuilt when the plugins change. The audio devices are listed on a worker thread and filled in
 * later. Save first proves the project folder writable, then stores page by page.
 */
#include "gui/main_window/settings_dialog.h"

#include "core/app/secrets.h"

#include "gui/main_window/settings_page_kit.h"
#include "core/app/app_paths.h"
#include "core/app/breadcrumbs.h"
#include "core/app/diagnostics.h"
#include "core/app/secrets.h"
#include "core/engine/audio_engine.h"
#include "core/export/export_settings.h"
#include "core/engine/portaudio_backend.h"
#include "core/net/support_client.h"
#include "core/plugins/plugin_manager.h"
#include "core/store/project_manager.h"
#include "core/util/fs_path.h"
#include "gui/plugins/plugins_settings.h"
#include "gui/support/support_dialog.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/open_folder.h"
#include "gui/widgets/small_icon_button.h"
#include "gui/widgets/window_frame.h"
#include "gui/workers/worker_drain.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

Q_LOGGING_CATEGORY(lcSettings, "settings")

namespace qv {
namespace {

constexpr int NAV_WIDTH = 176;
constexpr int FOOTER_HEIGHT = 56;
constexpr int BUTTON_HEIGHT = 32;
constexpr int DEFAULT_SAMPLE_RATE = 44100;
constexpr int DEFAULT_BUFFER_SIZE = 1024;
// Has to be one of BITRATES. With no usable rate stored, the General page looks up this text, and
// if it were missing from the list the page would go on to read a stored rate that is not there.
const char *const DEFAULT_BITRATE = "192k";
// Kept in rising order, because a stored rate outside the list is put before the first larger
// entry.
const char *const BITRATES[] = {"64k", "96k", "128k", "160k", "192k", "256k", "320k"};
const char *const PROBE_FILE = ".quivolt_write_test";

// This and the next three functions hold replacements that the static setters put in. A
// function-local static is made on first use, so a setter may be called at any time, and one value
// serves all windows of the process. An empty source or save hook means that the real one is used.
SettingsDialog::PluginPageSource &page_source() {
    static SettingsDialog::PluginPageSource source;
    return source;
}

SettingsDialog::AudioBackendSource &backend_source() {
    static SettingsDialog::AudioBackendSource source;
    return source;
}

SettingsDialog::SaveHooks &save_hooks() {
    static SettingsDialog::SaveHooks hooks;
    return hooks;
}

SettingsDialog::ConnectionSeams &seams() {
    static SettingsDialog::ConnectionSeams s;
    return s;
}

std::vector<SettingsPage> plugin_settings_pages() {
    if (page_source()) return page_source()();
    return get_plugin_manager().get_settings_pages();
}

// The answer of one look: each device's index with its name, and the index of the system's
// default, which stays empty when the look failed before reaching it.
struct DeviceLook {
    std::vector<std::pair<int, QString>> devices;
    std::optional<int> system_default;
};

// Runs on a worker: makes the backend (which starts the sound system), lists
// its output devices and ends it there. Nothing is thrown out of it.
DeviceLook look_for_devices(const SettingsDialog::AudioBackendSource &source) {
    DeviceLook look;
    try {
        const std::shared_ptr<IAudioBackend> backend = source ? source() : std::make_shared<PortAudioBackend>();
        // A replacement source may return null. The look then comes back empty, and the box offers
        // System Default and, if one is wanted, the device marked as not connected.
        if (backend) {
            look.devices = AudioEngine::get_output_devices(*backend);
            look.system_default = AudioEngine::get_default_output_device(*backend);
        }
    } catch (const std::exception &e) {
        // Whatever was gathered before the exception is still returned: if just the default could
        // not be read, the devices are listed without a "(default)" mark.
        qCWarning(lcSettings, "Could not list the audio devices: %s", e.what());
    } catch (...) {
        qCWarning(lcSettings, "Could not list the audio devices: unknown error");
    }
    return look;
}

// A whole number stored under `key` that passes `valid`, else nothing.
std::optional<int> stored_int(const QSettings &settings, const QString &key, bool (*valid)(int)) {
    const QVariant v = settings.value(key);
    if (!v.isValid()) return std::nullopt;
    bool ok = false;
    // Going through text accepts a value stored as a number or as a string, even with blanks
    // around it, such as " 48000 ". A text like "44.1" is refused, since the whole of it must be
    // an integer.
    const int n = v.toString().trimmed().toInt(&ok);
    if (!ok || !valid(n)) return std::nullopt;
    return n;
}

// A negative device index counts as none stored, which means the system default.
bool not_negative(int n) { return n >= 0; }
// Plausible values a list may lack: a rate of 8-384 kHz, a power-of-two buffer of 16-16384.
bool plausible_rate(int hz) { return hz >= 8000 && hz <= 384000; }
// A power of two has a single bit set, so 1024 & 1023 is 0, while 1000 & 999 leaves 992. The range
// test cannot be dropped, because 0 would pass the bit test.
bool plausible_buffer(int n) { return n >= 16 && n <= 16384 && (n & (n - 1)) == 0; }

// 1024 samples at 44100 Hz give 23.2 ms. The rate is a divisor and must not be 0; the caller
// replaces a rate of zero or below with the default.
QString buffer_label(int size, int rate) {
    return QStringLiteral("%1 samples (~%2 ms)").arg(size).arg(size * 1000.0 / rate, 0, 'f', 1);
}

// Creates "_StagingDB" under the root (with any missing parents) and proves
// the root writable with a probe file that is removed again; the system's
// error text when either fails.
Status probe_project_root(const QString &root) {
    std::error_code ec;
    // A folder that already exists is no error; ec is set when creating fails. The staging folder
    // stays behind even if the probe below then fails.
    std::filesystem::create_directories(to_fs_path(root) / ProjectManager::STAGING_DIRNAME, ec);
    if (ec) return fail(QString::fromLocal8Bit(ec.message().c_str()));
    QFile probe(QDir(root).filePath(QString::fromLatin1(PROBE_FILE)));
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate)) return fail(probe.errorString());
    // flush() is part of the test: write() may do no more than fill QFile's buffer, so a full disk
    // can show up only when the data is pushed out.
    const bool written = probe.write("ok") == 2 && probe.flush();
    // Taken before close(), which clears the device's error text.
    const QString write_error = probe.errorString();
    probe.close();
    if (!written) {
        (void)probe.remove();
        return fail(write_error);
    }
    // A folder where files can be made but not removed is refused as well.
    if (!probe.remove()) return fail(probe.errorString());
    return {};
}

QLabel *help_label(const QString &text, QWidget *parent = nullptr) {
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    return label;
}

using settings_kit::page_layout;

// Style sheet sizes of a push button with a 1 px border and the given
// padding, so the size holds when the page is re-polished on moving into its
// scroll area (a fixed size set in code would be overridden then).
QString size_rule(int width, int height, int hpad, int vpad) {
    // A style sheet's width and height leave out padding and border, so both are taken off. The
    // Cancel button, 80 by 32 with paddings of 12 and 4, gets 80 - 24 - 2 = 54 by 32 - 8 - 2 = 22.
    return QStringLiteral("min-width: %1px; max-width: %1px; min-height: %2px; max-height: %2px;")
        .arg(width - 2 * hpad - 2)
        .arg(height - 2 * vpad - 2);
}
QString height_rule() {
    // The 4 is the vertical padding written in the styles of _create_connect_button and
    // _create_secondary_button. The two must change together, or the outer height is no longer 32:
    // 32 - 8 - 2 = 22 for the content.
    return QStringLiteral("min-height: %1px; max-height: %1px;").arg(BUTTON_HEIGHT - 2 * 4 - 2);
}

// Room above every caption but the first.
void add_section_gap(QVBoxLayout *layout) { layout->addSpacing(Spacing::LARGE); }

} // namespace

// The values set here are shared by the process and read at the moment of use: the page source
// whenever plugin pages are built, the backend source at each device look and the hooks at each
// save. A page source meant for a window's first build therefore has to be set before the window
// is made.
void SettingsDialog::set_plugin_page_source(PluginPageSource source) { page_source() = std::move(source); }
void SettingsDialog::set_audio_backend_source(AudioBackendSource source) { backend_source() = std::move(source); }
void SettingsDialog::set_save_hooks(SaveHooks hooks) { save_hooks() = std::move(hooks); }
void SettingsDialog::set_connection_seams(ConnectionSeams s) { seams() = std::move(s); }
// Refers to the shared value itself, so a later set_connection_seams changes what the caller sees
// through it.
const SettingsDialog::ConnectionSeams &SettingsDialog::connection_seams() { return seams(); }

// The order of the steps makes the row layout: built-in rows, then plugin rows, then Plugins at
// the end. The list is connected before row 0 is chosen, so that choosing it builds the Account
// page, and the cloud binding near the end relies on that page's widgets.
SettingsDialog::SettingsDialog(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Settings"));
    resize(DEFAULT_WIDTH, DEFAULT_HEIGHT);
    setMinimumSize(720, 520);
    setSizeGripEnabled(true);

    // The custom dialog frame needs a bare vertical top layout.
    auto *top = new QVBoxLayout(this);
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);

    auto *content = new QHBoxLayout;
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    nav = new QListWidget(this);
    nav->setObjectName(QStringLiteral("settingsNav"));
    nav->setFixedWidth(NAV_WIDTH);
    nav->setFrameShape(QFrame::NoFrame);
    nav->setIconSize(QSize(14, 14));
    nav->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    nav->setStyleSheet(QStringLiteral("QListWidget#settingsNav { background-color: %1; border: none;"
                                      " border-right: 1px solid %2; border-radius: 0px; padding: 12px 8px; }"
                                      " QListWidget#settingsNav::item { padding: 8px 10px; margin: 1px 0px; }")
                           .arg(css(Colors::BG_DARKEST), css(Colors::BORDER)));
    content->addWidget(nav);
    auto *host = new QWidget(this);
    auto *host_layout = new QVBoxLayout(host);
    host_layout->setContentsMargins(0, 0, 0, 0);
    host_layout->setSpacing(0);
    // Must hold its pages in the order of nav's rows, because _show_row uses the row number as the
    // stack index.
    tab_stack = new QStackedWidget(host);
    host_layout->addWidget(tab_stack);
    content->addWidget(host, 1);
    top->addLayout(content, 1);

    // Built-in sections in row order; the rows present are the built-in count.
    const std::pair<const char *, QWidget *(SettingsDialog::*)(QWidget *)> builtins[] = {
        {"Account", &SettingsDialog::_create_account_tab},
        {"General", &SettingsDialog::_create_general_tab},
        {"Audio", &SettingsDialog::_create_audio_tab},
        {"MIDI Devices", &SettingsDialog::_create_midi_devices_tab},
        {"Guide Voice", &SettingsDialog::_create_tts_tab},
        {"AI", &SettingsDialog::_create_ai_tab},
        {"Lyrics", &SettingsDialog::_create_lyrics_tab},
        {"Google Drive", &SettingsDialog::_create_gdrive_tab},
        {"Support", &SettingsDialog::_create_support_tab},
    };
    // A row whose page is built the first time it is shown.
    const auto add_lazy = [this](const QString &name, QWidget *(SettingsDialog::*build)(QWidget *)) {
        // The empty area holds the row's place in the stack while the page itself waits. It is
        // also the key by which _show_row finds the builder, so it has to stay the same widget for
        // the life of the window.
        QScrollArea *area = _wrap_page(nullptr);
        nav->addItem(name);
        tab_stack->addWidget(area);
        _lazy_pages.push_back({build, area});
    };
    for (const auto &[name, build] : builtins) add_lazy(QString::fromLatin1(name), build);
    // Taken before the Plugins row is added, so it marks where plugin rows go. With nine built-in
    // rows, plugin pages take rows 9, 10 and on, and Plugins comes after them.
    _builtin_count = nav->count();

    _build_plugin_pages();

    // Has to stay the last row, because _rebuild_plugin_pages falls back to the last row when the
    // section on show has gone.
    add_lazy(QStringLiteral("Plugins"), &SettingsDialog::_create_plugins_tab);

    // Secrets are never read on this thread: the pages show what is known and
    // fill in the rest as it arrives.
    connect(&secret_events(), &SecretEvents::arrived, this, &SettingsDialog::_on_secret_arrived);
    connect(nav, &QListWidget::currentRowChanged, this, &SettingsDialog::_show_row);
    // Moves the list from no row to row 0, which fires the connection above and so builds the
    // first page.
    nav->setCurrentRow(0);
    // Runs after the last row is in, since select_section takes a name's position in this list as
    // the row.
    _record_section_names();
    _apply_advanced_visibility();

    auto *footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("settingsFooter"));
    footer->setAttribute(Qt::WA_StyledBackground);
    footer->setStyleSheet(QStringLiteral("QWidget#settingsFooter { background-color: %1; border-top: 1px solid %2; }")
                              .arg(css(Colors::BG_DARKEST), css(Colors::BORDER)));
    footer->setFixedHeight(FOOTER_HEIGHT);
    auto *footer_layout = new QHBoxLayout(footer);
    footer_layout->setContentsMargins(Spacing::XL, 0, Spacing::XL, 0);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), footer);
    set_style_fixed(cancel_button, QStringLiteral("QPushButton { padding: 4px 12px; %1 }").arg(size_rule(80, BUTTON_HEIGHT, 12, 4)),
                    QSize(80, BUTTON_HEIGHT));
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    save_button = _create_connect_button(QStringLiteral("Save Settings"));
    save_button->setParent(footer);
    save_button->setDefault(true);
    connect(save_button, &QPushButton::clicked, this, &SettingsDialog::save_settings);
    footer_layout->addWidget(cancel_button);
    footer_layout->addStretch(1);
    footer_layout->addWidget(save_button);
    top->addWidget(footer);

    _bind_cloud_mirror();
    apply_dialog_chrome(this);
}

// After a normal close done() has already run this cleanup; here it covers a window that is
// destroyed without being closed.
SettingsDialog::~SettingsDialog() { _cleanup_workers(); }

// ---- frame -----------------------------------------------------------------

void SettingsDialog::_show_row(int row) {
    // A row outside the stack gives null, which matches no lazy page, so nothing is built for it.
    const QWidget *area = tab_stack->widget(row);
    for (const LazyPage &lazy : _lazy_pages) {
        // Pages are matched by their area and not by row number, because plugin rows move the
        // Plugins row. An area that already holds a widget has been built and is passed over, so a
        // builder does not run twice.
        if (lazy.area != area || lazy.area->widget()) continue;
        // The viewport is the parent that setWidget() would give the page, so the page need not be
        // moved afterwards.
        QWidget *page = (this->*lazy.build)(lazy.area->viewport());
        lazy.area->setWidget(page);
        // A widget put into a scroll area that is already visible stays hidden until it is shown
        // explicitly.
        page->show();
        // The AI page's switch also decides what the Guide Voice page shows.
        _apply_advanced_visibility();
        break;
    }
    tab_stack->setCurrentIndex(row);
}

QWidget *SettingsDialog::_create_plugins_tab(QWidget *parent) {
    plugins_page = new PluginsSettingsWidget(parent);
    // Connected here because the page does not exist until its row is first shown. This signal is
    // what makes the window rebuild its plugin rows.
    connect(plugins_page, &PluginsSettingsWidget::plugins_changed, this, &SettingsDialog::_on_plugins_changed);
    return plugins_page;
}

// Keeps exceptions from plugin code out of the window: one thrown while the pages are listed
// leaves no plugin rows, and one from a factory drops that page alone. Both are logged. Used for
// the first build and, with the old rows already removed, for each rebuild.
void SettingsDialog::_build_plugin_pages() {
    std::vector<SettingsPage> pages;
    try {
        pages = plugin_settings_pages();
    } catch (const std::exception &e) {
        qCWarning(lcSettings, "Could not load plugin settings pages: %s", e.what());
        return;
    } catch (...) {
        qCWarning(lcSettings, "Could not load plugin settings pages: unknown error");
        return;
    }
    for (const SettingsPage &entry : pages) {
        const QString title = QString::fromStdString(entry.title);
        QScrollArea *wrapped = _wrap_page(nullptr);
        QWidget *page = nullptr;
        QString error;
        try {
            // A missing factory and one that returns null end alike: no page, a logged reason and
            // no row.
            page = entry.factory ? static_cast<QWidget *>(entry.factory(wrapped->viewport())) : nullptr;
            if (!page) error = QStringLiteral("the page factory built no widget");
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown error");
        }
        if (!page) {
            qCWarning(lcSettings, "Settings page '%s' failed: %s", qUtf8Printable(title), qUtf8Printable(error));
            // Takes along whatever the factory had already put under the viewport before it
            // failed.
            delete wrapped;
            continue;
        }
        // Counts the pages built so far and not the entries looked at, so a failed page leaves no
        // gap: if the first of two fails, the second still gets the first plugin row.
        const int row = _builtin_count + static_cast<int>(_plugin_pages.size());
        wrapped->setWidget(page);
        nav->insertItem(row, _plugin_nav_item(title));
        tab_stack->insertWidget(row, wrapped);
        _plugin_pages.push_back(page);
    }
}

// Has to run again after rows are added or removed, or select_section would jump by the old
// positions.
void SettingsDialog::_record_section_names() {
    _section_names.clear();
    for (int i = 0; i < nav->count(); ++i) _section_names << nav->item(i)->text();
}

// Finds a section by its visible name. The first match counts, so a plugin page titled "Audio"
// does not get in the way of the built-in one above it. An unknown name returns false and leaves
// the selection alone; a known one goes through _show_row, which builds the page if needed.
bool SettingsDialog::select_section(const QString &name) {
    const int row = _section_names.indexOf(name);
    if (row < 0) return false;
    nav->setCurrentRow(row);
    return true;
}

void SettingsDialog::_on_plugins_changed() {
    plugins_changed = true;
    _rebuild_plugin_pages();
}

// Takes out the plugin rows, builds them anew and returns to the section that was on show. That
// section is remembered by name, because its row number may change.
void SettingsDialog::_rebuild_plugin_pages() {
    QListWidgetItem *current = nav->currentItem();
    const QString remembered = current ? current->text() : QString();
    // Taking out the current row would otherwise send currentRowChanged midway, and _show_row
    // could then build or show a page while list and stack are out of step.
    const QSignalBlocker block(nav);
    // Goes from the last plugin row to the first, so the rows still to be removed keep their
    // numbers.
    for (int i = static_cast<int>(_plugin_pages.size()) - 1; i >= 0; --i) {
        const int row = _builtin_count + i;
        // takeItem() hands the item over to the caller, so it has to be deleted here.
        delete nav->takeItem(row);
        QWidget *wrapped = tab_stack->widget(row);
        tab_stack->removeWidget(wrapped);
        // removeWidget() does not delete the area. deleteLater() frees it, together with the
        // plugin's page, once control is back in the event loop.
        wrapped->deleteLater();
    }
    // Emptied before the build, because _build_plugin_pages works out the new rows from its size.
    _plugin_pages.clear();
    _build_plugin_pages();
    _record_section_names();
    int row = remembered.isEmpty() ? -1 : _section_names.indexOf(remembered);
    // The section was a plugin page that is gone or has a new title, so the last row, Plugins, is
    // shown instead.
    if (row < 0) row = nav->count() - 1;
    nav->setCurrentRow(row);
    // With nav's signals blocked the stack has to be moved by hand, and no lazy page gets built.
    // None is needed: the remembered page was on show already, and the Plugins page is the one
    // whose signal led here.
    tab_stack->setCurrentIndex(row);
}

void SettingsDialog::_cleanup_workers() {
    // The sign-in runs on the program's worker thread: it is told to stop,
    // and its reports no longer reach this window once it is gone.
    _cancel_sign_in();
    stop_worker_threads(this);
}

// accept() and reject() both end in done(), so Save, Cancel and closing the window all stop the
// workers before the dialog closes.
void SettingsDialog::done(int result) {
    _cleanup_workers();
    QDialog::done(result);
}

// ---- shared builders -------------------------------------------------------------

QLabel *SettingsDialog::_create_label(const QString &text) {
    auto *label = new QLabel(text);
    label->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL, 500));
    return label;
}

// Comes back without a parent, as do the widgets from _create_label and _create_secondary_button.
// The caller has to put it into a layout or give it a parent, or nothing will delete it.
QPushButton *SettingsDialog::_create_connect_button(const QString &text) {
    auto *button = new QPushButton(text);
    // Set before the style, because a style sheet selector on a property is matched when the
    // widget is polished; a later change would not show by itself.
    button->setProperty("class", QStringLiteral("primary"));
    // The padding fits the text into the fixed height; colours, the hover and
    // the disabled look come from the primary button style.
    set_style_fixed_height(button, QStringLiteral("QPushButton { padding: 4px 16px; %1 }").arg(height_rule()),
                           BUTTON_HEIGHT);
    return button;
}

QPushButton *SettingsDialog::_create_secondary_button(const QString &text) {
    auto *button = new QPushButton(text);
    set_style_fixed_height(
        button,
        QStringLiteral("QPushButton { background-color: transparent; color: %1; border: 1px solid %2;"
                       " border-radius: 6px; padding: 4px 14px; %7 }"
                       " QPushButton:hover { border-color: %3; color: %3; }"
                       " QPushButton:pressed { background-color: %4; }"
                       " QPushButton:disabled { color: %5; border-color: %6; }")
            .arg(css(Colors::TEXT_PRIMARY), css(Colors::BORDER_LIGHT), css(Colors::ACCENT_PRIMARY),
                 Colors::alpha(css(Colors::ACCENT_PRIMARY), 0.12), css(Colors::TEXT_DISABLED), css(Colors::BORDER),
                 height_rule()),
        BUTTON_HEIGHT);
    return button;
}

void SettingsDialog::_set_status(QLabel *line, const QString &message, const QString &colour,
                                 const QString &icon_name) {
    // A null line is ignored, so a report for a page that has no label yet does no harm.
    if (!line) return;
    if (icon_name.isEmpty()) {
        // The format is set on each call because one label changes between the two kinds: a result
        // with an icon is rich text, and the progress text after it is plain again. Plain text
        // also keeps markup in a message from being interpreted.
        line->setTextFormat(Qt::PlainText);
        line->setText(message);
    } else {
        line->setTextFormat(Qt::RichText);
        line->setText(icons::icon_text(icon_name, message, colour, 12));
    }
    line->setStyleSheet(label_style(colour, Fonts::SIZE_SMALL));
    // An empty message takes the line out of the layout, which is how callers clear it.
    line->setVisible(!message.isEmpty());
}

QScrollArea *SettingsDialog::_wrap_page(QWidget *page) {
    // Made inside the stack, as its pages are made inside it: under the
    // program's style sheet every move to a new parent restyles the moved
    // widgets, which made the window's first opening slow.
    auto *area = new QScrollArea(tab_stack);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without a page the area is left empty, to be filled by _show_row or, for a plugin, once the
    // factory has been given the area's viewport.
    if (page) area->setWidget(page);
    return area;
}

// The item belongs to the caller until it is inserted into nav.
QListWidgetItem *SettingsDialog::_plugin_nav_item(const QString &title) {
    auto *item = new QListWidgetItem(icons::icon(QStringLiteral("package"), css(Colors::TEXT_TERTIARY), 14), title);
    item->setToolTip(QStringLiteral("\"%1\" is added by an installed plugin").arg(title));
    return item;
}

// ---- General ---------------------------------------------------------------------

QWidget *SettingsDialog::_create_general_tab(QWidget *parent) {
    auto *page = new QWidget(parent);
    QVBoxLayout *layout = page_layout(page);

    layout->addWidget(_create_label(QStringLiteral("Project Root")));
    auto *root_row = new QHBoxLayout;
    root_row->setSpacing(Spacing::SMALL);
    project_root_edit = new QLineEdit(page);
    const QString fallback = default_project_root();
    project_root_edit->setPlaceholderText(fallback);
    // The fallback applies when the key is absent. A path stored empty leaves the field empty with
    // the placeholder showing, and save_settings refuses that until a folder is entered.
    project_root_edit->setText(settings.value(QStringLiteral("project_root"), fallback).toString());
    project_root_browse = new QPushButton(QStringLiteral("..."), page);
    set_style_fixed(project_root_browse, QStringLiteral("QPushButton { padding: 0px; %1 }").arg(size_rule(36, BUTTON_HEIGHT, 0, 0)),
                    QSize(36, BUTTON_HEIGHT));
    connect(project_root_browse, &QPushButton::clicked, this, &SettingsDialog::_browse_project_root);
    root_row->addWidget(project_root_edit, 1);
    root_row->addWidget(project_root_browse);
    layout->addLayout(root_row);

    add_section_gap(layout);
    layout->addWidget(_create_label(QStringLiteral("Automation")));
    title_marker_box = new QCheckBox(QStringLiteral("Auto-generate title marker from click track"), page);
    title_marker_box->setChecked(settings.value(QStringLiteral("auto_add_title_marker"), true).toBool());
    layout->addWidget(title_marker_box);
    count_in_box = new QCheckBox(QStringLiteral("Auto-add count-in markers (2, 3, 4)"), page);
    count_in_box->setChecked(settings.value(QStringLiteral("auto_add_count_markers"), true).toBool());
    // toggled is sent on changes alone, so the starting state is set by hand. A disabled count-in
    // box keeps its tick, and that tick is still saved.
    count_in_box->setEnabled(title_marker_box->isChecked());
    connect(title_marker_box, &QCheckBox::toggled, count_in_box, &QWidget::setEnabled);
    auto *count_row = new QHBoxLayout;
    count_row->setContentsMargins(20, 0, 0, 0);
    count_row->addWidget(count_in_box);
    layout->addLayout(count_row);

    add_section_gap(layout);
    layout->addWidget(_create_label(QStringLiteral("Export")));
    combine_click_box = new QCheckBox(QStringLiteral("Combine intro count and click tracks"), page);
    combine_click_box->setToolTip(QStringLiteral("Merge 'Intro Count' track into 'Click' track during export"));
    combine_click_box->setChecked(settings.value(QStringLiteral("combine_intro_click"), true).toBool());
    layout->addWidget(combine_click_box);
    mono_box = new QCheckBox(QStringLiteral("Convert stems to mono"), page);
    mono_box->setToolTip(QStringLiteral("Convert all exported stems to mono (halves file size)"));
    mono_box->setChecked(settings.value(QStringLiteral("export_mono"), false).toBool());
    layout->addWidget(mono_box);
    auto *bitrate_row = new QHBoxLayout;
    bitrate_row->setSpacing(Spacing::MEDIUM);
    bitrate_row->addWidget(new QLabel(QStringLiteral("MP3 Bitrate"), page));
    bitrate_combo = new QComboBox(page);
    bitrate_combo->setToolTip(QStringLiteral("MP3 encoding bitrate for exported stems (lower = smaller files)"));
    for (const char *rate : BITRATES) bitrate_combo->addItem(QString::fromLatin1(rate));
    // A plausible bit rate is kept (in the list's spelling); any other text gives way to the default.
    const auto stored_kbps = plausible_bitrate_kbps(settings.value(QStringLiteral("export_bitrate")).toString());
    const QString stored_bitrate =
        stored_kbps ? QStringLiteral("%1k").arg(*stored_kbps) : QString::fromLatin1(DEFAULT_BITRATE);
    // Reached with a stored rate alone, because the default is in the list. Reading *stored_kbps
    // below depends on that.
    if (bitrate_combo->findText(stored_bitrate) < 0) {
        // A value this list does not offer stays as it is unless another is picked.
        int at = bitrate_combo->count();
        // Looks for the first larger entry: a stored 224k passes 64k to 192k, stops at 256k in
        // position 5 and is inserted there. A rate above the whole list goes to the end.
        for (int i = 0; i < bitrate_combo->count(); ++i)
            if (plausible_bitrate_kbps(bitrate_combo->itemText(i)).value_or(0) > *stored_kbps) {
                at = i;
                break;
            }
        bitrate_combo->insertItem(at, stored_bitrate);
    }
    // By now the text is in the list, from the start or through the insert, so the search finds
    // it.
    bitrate_combo->setCurrentIndex(bitrate_combo->findText(stored_bitrate));
    bitrate_row->addWidget(bitrate_combo);
    bitrate_row->addStretch(1);
    layout->addLayout(bitrate_row);

    add_section_gap(layout);
    layout->addWidget(_create_label(QStringLiteral("Interface")));
    zoom_bar_box = new QCheckBox(QStringLiteral("Show the zoom slider bar under the timeline"), page);
    zoom_bar_box->setToolTip(QStringLiteral("Off by default: you can zoom with Ctrl+scroll and by dragging the ends "
                                            "of the timeline scrollbar handles."));
    zoom_bar_box->setChecked(settings.value(QStringLiteral("ui/show_zoom_bar"), false).toBool());
    layout->addWidget(zoom_bar_box);
    layout->addStretch(1);
    return page;
}

void SettingsDialog::_browse_project_root() {
    // The chooser starts from the path in the field. A dismissed one returns an empty text and the
    // field is kept; a new path is neither tested nor stored before Save.
    const QString chosen = choose_folder(this, QStringLiteral("Select Project Root"), project_root_edit->text());
    if (!chosen.isEmpty()) project_root_edit->setText(chosen);
}

// ---- Audio -----------------------------------------------------------------------

QWidget *SettingsDialog::_create_audio_tab(QWidget *parent) {
    auto *page = new QWidget(parent);
    QVBoxLayout *layout = page_layout(page);

    layout->addWidget(_create_label(QStringLiteral("Output Device")));
    auto *device_row = new QHBoxLayout;
    device_row->setSpacing(Spacing::SMALL);
    device_combo = new QComboBox(page);
    device_combo->setToolTip(QStringLiteral("Select the audio output device for playback"));
    device_refresh_button = new QPushButton(page);
    device_refresh_button->setIcon(icons::icon(QStringLiteral("rotate-cw"), css(Colors::TEXT_SECONDARY), 14));
    device_refresh_button->setIconSize(QSize(14, 14));
    device_refresh_button->setToolTip(QStringLiteral("Refresh device list"));
    set_style_fixed(device_refresh_button,
                    QStringLiteral("QPushButton { background: transparent; border: 1px solid %1; border-radius: 6px;"
                                   " padding: 0px; %2 } QPushButton:hover { background-color: %3; border-color: %4; }")
                        .arg(css(Colors::BORDER), size_rule(BUTTON_HEIGHT, BUTTON_HEIGHT, 0, 0), css(Colors::BG_HOVER),
                             css(Colors::BORDER_LIGHT)),
                    QSize(BUTTON_HEIGHT, BUTTON_HEIGHT));
    connect(device_refresh_button, &QPushButton::clicked, this, &SettingsDialog::_refresh_audio_devices);
    // activated is sent for a choice by the user and not for setCurrentIndex(), so filling the box
    // does not count as a pick. The flag tells _show_audio_devices to keep that choice when the
    // list arrives.
    connect(device_combo, &QComboBox::activated, this, [this] {
        if (devices_looking_) device_picked_while_looking_ = true;
    });
    device_row->addWidget(device_combo, 1);
    device_row->addWidget(device_refresh_button);
    layout->addLayout(device_row);
    // Until the list comes, the stored device is shown (and saved) as it is.
    device_combo->addItem(QStringLiteral("System Default"));
    if (const std::optional<int> stored = stored_int(settings, QStringLiteral("audio_device_index"), not_negative)) {
        device_combo->addItem(QStringLiteral("Device %1").arg(*stored), *stored);
        device_combo->setCurrentIndex(1);
    }
    // Has to come after the box and the button exist, since it turns the button off. The answer is
    // delivered through the event loop, so it cannot arrive before this function has returned.
    _refresh_audio_devices();
    layout->addWidget(help_label(QStringLiteral("System Default follows your operating system's current output. If "
                                                "the chosen device becomes unavailable, playback falls back to the "
                                                "system default."),
                                 page));

    add_section_gap(layout);
    layout->addWidget(_create_label(QStringLiteral("Sample Rate")));
    sample_rate_combo = new QComboBox(page);
    sample_rate_combo->setToolTip(QStringLiteral("Audio playback sample rate"));
    const int stored_rate =
        stored_int(settings, QStringLiteral("audio_sample_rate"), plausible_rate).value_or(DEFAULT_SAMPLE_RATE);
    // A set sorts and drops duplicates: a stored rate the engine already offers is not listed
    // twice, and any other lands at its place in numeric order.
    std::set<int> rates(AudioEngine::SAMPLE_RATES.begin(), AudioEngine::SAMPLE_RATES.end());
    rates.insert(stored_rate);  // a rate the list does not offer is shown and kept
    for (int rate : rates) sample_rate_combo->addItem(QStringLiteral("%1 Hz").arg(rate), rate);
    sample_rate_combo->setCurrentIndex(sample_rate_combo->findData(stored_rate));
    sample_rate_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(sample_rate_combo);
    layout->addWidget(help_label(QStringLiteral("44100 Hz is standard for music. Use 48000 Hz for video/broadcast "
                                                "work. Higher rates use more CPU but may improve quality on "
                                                "high-end audio interfaces."),
                                 page));

    add_section_gap(layout);
    layout->addWidget(_create_label(QStringLiteral("Buffer Size")));
    buffer_size_combo = new QComboBox(page);
    buffer_size_combo->setToolTip(
        QStringLiteral("Audio buffer size in samples - larger values reduce glitches but increase latency"));
    const int stored_size =
        stored_int(settings, QStringLiteral("audio_buffer_size"), plausible_buffer).value_or(DEFAULT_BUFFER_SIZE);
    // Remembered in a member because the list is cleared and refilled whenever the rate changes; a
    // size the engine does not offer would otherwise drop out of it.
    if (std::find(AudioEngine::BUFFER_SIZES.begin(), AudioEngine::BUFFER_SIZES.end(), stored_size) ==
        AudioEngine::BUFFER_SIZES.end())
        extra_buffer_size_ = stored_size;
    // An entry without a label that just carries the stored size. _update_buffer_latency_labels
    // reads the current entry as the choice to keep, then replaces this one with the full list.
    buffer_size_combo->addItem(QString(), stored_size);
    buffer_size_combo->setCurrentIndex(0);
    _update_buffer_latency_labels();
    connect(sample_rate_combo, &QComboBox::currentIndexChanged, this,
            &SettingsDialog::_update_buffer_latency_labels);
    layout->addWidget(buffer_size_combo);
    layout->addWidget(help_label(QStringLiteral("Smaller buffers give lower latency but are more likely to cause "
                                                "audio glitches under heavy CPU load. If you hear crackling or "
                                                "dropouts, increase the buffer size. 1024 is a good default; try "
                                                "2048 or 4096 if you experience issues."),
                                 page));
    layout->addStretch(1);
    return page;
}

// Allows one look at a time: devices_looking_ is set and the button off until _show_audio_devices
// resets both. The old entries stay in the box and can be picked meanwhile.
void SettingsDialog::_refresh_audio_devices() {
    if (devices_looking_) return;
    devices_looking_ = true;
    device_picked_while_looking_ = false;
    device_refresh_button->setEnabled(false);
    device_refresh_button->setToolTip(QStringLiteral("Looking for audio devices…"));
    // The watcher goes with the window: an answer after that reaches no one.
    auto *watcher = new QFutureWatcher<DeviceLook>(this);
    // Connected before setFuture(), so that an answer that is ready at once is not missed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        const DeviceLook look = watcher->result();
        _show_audio_devices(look.devices, look.system_default);
    });
    // The worker gets its own copy of the source, so replacing the source during the look does not
    // affect it.
    watcher->setFuture(QtConcurrent::run(look_for_devices, backend_source()));
}

void SettingsDialog::_show_audio_devices(const std::vector<std::pair<int, QString>> &devices,
                                         std::optional<int> system_default) {
    // A device picked while the list was on its way stays picked; otherwise
    // the stored device, not a choice made since opening.
    std::optional<int> wanted;
    if (device_picked_while_looking_) {
        // Read before the box is cleared below. An entry without data is System Default, and
        // wanted then stays empty.
        const QVariant picked = device_combo->currentData();
        if (picked.isValid()) wanted = picked.toInt();
    } else {
        wanted = stored_int(settings, QStringLiteral("audio_device_index"), not_negative);
    }
    devices_looking_ = false;
    device_picked_while_looking_ = false;
    device_refresh_button->setEnabled(true);
    device_refresh_button->setToolTip(QStringLiteral("Refresh device list"));

    const QSignalBlocker block(device_combo);
    device_combo->clear();
    // Carries no data, which is what tells it from a device: _save_audio answers such an entry by
    // removing the stored index.
    device_combo->addItem(QStringLiteral("System Default"));
    // An empty system_default equals no index, so without a known default no entry is marked. The
    // index goes along as data, because it is what gets stored.
    for (const auto &[index, name] : devices)
        device_combo->addItem(index == system_default ? name + QStringLiteral(" (default)") : name, index);
    if (!wanted) {
        device_combo->setCurrentIndex(0);
        return;
    }
    // With 7 wanted and 0, 2 and 5 listed, the search gives -1. "Device 7 (not connected)" is then
    // added and selected, so the next Save stores 7 again.
    int at = device_combo->findData(*wanted);
    if (at < 0) {
        // An interface unplugged for now keeps its place in the settings.
        device_combo->addItem(QStringLiteral("Device %1 (not connected)").arg(*wanted), *wanted);
        at = device_combo->count() - 1;
    }
    device_combo->setCurrentIndex(at);
}

void SettingsDialog::_update_buffer_latency_labels() {
    int rate = sample_rate_combo ? sample_rate_combo->currentData().toInt() : 0;
    // Covers a missing rate box and an entry without a number, both of which give 0; buffer_label
    // divides by this value.
    if (rate <= 0) rate = DEFAULT_SAMPLE_RATE;
    const QVariant chosen = buffer_size_combo->currentData();
    const int keep = chosen.isValid() ? chosen.toInt() : DEFAULT_BUFFER_SIZE;
    std::set<int> sizes(AudioEngine::BUFFER_SIZES.begin(), AudioEngine::BUFFER_SIZES.end());
    if (extra_buffer_size_) sizes.insert(*extra_buffer_size_);
    // Clearing and refilling moves the current entry several times, and those steps are not the
    // user's choices.
    const QSignalBlocker block(buffer_size_combo);
    buffer_size_combo->clear();
    for (int size : sizes) buffer_size_combo->addItem(buffer_label(size, rate), size);
    const int at = buffer_size_combo->findData(keep);
    // If the kept size is not in the new list, the default size is selected.
    buffer_size_combo->setCurrentIndex(at >= 0 ? at : buffer_size_combo->findData(DEFAULT_BUFFER_SIZE));
}

// ---- Lyrics ----------------------------------------------------------------------

QWidget *SettingsDialog::_create_lyrics_tab(QWidget *parent) {
    auto *page = new QWidget(parent);
    QVBoxLayout *layout = page_layout(page);
    lyric_sync_box = new QCheckBox(QStringLiteral("Enable Auto-Sync (AI)"), page);
    lyric_sync_box->setChecked(settings.value(QStringLiteral("enable_lyric_sync"), false).toBool());
    layout->addWidget(lyric_sync_box);
    layout->addWidget(help_label(QStringLiteral("Adds Auto-Sync to the workbench's Lyrics window: it looks up the "
                                                "words, times each line to the lead vocal, and marks each section "
                                                "on the timeline."),
                                 page));
    layout->addWidget(help_label(QStringLiteral("Tip: install the Genius Lyrics plugin (Settings → Plugins) to add "
                                                "section markers from Genius during lyric sync."),
                                 page));

    add_section_gap(layout);
    // The doubled ampersand shows as a single one; one alone would be taken as the mark of a
    // keyboard shortcut and disappear.
    precompute_box = new QCheckBox(QStringLiteral("Precompute lyrics && categorization during download"), page);
    precompute_box->setToolTip(QStringLiteral("Run lyric sync and auto-categorization in parallel while stems are "
                                              "downloading. Results are saved alongside the stems and applied "
                                              "instantly when loaded into the workbench."));
    precompute_box->setChecked(settings.value(QStringLiteral("enable_parallel_precompute"), false).toBool());
    layout->addWidget(precompute_box);
    layout->addWidget(help_label(
        QStringLiteral("When enabled, lyric synchronization and track categorization run in the background during "
                       "stem downloads. A precompute.json file is saved with the stems so results are applied "
                       "immediately when you open the project. Requires ElevenLabs key (for lyrics) and/or "
                       "OpenRouter key (for categorization)."),
        page));
    layout->addStretch(1);
    return page;
}

// ---- Support ---------------------------------------------------------------------

QWidget *SettingsDialog::_create_support_tab(QWidget *parent) {
    auto *page = new QWidget(parent);
    QVBoxLayout *layout = page_layout(page);

    layout->addWidget(_create_label(QStringLiteral("Crash reports")));
    crash_mode_combo = new QComboBox(page);
    // The second text of each entry is what gets stored and what _save_support compares, so it
    // must not change along with the label.
    crash_mode_combo->addItem(QStringLiteral("Ask me each time"), QStringLiteral("ask"));
    crash_mode_combo->addItem(QStringLiteral("Always send automatically"), QStringLiteral("always"));
    crash_mode_combo->addItem(QStringLiteral("Never send"), QStringLiteral("never"));
    const int mode_at = crash_mode_combo->findData(settings.value(QStringLiteral("crash_report_mode")).toString());
    // A stored mode that matches no entry selects the first one, which asks each time.
    crash_mode_combo->setCurrentIndex(mode_at >= 0 ? mode_at : 0);
    auto *mode_row = new QHBoxLayout;
    mode_row->addWidget(crash_mode_combo);
    mode_row->addStretch(1);
    layout->addLayout(mode_row);
    layout->addWidget(help_label(QStringLiteral("When Quivolt hits an unexpected error, a crash report (the error, "
                                                "your recent actions in the app, and system info - never audio or "
                                                "credentials) can be sent so it gets fixed."),
                                 page));

    add_section_gap(layout);
    telemetry_box = new QCheckBox(QStringLiteral("Share anonymous usage data to help improve Quivolt"), page);
    telemetry_box->setChecked(settings.value(QStringLiteral("telemetry_enabled"), false).toBool());
    layout->addWidget(telemetry_box);
    layout->addWidget(help_label(
        QStringLiteral("Off by default. When enabled, Quivolt sends the same action trail a crash report contains "
                       "(features used, errors shown) tagged with a random install ID - no account required, no "
                       "audio, no lyrics, no file contents. It helps us see which features matter and where people "
                       "get stuck. You can turn it off any time."),
        page));

    add_section_gap(layout);
    verbose_box = new QCheckBox(QStringLiteral("Verbose logging (debug level)"), page);
    verbose_box->setToolTip(QStringLiteral("Writes much more detail to the log files. Turn on if support asks you to "
                                           "reproduce a problem; otherwise leave off."));
    verbose_box->setChecked(settings.value(QStringLiteral("verbose_logging"), false).toBool());
    layout->addWidget(verbose_box);

    add_section_gap(layout);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(Spacing::MEDIUM);
    report_problem_button = _create_connect_button(QStringLiteral("Report a Problem…"));
    connect(report_problem_button, &QPushButton::clicked, this, [this] {
        ReportProblemDialog dialog(this);
        run_dialog(dialog);
    });
    export_diagnostics_button = _create_secondary_button(QStringLiteral("Export Diagnostics…"));
    connect(export_diagnostics_button, &QPushButton::clicked, this, [this] { (void)export_bundle_interactive(this); });
    open_log_button = _create_secondary_button(QStringLiteral("Open Log Folder"));
    connect(open_log_button, &QPushButton::clicked, this, [] { open_log_folder(); });
    buttons->addWidget(report_problem_button);
    buttons->addWidget(export_diagnostics_button);
    buttons->addWidget(open_log_button);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addWidget(help_label(QString::fromUtf8(BUNDLE_CONTENTS_TEXT), page));

    // Shows the first 12 characters of the install ID, or the whole of a shorter one. The next
    // line makes the text selectable with the mouse, so it can be copied.
    support_id_label = new QLabel(QStringLiteral("Support ID: ") + install_id().left(12), page);
    support_id_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    support_id_label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_TINY));
    layout->addWidget(support_id_label);
    layout->addStretch(1);
    return page;
}

// ---- Save ------------------------------------------------------------------------

void SettingsDialog::save_settings() {
    // Only the pages shown have controls; the others still hold what is stored.
    const QString root = project_root_edit
                             ? project_root_edit->text().trimmed()
                             : settings.value(QStringLiteral("project_root"), default_project_root()).toString().trimmed();
    // This check and the next come before the first setValue(), so a refused folder leaves the
    // settings untouched and the window open.
    if (root.isEmpty()) {
        warning_box(this, QStringLiteral("Project Root Required"),
                    QStringLiteral("Please choose a Project Root folder - this is where your songs, library, and "
                                   "exports are stored."));
        return;
    }
    // The probe creates missing folders, so a typed path that does not exist yet is accepted if it
    // can be made.
    if (const Status probe = probe_project_root(root); !probe) {
        error_dialog(this, QStringLiteral("Project Root Not Usable"),
                     QStringLiteral("Quivolt cannot write to this folder:\n%1\n\n%2\n\nPick a folder you own (e.g. "
                                    "inside your Documents).")
                         .arg(root, probe.error()));
        return;
    }
    settings.setValue(QStringLiteral("project_root"), root);
    // Collects one message for each key that could not be stored. The remaining pages are still
    // saved, and the messages are shown together at the end.
    QStringList refused;
    _save_voice(refused);
    // In these tests one control stands for its whole page: it is null until the page has been
    // built, and the stored values of an unopened page are left as they are.
    if (device_combo) _save_audio();
    if (title_marker_box) _save_general();
    if (midi_live_box) _save_midi_profiles();
    if (advanced_box) _save_ai();
    if (llm_key_edit) _save_providers(refused);
    if (lyric_sync_box) _save_lyrics();
    breadcrumb(QStringLiteral("settings.save"), QStringLiteral("settings saved"));
    if (crash_mode_combo) _save_support();
    // Plugin pages are built with the window and not on first show, so they are saved even if
    // nobody looked at them.
    const bool pages_saved = _save_plugin_pages();
    // Writes the file now. Without it, status() could not yet report a write that fails.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        // Nothing would survive a restart: say so rather than "Settings saved".
        error_dialog(this, QStringLiteral("Settings Not Saved"),
                     QStringLiteral("Quivolt could not write its settings file:\n%1\n\nCheck that the folder is "
                                    "writable and the disk is not full, then save again.")
                         .arg(QDir::toNativeSeparators(settings.fileName())));
        return;
    }
    // Everything else is saved; the window stays open so a refused key can be
    // kept in view and saved again once the store takes it.
    if (!refused.isEmpty()) error_dialog(this, QStringLiteral("API Key Not Saved"), refused.join(QLatin1Char('\n')));
    // A page that could not save has already said why; it stays open likewise.
    if (refused.isEmpty() && pages_saved) accept();
}

void SettingsDialog::_save_audio() {
    const QVariant device = device_combo->currentData();
    // No data means System Default. The key is then removed, so the next read finds no device and
    // the box returns to that entry. A device marked as not connected has data and keeps its
    // place.
    if (device.isValid())
        settings.setValue(QStringLiteral("audio_device_index"), device.toInt());
    else
        settings.remove(QStringLiteral("audio_device_index"));
    // Both numbers come from the entries' data, since the labels read like "44100 Hz" or "1024
    // samples (~23.2 ms)".
    settings.setValue(QStringLiteral("audio_sample_rate"), sample_rate_combo->currentData().toInt());
    settings.setValue(QStringLiteral("audio_buffer_size"), buffer_size_combo->currentData().toInt());
}

void SettingsDialog::_save_general() {
    settings.setValue(QStringLiteral("auto_add_title_marker"), title_marker_box->isChecked());
    settings.setValue(QStringLiteral("auto_add_count_markers"), count_in_box->isChecked());
    settings.setValue(QStringLiteral("combine_intro_click"), combine_click_box->isChecked());
    settings.setValue(QStringLiteral("export_mono"), mono_box->isChecked());
    // Stored as the list's text, such as "192k"; the General page turns it back into a number with
    // plausible_bitrate_kbps.
    settings.setValue(QStringLiteral("export_bitrate"), bitrate_combo->currentText());
    settings.setValue(QStringLiteral("ui/show_zoom_bar"), zoom_bar_box->isChecked());
}

// Stores the ticked ids as one text: "a" and "b" become "a,b", so an id must not contain a comma
// itself. With nothing ticked an empty text is written and the key stays, which differs from a key
// that was never saved.
void SettingsDialog::_save_midi_profiles() {
    QStringList ids;
    for (const auto &[id, box] : profile_boxes)
        if (box->isChecked()) ids << id;
    settings.setValue(QStringLiteral("midi_device_profiles"), ids.join(QLatin1Char(',')));
}

void SettingsDialog::_save_lyrics() {
    settings.setValue(QStringLiteral("enable_lyric_sync"), lyric_sync_box->isChecked());
    settings.setValue(QStringLiteral("enable_parallel_precompute"), precompute_box->isChecked());
}

void SettingsDialog::_save_support() {
    // Read before the new mode is written, because the upload decision at the end needs both.
    const QString previous = settings.value(QStringLiteral("crash_report_mode"), QStringLiteral("ask")).toString();
    const QString mode = crash_mode_combo->currentData().toString();
    const bool telemetry = telemetry_box->isChecked();
    const bool verbose = verbose_box->isChecked();
    settings.setValue(QStringLiteral("crash_report_mode"), mode);
    settings.setValue(QStringLiteral("telemetry_enabled"), telemetry);
    settings.setValue(QStringLiteral("verbose_logging"), verbose);
    const SaveHooks &hooks = save_hooks();
    // A hook that is set takes the place of the real call; an empty one leaves the real call in
    // force. The same goes for the two steps below.
    hooks.set_verbose ? hooks.set_verbose(verbose) : set_verbose(verbose);
    hooks.set_telemetry_enabled ? hooks.set_telemetry_enabled(telemetry) : support_client::set_telemetry_enabled(telemetry);
    // Starts on the change to "always": going from "ask" to "always" uploads the waiting reports,
    // while saving again with "always" unchanged does not.
    if (mode == QLatin1String("always") && previous != QLatin1String("always"))
        hooks.upload_pending_crashes ? hooks.upload_pending_crashes() : support_client::upload_pending_crashes_async();
}

// The pages are known here as plain widgets, so their save method is looked up by name in the
// meta-object. A plugin page has to declare save_settings() as a slot or Q_INVOKABLE without
// arguments to be found. The result is false if at least one page ran and answered false.
bool SettingsDialog::_save_plugin_pages() {
    bool all_saved = true;
    for (QWidget *page : _plugin_pages) {
        const QMetaObject *meta = page->metaObject();
        const int index = meta->indexOfMethod("save_settings()");
        // A page without the method is passed over and is not counted as a failure.
        if (index < 0) continue;
        const QMetaMethod method = meta->method(index);
        QString error;
        try {
            // The return type decides how the page is asked: a bool is taken as its answer, while
            // a method with any other return type can report trouble here only by throwing.
            if (method.returnMetaType() == QMetaType::fromType<bool>()) {
                bool saved = true;
                // A direct connection runs the method within this call, so saved is filled in
                // before the next line. If the call cannot be made, invoke() returns false and
                // saved keeps its true.
                const bool called = method.invoke(page, Qt::DirectConnection, Q_RETURN_ARG(bool, saved));
                if (!called || !saved) error = QStringLiteral("the page reported a failure");
                // A page that ran and said no holds the window open. A call that could not be
                // made, or an exception, is logged but does not keep the window from closing.
                if (called && !saved) all_saved = false;
            } else if (!method.invoke(page, Qt::DirectConnection)) {
                error = QStringLiteral("save_settings() could not be called");
            }
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown error");
        }
        // The loop goes on after a failure, so one page's trouble does not cost the others their
        // save.
        if (!error.isEmpty()) qCWarning(lcSettings, "Plugin settings save failed: %s", qUtf8Printable(error));
    }
    return all_saved;
}

} // namespace qv
