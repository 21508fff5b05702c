/*
 * Replaces a window's native title area on Windows by answering two of its native messages, and
 * supplies the caption buttons and dialog bar drawn in its place. A chrome enters its window's
 * handle in a shared registry; one application-wide filter looks up incoming messages there and
 * passes them to the chrome, which answers the size and hit-test messages and leaves the rest to
 * Qt. For dialogs, the title bar tells which points may drag the window, and the chrome hands that
 * test to the hit test.
 */
#include "gui/widgets/window_frame.h"

#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/window_frame_hit_test.h"

#include <QAbstractButton>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QVBoxLayout>

#ifdef Q_OS_WIN
#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QWindow>
#include <qt_windows.h>
#endif

Q_LOGGING_CATEGORY(lcFrame, "window_frame")

namespace qv {

bool custom_frame_supported() {
#ifdef Q_OS_WIN
    // Any non-empty value opts out, even "0".
    if (!qEnvironmentVariable("QUIVOLT_NATIVE_FRAME").isEmpty()) return false;
    // A plain QCoreApplication has no platform plugin to ask, and without an application object
    // the cast gives null as well.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return false;
    return QGuiApplication::platformName() == QLatin1String("windows");
#else
    return false;
#endif
}

#ifdef Q_OS_WIN
namespace {

// Chromes by native window handle. The pointers are not owned: a chrome takes its own entry out in
// its destructor, so a lookup can't reach a deleted one.
QHash<quintptr, WindowChrome *> &registry() {
    static QHash<quintptr, WindowChrome *> r;
    return r;
}

// Sees the native messages of the whole application, so it returns early for windows without a
// chrome. True means the message is answered by `*result` and Qt won't process it; false lets Qt
// carry on as usual.
class ChromeEventFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *result) override {
        if (type != "windows_generic_MSG" || registry().isEmpty() || !message) return false;
        auto *msg = static_cast<MSG *>(message);
        if (!msg->hwnd) return false;
        WindowChrome *chrome = registry().value(reinterpret_cast<quintptr>(msg->hwnd), nullptr);
        if (!chrome) return false;
        std::optional<qintptr> answer;
        // An exception must not travel up through the native event dispatch that called this
        // filter. After one, the message gets its normal handling.
        try {
            answer = chrome->handle_msg(message);
        } catch (const std::exception &e) {
            qCWarning(lcFrame, "window chrome handler failed; using native frame: %s", e.what());
            return false;
        }
        if (!answer) return false;
        *result = *answer;
        return true;
    }
};

void ensure_filter() {
    static ChromeEventFilter *filter = nullptr;
    if (filter) return;
    filter = new ChromeEventFilter; // lives until the application ends
    QCoreApplication::instance()->installNativeEventFilter(filter);
}

// Looks a function up at run time, so the program still starts on a Windows that lacks it; callers
// must check for null. A module loaded here is never freed, because the callers keep the pointer
// in a static.
template <typename Fn> Fn load_proc(const wchar_t *dll, const char *name) {
    HMODULE mod = GetModuleHandleW(dll);
    if (!mod) mod = LoadLibraryW(dll);
    return mod ? reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(mod, name))) : nullptr;
}

struct Border {
    int x;
    int y;
};

// Thickness of the resize band in physical pixels: the sizing frame plus the padding around it, so
// 4 + 4 gives 8. The per-DPI functions give the value for the monitor the window is on; without
// them the system-wide metrics serve.
Border resize_border(HWND hwnd) {
    using GetDpiForWindowFn = UINT(WINAPI *)(HWND);
    using GetSystemMetricsForDpiFn = int(WINAPI *)(int, UINT);
    static auto get_dpi = load_proc<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
    static auto metrics_for_dpi =
        load_proc<GetSystemMetricsForDpiFn>(L"user32.dll", "GetSystemMetricsForDpi");
    if (get_dpi && metrics_for_dpi) {
        const UINT dpi = get_dpi(hwnd);
        // Windows has one padding metric for both directions, so the CX value is right for the
        // height too.
        return {metrics_for_dpi(SM_CXSIZEFRAME, dpi) + metrics_for_dpi(SM_CXPADDEDBORDER, dpi),
                metrics_for_dpi(SM_CYSIZEFRAME, dpi) + metrics_for_dpi(SM_CXPADDEDBORDER, dpi)};
    }
    return {GetSystemMetrics(SM_CXSIZEFRAME) + GetSystemMetrics(SM_CXPADDEDBORDER),
            GetSystemMetrics(SM_CYSIZEFRAME) + GetSystemMetrics(SM_CXPADDEDBORDER)};
}

} // namespace
#endif

