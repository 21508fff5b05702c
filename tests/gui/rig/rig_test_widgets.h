#pragma once
// Stand-ins for what the Rig tab meets: a plugin panel that announces
// changes of its rig data, and top-level windows with and without an
// open_settings that takes a section.
#include <QStringList>
#include <QWidget>

namespace qv::test {

class AnnouncingPanel : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
signals:
    void rig_data_changed();
};

class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    QStringList calls;
    Q_INVOKABLE void open_settings(const QString &section) { calls << section; }
};

class PlainSettingsWindow : public QWidget {
    Q_OBJECT
public:
    QStringList calls;
    Q_INVOKABLE void open_settings() { calls << QStringLiteral("(none)"); }
};

} // namespace qv::test
