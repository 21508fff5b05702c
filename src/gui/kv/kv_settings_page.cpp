/*
 * Edits a list of download accounts in memory and writes it out on save. The constructor reads the
 * accounts and notes beside each what the credential store gave. Each row then writes straight
 * into its account through a pointer, so a change to the list itself has to be followed by
 * rebuild_rows. accounts_, stored_ and rows_ are matched by index and must stay in step. Names,
 * user names and enabled flags go to QSettings as JSON, while passwords go through set_secret
 * under an entry derived from the user name.
 */
#include "gui/kv/kv_settings_page.h"

#include "core/app/secrets.h"
#include "core/plugins/plugin_context.h"
#include "gui/theme/theme.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/notify.h"

#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcKVPage, "kv.settings")

namespace qv::kv {

// The account is borrowed, not owned: the row writes into it on every edit, so it must stay at the
// same address for as long as the row is in use.
KVAccountRowWidget::KVAccountRowWidget(KVAccount *account, QWidget *parent) : QFrame(parent), account_(account) {
    setObjectName(QStringLiteral("kvAccountRow"));
    setStyleSheet(QStringLiteral("QFrame#kvAccountRow { background: %1; border: 1px solid %2; border-radius: 6px; }")
                      .arg(QLatin1String(Colors::SURFACE), QLatin1String(Colors::BORDER)));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(Spacing::MEDIUM, Spacing::SMALL, Spacing::MEDIUM, Spacing::SMALL);
    enabled_box = new QCheckBox(this);
    enabled_box->setChecked(account->enabled);
    name_edit = new QLineEdit(account->name, this);
    name_edit->setPlaceholderText(QStringLiteral("Account name"));
    name_edit->setMaximumWidth(110);
    username_edit = new QLineEdit(account->username, this);
    username_edit->setPlaceholderText(QStringLiteral("you@example.com"));
    password_edit = new QLineEdit(account->password, this);
    password_edit->setPlaceholderText(QStringLiteral("Password"));
    password_edit->setEchoMode(QLineEdit::Password);
    delete_button = new QPushButton(QStringLiteral("\u2715"), this);
    delete_button->setFixedSize(24, 24);
    for (QWidget *w : {static_cast<QWidget *>(enabled_box), static_cast<QWidget *>(name_edit),
                       static_cast<QWidget *>(username_edit), static_cast<QWidget *>(password_edit),
                       static_cast<QWidget *>(delete_button)})
        row->addWidget(w);

    // Connected after the fields are filled, so loading the stored values neither writes them back
    // nor emits changed.
    connect(enabled_box, &QCheckBox::toggled, this, [this](bool on) {
        account_->enabled = on;
        emit changed();
    });
    connect(name_edit, &QLineEdit::textChanged, this, [this](const QString &t) {
        account_->name = t;
        emit changed();
    });
    connect(username_edit, &QLineEdit::textChanged, this, [this](const QString &t) {
        account_->username = t;
        emit changed();
    });
    connect(password_edit, &QLineEdit::textChanged, this, [this](const QString &t) {
        account_->password = t;
        emit changed();
    });
    // The row does not remove itself. The page owns the list and decides, since it may keep the
    // last row.
    connect(delete_button, &QPushButton::clicked, this, [this] { emit delete_requested(this); });
}

KVSettingsPage::KVSettingsPage(QWidget *parent) : QWidget(parent) {
    QSettings settings;
    if (!settings.value(QStringLiteral("kv_accounts"), QString()).toString().isEmpty())
        accounts_ = read_kv_accounts(settings);
    else
        accounts_ = load_kv_accounts(settings);
    // The page keeps at least one account so there is a row to type in; _delete_account holds to
    // the same minimum.
    if (accounts_.empty()) accounts_.push_back(KVAccount::create_default());
    for (const KVAccount &a : accounts_) {
        // Remembers which user names had an entry at load time. save_settings compares this list
        // with the names still in use to find passwords to remove.
        if (!a.username.isEmpty()) loaded_usernames_ << a.username;
        stored_.push_back({a.username, a.password});
    }
    // A password the store had not read yet comes in later (on this thread, after this constructor).
    connect(&secret_events(), &SecretEvents::arrived, this, [this](const QString &name) { _on_secret_arrived(name); });

    auto *outer = new QVBoxLayout(this);
    auto *header = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Karaoke Version Accounts"), this);
    QFont f = title->font();
    f.setPixelSize(Fonts::SIZE_LARGE);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    header->addWidget(title);
    header->addStretch();
    add_button = new QPushButton(QStringLiteral("+ Add"), this);
    header->addWidget(add_button);
    outer->addLayout(header);

    auto *note = new QLabel(
        QStringLiteral("Accounts are tried in order. If a song isn't purchased on one account, the next is tried."), this);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                            .arg(QLatin1String(Colors::TEXT_TERTIARY))
                            .arg(Fonts::SIZE_TINY));
    outer->addWidget(note);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setMaximumHeight(200);
    auto *holder = new QWidget(scroll);
    rows_layout_ = new QVBoxLayout(holder);
    rows_layout_->setSpacing(6);
    rows_layout_->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(holder);
    outer->addWidget(scroll);

