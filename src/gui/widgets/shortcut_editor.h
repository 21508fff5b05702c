#pragma once
// The "Keyboard Shortcuts" dialog: a painted keyboard that lights the keys
// bound in the chosen modifier layer, a searchable command list and a details
// panel. Every change goes straight to the shared keymap, which saves it.

#include <QDialog>
#include <QSet>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace qv {

class Keymap;

struct KeyDef {
    const char *label;
    const char *base; // portable key name; nullptr for an inert key
    double width;     // key units
};

// Six rows of the painted keyboard.
const std::vector<std::vector<KeyDef>> &keyboard_rows();

class KeyboardWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int ROW_H = 38;
    static constexpr int GAP = 4;

    explicit KeyboardWidget(Keymap *keymap, QWidget *parent = nullptr);

    // The key's sequence in the active layers ("Ctrl+Shift+" + base), normalised.
    QString seq_for_base(const QString &base) const;
    void toggle_mod(const QString &mod);
    void set_mods(const QSet<QString> &mods);
    QSet<QString> mods() const { return mods_; }

    // Labels of the keys bound in the current layer, left to right, top down.
    QStringList bound_labels() const;
    // Rectangle of the first key with this label, after a layout pass.
    QRectF key_rect(const QString &label) const;

signals:
    void key_clicked(const QString &sequence);
    void mods_changed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct PlacedKey {
        QRectF rect;
        const KeyDef *key;
    };
    void layout_keys();
    const KeyDef *key_at(const QPointF &pos) const;
    std::optional<QString> owner_of(const KeyDef &key) const;

    Keymap *keymap_;
    QSet<QString> mods_;
    std::vector<PlacedKey> placed_;
    QString hover_seq_;
};

class ShortcutEditorDialog : public QDialog {
    Q_OBJECT
public:
    enum class Capture { Off, Assign, Find };

    explicit ShortcutEditorDialog(QWidget *parent = nullptr);

    KeyboardWidget *keyboard() const { return keyboard_; }
    QTreeWidget *tree() const { return tree_; }
    QLineEdit *search() const { return search_; }
    QPushButton *add_button() const { return add_btn_; }
    QPushButton *find_button() const { return find_btn_; }
    QPushButton *reset_button() const { return reset_btn_; }
    QPushButton *reset_all_button() const { return reset_all_btn_; }
    QPushButton *layer_button(const QString &mod) const;
    QString status_text() const;
    QString conflict_text() const;
    QString details_title() const;
    QString details_meta() const;
    QStringList chip_texts() const;
    std::optional<QString> selected_command() const { return selected_; }
    Capture capture_mode() const { return capture_; }

    // Selects a command as a click on its row does.
    void select_command(const QString &id);
    // Removes a binding as its chip's remove button does.
    void remove_chip(const QString &seq);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void done(int result) override;

private:
    void fill_list();
    void refresh_details();
    void assign(const QString &seq);
    void on_key_clicked(const QString &seq);
    void start_capture(Capture mode);
    void end_capture();
    void set_status(const QString &text);
    void sync_layer_buttons();
    QPushButton *make_layer_button(const QString &mod);

    Keymap &keymap_;
    KeyboardWidget *keyboard_ = nullptr;
    QTreeWidget *tree_ = nullptr;
    QLineEdit *search_ = nullptr;
    QPushButton *find_btn_ = nullptr;
    QPushButton *add_btn_ = nullptr;
    QPushButton *reset_btn_ = nullptr;
    QPushButton *reset_all_btn_ = nullptr;
    QList<QPushButton *> layer_buttons_;
    QLabel *status_ = nullptr;
    QLabel *title_ = nullptr;
    QLabel *meta_ = nullptr;
    QLabel *conflict_ = nullptr;
    QWidget *chips_host_ = nullptr;
    QVBoxLayout *chips_layout_ = nullptr;
    std::optional<QString> selected_;
    Capture capture_ = Capture::Off;
};

} // namespace qv
