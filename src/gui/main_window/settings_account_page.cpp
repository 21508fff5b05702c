// The Account and Google Drive pages of the Settings window. Sign-in,
// sign-out, the balance refresh and the Drive connection act at once; the
// sign-in and balance run on the program's worker thread, the Drive connect
// on a thread the window owns.
#include "gui/main_window/settings_dialog.h"

#include "core/net/credits.h"
#include "core/util/worker_thread.h"
#include "gui/main_window/settings_page_kit.h"
#include "gui/theme/theme.h"
#include "gui/workers/oauth_worker.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

using namespace settings_kit;

// ---- Account ---------------------------------------------------------------------

QWidget *SettingsDialog::_create_account_tab(QWidget *parent) {
    // Builds the widgets for both the signed-in and the signed-out state once; _refresh_account_ui
    // later shows or hides them, so signing in or out does not rebuild the page.
    auto *page = new QWidget(parent);
    QVBoxLayout *layout = page_layout(page);

    layout->addWidget(_create_label(QStringLiteral("Quivolt Account")));
    layout->addWidget(small_text(QStringLiteral("An account is optional. It pays for the AI tools with credits - "
                                                "nothing else to set up. If you would rather use your own provider "
                                                "keys, enter them on the AI and Guide Voice pages instead.")));
    account_status_line = status_line();
    layout->addWidget(account_status_line);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(Spacing::MEDIUM);
    sign_in_button = _create_connect_button(QStringLiteral("Sign in"));
    sign_in_button->setToolTip(QStringLiteral("Sign in / create your Quivolt account in your browser"));
    connect(sign_in_button, &QPushButton::clicked, this, &SettingsDialog::_connect_quivolt);
    sign_out_button = _create_secondary_button(QStringLiteral("Sign out"));
    connect(sign_out_button, &QPushButton::clicked, this, &SettingsDialog::_sign_out_quivolt);
    buttons->addWidget(sign_in_button);
    buttons->addWidget(sign_out_button);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // The balance, its buttons and the explanation share one container, so a single setVisible
    // call hides them all when nobody is signed in.
    credits_group = new QWidget(page);
    QVBoxLayout *credits = bare_column(credits_group);
    credits->addSpacing(Spacing::LARGE);
    credits->addWidget(_create_label(QStringLiteral("AI Credits")));
    balance_label = new QLabel(credits_group);
    balance_label->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_LARGE, 700));
    credits->addWidget(balance_label);
    auto *credit_buttons = new QHBoxLayout;
    credit_buttons->setSpacing(Spacing::MEDIUM);
    buy_credits_button = _create_connect_button(QStringLiteral("Buy credits…"));
    buy_credits_button->setToolTip(QStringLiteral("Top up your AI credits on your Quivolt account page"));
    connect(buy_credits_button, &QPushButton::clicked, this, [] {
        const BrowserOpener &open = SettingsDialog::connection_seams().browser;
        // The replaceable opener wins when one is set, otherwise the system browser is used. Both
        // results are cast to void, which also gives the two branches of the conditional the same
        // type.
        open ? (void)open(BUY_CREDITS_URL()) : (void)open_system_browser(BUY_CREDITS_URL());
    });
    refresh_credits_button = _create_secondary_button(QStringLiteral("Refresh"));
    connect(refresh_credits_button, &QPushButton::clicked, this, &SettingsDialog::_refresh_credits_async);
    credit_buttons->addWidget(buy_credits_button);
    credit_buttons->addWidget(refresh_credits_button);
    credit_buttons->addStretch(1);
    credits->addLayout(credit_buttons);
    credits->addWidget(small_text(QStringLiteral(
        "Credits power Quivolt AI - transcription & lyric sync, track cleanup, and guide voices. Only real usage is "
        "charged; a typical song uses 5–12 credits.")));
    layout->addWidget(credits_group);
    _build_cloud_block(layout);
    layout->addStretch(1);

    // This must come after the widgets above and the cloud block, because it sets the visibility
    // of both buttons, credits_group and cloud_group without null checks.
    _refresh_account_ui();
    // _refresh_account_ui has already shown the cached balance; this asks for a current one in the
    // background.
    if (account_client()->is_signed_in()) _refresh_credits_async();
    return page;
}

void SettingsDialog::_refresh_account_ui() {
    const bool signed_in = account_client()->is_signed_in();
    // Clears whatever the last sign-in left on the line, such as "Starting…" or an error. A
    // message meant to stay must therefore be set after this call.
    _set_status(account_status_line, QString(), css(Colors::TEXT_SECONDARY));
    sign_in_button->setVisible(!signed_in);
    sign_out_button->setVisible(signed_in);
    credits_group->setVisible(signed_in);
    cloud_group->setVisible(signed_in);
    // Signed out, the balance and cloud usage are hidden, so neither is read.
    if (!signed_in) return;
    _update_credits_label();
    _refresh_cloud_usage();
}

