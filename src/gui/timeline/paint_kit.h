#pragma once
// Small colour and font steps the timeline painters share.
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QString>

namespace qv::paint {

// A theme colour token ("#rrggbb") as a colour.
inline QColor token(const char *name) { return QColor(QString::fromLatin1(name)); }

inline QColor with_alpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}

inline void set_font(QPainter &p, double pt, bool bold) {
    QFont f = p.font();
    f.setPointSizeF(pt);
    f.setBold(bold);
    p.setFont(f);
}

} // namespace qv::paint
