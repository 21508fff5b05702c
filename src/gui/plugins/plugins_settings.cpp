/*
 * Provides the plugin settings page, the catalog dialog it opens and the two worker threads behind
 * them. Browsing starts a fetch thread; its result comes back to the page, which opens the dialog
 * on the fetched entries, and each confirmed install there runs a download thread. The workers
 * only fetch and download: enabling, reloading and uninstalling go through the plugin manager on
 * the GUI thread. Changes are announced with plugins_changed, and the page rebuilds its cards from
 * the manager's current list. Threads still running when a window closes are handed to
 * release_thread.
 */
#include "gui/plugins/plugins_settings.h"

#include "core/app/diagnostics.h"
#include "core/util/html.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/open_folder.h"
#include "gui/workers/thread_keeper.h"

#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace qv {

namespace pi = plugin_installer;

namespace {

// The selector names the frame's object name, so labels and buttons inside a card don't inherit
// the border. A frame using this style must therefore be named "pluginCard".
const char *const CARD_STYLE =
    "QFrame#pluginCard { background-color: %1; border: 1px solid %2; border-radius: 8px; }";

void message_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    run_modal(box);
}

// Cancel is both the default and the escape button, so pressing Enter at once or closing the box
// counts as a refusal. Only a click on Ok gives true.
bool ok_cancel(QWidget *parent, const QString &title, const QString &text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    run_modal(box);
    return box.clickedButton() == box.button(QMessageBox::Ok);
}

QLabel *wrapped(const QString &text, const QString &style, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setStyleSheet(style);
    return l;
}

// A scrolling column for cards, transparent over the window.
QScrollArea *card_scroller(QWidget *content, QWidget *parent) {
    auto *scroll = new QScrollArea(parent);
    // Lets the content follow the width of the viewport, so word-wrapped labels reflow; the
    // horizontal bar is switched off for the same reason.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area takes ownership here, which is why callers may create the content without a
    // parent.
    scroll->setWidget(content);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    content->setObjectName(QStringLiteral("cardColumn"));
    // Limited by object name, so the transparency doesn't spread to the cards inside the column.
    content->setStyleSheet(QStringLiteral("QWidget#cardColumn { background: transparent; }"));
    return scroll;
}

QFrame *card_frame(QWidget *parent) {
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("pluginCard"));
    card->setStyleSheet(QString::fromLatin1(CARD_STYLE).arg(css(Colors::SURFACE), css(Colors::BORDER)));
    return card;
}

QString name_line(const PluginManifest &m) {
    const QString tertiary = css(Colors::TEXT_TERTIARY);
    // The label shows rich text, so name and version are escaped to keep markup in a manifest from
    // being rendered. The three values go into one arg() call, which replaces in a single pass: a
    // plugin called "A%2" keeps its "%2".
    return QStringLiteral("<b>%1</b>&nbsp;&nbsp;<span style=\"color:%2\">v%3</span>")
        .arg(html_escape(QString::fromStdString(m.name)), tertiary, html_escape(QString::fromStdString(m.version)));
}

} // namespace

// Cuts at the first full stop followed by a space, strips trailing stops and adds one back. "Not
// affiliated. See the site." becomes "Not affiliated.", "Free to use..." becomes "Free to use.",
// and "Needs v1.2" is not cut inside the number. An empty notice would give a lone ".", so callers
// test for that first.
QString legal_notice_first_sentence(const QString &notice) {
    QString first = notice.section(QStringLiteral(". "), 0, 0);
    while (first.endsWith(QLatin1Char('.'))) first.chop(1);
    return first + QLatin1Char('.');
}

// Shows the first sentence to keep cards short; the full notice stays reachable as the tooltip.
QLabel *_legal_notice_label(const QString &notice, QWidget *parent) {
    auto *l = new QLabel(parent);
    l->setTextFormat(Qt::RichText);
    l->setWordWrap(true);
    l->setText(icons::icon_text(QStringLiteral("info"), legal_notice_first_sentence(notice),
                                css(Colors::TEXT_TERTIARY), 12));
    l->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    l->setToolTip(notice);
    return l;
}

// ---- workers --------------------------------------------------------------------------

PluginIndexFetchWorker::PluginIndexFetchWorker(QString url, pi::InstalledVersions installed, QObject *parent)
    : QThread(parent), url_(std::move(url)), installed_(std::move(installed)) {
    setObjectName(QStringLiteral("PluginIndexFetch"));
}

