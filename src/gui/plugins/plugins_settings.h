#pragma once
// The Plugins page of the Settings window and the catalog window it opens.
// The page lists every plugin the plugin host has discovered, with switches
// to enable, disable and uninstall, installs from a local file and opens the
// plugin catalog. It keeps no plugin state: every change is followed by a
// fresh list from the host. Network work runs on worker threads the page
// (catalog fetch) and the catalog window (installs) own; enabling and
// reloading happen on the GUI thread when a worker reports.
#include "core/plugins/plugin_installer.h"
#include "core/plugins/plugin_manager.h"

#include <QDialog>
#include <QFrame>
#include <QThread>
#include <QWidget>
#include <functional>
#include <map>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qv {

// The legal notice line of a card: an "info" icon and the notice's first
// sentence, with the whole notice as tooltip.
QLabel *_legal_notice_label(const QString &notice, QWidget *parent = nullptr);
// The text before the first ". ", trailing dots removed, one "." added.
QString legal_notice_first_sentence(const QString &notice);

// Reads the plugins section of the catalog.
class PluginIndexFetchWorker : public QThread {
    Q_OBJECT
public:
    PluginIndexFetchWorker(QString url, plugin_installer::InstalledVersions installed, QObject *parent = nullptr);
    // Valid once `fetched` has been emitted.
    const std::vector<plugin_installer::RemotePlugin> &plugins() const { return plugins_; }
    const QString &error() const { return error_; }

signals:
    void fetched();

protected:
    void run() override;

private:
    const QString url_;
    const plugin_installer::InstalledVersions installed_;
    std::vector<plugin_installer::RemotePlugin> plugins_;
    QString error_;
};

// Fetches, checks and writes one catalog plugin; enabling is left to the GUI thread.
class PluginInstallWorker : public QThread {
    Q_OBJECT
public:
    PluginInstallWorker(plugin_installer::RemotePlugin plugin, QString index_url, QString plugins_dir,
                        QObject *parent = nullptr);
    const plugin_installer::RemotePlugin &plugin() const { return plugin_; }

signals:
    // The installed path, or the error text.
    void finished_install(bool ok, const QString &text);

protected:
    void run() override;

private:
    const plugin_installer::RemotePlugin plugin_;
    const QString index_url_;
    const QString plugins_dir_;
};

class BrowseDatabaseDialog : public QDialog {
    Q_OBJECT
public:
    BrowseDatabaseDialog(std::vector<plugin_installer::RemotePlugin> entries, QString index_url,
                         QWidget *parent = nullptr);
    ~BrowseDatabaseDialog() override;

    bool changed() const { return changed_; }
    QPushButton *install_button(const std::string &plugin_id) const;
    QPushButton *close_button() const { return close_; }
    QWidget *card(const std::string &plugin_id) const;

    void done(int result) override;

signals:
    void plugins_changed();

private:
    void install(size_t index);
    void on_installed(size_t index, bool ok, const QString &text);

    std::vector<plugin_installer::RemotePlugin> entries_;
    QString index_url_;
    std::vector<QPushButton *> buttons_;
    std::vector<QWidget *> cards_;
    QPushButton *close_ = nullptr;
    bool changed_ = false;
};

// One discovered plugin on the Plugins page.
class PluginCard : public QFrame {
    Q_OBJECT
public:
    PluginCard(const LoadedPluginInfo &info, QWidget *parent = nullptr);
    const std::string &plugin_id() const { return id_; }
    QLabel *name_label() const { return name_; }
    QCheckBox *enabled_box() const { return enabled_; }
    QPushButton *uninstall_button() const { return uninstall_; }
    QLabel *error_label() const { return error_; }
    QLabel *legal_label() const { return legal_; }

signals:
    void enable_toggled(const std::string &plugin_id, bool on);
    void uninstall_clicked(const std::string &plugin_id, const QString &name);

private:
    std::string id_;
    QLabel *name_ = nullptr;
    QCheckBox *enabled_ = nullptr;
    QPushButton *uninstall_ = nullptr;
    QLabel *error_ = nullptr;
    QLabel *legal_ = nullptr;
};

class PluginsSettingsWidget : public QWidget {
    Q_OBJECT
public:
    explicit PluginsSettingsWidget(QWidget *parent = nullptr);
    ~PluginsSettingsWidget() override;

    // True from the first successful install, uninstall or enable change.
    bool changed() const { return changed_; }
    // A fresh list from the plugin host.
    void rebuild_list();

    // How the catalog window is run once the catalog arrived (default: exec).
    using CatalogRunner = std::function<void(BrowseDatabaseDialog &)>;
    void set_catalog_runner(CatalogRunner runner) { catalog_runner_ = std::move(runner); }

    QPushButton *browse_button() const { return browse_; }
    QPushButton *install_file_button() const { return install_file_; }
    QPushButton *open_folder_button() const { return open_folder_; }
    QLineEdit *url_edit() const { return url_; }
    QLabel *empty_label() const { return empty_; }
    std::vector<PluginCard *> cards() const;
    PluginCard *card(const std::string &plugin_id) const;
    bool is_fetching() const { return fetch_ != nullptr; }

signals:
    void plugins_changed();

private:
    void mark_changed();
    void browse();
    void on_fetched();
    void install_from_file();
    void open_plugins_folder();
    void toggle(const std::string &plugin_id, bool on);
    void uninstall(const std::string &plugin_id, const QString &name);

    QPushButton *browse_ = nullptr;
    QPushButton *install_file_ = nullptr;
    QPushButton *open_folder_ = nullptr;
    QLineEdit *url_ = nullptr;
    QWidget *list_ = nullptr;
    QVBoxLayout *list_layout_ = nullptr;
    QLabel *empty_ = nullptr;
    PluginIndexFetchWorker *fetch_ = nullptr;
    CatalogRunner catalog_runner_;
    bool changed_ = false;
};

} // namespace qv
