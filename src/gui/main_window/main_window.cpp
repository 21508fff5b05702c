/*
 * Assembles the application window and routes requests between its pages, menus, shortcuts and
 * dialogs. The constructor builds header and page stack first, then the pages, the menus and the
 * commands, each step using what the earlier ones made. What the Workbench can do arrives as
 * callables in workbench_, which may be empty and are tested before this code calls them. Header
 * and stack each hold a current index, and _switch_to_tab keeps the two equal. Closing runs in a
 * fixed order: unsaved changes, queued key saves, Workbench shutdown, then the worker threads.
 */
#include "gui/main_window/main_window.h"

#include "core/app/app_paths.h"
#include "core/app/landing_page.h"
#include "core/app/secrets.h"
#include "core/app/shortcuts.h"
#include "core/app/timer_scheduler.h"
#include "core/guidevoice/guide_voice.h"
#include "core/library/arrangement.h"
#include "core/net/account_client.h"
#include "core/net/credits.h"
#include "core/util/worker_thread.h"
#include "gui/downloader/downloader_widget.h"
#include "gui/main_window/about_dialog.h"
#include "gui/main_window/header_bar.h"
#include "gui/main_window/settings_dialog.h"
#include "gui/library/librarian_widget.h"
#include "gui/main_window/workbench_page.h"
#include "gui/rig/rig_widget.h"
#include "gui/support/support_dialog.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/inspector_panel.h"
#include "gui/widgets/notification_toast.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/unsaved_changes.h"
#include "gui/widgets/shortcut_editor.h"
#include "gui/widgets/task_status.h"
#include "gui/widgets/window_frame.h"
#include "gui/workers/worker_drain.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcMainWindow, "main_window")

namespace qv {

namespace {

// One wording for placeholder page, tooltips and toasts, so a missing area reads the same wherever
// it is met.
QString unavailable_text(const QString &label) { return label + QStringLiteral(" is not available in this build."); }

// A QString in quotes for log lines about outside input.
QString quoted(const QString &text) { return QLatin1Char('\'') + text.left(300) + QLatin1Char('\''); }

} // namespace

// ---- pages ------------------------------------------------------------------------

UnavailablePage::UnavailablePage(const QString &label, const QString &icon_name, QWidget *parent)
    : QWidget(parent), label_(label) {
    setObjectName(QStringLiteral("unavailablePage"));
    auto *layout = new QVBoxLayout(this);
    // This stretch and the equal one at the end centre icon and text vertically.
    layout->addStretch(1);
    auto *icon = new QLabel(this);
    icon->setPixmap(icons::pixmap(icon_name, css(Colors::TEXT_TERTIARY), 48));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto *text = new QLabel(message(), this);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_LARGE));
    layout->addWidget(text);
    layout->addStretch(1);
}

QString UnavailablePage::message() const { return unavailable_text(label_); }

// ---- construction -----------------------------------------------------------------

MainWindow::MainWindow(QWidget *parent, std::shared_ptr<TimerScheduler> timers)
    : QMainWindow(parent), timers_(timers ? std::move(timers) : std::make_shared<QtTimerScheduler>()) {
    setWindowTitle(QStringLiteral("Quivolt"));
    setWindowIcon(icons::app_icon());
    // Stands in when no screen is reported. Otherwise the available geometry is used, which leaves
    // out areas such as the taskbar, and the window becomes the smaller of the default size and
    // that area less SCREEN_MARGIN.
    QSize area(DEFAULT_WIDTH, DEFAULT_HEIGHT);
    if (QScreen *screen = QGuiApplication::primaryScreen()) area = screen->availableGeometry().size();
    resize(std::min(area.width() - SCREEN_MARGIN, DEFAULT_WIDTH), std::min(area.height() - SCREEN_MARGIN, DEFAULT_HEIGHT));
    // Set after resize: on a very small screen this enlarges the window again to the minimum.
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);

    // Notifications last only while the program runs; older versions kept a file.
    QFile::remove(QDir(get_app_data_dir()).filePath(QStringLiteral("notification_history.json")));

    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    header = new HeaderBar(central);
    column->addWidget(header);
    stack = new QStackedWidget(central);
    column->addWidget(stack, 1);
    setCentralWidget(central);

    // The order matters from here on. Pages need header and stack, and register_commands ends by
    // giving keys to the menu actions, so the menus must exist before it.
    create_pages();
    keep_toasts_clear();
    create_menus();
    register_commands();
    // On a start without a project root this blocks on two dialogs, and open_settings touches
    // header, Library and Rig, so it cannot move above create_pages.
    check_settings();
    // The scheduler is shared and can outlive the window, hence the guarded pointer instead of a
    // plain `this`.
    timers_->single_shot(CREDITS_FETCH_DELAY_MS, [w = QPointer<MainWindow>(this)] {
        if (w) w->start_credits_fetch();
    });
    install_window_chrome();
    // Commands handed over while the pages were being made found no menu actions yet, so the
    // enabled states are set here. Entries without a command are greyed.
    update_workbench_actions();
    _init_continuous_mirror();
}