// Runs on the worker thread and leaves either the list or an error text in the object.
void PluginIndexFetchWorker::run() {
    run_guarded(objectName(), [this] {
        auto r = pi::fetch_index(url_, installed_);
        if (r.ok()) plugins_ = std::move(r).value();
        else error_ = r.error();
    });
    // Emitted after the fields are written and whatever the outcome, since the page waits for it
    // to re-enable its button. The receiver lives in the GUI thread, so the call is queued and
    // reads the fields when run() no longer changes them.
    emit fetched();
}

PluginInstallWorker::PluginInstallWorker(pi::RemotePlugin plugin, QString index_url, QString plugins_dir,
                                         QObject *parent)
    : QThread(parent), plugin_(std::move(plugin)), index_url_(std::move(index_url)),
      plugins_dir_(std::move(plugins_dir)) {
    setObjectName(QStringLiteral("PluginInstall"));
}

void PluginInstallWorker::run() {
    bool ok = false;
    // This text and ok = false stand if the guarded block ends before it has a result, so the
    // receiver still gets a usable message.
    QString text = QStringLiteral("Unexpected error while installing.");
    run_guarded(objectName(), [&] {
        const auto r = pi::download_plugin(plugin_, index_url_, plugins_dir_);
        ok = r.ok();
        // On success the text is the download's result, which on_installed passes to
        // finish_install; on failure it is the message for the user.
        text = ok ? *r : r.error();
    });
    emit finished_install(ok, text);
}

// ---- catalog window ---------------------------------------------------------------------

BrowseDatabaseDialog::BrowseDatabaseDialog(std::vector<pi::RemotePlugin> entries, QString index_url, QWidget *parent)
    : QDialog(parent), entries_(std::move(entries)), index_url_(std::move(index_url)) {
    setWindowTitle(QStringLiteral("Plugin Database"));
    setMinimumSize(560, 440);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(Spacing::MEDIUM);
    layout->addWidget(wrapped(QStringLiteral("Plugins below are provided separately from Quivolt and are not covered "
                                             "by its license. Review each plugin's notice before installing."),
                              label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY), this));

    // Created without a parent; card_scroller gives it to the scroll area below.
    auto *column = new QWidget;
    auto *column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(Spacing::MEDIUM);
    // buttons_ and cards_ grow in step with entries_, so one index addresses the entry, its button
    // and its card. Reordering or filtering one of them alone would install the wrong plugin.
    for (size_t i = 0; i < entries_.size(); ++i) {
        const pi::RemotePlugin &e = entries_[i];
        QFrame *card = card_frame(column);
        auto *card_layout = new QVBoxLayout(card);
        card_layout->setContentsMargins(Spacing::LARGE, Spacing::MEDIUM, Spacing::LARGE, Spacing::MEDIUM);
        auto *top = new QHBoxLayout;
        auto *name = new QLabel(name_line(e.manifest), card);
        name->setTextFormat(Qt::RichText);
        top->addWidget(name, 1);
        auto *button = new QPushButton(e.installed ? QStringLiteral("Installed") : QStringLiteral("Install"), card);
        button->setEnabled(!e.installed);
        // Push buttons in a dialog are auto-default, so Enter could otherwise start an install.
        button->setAutoDefault(false);
        if (!e.installed) button->setProperty("class", "primary");
        top->addWidget(button);
        card_layout->addLayout(top);
        if (!e.manifest.description.empty())
            card_layout->addWidget(wrapped(QString::fromStdString(e.manifest.description),
                                           label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY), card));
        if (!e.manifest.legal_notice.empty())
            card_layout->addWidget(_legal_notice_label(QString::fromStdString(e.manifest.legal_notice), card));
        column_layout->addWidget(card);
        // Captures the index rather than the loop's reference, which ends with this iteration.
        connect(button, &QPushButton::clicked, this, [this, i] { install(i); });
        buttons_.push_back(button);
        cards_.push_back(card);
    }
    // The stretch takes the spare height, so a few cards stay at the top in their natural size.
    column_layout->addStretch(1);
    layout->addWidget(card_scroller(column, this), 1);

    auto *bottom = new QHBoxLayout;
    bottom->addStretch(1);
    close_ = new QPushButton(QStringLiteral("Close"), this);
    close_->setAutoDefault(false);
    bottom->addWidget(close_);
    layout->addLayout(bottom);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
}

// Covers a dialog destroyed without passing through done(). Workers are its children, and Qt ends
// the program when a running QThread is destroyed, so they are released before the base class
// deletes the children.
BrowseDatabaseDialog::~BrowseDatabaseDialog() {
    for (QThread *t : findChildren<QThread *>(Qt::FindDirectChildrenOnly))
        if (t->isRunning()) release_thread(t, 0);
}

