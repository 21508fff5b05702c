#pragma once
// The custom Windows window frame: the window keeps its native frame styles
// (snapping, Win+arrow, animations, edge resizing) but declares its whole
// area client area and re-creates the resize bands and the caption zone in
// its hit test. Everywhere else, and with QUIVOLT_NATIVE_FRAME set, the
// native frame stays and nothing here is active.

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

class QDialog;
class QLabel;

namespace qv {

// True only on Windows, with QUIVOLT_NATIVE_FRAME unset or empty, and with a
// GUI application on the "windows" platform plugin.
bool custom_frame_supported();

class WindowChrome : public QObject {
    Q_OBJECT
public:
    using DragTest = std::function<bool(QPoint)>;

    WindowChrome(QWidget *window, DragTest drag_region_test);
    ~WindowChrome() override;

    // True when the custom frame is now active; false keeps the native frame.
    bool apply();
    void refresh_frame();
    bool is_active() const { return active_; }
    const DragTest &drag_region_test() const { return drag_test_; }

#ifdef Q_OS_WIN
    // The result to give Windows for a native MSG, or nullopt to leave it to Qt.
    std::optional<qintptr> handle_msg(void *msg);
#endif

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void register_handle();
    void unregister();

    QPointer<QWidget> window_;
    DragTest drag_test_;
    bool active_ = false;
    std::optional<quintptr> handle_;
};

// Minimise, maximise/restore and close buttons of a custom title area.
class CaptionButton : public QPushButton {
    Q_OBJECT
public:
    explicit CaptionButton(const QString &kind, QWidget *parent = nullptr);

    QString kind() const { return kind_; }
    void set_kind(const QString &kind);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString kind_;
};

// The slim title bar that chromed dialogs get above their content.
class DialogTitleBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int HEIGHT = 38;

    explicit DialogTitleBar(QWidget *dialog, QWidget *parent = nullptr);

    // True on the bar's empty space, icon and title; false on its buttons
    // and outside the bar. `pos` is in the dialog's coordinates.
    bool is_drag_position(const QPoint &pos) const;

    QLabel *title_label() const { return title_; }
    CaptionButton *btn_close = nullptr;

private:
    QPointer<QWidget> dialog_;
    QLabel *icon_ = nullptr;
    QLabel *title_ = nullptr;
};

// Inserts a DialogTitleBar above the dialog's content and applies the chrome;
// nullptr when the dialog keeps its native frame.
DialogTitleBar *apply_dialog_chrome(QDialog *dialog);

} // namespace qv
