#pragma once
// The first step of "Export As": every registered export target (unavailable
// ones listed but disabled) and, for the one chosen, which performance
// parameters stay editable in that format and which are baked into the audio.
#include "core/plugins/export_target.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <vector>

class QButtonGroup;
class QLabel;
class QRadioButton;

namespace qv {

using ExportTargetSource = std::function<std::vector<std::shared_ptr<ExportTarget>>()>;

class ExportFormatDialog : public QDialog {
    Q_OBJECT
public:
    explicit ExportFormatDialog(QWidget *parent = nullptr);

    // The ticked target, or null when none is ticked.
    std::shared_ptr<ExportTarget> selected_target() const;

    QRadioButton *target_button(int index) const;
    int target_count() const { return int(targets_.size()); }
    QLabel *summary_label() const { return summary_; }

    // Where the targets come from (tests); null restores the registry with
    // unavailable targets included.
    static void set_target_source(ExportTargetSource source);

private:
    void show_summary(int id);

    std::vector<std::shared_ptr<ExportTarget>> targets_;
    QButtonGroup *group_ = nullptr;
    QLabel *summary_ = nullptr;
};

} // namespace qv