// Accepting, rejecting and closing the window all end up here, so this one override covers these
// ways out.
void BrowseDatabaseDialog::done(int result) {
    // Installs under way finish on their own; their results are dropped.
    for (QThread *t : findChildren<QThread *>(Qt::FindDirectChildrenOnly))
        if (t->isRunning()) release_thread(t, 0);
    QDialog::done(result);
}

// Linear search; with duplicate ids the first entry wins, and an unknown id gives null.
QPushButton *BrowseDatabaseDialog::install_button(const std::string &plugin_id) const {
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].manifest.id == plugin_id) return buttons_[i];
    return nullptr;
}

QWidget *BrowseDatabaseDialog::card(const std::string &plugin_id) const {
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].manifest.id == plugin_id) return cards_[i];
    return nullptr;
}

// Asks for consent with the full legal notice, then starts a download thread for this entry.
// Installs of different entries may overlap, as just the clicked button is disabled.
void BrowseDatabaseDialog::install(size_t index) {
    const pi::RemotePlugin &e = entries_[index];
    const QString text =
        QStringLiteral("Install '%1'?\n\n%2\n\nPlugins are not part of, or covered by, the Quivolt license and run with "
                       "the same access as the app. Only install plugins you trust.")
            .arg(QString::fromStdString(e.manifest.name), QString::fromStdString(e.manifest.legal_notice));
    // Nothing has been changed up to here, so a refusal leaves the card as it was.
    if (!ok_cancel(this, QStringLiteral("Install Plugin"), text)) return;
    QPushButton *button = buttons_[index];
    button->setEnabled(false);
    button->setText(QStringLiteral("Installing…"));
    // The worker receives its own copy of the entry, and the user folder is read here, so the
    // thread needs neither the dialog's list nor the plugin manager.
    auto *worker = new PluginInstallWorker(e, index_url_, get_plugin_manager().folders().user, this);
    // With the dialog as context, the result is delivered in the GUI thread, and the connection
    // ends with the dialog.
    connect(worker, &PluginInstallWorker::finished_install, this,
            [this, index](bool ok, const QString &text) { on_installed(index, ok, text); });
    // The worker deletes itself once its thread has ended; deleting it in on_installed could hit a
    // thread that is still winding down.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// Second half of an install, in the GUI thread: completes a successful download or makes the entry
// available for another try.
void BrowseDatabaseDialog::on_installed(size_t index, bool ok, const QString &text) {
    const pi::RemotePlugin &e = entries_[index];
    // The plugin manager belongs to this thread: enable and reload here.
    const QString message = ok ? pi::finish_install(e.manifest, text) : text;
    QPushButton *button = buttons_[index];
    if (ok) {
        button->setText(QStringLiteral("Installed"));
        button->setEnabled(false);
        button->setProperty("class", QVariant());
        // Qt doesn't re-evaluate style sheet rules when a dynamic property changes. Unpolishing
        // and polishing again makes the button lose its "primary" look.
        button->style()->unpolish(button);
        button->style()->polish(button);
        changed_ = true;
        // Announced before the message box, so listeners learn of the new plugin without waiting
        // for the user to close it.
        emit plugins_changed();
    } else {
        button->setText(QStringLiteral("Install"));
        button->setEnabled(true);
    }
    message_box(this, QMessageBox::Information, QStringLiteral("Install Plugin"), message);
}

// ---- card ----------------------------------------------------------------------------------

PluginCard::PluginCard(const LoadedPluginInfo &info, QWidget *parent) : QFrame(parent), id_(info.manifest.id) {
    // Shows one plugin and reports clicks as signals carrying its id. The card changes nothing
    // itself; the page acts and then builds new cards.
    setObjectName(QStringLiteral("pluginCard"));
    setStyleSheet(QString::fromLatin1(CARD_STYLE).arg(css(Colors::SURFACE), css(Colors::BORDER)));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Spacing::LARGE, Spacing::MEDIUM, Spacing::LARGE, Spacing::MEDIUM);
    layout->setSpacing(Spacing::SMALL);

    auto *top = new QHBoxLayout;
    QString line = name_line(info.manifest);
    // The two tags are independent, so a built-in device plugin shows both.
    if (info.builtin)
        line += QStringLiteral("&nbsp;&nbsp;<span style=\"color:%1\">• Built-in</span>").arg(css(Colors::TEXT_TERTIARY));
    if (info.manifest.category == "device")
        line += QStringLiteral("&nbsp;&nbsp;<span style=\"color:%1\">• Device (Rig tab)</span>")
                    .arg(css(Colors::ACCENT_PRIMARY));
    name_ = new QLabel(line, this);
    name_->setTextFormat(Qt::RichText);
    top->addWidget(name_, 1);
    enabled_ = new QCheckBox(QStringLiteral("Enabled"), this);
    // Set before the toggled signal is connected below. In the other order, building the card of
    // an enabled plugin would count as a user toggle and start a reload and rebuild from within
    // rebuild_list.
    enabled_->setChecked(info.enabled);
    top->addWidget(enabled_);
    uninstall_ = new QPushButton(QStringLiteral("Uninstall"), this);
    uninstall_->setAutoDefault(false);
    uninstall_->setEnabled(info.user_installed);
    // The built-in text takes precedence; other plugins that the user didn't install get the
    // second one. A user-installed plugin without the built-in flag needs no explanation, as its
    // button works.
    if (info.builtin)
        uninstall_->setToolTip(QStringLiteral("Built-in plugin - bundled with the app; disable it instead of uninstalling."));
    else if (!info.user_installed)
        uninstall_->setToolTip(QStringLiteral("Bundled plugin (dev) - cannot uninstall"));
    top->addWidget(uninstall_);
    layout->addLayout(top);

    if (!info.manifest.description.empty())
        layout->addWidget(wrapped(QString::fromStdString(info.manifest.description),
                                  label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY), this));
    // The error and legal labels are created just when there is text, so code that uses these
    // pointers must allow for a missing label.
    if (!info.error.empty()) {
        error_ = new QLabel(this);
        error_->setTextFormat(Qt::RichText);
        error_->setWordWrap(true);
        error_->setText(icons::icon_text(QStringLiteral("alert-triangle"), QString::fromStdString(info.error),
                                         css(Colors::ERROR), 12));
        error_->setStyleSheet(label_style(css(Colors::ERROR), Fonts::SIZE_SMALL));
        layout->addWidget(error_);
    }
    if (!info.manifest.legal_notice.empty()) {
        legal_ = _legal_notice_label(QString::fromStdString(info.manifest.legal_notice), this);
        layout->addWidget(legal_);
    }

    // Copied for the lambda, because info is a reference that need not outlive the constructor.
    const QString name = QString::fromStdString(info.manifest.name);
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) { emit enable_toggled(id_, on); });
    connect(uninstall_, &QPushButton::clicked, this, [this, name] { emit uninstall_clicked(id_, name); });
}

