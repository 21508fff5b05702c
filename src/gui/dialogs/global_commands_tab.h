#pragma once
// The app-wide StageRizod MIDI command slots (on song load, on play, on
// stop, when playback ends, and 16 actions), kept in the settings store and
// written into every full backup.
#include <QString>
#include <QWidget>

#include <vector>

class QLabel;
class QLineEdit;

namespace qv {

class GlobalCommandsTab : public QWidget {
    Q_OBJECT
public:
    explicit GlobalCommandsTab(QWidget *parent = nullptr);

    bool has_errors() const { return !errors_.isEmpty(); }
    // Stores every slot's trimmed text under its key (empty = unset).
    void save();

    QLineEdit *field(const QString &slot) const;
    QLabel *error_label() const { return error_; }

signals:
    void changed();

private:
    void validate();

    struct Slot {
        QString slot;
        QLineEdit *edit;
    };
    std::vector<Slot> slots_;
    QStringList errors_;
    QLabel *error_ = nullptr;
};

} // namespace qv
