#pragma once
// The modal "Chart Applied" window: what an applied chart did not bring
// across, one card per gap, each with a button to the tool that fills it
// where there is one. Everything from the chart is shown as plain text.
#include "core/charts/chart_gaps.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QPushButton;

namespace qv {

class ChartReportDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int MIN_WIDTH = 520;
    static constexpr int MIN_CARDS_HEIGHT = 140;
    static constexpr int MAX_ITEMS_SHOWN = 8;

    ChartReportDialog(const QString &chart_title, std::vector<ChartGap> gaps, const QString &applied_summary,
                      QWidget *parent = nullptr);

    const std::vector<ChartGap> &gaps() const { return gaps_; }
    // The gap cards in list order and the action buttons they offer.
    QList<QWidget *> cards;
    QList<QPushButton *> action_buttons;
    QPushButton *got_it_btn = nullptr;

    // The label of the action a gap offers, or empty when it offers none.
    static QString action_label(const ChartGap &gap);
    // The first eight items joined by ", " and " (+N more)" for the others.
    static QString items_text(const QStringList &items);

signals:
    void open_lyrics();
    void sync_lyrics();
    void add_click();

private:
    QWidget *make_card(const ChartGap &gap);
    std::vector<ChartGap> gaps_;
};

// What the report's buttons start on the workbench.
struct ChartReportActions {
    std::function<void()> open_lyrics;
    std::function<void()> sync_lyrics;
    std::function<void()> add_click;
};

// Shows the report modally (through the dialog runner) and returns it once
// closed; none, and nothing shown, when there is no gap.
std::unique_ptr<ChartReportDialog> show_chart_report(const QString &chart_title, const std::vector<ChartGap> &gaps,
                                                     const QString &applied_summary,
                                                     const ChartReportActions &actions, QWidget *parent = nullptr);

} // namespace qv