WindowChrome::WindowChrome(QWidget *window, DragTest drag_region_test)
    : QObject(window), window_(window), drag_test_(std::move(drag_region_test)) {}

WindowChrome::~WindowChrome() { unregister(); }

void WindowChrome::unregister() {
#ifdef Q_OS_WIN
    if (handle_) {
        auto it = registry().find(*handle_);
        // Windows reuses handle values, and a later chrome may have replaced this entry under the
        // same number. Only an entry that still points here is removed.
        if (it != registry().end() && it.value() == this) registry().erase(it);
    }
#endif
    handle_.reset();
}

void WindowChrome::register_handle() {
#ifdef Q_OS_WIN
    if (!window_) return;
    // winId() creates the native window if there is none yet, so this works before the first show.
    const auto hwnd = static_cast<quintptr>(window_->winId());
    if (handle_ && *handle_ == hwnd) return;
    // The handle changed, so the entry for the old one goes first; otherwise it would stay in the
    // registry after this chrome is gone.
    unregister();
    registry().insert(hwnd, this);
    handle_ = hwnd;
#endif
}

bool WindowChrome::apply() {
    if (!custom_frame_supported() || !window_) return false;
#ifdef Q_OS_WIN
    ensure_filter();
    register_handle();
    if (!handle_) {
        active_ = false;
        return false;
    }
    active_ = true;
    // Needed to catch later Show events. Installing the same filter again doesn't make it run
    // twice, so apply() can be repeated.
    window_->installEventFilter(this);
    // The handle is registered before this refresh: Windows answers it with an
    // immediate WM_NCCALCSIZE, which must already find this chrome.
    refresh_frame();
    return true;
#else
    return false;
#endif
}

// Makes Windows recompute the frame. It does nothing until a handle is registered.
void WindowChrome::refresh_frame() {
#ifdef Q_OS_WIN
    if (!handle_) return;
    const HWND hwnd = reinterpret_cast<HWND>(*handle_);
    struct Margins {
        int left, right, top, bottom;
    };
    using DwmExtendFn = HRESULT(WINAPI *)(HWND, const Margins *);
    static auto extend = load_proc<DwmExtendFn>(L"dwmapi.dll", "DwmExtendFrameIntoClientArea");
    if (extend) {
        // One pixel of frame at the bottom edge is enough for the desktop compositor to keep the
        // window's shadow.
        const Margins m{0, 0, 0, 1};
        extend(hwnd, &m); // failure is harmless: the frame is recomputed anyway
    }
    // SWP_FRAMECHANGED is the point of this call; the other flags keep size, position and
    // stacking, so the zeros are ignored.
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
#endif
}

bool WindowChrome::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window_ && active_ && event->type() == QEvent::Show) {
        // Qt may have created a new native window.
        register_handle();
        refresh_frame();
    }
    // The event is only observed; the window still has to receive it.
    return false;
}