MainWindow::~MainWindow() = default;

void MainWindow::keep_toasts_clear() {
    // Below the header and, on the Workbench, left of its Inspector, whose
    // top controls the toasts would otherwise cover.
    header->task_status()->toast_stack()->set_area([w = QPointer<MainWindow>(this)] {
        // The toast stack holds this function, so it may still be asked while the window is going
        // away.
        if (!w) return QRect();
        QRect area = w->rect();
        // Converts the header's lower edge to window coordinates: a header at y 0 with height 56
        // gives a top of 56. setTop leaves the bottom edge where it was.
        area.setTop(w->header->mapTo(w.data(), QPoint(0, w->header->height())).y());
        if (w->workbench_widget && w->stack->currentWidget() == w->workbench_widget) {
            // Searched for at each call, so the answer follows the page as it is now. A
            // placeholder page has no Inspector and keeps the full width.
            const auto *inspector = w->workbench_widget->findChild<InspectorPanel *>();
            // QRect's right edge is inclusive: an Inspector starting at x 900 gives 899. A hidden
            // Inspector takes no room away.
            if (inspector && inspector->isVisible()) area.setRight(inspector->mapTo(w.data(), QPoint(0, 0)).x() - 1);
        }
        return area;
    });
}

// The one place each page is made. An area that arrives later replaces its
// UnavailablePage here, adds its wiring from the tab table below it, and, for
// the Workbench, hands its commands to set_workbench_commands.
void MainWindow::create_pages() {
    struct TabSpec {
        const char *label;
        const char *icon;
    };
    // The row order is the tab order and has to match the WORKBENCH, LIBRARY, DOWNLOADER and RIG
    // constants, because table, stack and header share one numbering.
    static constexpr TabSpec tabs[] = {
        {"Workbench", "sliders"}, {"Library", "library"}, {"Downloader", "cloud-download"}, {"Rig", "rig"}};
    const auto unavailable = [this](int tab) {
        return new UnavailablePage(QString::fromLatin1(tabs[tab].label), QString::fromLatin1(tabs[tab].icon), stack);
    };

    workbench_widget = make_workbench_page(this, stack);
    // Either way workbench_widget points to a page, so the stack keeps its four positions and the
    // other tabs their numbers.
    if (!workbench_widget) workbench_widget = unavailable(WORKBENCH);
    librarian_widget = new LibrarianWidget(stack, timers_);
    connect(librarian_widget, &LibrarianWidget::request_edit, this, &MainWindow::load_song_into_workbench);
    connect(librarian_widget, &LibrarianWidget::request_export_settings, this, [this] {
        // Returns once the dialog has ended. The label is then refreshed after a cancel too,
        // whereas open_settings itself refreshes it only after a save.
        open_settings();
        librarian_widget->_update_export_settings_label();
    });
    auto *downloader = new DownloaderWidget(stack);
    downloader_widget = downloader;
    connect(downloader, &DownloaderWidget::request_open_project, this, &MainWindow::load_song_into_workbench);
    connect(downloader, &DownloaderWidget::request_split_song, this, [this] {
        // Switches first, so the Workbench tab is in front whether the split starts or the warning
        // appears.
        _switch_to_tab(WORKBENCH);
        if (workbench_.separate_song) workbench_.separate_song();
        else toast_warning(QStringLiteral("Cannot split the song"), unavailable_text(QStringLiteral("Workbench")));
    });
    rig_widget = new RigWidget(stack);
    connect(rig_widget, &RigWidget::device_names_changed, this, [this] {
        if (!workbench_.refresh_rig_data) return;
        // Exceptions must not travel out of a slot through Qt's signal delivery, so a failure in
        // the Workbench ends here as a log line.
        try {
            workbench_.refresh_rig_data();
        } catch (const std::exception &e) {
            qCWarning(lcMainWindow, "Could not refresh the Workbench's rig data: %s", e.what());
        }
    });

    // The order of this list fixes each page's index in the stack and must follow the tab table
    // above. The casts give the list one element type.
    for (QWidget *page : {workbench_widget, static_cast<QWidget *>(librarian_widget), downloader_widget,
                          static_cast<QWidget *>(rig_widget)})
        stack->addWidget(page);
    for (int i = 0; i < 4; ++i)
        header->add_tab(QString::fromLatin1(tabs[i].label), i, QString::fromLatin1(tabs[i].icon));
    // Carries a selection made in the header over to the stack. Nothing is wired the other way, so
    // code that changes the page should use _switch_to_tab or the header's set_current_tab, not
    // the stack alone.
    header->tab_changed_callback = [this](int index) { stack->setCurrentIndex(index); };
    connect(header, &HeaderBar::notification_activated, this, [this](const Notification &n) {
        on_notification_route(n.route.value_or(QString()));
    });
}

