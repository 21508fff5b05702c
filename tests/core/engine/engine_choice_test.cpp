/*
 * Drives choose_engine with a table of start-up situations and checks both the engine it settles
 * on and the attempts made on the way. Each row scripts the two callbacks of an EngineCandidates:
 * one answers whether native is present, the other builds or refuses a given kind. The build
 * callback also logs its calls, and that log is compared with the row before the outcome is.
 */
#include "core/engine/engine_choice.h"

#include "fakes/fake_playback_engine.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Row {
    const char *what;
    bool legacy;
    bool native_present;
    // Makes the probe return an error instead of an answer, whatever native_present says; Native
    // must then not be tried at all.
    bool native_check_fails;
    std::vector<EngineKind> failing;
    std::optional<EngineKind> chosen;  // none: construction fails
    std::vector<EngineKind> tried;
};

TEST(EngineChoice, FallsBackInOrderUntilOneBuilds) {
    using K = EngineKind;
    const Row rows[] = {
        {"native first", false, true, false, {}, K::Native, {K::Native}},
        {"native fails -> warp", false, true, false, {K::Native}, K::Warp, {K::Native, K::Warp}},
        {"native absent -> warp", false, false, false, {}, K::Warp, {K::Warp}},
        {"native check errors -> warp", false, true, true, {}, K::Warp, {K::Warp}},
        {"warp fails too -> plain", false, true, false, {K::Native, K::Warp}, K::Plain, {K::Native, K::Warp, K::Plain}},
        {"legacy -> plain only", true, true, false, {}, K::Plain, {K::Plain}},
        {"all fail", false, true, false, {K::Native, K::Warp, K::Plain}, std::nullopt, {K::Native, K::Warp, K::Plain}},
        {"legacy and plain fails", true, true, false, {K::Plain}, std::nullopt, {K::Plain}},
    };
    for (const Row &r : rows) {
        std::vector<EngineKind> tried;
        EngineCandidates c;
        c.native_present = [&]() -> Result<bool> {
            if (r.native_check_fails) return fail(QStringLiteral("probe broke"));
            return r.native_present;
        };
        c.build = [&](EngineKind k, const EngineConfig &) -> Result<std::unique_ptr<PlaybackEngine>> {
            // Logged before the failure check, so refused kinds count too: with Native failing,
            // the list reads Native, Warp.
            tried.push_back(k);
            if (std::find(r.failing.begin(), r.failing.end(), k) != r.failing.end())
                return fail(QStringLiteral("no device"));
            // Only Plain is built with false here, in step with the warp_enabled() expectation
            // below.
            return std::unique_ptr<PlaybackEngine>(std::make_unique<test::FakePlaybackEngine>(
                QStringLiteral("Fake"), k != K::Plain));
        };
        Result<ChosenEngine> chosen = choose_engine(EngineConfig{}, r.legacy, c);
        EXPECT_EQ(tried, r.tried) << r.what;
        if (!r.chosen) {
            ASSERT_FALSE(chosen) << r.what;
            EXPECT_EQ(chosen.error(), QStringLiteral("no audio engine could be initialised"));
            // The checks below dereference r.chosen, which is empty in this row.
            continue;
        }
        ASSERT_TRUE(chosen) << r.what;
        EXPECT_EQ(chosen->kind, *r.chosen) << r.what;
        EXPECT_EQ(chosen->warp_enabled(), *r.chosen != K::Plain) << r.what;
    }
}

} // namespace
} // namespace qv
