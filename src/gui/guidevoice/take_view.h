#pragma once
// The recorder's take with two draggable trim handles. Outside the trim the
// raw take, dimmed and scaled up so a quiet take is still visible; inside it
// the processed result the window supplies, so every control change shows
// in the wave that will be saved. Owns no audio device.
#include <QWidget>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qv {

// Min/max of each of `width` columns over `samples`; column i covers
// [e(i), max(e(i) + 1, e(i + 1))) with e(i) = floor(i * n / width). None
// for no samples or no width.
std::vector<std::pair<float, float>> take_peak_columns(std::span<const float> samples, int width);

class TakeView : public QWidget {
    Q_OBJECT
public:
    using Trim = std::pair<int64_t, int64_t>;  // samples, end exclusive

    explicit TakeView(QWidget *parent = nullptr);

    void set_take(std::vector<float> samples, Trim trim);
    // The processed samples of the current trim region.
    void set_processed(std::vector<float> samples);
    // No signal; forgets the processed samples.
    void set_trim(int64_t start, int64_t end);

    const std::vector<float> &take() const { return take_; }
    Trim trim() const { return trim_; }
    bool has_processed() const { return processed_.has_value(); }
    double display_gain() const { return gain_; }

signals:
    void trim_changed(qint64 start, qint64 end);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    enum class Handle { None, Start, End };
    struct Columns {
        int width = -1;
        std::vector<std::pair<float, float>> peaks;
    };

    double x_of(int64_t sample) const;
    int64_t sample_at(double x) const;
    Handle handle_at(double x) const;
    const std::vector<std::pair<float, float>> &columns(Columns &cache, std::span<const float> samples, int width);

    std::vector<float> take_;
    double gain_ = 1.0;
    std::optional<std::vector<float>> processed_;
    Trim trim_{0, 0};
    Handle drag_ = Handle::None;
    Columns raw_cache_;
    Columns processed_cache_;
};

} // namespace qv