// Names are matched exactly and in lower case. An empty route, which is also what a notification
// without one yields, or an unknown one such as "Library" leaves the page as it is.
void MainWindow::on_notification_route(const QString &route) {
    static const QHash<QString, int> routes = {{QStringLiteral("workbench"), WORKBENCH},
                                               {QStringLiteral("library"), LIBRARY},
                                               {QStringLiteral("downloader"), DOWNLOADER},
                                               {QStringLiteral("rig"), RIG}};
    const auto it = routes.find(route);
    if (it != routes.end()) _switch_to_tab(*it);
}

// Entries are filed twice for later use: in `actions` by command id, from which apply_keymap sets
// the keys, and in workbench_actions_ by text, from which update_workbench_actions enables them.
void MainWindow::create_menus() {
    auto *bar = new QMenuBar(this);
    bar->setNativeMenuBar(false);
    file_menu = bar->addMenu(QStringLiteral("File"));
    help_menu = bar->addMenu(QStringLiteral("Help"));

    const auto add = [this](QMenu *menu, const QString &text, const QString &tip, const QString &command_id,
                            std::function<void()> run) {
        QAction *action = menu->addAction(text);
        if (!tip.isEmpty()) action->setStatusTip(tip);
        connect(action, &QAction::triggered, this, [run = std::move(run)] { run(); });
        // An entry without an id is left out here and so gets no key from the keymap.
        if (!command_id.isEmpty()) actions.insert(command_id, action);
        return action;
    };
    // Keyed by the visible text, so a renamed entry must be renamed in update_workbench_actions as
    // well, ellipsis included. A text that does not match is passed over silently there.
    const auto needs_workbench = [this](QAction *action) { workbench_actions_.insert(action->text(), action); };
    const auto ellipsis = [](const char *text) { return QString::fromUtf8(text); };

    QAction *a = nullptr;
    a = add(file_menu, QStringLiteral("Save Project"), QStringLiteral("Save the open project to the library"),
            QStringLiteral("file.save"), [this] {
                // Saving stays on the current page, unlike the other Workbench entries, which go
                // through run_on_workbench and bring its tab forward.
                if (workbench_.save_to_library) workbench_.save_to_library();
            });
    needs_workbench(a);
    a = add(file_menu, ellipsis("Load / Import\u2026"), QStringLiteral("Load a project or import new stems"),
            QStringLiteral("file.load_import"), [this] { run_on_workbench(workbench_.load_import); });
    needs_workbench(a);
    a = add(file_menu, QStringLiteral("Export Song"),
            QStringLiteral("Render stems + manifest so the song can be packaged for Stage Rizod"),
            QStringLiteral("file.export_song"), [this] { run_on_workbench(workbench_.export_song); });
    needs_workbench(a);
    a = add(file_menu, ellipsis("Export As\u2026 (Reaper / Stems\u2026)"),
            QStringLiteral("Export this song to another format - Reaper project, stems folder, and more"),
            QStringLiteral("file.export_as"), [this] { run_on_workbench(workbench_.export_as); });
    needs_workbench(a);
    file_menu->addSeparator();
    add(file_menu, QStringLiteral("Settings"), QString(), QStringLiteral("app.settings"), [this] { open_settings(); });
    add(file_menu, ellipsis("Keyboard Shortcuts\u2026"), QStringLiteral("View and customize keyboard shortcuts"),
        QStringLiteral("app.shortcuts_editor"), [this] { open_shortcut_editor(); });
    file_menu->addSeparator();
    a = add(file_menu, ellipsis("Export Chart File\u2026"),
            QStringLiteral("Save the current project as a portable, audio-free chart (.varr.json)"),
            QStringLiteral("file.export_arrangement"), [this] { run_on_workbench(workbench_.export_chart); });
    needs_workbench(a);
    a = add(file_menu, ellipsis("Import Chart File\u2026"),
            QStringLiteral("Apply a shared chart file onto your own stems folder"),
            QStringLiteral("file.import_arrangement"), [this] { run_on_workbench(workbench_.import_chart); });
    needs_workbench(a);
    a = add(file_menu, ellipsis("Community Charts\u2026"),
            QStringLiteral("Browse, rate and apply community-shared charts for your own stems"), QString(),
            [this] { run_on_workbench(workbench_.browse_community_charts); });
    needs_workbench(a);
    a = add(file_menu, ellipsis("Share as Community Chart\u2026"),
            QStringLiteral("Publish this song's arrangement (markers, mix, warp, cuts - no audio) to the community "
                           "database"),
            QString(), [this] { run_on_workbench(workbench_.share_community_chart); });
    needs_workbench(a);
    file_menu->addSeparator();
    add(file_menu, QStringLiteral("Quit"), QString(), QStringLiteral("app.quit"), [this] { close(); });

    add(help_menu, ellipsis("Report a Problem\u2026"),
        QStringLiteral("Describe an issue and send diagnostics to Quivolt support"), QString(), [this] {
            ReportProblemDialog dialog(this);
            run_dialog(dialog);
        });
    add(help_menu, ellipsis("Export Diagnostics Bundle\u2026"),
        QStringLiteral("Save logs + system info as a zip you can attach to an email"), QString(), [this] {
            // When no path comes back there is nothing to announce, so no toast appears.
            if (const auto path = export_bundle_interactive(this))
                toast_success(QStringLiteral("Diagnostics exported"), *path);
        });
    add(help_menu, QStringLiteral("Open Log Folder"), QString(), QString(), [] { open_log_folder(); });
    help_menu->addSeparator();
    add(help_menu, QStringLiteral("About Quivolt"), QString(), QString(), [this] { show_about(); });

    // Has to come after the menus are filled in, because the header copies the bar's top-level
    // menus into its overflow button at this point.
    header->attach_menu_bar(bar);
}