void SettingsDialog::_update_credits_label() {
    const std::optional<qint64> balance = cached_balance();
    // The test is whether a balance is cached, not whether it is above zero: a cached 0 is still
    // shown as a number of credits, and an empty optional gives "-".
    balance_label->setText(balance ? QStringLiteral("Balance: %1 credits").arg(grouped(*balance))
                                   : QStringLiteral("Balance: -"));
}

void SettingsDialog::_connect_quivolt() {
    // auth_running_ stays true until the worker reports finished, which keeps this to one sign-in
    // at a time even if the button is enabled again earlier.
    if (auth_running_) return;
    sign_in_button->setEnabled(false);
    _set_status(account_status_line, QStringLiteral("Starting…"), css(Colors::TEXT_SECONDARY));
    // The worker gets no parent because it is handed to a worker thread and is not owned by the
    // window. After it has finished, auth_worker_ must not be followed, which is what the guard
    // below is for.
    auto *worker = new QuivoltAuthWorker;
    const ConnectionSeams &seams = connection_seams();
    if (seams.browser) worker->set_browser_opener(seams.browser);
    if (seams.sign_in) worker->set_tuning(*seams.sign_in);
    // The guard is shared between the window and the lambda on the worker's finished signal, so it
    // lives as long as either side needs it, whichever goes first.
    auto guard = std::make_shared<HostedGuard>();
    connect(
        worker, &HostedWorker::finished, worker,
        [guard] {
            // The direct connection runs this in the thread that emits finished, at that moment,
            // without waiting for the GUI event loop. Taking the mutex makes it wait for a cancel
            // call in progress, so the worker cannot get past its finish while _cancel_sign_in is
            // using it. A queued connection would set gone too late.
            std::lock_guard lock(guard->mutex);
            guard->gone = true;
        },
        Qt::DirectConnection);
    // With the window as context object, these handlers run on its thread and are disconnected
    // when it is destroyed, so a worker that outlasts the window does not call into it.
    connect(worker, &QuivoltAuthWorker::status, this,
            [this](const QString &text) { _set_status(account_status_line, text, css(Colors::TEXT_SECONDARY)); });
    connect(worker, &QuivoltAuthWorker::success, this, [this] {
        sign_in_button->setEnabled(true);
        // Also wipes the progress text from the status line, since the refresh clears it.
        _refresh_account_ui();
    });
    connect(worker, &QuivoltAuthWorker::error, this, [this](const QString &text) {
        sign_in_button->setEnabled(true);
        // The account display is not refreshed here, because that would erase this error text
        // straight away.
        _set_status(account_status_line, text, css(Colors::ERROR), QStringLiteral("x"));
    });
    connect(worker, &HostedWorker::finished, this, [this] { auth_running_ = false; });
    auth_worker_ = worker;
    auth_guard_ = guard;
    // Set before the worker starts: if a runner finished the worker inside start, setting the flag
    // afterwards would leave it true and block later sign-ins.
    auth_running_ = true;
    (seams.workers ? *seams.workers : background_workers()).start(worker);
}

void SettingsDialog::_cancel_sign_in() {
    // No guard means no sign-in was started from this window. After one has ended the guard stays,
    // with gone set, so auth_worker_ is left alone.
    if (!auth_guard_) return;
    // The lock is held across both the test and the cancel call; releasing it between them would
    // let the worker finish and leave the pointer stale.
    std::lock_guard lock(auth_guard_->mutex);
    if (!auth_guard_->gone) auth_worker_->cancel();
}

void SettingsDialog::_sign_out_quivolt() {
    (void)account_client()->sign_out();
    // The page is redrawn from is_signed_in, not from the result of the call above.
    _refresh_account_ui();
}

void SettingsDialog::_refresh_credits_async() {
    // One refresh runs at a time; a click on Refresh during a running one is dropped, not queued.
    if (credits_running_ || !account_client()->is_signed_in()) return;
    auto *worker = new QuivoltCreditsWorker;
    // The number carried by the signal is ignored: the label reads cached_balance again, so both
    // paths show the balance from one source.
    connect(worker, &QuivoltCreditsWorker::success, this, [this](qint64) { _update_credits_label(); });
    // A failed refresh keeps the last text.
    connect(worker, &HostedWorker::finished, this, [this] { credits_running_ = false; });
    credits_running_ = true;
    const ConnectionSeams &seams = connection_seams();
    (seams.workers ? *seams.workers : background_workers()).start(worker);
}

// ---- Google Drive ------------------------------------------------------------------

