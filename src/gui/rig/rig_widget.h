#pragma once
// The Rig tab: the device hub of the main window. Its sub-tabs are the
// built-in "Generic MIDI" panel and one panel per rig panel a
// device-integration plugin contributes; each panel saves its own state.
#include "core/plugins/plugin_api.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QHBoxLayout;
class QStackedWidget;

namespace qv {

class RigWidget : public QWidget {
    Q_OBJECT
public:
    explicit RigWidget(QWidget *parent = nullptr);

    // Selects the first sub-tab whose title equals the trimmed `title` or
    // contains it (letter case ignored); false for an empty title or when
    // no tab matches.
    bool show_page(const QString &title);
    // The selected sub-tab's title; empty when none.
    QString current_tab_title() const;

    int tab_count() const { return static_cast<int>(titles_.size()); }
    QStringList tab_titles() const;
    QPushButton *tab_button(int index) const;
    QWidget *page(int index) const;  // the panel inside the page's scroll area
    QWidget *plugin_hint() const { return hint_; }
    QLabel *settings_link() const { return link_; }

    // Where the plugin panels come from; the default asks the plugin
    // manager. Null restores the default.
    using PanelSource = std::function<std::vector<RigPanel>()>;
    static void set_panel_source(PanelSource source);

public slots:
    // Rebuilds every sub-tab from the current plugins.
    void refresh_plugins();

signals:
    void device_names_changed();

private:
    void add_tab(const QString &title, QWidget *panel);
    void select(int index);
    void open_plugin_settings();

    std::vector<QString> titles_;
    std::vector<QPushButton *> buttons_;
    std::vector<QWidget *> panels_;
    int current_ = -1;
    QHBoxLayout *tab_row_ = nullptr;
    QStackedWidget *stack_ = nullptr;
    QWidget *hint_ = nullptr;
    QLabel *link_ = nullptr;
};

} // namespace qv