// ---- page ----------------------------------------------------------------------------------

PluginsSettingsWidget::PluginsSettingsWidget(QWidget *parent) : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(Spacing::LARGE);

    auto *banner = new QFrame(this);
    banner->setObjectName(QStringLiteral("pluginBanner"));
    banner->setStyleSheet(QStringLiteral("QFrame#pluginBanner { background-color: %1; border: 1px solid %2; "
                                         "border-radius: 8px; }")
                              .arg(Colors::alpha(css(Colors::WARNING), 0.12), css(Colors::WARNING)));
    auto *banner_layout = new QVBoxLayout(banner);
    banner_layout->setContentsMargins(Spacing::LARGE, Spacing::MEDIUM, Spacing::LARGE, Spacing::MEDIUM);
    banner_layout->addWidget(wrapped(QStringLiteral("Plugins are separate from Quivolt"),
                                     label_style(css(Colors::WARNING), Fonts::SIZE_BODY, 700), banner));
    banner_layout->addWidget(wrapped(
        QStringLiteral("Plugins extend Quivolt with functionality that is NOT part of the product and is NOT covered by "
                       "the Quivolt license. They are legally distinct, provided by third parties, and used entirely at "
                       "your own discretion and risk."),
        label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_BODY), banner));
    layout->addWidget(banner);

    auto *buttons = new QHBoxLayout;
    browse_ = new QPushButton(QStringLiteral("Browse Plugin Database…"), this);
    install_file_ = new QPushButton(QStringLiteral("Install from File…"), this);
    open_folder_ = new QPushButton(QStringLiteral("Open Plugins Folder"), this);
    for (QPushButton *b : {browse_, install_file_, open_folder_}) {
        // If the page sits in a dialog, Enter typed in the URL field would otherwise press one of
        // these buttons.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto *url_row = new QHBoxLayout;
    url_row->addWidget(new QLabel(QStringLiteral("Database URL:"), this));
    url_ = new QLineEdit(pi::get_index_url(), this);
    url_row->addWidget(url_, 1);
    layout->addLayout(url_row);

    layout->addWidget(wrapped(QStringLiteral("Installed plugins"),
                              label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_LARGE, 600), this));
    // The list and its layout must exist before rebuild_list() runs at the end of this
    // constructor; card_scroller then takes ownership of the parentless widget.
    list_ = new QWidget;
    list_layout_ = new QVBoxLayout(list_);
    list_layout_->setContentsMargins(0, 0, 0, 0);
    list_layout_->setSpacing(Spacing::MEDIUM);
    layout->addWidget(card_scroller(list_, this), 1);

    connect(browse_, &QPushButton::clicked, this, &PluginsSettingsWidget::browse);
    connect(install_file_, &QPushButton::clicked, this, &PluginsSettingsWidget::install_from_file);
    connect(open_folder_, &QPushButton::clicked, this, &PluginsSettingsWidget::open_plugins_folder);
    // Fires on Enter or when the field loses focus, so the URL is stored once per edit and not for
    // each key typed.
    connect(url_, &QLineEdit::editingFinished, this, [this] { pi::set_index_url(url_->text().trimmed()); });
    rebuild_list();
}