#ifdef Q_OS_WIN
std::optional<qintptr> WindowChrome::handle_msg(void *message) {
    auto *msg = static_cast<MSG *>(message);
    if (!window_) return std::nullopt;
    const HWND hwnd = msg->hwnd;
    if (msg->message == WM_NCCALCSIZE) {
        // With a zero wParam, lParam holds a single rectangle rather than NCCALCSIZE_PARAMS, so
        // the cast below would be wrong.
        if (msg->wParam == 0) return std::nullopt;
        // Windows places a maximised window so that its resize borders lie beyond the screen
        // edges. With the whole window as client area, content there would be cut off, so the
        // rectangle is pulled in by the border.
        if (IsZoomed(hwnd)) {
            auto *params = reinterpret_cast<NCCALCSIZE_PARAMS *>(msg->lParam);
            const Border b = resize_border(hwnd);
            const frame::FrameRect r = frame::inset_maximised(
                {params->rgrc[0].left, params->rgrc[0].top, params->rgrc[0].right,
                 params->rgrc[0].bottom},
                b.x, b.y);
            params->rgrc[0] = RECT{r.left, r.top, r.right, r.bottom};
        }
        // Leaving rgrc[0] as proposed and returning 0 makes the client area as large as the
        // window, which removes the native caption and borders.
        return 0;
    }
    if (msg->message == WM_NCHITTEST) {
        RECT wr;
        if (!GetWindowRect(hwnd, &wr)) return std::nullopt;
        const QPoint pt = frame::point_from_lparam(static_cast<std::int64_t>(msg->lParam));
        const Border b = resize_border(hwnd);
        frame::HitTestInput in;
        in.x = pt.x();
        in.y = pt.y();
        in.window = {wr.left, wr.top, wr.right, wr.bottom};
        in.border_x = b.x;
        in.border_y = b.y;
        in.maximised_or_full_screen = IsZoomed(hwnd) || window_->isFullScreen();
        // The rectangle and cursor position are in physical pixels, while the drag test takes the
        // window's Qt coordinates, so the ratio goes along. It is 1.0 while there is no window
        // handle.
        in.device_pixel_ratio = window_->windowHandle() ? window_->windowHandle()->devicePixelRatio() : 1.0;
        const auto answer = frame::hit_test(in, drag_test_);
        if (answer) return static_cast<qintptr>(*answer);
        return std::nullopt;
    }
    return std::nullopt;
}
#endif

// ---- CaptionButton ----------------------------------------------------------

CaptionButton::CaptionButton(const QString &kind, QWidget *parent)
    : QPushButton(parent), kind_(kind) {
    setFixedSize(46, 40);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    // The hover colour is settled here, and set_kind() doesn't change it; "max" and "restore"
    // share the same one.
    const QString hover = kind == QLatin1String("close") ? QStringLiteral("#E81123")
                                                         : Colors::alpha(QStringLiteral("#FFFFFF"), 0.08);
    setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 0; }"
                                 " QPushButton:hover { background: %1; }"
                                 " QPushButton:pressed { background: %2; }")
                      .arg(hover, Colors::alpha(QStringLiteral("#FFFFFF"), 0.14)));
}

void CaptionButton::set_kind(const QString &kind) {
    if (kind == kind_) return;
    kind_ = kind;
    update();
}

void CaptionButton::paintEvent(QPaintEvent *event) {
    // The base class paints the stylesheet background first, so the glyph lands on top. A kind not
    // listed below gets no glyph.
    QPushButton::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const bool hovered = underMouse();
    QColor colour(QLatin1String(Colors::TEXT_SECONDARY));
    if (hovered) {
        colour = kind_ == QLatin1String("close") ? QColor(Qt::white)
                                                 : QColor(QLatin1String(Colors::TEXT_PRIMARY));
    }
    p.setPen(QPen(colour, 1.2));
    p.setBrush(Qt::NoBrush);
    // Glyphs are centred in a box of 10 by 10. In a 46 by 40 button the centre is (23, 20), so the
    // "min" line runs from x 18 to 28.
    const qreal cx = width() / 2.0;
    const qreal cy = height() / 2.0;
    const qreal r = 5;
    if (kind_ == QLatin1String("min")) {
        p.drawLine(QPointF(cx - r, cy), QPointF(cx + r, cy));
    } else if (kind_ == QLatin1String("max")) {
        p.drawRect(QRectF(cx - r, cy - r, 2 * r, 2 * r));
    } else if (kind_ == QLatin1String("restore")) {
        // The front window is an 8 by 8 square at the lower left; the two lines are the top and
        // right edges of the one behind it, shifted by 2 so they show past it.
        p.drawRect(QRectF(cx - r, cy - r + 2, 2 * r - 2, 2 * r - 2));
        p.drawLine(QPointF(cx - r + 2, cy - r), QPointF(cx + r, cy - r));
        p.drawLine(QPointF(cx + r, cy - r), QPointF(cx + r, cy + r - 2));
    } else if (kind_ == QLatin1String("close")) {
        p.drawLine(QPointF(cx - r, cy - r), QPointF(cx + r, cy + r));
        p.drawLine(QPointF(cx + r, cy - r), QPointF(cx - r, cy + r));
    }
}

