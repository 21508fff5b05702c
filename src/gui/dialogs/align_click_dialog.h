#pragma once
// Which tracks the Align Click tool moves, and onto which reference track.
// The reference can never be moved: its entry is unticked and disabled.
#include "core/model/track_model.h"

#include <QDialog>
#include <QStringList>

#include <optional>
#include <vector>

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace qv {

class AlignClickDialog : public QDialog {
    Q_OBJECT
public:
    AlignClickDialog(const std::vector<TrackModel> &tracks, const QStringList &default_move_ids = {},
                     const std::optional<QString> &default_reference_id = std::nullopt, QWidget *parent = nullptr);

    // "name  (Role)", or the name alone when it already holds the role.
    static QString track_label(const TrackModel &track);

    // Ticked tracks in list order (never the reference).
    QStringList selected_track_ids() const;
    std::optional<QString> reference_track_id() const;

    QListWidget *move_list() const { return list_; }
    QComboBox *reference_combo() const { return reference_; }
    QLabel *hint_label() const { return hint_; }
    QPushButton *align_button() const;

private:
    void keep_reference();
    void refresh();

    QListWidget *list_ = nullptr;
    QComboBox *reference_ = nullptr;
    QLabel *hint_ = nullptr;
    QDialogButtonBox *buttons_ = nullptr;
};

} // namespace qv