// A fetch may still be running when the page goes away. It is a child of the page, so it has to be
// released before the base class deletes the children.
PluginsSettingsWidget::~PluginsSettingsWidget() {
    for (QThread *t : findChildren<QThread *>(Qt::FindDirectChildrenOnly))
        if (t->isRunning()) release_thread(t, 0);
}

// Replaces all rows with new ones made from the manager's current list. Pointers to earlier cards
// must not be kept across this call.
void PluginsSettingsWidget::rebuild_list() {
    // Old rows go later: this may run inside a signal of one of their boxes.
    while (QLayoutItem *item = list_layout_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Deferred deletion waits for the event loop, so the old row is hidden at once to keep
            // it from showing among the new ones.
            w->hide();
            w->deleteLater();
        }
        // takeAt() passes ownership of the layout item but not of its widget, so the two are
        // disposed of separately. The stretch is an item without a widget.
        delete item;
    }
    // The label it pointed to is now due for deletion; it is set again just when the list is
    // empty.
    empty_ = nullptr;
    const std::vector<LoadedPluginInfo> plugins = get_plugin_manager().installed_plugins();
    if (plugins.empty()) {
        empty_ = wrapped(QStringLiteral("No plugins installed. Browse the database or install from a file."),
                         label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_BODY), list_);
        list_layout_->addWidget(empty_);
    }
    for (const LoadedPluginInfo &info : plugins) {
        auto *card = new PluginCard(info, list_);
        connect(card, &PluginCard::enable_toggled, this, &PluginsSettingsWidget::toggle);
        connect(card, &PluginCard::uninstall_clicked, this, &PluginsSettingsWidget::uninstall);
        list_layout_->addWidget(card);
    }
    // The loop above removed the previous stretch along with the rows, so it is added anew.
    list_layout_->addStretch(1);
}

// Reads the cards from the layout in display order. The cast yields null for the stretch and the
// empty-list label, and cards awaiting deletion have already left the layout.
std::vector<PluginCard *> PluginsSettingsWidget::cards() const {
    std::vector<PluginCard *> out;
    for (int i = 0; i < list_layout_->count(); ++i)
        if (auto *card = qobject_cast<PluginCard *>(list_layout_->itemAt(i)->widget())) out.push_back(card);
    return out;
}

PluginCard *PluginsSettingsWidget::card(const std::string &plugin_id) const {
    for (PluginCard *c : cards())
        if (c->plugin_id() == plugin_id) return c;
    return nullptr;
}

// Records the change and passes it on. It doesn't rebuild the list, so callers do that themselves.
void PluginsSettingsWidget::mark_changed() {
    changed_ = true;
    emit plugins_changed();
}

// The new state is stored first, so that the reload works from it. The rebuild comes last and
// picks up what the reload produced, including an error text for the card.
void PluginsSettingsWidget::toggle(const std::string &plugin_id, bool on) {
    PluginManager &manager = get_plugin_manager();
    manager.set_enabled(plugin_id, on);
    manager.reload();
    mark_changed();
    rebuild_list();
}