// Matches the whole text, ellipsis included, among the direct entries of File and then Help; null
// when there is none.
QAction *MainWindow::menu_action(const QString &text) const {
    for (QMenu *menu : {file_menu, help_menu})
        for (QAction *action : menu->actions())
            if (action->text() == text) return action;
    return nullptr;
}

// Does two separate jobs: it gives the shortcut manager handlers to run by command id, and it
// creates window actions for the view commands, which have no menu entry to carry a key.
void MainWindow::register_commands() {
    // The manager is reached through a global accessor and may keep these handlers longer than the
    // window lives, so each one checks this pointer first.
    const QPointer<MainWindow> self(this);
    const auto on_window = [self](void (MainWindow::*fn)()) {
        return [self, fn] {
            if (self) (self.data()->*fn)();
        };
    };
    const auto view = [self](int index) {
        return [self, index] {
            if (self) self->header->set_current_tab(index);
        };
    };
    get_shortcut_manager().register_many({
        {QStringLiteral("app.settings"), [self] { if (self) self->open_settings(); }},
        {QStringLiteral("app.shortcuts_editor"), on_window(&MainWindow::open_shortcut_editor)},
        {QStringLiteral("app.quit"), [self] { if (self) self->close(); }},
        {QStringLiteral("view.workbench"), view(WORKBENCH)},
        {QStringLiteral("view.library"), view(LIBRARY)},
        {QStringLiteral("view.downloader"), view(DOWNLOADER)},
        {QStringLiteral("view.rig"), view(RIG)},
        {QStringLiteral("file.export_arrangement"),
         [self] { if (self) self->run_on_workbench(self->workbench_.export_chart); }},
        {QStringLiteral("file.import_arrangement"),
         [self] { if (self) self->run_on_workbench(self->workbench_.import_chart); }},
    });

    const std::pair<const char *, int> views[] = {
        {"view.workbench", WORKBENCH}, {"view.library", LIBRARY}, {"view.downloader", DOWNLOADER}, {"view.rig", RIG}};
    for (const auto &[id, index] : views) {
        auto *action = new QAction(this);
        // Makes the key work whichever widget in the window has the focus.
        action->setShortcutContext(Qt::WindowShortcut);
        // `index = index` makes a copy to capture, since a structured binding cannot be captured
        // directly before C++20.
        connect(action, &QAction::triggered, this, [this, index = index] { header->set_current_tab(index); });
        addAction(action);
        actions.insert(QString::fromLatin1(id), action);
    }
    // Runs once `actions` holds both the menu entries and the four view actions; an action added
    // later would have no key until the next call.
    apply_keymap();
}

