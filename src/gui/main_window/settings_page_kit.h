#pragma once
// Small layout pieces the Settings window's pages share.
#include "gui/theme/theme.h"

#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>
#include <QWidget>

namespace qv::settings_kit {

// Word-wrapped small plain text.
inline QLabel *small_text(const QString &text, const char *colour = Colors::TEXT_TERTIARY) {
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(label_style(css(colour), Fonts::SIZE_SMALL));
    return label;
}

// A status line: word-wrapped, small, hidden while empty.
inline QLabel *status_line() {
    auto *label = new QLabel;
    label->setWordWrap(true);
    label->setVisible(false);
    return label;
}

// A page's top layout; the caller adds rows and the final stretch.
inline QVBoxLayout *page_layout(QWidget *page) {
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(Spacing::XXL, Spacing::XL + Spacing::SMALL, Spacing::XXL, Spacing::XXL);
    layout->setSpacing(Spacing::MEDIUM);
    return layout;
}

// A count with English thousands separators ("12,345").
inline QString grouped(qint64 n) { return QLocale(QLocale::English).toString(n); }

inline void section_gap(QVBoxLayout *layout) { layout->addSpacing(Spacing::LARGE); }

// A widget holding a vertical layout without margins.
inline QVBoxLayout *bare_column(QWidget *holder, int indent = 0) {
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(indent, 0, 0, 0);
    layout->setSpacing(Spacing::MEDIUM);
    return layout;
}

} // namespace qv::settings_kit