void PluginsSettingsWidget::uninstall(const std::string &plugin_id, const QString &name) {
    if (!confirm(this, QStringLiteral("Uninstall Plugin"), QStringLiteral("Remove '%1'?").arg(name))) return;
    const auto r = pi::uninstall(plugin_id);
    // A failed removal shows its reason and announces no change.
    if (r.ok()) mark_changed();
    else message_box(this, QMessageBox::Warning, QStringLiteral("Uninstall"), r.error());
    // Runs after a failure too, so the cards match what the manager now reports.
    rebuild_list();
}

void PluginsSettingsWidget::install_from_file() {
    const QString chosen = choose_open_file(this, QStringLiteral("Select Plugin File"), QString(),
                                            QStringLiteral("Quivolt plugins (*%1)").arg(pi::plugin_file_suffix()));
    // An empty path means the file dialog was cancelled.
    if (chosen.isEmpty()) return;
    const QString text = QStringLiteral("Plugins run with the same access as Quivolt and are not part of, or covered "
                                        "by, the Quivolt license. Only install plugins you trust.\n\nInstall from:\n%1")
                             .arg(chosen);
    if (!ok_cancel(this, QStringLiteral("Install Plugin"), text)) return;
    // Runs directly in the GUI thread, unlike the catalog's downloads, and returns either a text
    // to show or an error.
    const auto r = pi::install_from_file(chosen);
    message_box(this, QMessageBox::Information, QStringLiteral("Install Plugin"), r.ok() ? *r : r.error());
    if (r.ok()) mark_changed();
    rebuild_list();
}

void PluginsSettingsWidget::open_plugins_folder() {
    const QString folder = get_plugin_manager().folders().user;
    // Creates the folder if it is missing, so there is something to open before the first install.
    QDir().mkpath(folder);
    // If the folder can't be opened, the box gives its path in the platform's notation, so the
    // user can go there by hand.
    if (const Status opened = open_folder(folder); !opened)
        message_box(this, QMessageBox::Information, QStringLiteral("Plugins Folder"),
                    QStringLiteral("%1\n\n(Could not open automatically: %2)")
                        .arg(QDir::toNativeSeparators(folder), opened.error()));
}

void PluginsSettingsWidget::browse() {
    // A non-null pointer means a fetch is under way, so at most one runs at a time.
    if (fetch_) return;
    const QString url = url_->text().trimmed();
    // Stored here as well, since a click on the button need not have ended the edit in the URL
    // field.
    pi::set_index_url(url);
    browse_->setEnabled(false);
    browse_->setText(QStringLiteral("Fetching…"));
    // The installed versions are collected here in the GUI thread and handed over, so the worker
    // doesn't touch the plugin manager.
    fetch_ = new PluginIndexFetchWorker(url, pi::installed_versions(get_plugin_manager()), this);
    connect(fetch_, &PluginIndexFetchWorker::fetched, this, &PluginsSettingsWidget::on_fetched);
    connect(fetch_, &QThread::finished, fetch_, &QObject::deleteLater);
    fetch_->start();
}

void PluginsSettingsWidget::on_fetched() {
    PluginIndexFetchWorker *worker = fetch_;
    // Cleared before the boxes below run their event loops: the worker deletes itself after
    // finishing, and a pointer left here would dangle and block later fetches.
    fetch_ = nullptr;
    browse_->setEnabled(true);
    browse_->setText(QStringLiteral("Browse Plugin Database…"));
    if (!worker) return;
    if (!worker->error().isEmpty()) {
        message_box(this, QMessageBox::Warning, QStringLiteral("Plugin Database"), worker->error());
        return;
    }
    if (worker->plugins().empty()) {
        message_box(this, QMessageBox::Information, QStringLiteral("Plugin Database"),
                    QStringLiteral("No plugins available in the database."));
        return;
    }
    const QString url = url_->text().trimmed();
    // The dialog takes its own copy of the entries before its event loop starts. The worker may be
    // deleted during that loop, so it must not be used after this line. An empty URL field falls
    // back to the configured address.
    BrowseDatabaseDialog dialog(worker->plugins(), url.isEmpty() ? pi::get_index_url() : url, this);
    // Each install is passed on as it happens, while the dialog is still open.
    connect(&dialog, &BrowseDatabaseDialog::plugins_changed, this, &PluginsSettingsWidget::mark_changed);
    // A runner that has been set takes the place of the modal loop and decides how the dialog is
    // run.
    if (catalog_runner_) catalog_runner_(dialog);
    else dialog.exec();
    // The dialog's signal reaches mark_changed, which leaves the rows alone, so newly installed
    // plugins appear here once the dialog has ended.
    rebuild_list();
}

} // namespace qv