    outer->addWidget(new QLabel(QStringLiteral("Download Directory"), this));
    auto *path_row = new QHBoxLayout;
    // Used when no path has been saved yet. A path saved as empty is shown empty.
    const QString fallback = QDir(QDir(QDir::homePath()).filePath(QStringLiteral("Downloads"))).filePath(QStringLiteral("KV_Tracks"));
    path_edit = new QLineEdit(settings.value(QStringLiteral("kv_download_path"), fallback).toString(), this);
    browse_button = new QPushButton(QStringLiteral("..."), this);
    browse_button->setFixedWidth(36);
    path_row->addWidget(path_edit);
    path_row->addWidget(browse_button);
    outer->addLayout(path_row);
    async_box = new QCheckBox(QStringLiteral("Parallel page fetching (async, experimental)"), this);
    async_box->setChecked(settings.value(QStringLiteral("kv_experimental_async_paging"), false).toBool());
    outer->addWidget(async_box);
    outer->addStretch();

    // The qv:: prefix is needed because the plain name finds the member being assigned here.
    choose_folder = [this](const QString &t, const QString &start) { return qv::choose_folder(this, t, start); };
    connect(add_button, &QPushButton::clicked, this, [this] { _add_account(); });
    connect(browse_button, &QPushButton::clicked, this, [this] {
        // Calls the member at click time, so a function assigned after construction is the one
        // that answers.
        const QString chosen = choose_folder(QStringLiteral("Select Download Folder"), path_edit->text());
        // An empty answer leaves the current path alone.
        if (!chosen.isEmpty()) path_edit->setText(chosen);
    });
    // Comes last because the rows are placed in rows_layout_, which is created above.
    rebuild_rows();
}

void KVSettingsPage::rebuild_rows() {
    // Old rows point into the account list, which may have moved: they go at once.
    for (KVAccountRowWidget *r : rows_) {
        r->disconnect(this);
        r->blockSignals(true);
        r->hide();
        // Deletion is deferred because this can run inside the row's own delete_requested signal,
        // and destroying the sender there would pull it away from under its handler.
        r->deleteLater();
    }
    rows_.clear();
    // Iterates by reference since each row keeps the address of the element; with a copy the edits
    // would be lost.
    for (KVAccount &a : accounts_) {
        auto *row = new KVAccountRowWidget(&a, rows_layout_->parentWidget());
        connect(row, &KVAccountRowWidget::delete_requested, this, [this](KVAccountRowWidget *r) { _delete_account(r); });
        rows_layout_->addWidget(row);
        rows_.push_back(row);
    }
}

void KVSettingsPage::_on_secret_arrived(const QString &name) {
    // Goes through all the accounts without stopping at a match, as two of them may share a user
    // name and so a password entry.
    for (size_t i = 0; i < accounts_.size() && i < rows_.size(); ++i) {
        Stored &held = stored_[i];
        if (held.username.isEmpty() || kv_password_entry(held.username) != name) continue;
        if (accounts_[i].password != held.password) continue;  // the user's own text stays
        // Updated before setText, whose textChanged handler copies the same text into the account.
        // Both sides then agree, and Save still treats the password as untouched.
        held.password = get_secret(name);
        rows_[i]->password_edit->setText(held.password);
    }
}

