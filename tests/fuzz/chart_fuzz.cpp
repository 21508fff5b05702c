// libFuzzer entry for chart files: any file must load or fail with a reason,
// and a loaded chart must stay the same when read back from its own form.
#include "core/library/arrangement.h"
#include "fuzz_support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const QString file = fuzz::home_path(QStringLiteral("chart.varr.json"));
    static const QString stems = [] {
        const QString dir = fuzz::home_path(QStringLiteral("stems/x"));
        QDir().mkpath(QFileInfo(dir).absolutePath());
        for (const char *name : {"Drums.wav", "Bass.wav"}) fuzz::write_file(QFileInfo(dir).absolutePath() + "/" + name, "RIFF");
        return QFileInfo(dir).absolutePath();
    }();
    fuzz::write_file(file, fuzz::bytes_of(data, size));
    QString error;
    const auto chart = Arrangement::load(file, &error);
    if (!chart) {
        fuzz::require(!error.isEmpty());
        return 0;
    }
    fuzz::require(chart->tracks.size() <= ChartLimits::max_tracks);
    const ojson once = chart->to_dict();
    fuzz::require(dump_json(Arrangement::from_dict(once).to_dict()) == dump_json(once));
    (void)apply_arrangement(*chart, stems);
    return 0;
}