// Safe to repeat, as every action is set afresh: one whose binding was removed gets an empty
// sequence, which clears its old key. Of several bindings only the first is used, so "Ctrl+S"
// followed by "F2" gives Ctrl+S.
void MainWindow::apply_keymap() {
    const Keymap &keymap = get_shortcut_manager().keymap;
    for (auto it = actions.begin(); it != actions.end(); ++it) {
        // An id the command table lacks ("file.export_as") never gets a key,
        // whatever the keymap holds for it.
        const QStringList keys = command_by_id(it.key()) ? keymap.bindings(it.key()) : QStringList();
        it.value()->setShortcut(keys.isEmpty() ? QKeySequence() : QKeySequence(keys.first(), QKeySequence::PortableText));
    }
}

// Replaces the whole set, so a command left empty in the new one disables its entry. The title is
// redone because song_title belongs to the set.
void MainWindow::set_workbench_commands(WorkbenchCommands commands) {
    workbench_ = std::move(commands);
    update_workbench_actions();
    refresh_title();
}

void MainWindow::update_workbench_actions() {
    const auto bind = [this](const char *text, bool available) {
        // value yields null for a text that is not in the map, which also makes the call harmless
        // before the menus exist.
        if (QAction *a = workbench_actions_.value(QString::fromUtf8(text))) {
            a->setEnabled(available);
            // An empty tooltip makes QAction fall back to its own text; a disabled entry explains
            // itself instead.
            a->setToolTip(available ? QString() : unavailable_text(QStringLiteral("Workbench")));
        }
    };
    bind("Save Project", bool(workbench_.save_to_library));
    bind("Load / Import\u2026", bool(workbench_.load_import));
    bind("Export Song", bool(workbench_.export_song));
    bind("Export As\u2026 (Reaper / Stems\u2026)", bool(workbench_.export_as));
    bind("Export Chart File\u2026", bool(workbench_.export_chart));
    bind("Import Chart File\u2026", bool(workbench_.import_chart));
    bind("Community Charts\u2026", bool(workbench_.browse_community_charts));
    bind("Share as Community Chart\u2026", bool(workbench_.share_community_chart));
}

// Without a command not even the tab changes; a shortcut handler can get here while the menu entry
// is greyed. `command` refers into workbench_, so it must not cause set_workbench_commands to
// replace that set while it runs.
void MainWindow::run_on_workbench(const std::function<void()> &command) {
    if (!command) return;
    _switch_to_tab(WORKBENCH);
    command();
}

void MainWindow::start_credits_fetch() {
    // Asked when the delay has passed, so a sign-in completed in the meantime counts.
    if (!account_client()->is_signed_in()) return;
    auto *worker = new QuivoltCreditsWorker;
    credits_fetch_started_ = true;
    // The balance lands in the cache the credit gate reads; errors are of no use here.
    background_workers().start(worker);
}

// Both early returns leave the system's own frame in place and the header without caption buttons.
// chrome_ is set only after apply succeeds, so elsewhere it also tells that those buttons exist.
void MainWindow::install_window_chrome() {
    if (!custom_frame_supported()) return;
    auto *chrome = new WindowChrome(this, [this](QPoint pos) { return header_drag_test(this, header, pos); });
    if (!chrome->apply()) {
        delete chrome;
        return;
    }
    chrome_ = chrome;
    header->enable_caption_buttons(this);
    // The window may be maximised already, and no state change need follow to correct the button.
    header->update_caption_state(isMaximized());
}

