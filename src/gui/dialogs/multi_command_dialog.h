#pragma once
// Edits the list of commands one device marker fires together. Works on
// copies; the caller reads result_commands() and pending_other_device()
// after the modal run.
#include "core/util/json.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QListWidget;
class QMenu;
class QPushButton;
class QDialogButtonBox;

namespace qv {

using MultiCommandOnCommand = std::function<void(const ojson &payload)>;
struct MultiCommandOptions {
    QWidget *parent = nullptr;
    // Builds the device's command menu; each pick calls on_command.
    std::function<std::unique_ptr<QMenu>(const MultiCommandOnCommand &on_command)> menu_provider;
    std::function<QString(const ojson &payload)> label_for;
    // The edited payload, or null when nothing changed.
    std::function<ojson(const ojson &payload)> edit_command;
    std::vector<std::pair<QString, QString>> other_devices;  // (profile id, display name)
};

class MultiCommandDialog : public QDialog {
    Q_OBJECT
public:
    using OnCommand = MultiCommandOnCommand;
    using Options = MultiCommandOptions;

    MultiCommandDialog(const QString &device_name, const std::vector<ojson> &commands, Options options = {});

    std::vector<ojson> result_commands() const { return commands_; }
    QString pending_other_device() const { return pending_other_device_; }

    QListWidget *list() const { return list_; }
    QPushButton *add_button() const { return add_; }
    QPushButton *edit_button() const { return edit_; }
    QPushButton *remove_button() const { return remove_; }
    QPushButton *other_device_button() const { return other_; }
    QPushButton *ok_button() const;

    void _on_add();
    void _on_edit();
    void _on_remove();
    void _on_other_device();
    void _append(const ojson &payload);

private:
    void refill(int select_row);
    void update_buttons();
    bool row_editable(int row) const;
    QString row_label(const ojson &payload) const;

    std::vector<ojson> commands_;
    QString pending_other_device_;
    Options options_;
    QListWidget *list_ = nullptr;
    QPushButton *add_ = nullptr;
    QPushButton *edit_ = nullptr;
    QPushButton *remove_ = nullptr;
    QPushButton *other_ = nullptr;
    QDialogButtonBox *buttons_ = nullptr;
};

} // namespace qv
