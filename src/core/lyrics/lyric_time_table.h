#pragma once
// The table that maps lyric times (ms of the raw vocal audio) to the
// workbench's display timeline and back. The workbench's own conversion is
// asked for 512 points once per build; every later conversion is an
// interpolation in the table, cheap enough for per-pixel use while painting.
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

class LyricTimeTable {
public:
    static constexpr int POINTS = 512;

    // Display ms of a user ms (downbeat at 0); nullopt when it fails.
    using UserToDisplay = std::function<std::optional<double>(double user_ms)>;

    // Raw times 0 .. max(1000, lyric_duration_ms) through `to_display` of
    // (raw + vocal_offset_ms). Without a conversion, or when it fails for any
    // point, the whole column is raw + vocal_offset_ms + padding_ms. The
    // display column is made non-decreasing (a running maximum).
    static LyricTimeTable build(double lyric_duration_ms, double vocal_offset_ms, double padding_ms,
                                const UserToDisplay &to_display);

    bool empty() const { return raw_.empty(); }
    // Piecewise-linear in the table; end values held outside it. A display
    // time on a flat stretch gives the stretch's last raw time. Identity
    // while the table is empty.
    double raw_to_disp(double raw_ms) const;
    double disp_to_raw(double disp_ms) const;
    // Last raw / display time; 0 and 1.0 while empty.
    double last_raw() const { return raw_.empty() ? 0.0 : raw_.back(); }
    double last_disp() const { return disp_.empty() ? 1.0 : disp_.back(); }
    const std::vector<double> &raw() const { return raw_; }
    const std::vector<double> &disp() const { return disp_; }

private:
    std::vector<double> raw_, disp_;
};

} // namespace qv