void KVSettingsPage::_add_account() {
    KVAccount a;
    // With two accounts present the new one becomes "Account 3". The name is just a label, since
    // passwords are filed by user name.
    a.name = QStringLiteral("Account %1").arg(accounts_.size() + 1);
    a.enabled = true;
    accounts_.push_back(a);
    // The empty entry keeps the indexes aligned. Having no stored user name, it is skipped when
    // secrets arrive, and Save writes the password once a user name is typed.
    stored_.push_back({});
    rebuild_rows();
}

void KVSettingsPage::_delete_account(KVAccountRowWidget *row) {
    // Turns the row into an index that is valid for all three lists. A row that is no longer
    // listed is ignored.
    const auto it = std::find(rows_.begin(), rows_.end(), row);
    if (it == rows_.end()) return;
    const size_t index = size_t(it - rows_.begin());
    // The account name and the enabled flag are kept. If the cleared user name was loaded from the
    // settings, the next Save finds it unused and removes its password.
    if (accounts_.size() == 1) {
        // The last row stays, emptied.
        row->username_edit->clear();
        row->password_edit->clear();
        accounts_[0].username.clear();
        accounts_[0].password.clear();
        return;
    }
    accounts_.erase(accounts_.begin() + qsizetype(index));
    stored_.erase(stored_.begin() + qsizetype(index));
    rebuild_rows();
}

// Writes the settings first and the passwords second, so after a refused password the account
// list, folder and switch are already saved and only the return value reports the failure.
bool KVSettingsPage::save_settings() {
    QSettings settings;
    ojson stored = ojson::array();
    for (const KVAccount &a : accounts_)
        stored.push_back({{"name", a.name.toStdString()}, {"username", a.username.toStdString()}, {"enabled", a.enabled}});
    settings.setValue(QStringLiteral("kv_accounts"), QString::fromStdString(dump_json(stored, -1)));
    settings.setValue(QStringLiteral("kv_download_path"), path_edit->text());
    settings.setValue(QStringLiteral("kv_experimental_async_paging"), async_box->isChecked());
    QStringList in_use;
    QStringList refused;
    for (size_t i = 0; i < accounts_.size(); ++i) {
        const KVAccount &a = accounts_[i];
        // An account without a user name is still saved in the list, but there is no entry to file
        // its password under.
        if (a.username.isEmpty()) continue;
        in_use << a.username;
        // Untouched, the field may stand for a password not read yet: the store keeps its own.
        if (a.username == stored_[i].username && a.password == stored_[i].password) continue;
        // A refusal does not end the loop: the other passwords are still tried, and the failures
        // are gathered into one dialog.
        if (const auto st = set_secret(kv_password_entry(a.username), a.password); !st.ok()) {
            qCWarning(lcKVPage, "Could not store the password of %s: %s", qUtf8Printable(a.name), qUtf8Printable(st.error()));
            refused << a.name + QStringLiteral(": ") + st.error();
        }
    }
    // Covers renamed accounts as well as deleted ones, since in both cases the old user name drops
    // out of in_use. If another account still has that name, the password stays. A failure here is
    // logged and does not change the result.
    for (const QString &gone : loaded_usernames_)
        if (!in_use.contains(gone))
            if (const auto st = set_secret(kv_password_entry(gone), QString()); !st.ok())
                qCWarning(lcKVPage, "Could not remove a deleted account's password: %s", qUtf8Printable(st.error()));
    if (refused.isEmpty()) return true;
    error_dialog(this, QStringLiteral("Password Not Saved"), refused.join(QLatin1Char('\n')));
    return false;
}

QWidget *make_settings_page(QWidget *parent) { return new KVSettingsPage(parent); }

void provide_kv_plugin_parts() {
    // The function runs when the host asks for the parts, and each run creates a new download
    // source.
    set_host_parts_provider("kv", [] {
        IPluginContext::HostParts parts;
        parts.download_source = std::make_shared<KVDownloadSource>();
        // The page crosses the plugin interface as void *, converted from QWidget *, so the
        // receiver has to cast it back to exactly that type.
        parts.settings_page = [](void *parent) -> void * { return make_settings_page(static_cast<QWidget *>(parent)); };
        return parts;
    });
}

} // namespace qv::kv
