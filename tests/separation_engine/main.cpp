// A separation engine for tests. It answers the engine boundary of
// src/core/separation/separation_engine.h with band-splitting filters:
// each source is one frequency band of the input, and the bands add up to
// the input exactly, so a test can check the whole run around the engine.
//
// Environment:
//   QV_TEST_ENGINE_CUDA=1        "devices" reports a CUDA device
//   QV_TEST_ENGINE_SEGMENT=N     segment length in frames (default 44100)
//   QV_TEST_ENGINE_FAIL_ONCE=F   the first request ends the engine when F
//                                does not exist yet (F is created)
//   QV_TEST_ENGINE_ARGS=F        each start appends its arguments to F
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr int SAMPLE_RATE = 44100;
constexpr double PI = 3.14159265358979323846;

const char *env(const char *name) {
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

bool read_exact(void *into, size_t size) { return std::fread(into, 1, size, stdin) == size; }

bool write_exact(const void *from, size_t size) { return std::fwrite(from, 1, size, stdout) == size; }

// One-pole low-pass of both channels of interleaved stereo, state reset per call.
std::vector<float> low_pass(const std::vector<float> &x, double cutoff_hz) {
    const double a = 1.0 - std::exp(-2.0 * PI * cutoff_hz / SAMPLE_RATE);
    std::vector<float> y(x.size());
    double s[2] = {0.0, 0.0};
    for (size_t i = 0; i < x.size(); ++i) {
        double &state = s[i % 2];
        state += a * (double(x[i]) - state);
        y[i] = float(state);
    }
    return y;
}

std::vector<float> minus(const std::vector<float> &a, const std::vector<float> &b) {
    std::vector<float> d(a.size());
    for (size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return d;
}

std::vector<std::vector<float>> split(const std::vector<float> &x, bool six) {
    const std::vector<float> lp150 = low_pass(x, 150), lp400 = low_pass(x, 400), lp1k = low_pass(x, 1000),
                             lp2k5 = low_pass(x, 2500), lp6k = low_pass(x, 6000);
    const std::vector<float> bass = lp150, drums = minus(lp400, lp150), piano = minus(lp1k, lp400),
                             vocals = minus(lp2k5, lp1k), guitar = minus(lp6k, lp2k5), other = minus(x, lp6k);
    if (six) return {drums, bass, other, vocals, guitar, piano};
    // "other" holds what piano and guitar would have taken.
    return {drums, bass, minus(minus(x, lp400), vocals), vocals};
}

int serve(const std::string &model) {
    bool six = false;
    if (model == "htdemucs_6s") six = true;
    else if (model != "htdemucs") {
        std::fprintf(stderr, "Unknown model '%s'\n", model.c_str());
        return 2;
    }
    const long segment = env("QV_TEST_ENGINE_SEGMENT") ? std::atol(env("QV_TEST_ENGINE_SEGMENT")) : SAMPLE_RATE;
    std::printf("{\"sample_rate\": %d, \"sources\": [%s], \"segment_frames\": %ld}\n", SAMPLE_RATE,
                six ? "\"drums\", \"bass\", \"other\", \"vocals\", \"guitar\", \"piano\""
                    : "\"drums\", \"bass\", \"other\", \"vocals\"",
                segment);
    std::fflush(stdout);
    for (;;) {
        uint32_t frames = 0;
        if (!read_exact(&frames, 4) || frames == 0) return 0;
        std::vector<float> x(size_t(frames) * 2);
        if (!read_exact(x.data(), x.size() * 4)) return 1;
        if (const char *marker = env("QV_TEST_ENGINE_FAIL_ONCE")) {
            if (FILE *f = std::fopen(marker, "r")) {
                std::fclose(f);
            } else if (FILE *g = std::fopen(marker, "w")) {
                std::fclose(g);
                std::fprintf(stderr, "simulated engine crash\n");
                return 3;
            }
        }
        const uint32_t ok = 0;
        if (!write_exact(&ok, 4)) return 1;
        for (const std::vector<float> &band : split(x, six))
            if (!write_exact(band.data(), band.size() * 4)) return 1;
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (const char *log = env("QV_TEST_ENGINE_ARGS")) {
        if (FILE *f = std::fopen(log, "a")) {
            for (int i = 1; i < argc; ++i) std::fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
    if (argc >= 2 && std::strcmp(argv[1], "devices") == 0) {
        std::printf("{\"cuda\": %s, \"mps\": false}\n", env("QV_TEST_ENGINE_CUDA") ? "true" : "false");
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
        std::string model, device;
        for (int i = 2; i + 1 < argc; i += 2) {
            if (std::strcmp(argv[i], "--model") == 0) model = argv[i + 1];
            else if (std::strcmp(argv[i], "--device") == 0) device = argv[i + 1];
        }
        if (device != "cpu" && device != "cuda" && device != "mps") {
            std::fprintf(stderr, "Unknown device '%s'\n", device.c_str());
            return 2;
        }
        return serve(model);
    }
    std::fprintf(stderr, "usage: %s devices | serve --model NAME --device DEVICE\n", argv[0]);
    return 2;
}