// Tells whether a press at `pos`, in window coordinates, may drag the window: true on bare header
// space and on plain labels such as the wordmark, false on anything that handles clicks.
bool header_drag_test(QWidget *window, HeaderBar *header, const QPoint &pos) {
    if (!window || !header) return false;
    const QRect area(header->mapTo(window, QPoint(0, 0)), header->size());
    if (!area.contains(pos)) return false;
    // Climbs from the deepest widget under the point to the header, so a label inside the task
    // indicator is refused because of its parent. A tab or caption button is refused at once as a
    // QAbstractButton, and the wordmark reaches the header and passes.
    for (QWidget *w = window->childAt(pos); w && w != header; w = w->parentWidget()) {
        if (qobject_cast<QAbstractButton *>(w) || qobject_cast<QMenuBar *>(w) || qobject_cast<QComboBox *>(w) ||
            qobject_cast<QLineEdit *>(w) || qobject_cast<TaskStatusWidget *>(w))
            return false;
    }
    return true;
}

// ---- navigation -------------------------------------------------------------------

void MainWindow::_switch_to_tab(int index) {
    if (index < 0 || index >= stack->count()) return;
    // The stack is set directly because the header returns early when it already shows `index`.
    // Where the header does change, its callback sets the same page again, which has no effect.
    stack->setCurrentIndex(index);
    header->set_current_tab(index);
}

void MainWindow::load_song_into_workbench(const QString &song_path) {
    // Switches even when no load_project is present, so the request at least ends on the Workbench
    // tab.
    _switch_to_tab(WORKBENCH);
    if (workbench_.load_project) workbench_.load_project(song_path);
}

// An empty `page` keeps the Rig's present sub-page. An unknown one still opens the tab and leaves
// only a debug line.
void MainWindow::open_rig_tab(const QString &page) {
    _switch_to_tab(RIG);
    if (!page.isEmpty() && !rig_widget->show_page(page))
        qCDebug(lcMainWindow, "Rig sub-page %s not available", qUtf8Printable(quoted(page)));
}

// Governs the title's asterisk only. closeEvent asks workbench_.has_unsaved_changes and does not
// look at this flag.
void MainWindow::set_unsaved(bool unsaved) {
    unsaved_ = unsaved;
    refresh_title();
}

void MainWindow::refresh_title() {
    const QString app = QStringLiteral("Quivolt");
    // Trimmed, so a title of nothing but spaces counts as no title.
    QString song = workbench_.song_title ? workbench_.song_title().trimmed() : QString();
    if (song.isEmpty() && !unsaved_) {
        setWindowTitle(app);
        return;
    }
    if (song.isEmpty()) song = QStringLiteral("Untitled");
    // A saved song "Intro" gives "Intro — " and the program name; unsaved work without a title
    // gives "Untitled * — " and the name.
    setWindowTitle(song + (unsaved_ ? QStringLiteral(" *") : QString()) + QStringLiteral(" \u2014 ") + app);
}

// ---- launch arguments -------------------------------------------------------------

void MainWindow::handle_launch_args(const QStringList &args) {
    for (const QString &arg : args) {
        const std::string text = arg.toStdString();
        // Tested before the file check, so a deep link is never taken for a path. Any action other
        // than focus is logged and dropped, and the next argument is still handled.
        if (landing_page::is_deeplink(text)) {
            const auto action = landing_page::parse(text);
            if (action && *action == landing_page::ACTION_FOCUS) raise_to_front();
            else qCInfo(lcMainWindow, "Ignoring unknown deep link: %s", qUtf8Printable(quoted(arg)));
            continue;
        }
        // Only the argument is lowered, so ARRANGEMENT_EXT must itself be lower case. Arguments
        // that are neither a link nor an existing chart file are skipped without a message.
        if (arg.toLower().endsWith(ARRANGEMENT_EXT) && QFileInfo(arg).isFile()) {
            raise_to_front();
            _switch_to_tab(WORKBENCH);
            // Tested here instead of through run_on_workbench, because the command needs the path
            // and the user should be told when the chart cannot be opened.
            if (workbench_.import_chart_file) {
                workbench_.import_chart_file(arg);
            } else {
                qCInfo(lcMainWindow, "Chart %s not opened: no Workbench in this build", qUtf8Printable(quoted(arg)));
                toast_warning(QStringLiteral("Chart not opened"), unavailable_text(QStringLiteral("Workbench")));
            }
        }
    }
}