// ---- DialogTitleBar ---------------------------------------------------------

DialogTitleBar::DialogTitleBar(QWidget *dialog, QWidget *parent)
    : QWidget(parent ? parent : dialog), dialog_(dialog) {
    setObjectName(QStringLiteral("dialogTitleBar"));
    // A plain QWidget subclass doesn't paint a stylesheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedHeight(HEIGHT);
    setStyleSheet(QStringLiteral("QWidget#dialogTitleBar { background-color: %1; border-bottom: 1px solid %2; }")
                      .arg(QLatin1String(Colors::BG_DARKEST), QLatin1String(Colors::BORDER)));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 0, 0);
    layout->setSpacing(8);

    icon_ = new QLabel(this);
    icon_->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    const QPixmap pm = icons::pixmap(QStringLiteral("app-icon"), QString(), 16, false);
    if (!pm.isNull()) icon_->setPixmap(pm);
    layout->addWidget(icon_);

    title_ = new QLabel(dialog ? dialog->windowTitle() : QString(), this);
    title_->setStyleSheet(QStringLiteral("background: transparent; border: none; color: %1;"
                                         " font-size: %2px; font-weight: 600;")
                              .arg(QLatin1String(Colors::TEXT_SECONDARY))
                              .arg(Fonts::SIZE_BODY));
    layout->addWidget(title_);
    layout->addStretch(1);

    btn_close = new CaptionButton(QStringLiteral("close"), this);
    btn_close->setFixedSize(46, HEIGHT);
    layout->addWidget(btn_close);

    if (dialog) {
        // Keeps the label in step with later setWindowTitle() calls; the constructor only copied
        // the title of that moment.
        connect(dialog, &QWidget::windowTitleChanged, title_, &QLabel::setText);
        connect(btn_close, &QPushButton::clicked, dialog, &QWidget::close);
    }
}

// A true answer lets Windows treat the point as caption, and then Qt gets no ordinary click there.
// That is why buttons must be excluded.
bool DialogTitleBar::is_drag_position(const QPoint &pos) const {
    if (!dialog_) return false;
    const QPoint local = mapFrom(dialog_.data(), pos);
    if (!rect().contains(local)) return false;
    // Walks from the innermost child up to the bar, so a widget nested in a button counts as the
    // button. On empty space childAt() gives null and the loop is skipped.
    for (const QWidget *w = childAt(local); w && w != this; w = w->parentWidget()) {
        if (qobject_cast<const QAbstractButton *>(w)) return false;
    }
    return true;
}

DialogTitleBar *apply_dialog_chrome(QDialog *dialog) {
    if (!dialog || !custom_frame_supported()) return nullptr;
    auto *layout = qobject_cast<QVBoxLayout *>(dialog->layout());
    if (!layout) return nullptr; // half of the treatment would be worse than none
    auto *bar = new DialogTitleBar(dialog);
    // The bar and the chrome are separate children of the dialog, and the bar may be deleted
    // first. The guard then turns null and nothing is draggable.
    QPointer<DialogTitleBar> guard(bar);
    auto *chrome = new WindowChrome(dialog, [guard](QPoint p) { return guard && guard->is_drag_position(p); });
    if (!chrome->apply()) {
        // The bar is already a child of the dialog and would show up over its content if it
        // stayed. The layout is still untouched here.
        bar->deleteLater();
        chrome->deleteLater();
        return nullptr;
    }
    layout->insertWidget(0, bar);
    const QMargins m = layout->contentsMargins();
    // Without a top margin the bar sits right at the window's upper edge.
    layout->setContentsMargins(m.left(), 0, m.right(), m.bottom());
    return bar; // the chrome is a child of the dialog and lives as long as it
}

} // namespace qv
