#pragma once
// The "Karaoke Version" page of the Settings window: the accounts (tried in
// order), the download folder and the parallel page fetching switch. Edits
// stay in memory until save_settings; passwords go to the credential store.
#include "core/kv/kv_source.h"

#include <QFrame>
#include <QWidget>

#include <functional>
#include <vector>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qv::kv {

class KVAccountRowWidget : public QFrame {
    Q_OBJECT
public:
    KVAccountRowWidget(KVAccount *account, QWidget *parent = nullptr);

    QCheckBox *enabled_box = nullptr;
    QLineEdit *name_edit = nullptr;
    QLineEdit *username_edit = nullptr;
    QLineEdit *password_edit = nullptr;
    QPushButton *delete_button = nullptr;

signals:
    void changed();
    void delete_requested(KVAccountRowWidget *row);

private:
    KVAccount *account_;
};

class KVSettingsPage : public QWidget {
    Q_OBJECT
public:
    explicit KVSettingsPage(QWidget *parent = nullptr);

    // False when the credential store refused a password (the user is told,
    // and the Settings window stays open so it can be saved again).
    Q_INVOKABLE bool save_settings();

    const std::vector<KVAccount> &accounts() const { return accounts_; }
    std::vector<KVAccountRowWidget *> rows() const { return rows_; }
    QPushButton *add_button = nullptr;
    QLineEdit *path_edit = nullptr;
    QPushButton *browse_button = nullptr;
    QCheckBox *async_box = nullptr;
    // Asks for a folder (tests answer it); default: the folder chooser.
    std::function<QString(const QString &title, const QString &start)> choose_folder;

    void _add_account();
    void _delete_account(KVAccountRowWidget *row);

private:
    void rebuild_rows();

    std::vector<KVAccount> accounts_;
    // Beside each account, what the store gave for it: its stored user name
    // and the password read (empty while the store has not answered). A
    // password still equal to it is untouched and Save writes nothing for it.
    struct Stored {
        QString username;
        QString password;
    };
    std::vector<Stored> stored_;
    void _on_secret_arrived(const QString &name);
    std::vector<KVAccountRowWidget *> rows_;
    QStringList loaded_usernames_;
    QVBoxLayout *rows_layout_ = nullptr;
};

// The page for the settings window, as the plugin contract hands it out.
QWidget *make_settings_page(QWidget *parent);
// Lets the Karaoke Version plugin register this program's source and page.
void provide_kv_plugin_parts();

} // namespace qv::kv
