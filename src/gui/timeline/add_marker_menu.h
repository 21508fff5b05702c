#pragma once
// The mode-aware Add Marker menu, shared by the timeline, the marker toolbar
// and the multi-command dialog's device menu. It knows nothing of markers:
// every pick goes to a callback of its caller.
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

// A menu whose typing goes into a text field (the custom guide text) rather
// than jumping between entries.
class TypeAheadMenu : public QMenu {
    Q_OBJECT
public:
    using QMenu::QMenu;
    void set_type_ahead(QLineEdit *line_edit) { target_ = line_edit; }
    QLineEdit *type_ahead() const { return target_; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QPointer<QLineEdit> target_;
};

using LabelPairs = std::vector<std::pair<QString, QString>>;

struct AddMarkerMenuArgs {
    std::function<void(const QString &text, const QString &type)> emit_marker;
    std::function<void(int count)> emit_count_seq;
    std::optional<QStringList> custom_guides;
    std::function<void()> paste_callback;
    std::optional<LabelPairs> block_labels;
    std::optional<LabelPairs> scene_labels;
    std::optional<LabelPairs> footswitch_labels;
    std::optional<LabelPairs> device_profiles;
    // (profile id, preset map or none)
    std::function<void(const QString &profile_id, const std::optional<QVariantMap> &preset)> emit_device;
    QString active_profile;
    QSet<QString> active_owned_types;
};

// Where a pick reads the keyboard modifiers held at that moment; null: the
// application's. Tests hold Shift through it.
void set_pick_modifiers_source(std::function<Qt::KeyboardModifiers()> source);

// (menu parented to owner, custom-text field in guide mode or null). The
// caller owns the menu.
std::pair<TypeAheadMenu *, QLineEdit *> build_add_marker_menu(QWidget *owner, const QString &mode,
                                                              const QString &menu_style, const AddMarkerMenuArgs &args);

} // namespace qv