void MainWindow::raise_to_front() {
    // Raising alone would leave a minimised window minimised.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

// ---- dialogs ----------------------------------------------------------------------

void MainWindow::check_settings() {
    // A blank value counts as unset. Nothing records that the question was asked, so it returns at
    // each start until a directory is stored.
    if (!QSettings().value(QStringLiteral("project_root"), QString()).toString().trimmed().isEmpty()) return;
    info_box(this, QStringLiteral("Welcome to Quivolt"),
             QStringLiteral("To get started, choose a Project Root directory where your song projects will live."));
    open_settings(QStringLiteral("General"));
}

void MainWindow::open_settings(const QString &section) {
    // The mode is read before and after the dialog and the two are compared, so a change is
    // noticed however the dialog was ended.
    const QString voice_before = guide_voice::guide_voice_mode();
    bool saved = false;
    bool plugins_changed = false;
    {
        // The inner scope destroys the dialog before the follow-up work starts, which is why its
        // results are copied out.
        SettingsDialog dialog(this);
        if (!section.isEmpty()) dialog.select_section(section);
        saved = run_dialog(dialog) == QDialog::Accepted;
        // Set also when the window was cancelled: installs act at once.
        plugins_changed = dialog.plugins_changed;
    }
    const QString voice_after = guide_voice::guide_voice_mode();
    if (voice_after != voice_before && workbench_.on_guide_voice_mode_changed) {
        try {
            workbench_.on_guide_voice_mode_changed(voice_after);
        } catch (const std::exception &e) {
            qCWarning(lcMainWindow, "Guide-voice mode-change handling failed: %s", e.what());
        }
    }
    // Stands before the `saved` check so that a cancelled dialog still refreshes the plugin users;
    // everything after that check needs a save.
    if (plugins_changed) refresh_after_plugins_changed();
    if (!saved) return;
    header->set_status(QStringLiteral("Settings saved"), QStringLiteral("success"));
    // The Library's export link shows the export settings, wherever Settings was opened from.
    if (librarian_widget) librarian_widget->_update_export_settings_label();
    if (workbench_.apply_saved_settings) {
        // A failing Workbench must not undo the impression of a save that did happen, so the
        // exception is logged and goes no further.
        try {
            workbench_.apply_saved_settings();
        } catch (const std::exception &e) {
            qCWarning(lcMainWindow, "Could not apply the saved settings to the Workbench: %s", e.what());
        }
    }
}

void MainWindow::show_about() {
    AboutDialog about(this);
    run_dialog(about);
}

void MainWindow::open_shortcut_editor() {
    {
        ShortcutEditorDialog editor(this);
        run_dialog(editor);
    }
    // Runs whatever the editor returned, since applying an unchanged keymap gives the same keys.
    apply_keymap();
}

// Each of the three areas has its own try block, so a failure in one does not keep the next from
// being refreshed.
void MainWindow::refresh_after_plugins_changed() {
    // The member is held as a plain QWidget, so the cast recovers the type and skips any other
    // kind of page.
    if (auto *downloader = qobject_cast<DownloaderWidget *>(downloader_widget)) {
        try {
            downloader->reload_sources();
        } catch (const std::exception &e) {
            qCWarning(lcMainWindow, "Could not reload downloader sources: %s", e.what());
        }
    }
    if (workbench_.refresh_plugin_ui) {
        try {
            workbench_.refresh_plugin_ui();
        } catch (const std::exception &e) {
            qCWarning(lcMainWindow, "Could not refresh plugin UI: %s", e.what());
        }
    }
    try {
        rig_widget->refresh_plugins();
    } catch (const std::exception &e) {
        qCWarning(lcMainWindow, "Could not refresh Rig tab: %s", e.what());
    }
    header->set_status(QStringLiteral("Plugins updated"), QStringLiteral("success"));
}

// ---- closing ----------------------------------------------------------------------

void MainWindow::finish_secret_saves() {
    // A snapshot of two running counts: with 5 queued and 3 ended, 2 are left. Its `ended` value
    // is used again below to tell what finished during the wait.
    const QueuedSecretSaves at_close = queued_secret_saves();
    if (!at_close.pending()) return;
    const quint64 left = at_close.queued - at_close.ended;
    qCInfo(lcMainWindow, "Closing waits for %llu key save(s) queued for the password store", left);
    // Made at the first wait and kept as a child of the window, so a later wait only shows it
    // again.
    if (!closing_note) {
        closing_note = new QLabel(this);
        closing_note->setObjectName(QStringLiteral("closingNote"));
        closing_note->setAlignment(Qt::AlignCenter);
        closing_note->setStyleSheet(QStringLiteral("QLabel#closingNote { background: %1; color: %2; border: 1px solid "
                                                   "%3; border-radius: 8px; padding: 16px; }")
                                        .arg(QLatin1String(Colors::SURFACE), QLatin1String(Colors::TEXT_PRIMARY),
                                             QLatin1String(Colors::BORDER)));
    }
    closing_note->setText(QStringLiteral("Saving your keys in the password store before Quivolt closes…"));
    // Must precede move, since the centring uses the label's final size.
    closing_note->adjustSize();
    closing_note->move((width() - closing_note->width()) / 2, (height() - closing_note->height()) / 2);
    closing_note->show();
    closing_note->raise();

    // The window keeps turning meanwhile, and a key saved from it meanwhile
    // is waited for too; a second close is ignored (closing_).
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&loop] {
        // Looks again every 20 ms, so the loop ends within about that time of the last save.
        if (!queued_secret_saves().pending()) loop.quit();
    });
    // Upper limit of the wait; a negative setting counts as 0. With `loop` as context, a timeout
    // still pending when the saves finish early is dropped together with the loop.
    QTimer::singleShot(std::max(0, secret_close_wait_ms), &loop, &QEventLoop::quit);
    poll.start();
    // Checked once more because the saves may have ended while the note was put up; then the loop
    // is not entered at all.
    if (queued_secret_saves().pending()) loop.exec();
    poll.stop();
    closing_note->hide();

    // Starts from the count taken at the beginning, so it concerns saves that ended during this
    // wait.
    QStringList problems = secret_save_failures_after(at_close.ended);
    const QueuedSecretSaves left_over = queued_secret_saves();
    if (left_over.pending()) {
        // A key saved during the wait counts too: from 5 queued and 3 ended, one more queued and
        // one ended gives 6 - 4 = 2. The max keeps the subtracted count from falling below the
        // snapshot.
        const quint64 unfinished = left_over.queued - std::max(left_over.ended, at_close.ended);
        qCWarning(lcMainWindow, "Closing without %llu key save(s): the password store did not answer", unfinished);
        problems << QStringLiteral("The password store did not answer in time: %1 key change(s) made before "
                                   "closing were not saved.")
                        .arg(unfinished);
    }
    // All problems share one dialog. Nothing is returned, so closing goes on afterwards even
    // though keys were lost.
    if (!problems.isEmpty()) error_dialog(this, SECRET_NOT_SAVED_TITLE, problems.join(QLatin1Char('\n')));
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // A close asked again while the close path waits for the password store.
    if (closing_) {
        event->ignore();
        return;
    }
    // Without a Workbench to ask, nothing counts as unsaved and the question is skipped.
    const bool unsaved = workbench_.has_unsaved_changes && workbench_.has_unsaved_changes();
    if (unsaved && workbench_.close_popups) workbench_.close_popups();
    // Asked before anything is stopped, so when this returns false the window simply carries on
    // with its workers intact.
    if (unsaved &&
        !settle_unsaved_changes(this, QStringLiteral("Save before closing?"), workbench_.save,
                                QStringLiteral("Quivolt stays open so your changes are not lost."),
                                workbench_.discard)) {
        event->ignore();
        return;
    }
    // Raised around the wait because its event loop can deliver another close event into this same
    // function.
    closing_ = true;
    finish_secret_saves();
    closing_ = false;
    // The Workbench is shut down before the general thread drain below. Whatever it throws is
    // swallowed, so a failure there cannot keep the window open.
    if (workbench_.shutdown) {
        try {
            workbench_.shutdown();
        } catch (...) {
        }
    }
    stop_cloud_job_for_close();
    // A failed drain is noted at debug level only; the close is accepted all the same.
    try {
        stop_worker_threads(this);
    } catch (...) {
        qCDebug(lcMainWindow, "worker drain failed on close");
    }
    event->accept();
}

void MainWindow::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    // Catches every way of maximising, such as a key or the system, not just the caption button.
    // With the system's frame chrome_ is null and there is no button to update.
    if (event->type() == QEvent::WindowStateChange && chrome_) header->update_caption_state(isMaximized());
}

} // namespace qv
