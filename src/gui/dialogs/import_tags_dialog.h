#pragma once
// Parses every StageRizod MIDI tag out of pasted lyrics or tag lines.
#include "core/model/midi_command_tag.h"

#include <QDialog>

#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace qv {

class ImportTagsDialog : public QDialog {
    Q_OBJECT
public:
    explicit ImportTagsDialog(QWidget *parent = nullptr);

    // The tags found, as parsed; read after acceptance.
    std::vector<MidiCommandTag> result_tags;

    QPlainTextEdit *text_edit() const { return text_; }
    QLabel *status_label() const { return status_; }
    QPushButton *import_button() const { return import_; }

private:
    void on_text_changed();

    QPlainTextEdit *text_ = nullptr;
    QLabel *status_ = nullptr;
    QPushButton *import_ = nullptr;
};

} // namespace qv
