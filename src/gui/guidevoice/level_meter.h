#pragma once
// The live input meter of the cue recorder: a green-amber-red bar on a
// -50 .. 0 dBFS scale with a peak-hold tick. Owns no device; the owner pushes
// readings and calls decay() once per poll tick before pushing.
#include <QWidget>

namespace qv {

class LevelMeter : public QWidget {
    Q_OBJECT
public:
    explicit LevelMeter(QWidget *parent = nullptr);

    // Fraction of the scale: -50 dBFS is 0, 0 dBFS is 1.
    static double fraction(double db);

    void push_db(double db);
    void decay();

    double level() const { return level_; }
    double peak() const { return peak_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double level_ = 0.0;
    double peak_ = 0.0;
};

} // namespace qv
