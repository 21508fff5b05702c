/*
 * Each helper builds one Qt event on the stack and hands it to the widget with sendEvent, which
 * returns after the handler has run, so a test can check state and signals on the next line.
 * Clicks and drags are composed from the press, move and release helpers. Positions are widget
 * coordinates, kept fractional, and mapToGlobal supplies the matching screen position.
 */
#pragma once
// Synthetic pointer, wheel and key events for the timeline canvas, sent
// straight to it with the buttons a real drag holds.
#include "gui/timeline/timeline_canvas.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

namespace qv::test {

inline void press_at(QWidget &w, QPointF p, Qt::MouseButton b = Qt::LeftButton, Qt::KeyboardModifiers m = {}) {
    QMouseEvent e(QEvent::MouseButtonPress, p, w.mapToGlobal(p), b, b, m);
    QCoreApplication::sendEvent(&w, &e);
}
inline void move_to(QWidget &w, QPointF p, Qt::MouseButtons held = Qt::LeftButton, Qt::KeyboardModifiers m = {}) {
    // A move has no button of its own; the held set alone tells a drag from a hover.
    QMouseEvent e(QEvent::MouseMove, p, w.mapToGlobal(p), Qt::NoButton, held, m);
    QCoreApplication::sendEvent(&w, &e);
}
inline void release_at(QWidget &w, QPointF p, Qt::MouseButton b = Qt::LeftButton, Qt::KeyboardModifiers m = {}) {
    QMouseEvent e(QEvent::MouseButtonRelease, p, w.mapToGlobal(p), b, Qt::NoButton, m);
    QCoreApplication::sendEvent(&w, &e);
}
inline void click_at(QWidget &w, QPointF p, Qt::MouseButton b = Qt::LeftButton, Qt::KeyboardModifiers m = {}) {
    press_at(w, p, b, m);
    release_at(w, p, b, m);
}
// Press, one move with the button held, release there.
inline void drag(QWidget &w, QPointF from, QPointF to, Qt::KeyboardModifiers press_mods = {},
                 Qt::KeyboardModifiers release_mods = {}) {
    press_at(w, from, Qt::LeftButton, press_mods);
    move_to(w, to, Qt::LeftButton, release_mods);
    release_at(w, to, Qt::LeftButton, release_mods);
}
inline void wheel_at(QWidget &w, QPointF p, QPoint angle, Qt::KeyboardModifiers m = {}) {
    // The pixel delta stays null, so the step is carried by the angle delta alone.
    QWheelEvent e(p, w.mapToGlobal(p), QPoint(), angle, Qt::NoButton, m, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&w, &e);
}
inline bool key(QWidget &w, int k, Qt::KeyboardModifiers m = {}) {
    QKeyEvent e(QEvent::KeyPress, k, m);
    QCoreApplication::sendEvent(&w, &e);
    return e.isAccepted();
}

} // namespace qv::test