QWidget *SettingsDialog::_create_gdrive_tab(QWidget *parent) {
    auto *page = new QWidget(parent);
    QVBoxLayout *layout = page_layout(page);
    layout->addWidget(small_text(
        QStringLiteral("Connect your Google Drive to use it as a source in the Downloader tab - pick a folder of "
                       "stems (or single audio files) in Google's own picker, and they download straight into your "
                       "library workflow. Access is limited to the items you pick - nothing else in your Drive, and "
                       "Quivolt never changes anything."),
        Colors::TEXT_SECONDARY));
    section_gap(layout);
    layout->addWidget(_create_label(QStringLiteral("Account")));
    gdrive_status_line = status_line();
    layout->addWidget(gdrive_status_line);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(Spacing::MEDIUM);
    gdrive_connect_button = _create_connect_button(QStringLiteral("Connect Google Drive"));
    connect(gdrive_connect_button, &QPushButton::clicked, this, &SettingsDialog::_connect_gdrive);
    gdrive_disconnect_button = _create_secondary_button(QStringLiteral("Disconnect"));
    connect(gdrive_disconnect_button, &QPushButton::clicked, this, &SettingsDialog::_disconnect_gdrive);
    buttons->addWidget(gdrive_connect_button);
    buttons->addWidget(gdrive_disconnect_button);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // Kept apart from gdrive_status_line: that one holds the lasting connection state, this one
    // the outcome of the last action. _refresh_gdrive_status rewrites only the former, so
    // "Disconnected." survives the refresh.
    gdrive_message_line = status_line();
    layout->addWidget(gdrive_message_line);
    layout->addStretch(1);
    _refresh_gdrive_status();
    return page;
}

void SettingsDialog::_refresh_gdrive_status() {
    if (!gdrive_status_line) return;  // the page is built when first shown
    if (gdrive::is_connected()) {
        // The address can be empty although the account is connected; the line then reads just
        // "Connected".
        const QString email = gdrive::connected_email();
        _set_status(gdrive_status_line,
                    email.isEmpty() ? QStringLiteral("Connected") : QStringLiteral("Connected as %1").arg(email),
                    css(Colors::SUCCESS), QStringLiteral("check"));
        // The connect button stays available while connected, so the same path can run the sign-in
        // again.
        gdrive_connect_button->setText(QStringLiteral("Reconnect"));
        gdrive_disconnect_button->setVisible(true);
    } else {
        _set_status(gdrive_status_line, QStringLiteral("Not connected"), css(Colors::TEXT_SECONDARY));
        gdrive_connect_button->setText(QStringLiteral("Connect Google Drive"));
        gdrive_disconnect_button->setVisible(false);
    }
}

void SettingsDialog::_connect_gdrive() {
    if (gdrive_worker && gdrive_worker->isRunning()) return;
    gdrive_connect_button->setEnabled(false);
    // The handlers below keep copies of this lambda and call it after the function has returned,
    // so it captures only the window pointer and no local variable.
    const auto message = [this](const QString &text, const char *colour, const QString &icon = {}) {
        _set_status(gdrive_message_line, text, css(colour), icon);
    };
    message(QStringLiteral("Starting…"), Colors::TEXT_TERTIARY);
    // Being a child of the window, this thread object belongs to it, unlike the parentless account
    // sign-in worker.
    auto *worker = new GDriveOAuthWorker(this);
    const ConnectionSeams &seams = connection_seams();
    if (seams.browser) worker->set_browser_opener(seams.browser);
    if (seams.gdrive_flow) worker->set_flow_options(*seams.gdrive_flow);
    connect(worker, &GDriveOAuthWorker::status, this,
            [message](const QString &text) { message(text, Colors::TEXT_TERTIARY); });
    connect(worker, &GDriveOAuthWorker::success, this, [this, message](const QString &) {
        gdrive_connect_button->setEnabled(true);
        message(QStringLiteral("Connected - Google Drive is now available in the Downloader tab's Source dropdown."),
                Colors::SUCCESS, QStringLiteral("check"));
        // Reads the connection state and address afresh; the string the signal carries is not
        // used.
        _refresh_gdrive_status();
    });
    connect(worker, &GDriveOAuthWorker::error, this, [this, message](const QString &text) {
        gdrive_connect_button->setEnabled(true);
        message(text, Colors::ERROR, QStringLiteral("x"));
    });
    connect(worker, &QThread::finished, this, [this, worker] {
        // A finished thread can be replaced before its queued finished signal is handled: worker A
        // stops, a click stores worker B, then A's signal arrives. The comparison keeps A from
        // clearing the pointer to B, while A itself is still deleted.
        if (gdrive_worker == worker) gdrive_worker = nullptr;
        worker->deleteLater();
    });
    // A worker still finishing from an earlier run stays a child until it ends.
    gdrive_worker = worker;
    // Started last, once the connections exist, so no early status or error is missed.
    worker->start();
}

void SettingsDialog::_disconnect_gdrive() {
    if (const Status s = gdrive::disconnect(); !s) {
        _set_status(gdrive_message_line, QStringLiteral("Could not disconnect: %1").arg(s.error()), css(Colors::ERROR),
                    QStringLiteral("x"));
        // Returning before the refresh leaves the state line and buttons as they were, with the
        // error shown below them.
        return;
    }
    _set_status(gdrive_message_line, QStringLiteral("Disconnected."), css(Colors::TEXT_SECONDARY));
    _refresh_gdrive_status();
}

} // namespace qv
