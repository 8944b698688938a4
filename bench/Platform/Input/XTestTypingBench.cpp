// Typing 200 mixed characters (ASCII, shifted, accented, dashes, emoji) into a focused
// GTK entry on a private Xvfb display: our XTEST poster against `xdotool type --delay 0`
// on the same display in the same run. Report: the xdotool time over ours ("speedup").
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "Platform/Input/Posting/XTestEventPoster.h"
#include "tests/Support/Desktop/DesktopSession.h"

namespace {

using namespace std::chrono_literals;

// Whole pieces are appended, cycling through the list, until at least 200 characters are counted,
// so the text may run past 200. A character is counted at each byte that is not a UTF-8
// continuation byte (10xxxxxx).
std::string mixedText() {
    const std::string pieces[] = {"Hello, ", "naïve ", "café ", "— ", "😀 ", "ÉTÉ ", "x=1; ", "Ω ", "ß "};
    std::string text;
    std::size_t characters = 0;
    for (std::size_t i = 0; characters < 200; ++i) {
        const std::string& p = pieces[i % std::size(pieces)];
        for (unsigned char c : p) {
            if (characters == 200) break;
            // For "café " (6 bytes), the é's second byte 0xA9 masks to 0x80 and is skipped, which
            // gives 5 characters.
            if ((c & 0xC0) != 0x80) ++characters;
        }
        text += p;
    }
    // Cut at 200 characters exactly.
    std::size_t count = 0, end = 0;
    for (; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
            // Stopping at the lead byte of the 201st character leaves `end` just before it, so no
            // multi-byte character is split.
            if (count == 200) break;
            ++count;
        }
    }
    return text.substr(0, end);
}

// Activation is skipped if no window with that title appears within 20 s.
struct Target {
    std::unique_ptr<testsupport::ChildProcess> entry;
    Target() {
        auto& session = testsupport::DesktopSession::shared();
        entry = session.start({"zenity", "--entry", "--title=vx-typing-bench"});
        if (auto w = session.waitForWindow("vx-typing-bench", 20s)) session.activate(*w);
    }
};

// A function-local static, so both benchmarks type into the same entry, which is started on the
// first call.
Target& target() {
    static Target t;
    return t;
}

void BM_XTestPoster_200MixedCharacters(benchmark::State& state) {
    target();
    auto poster = platform::XTestEventPoster::open(testsupport::DesktopSession::shared().display());
    if (!poster) {
        state.SkipWithError("no X display with XTEST");
        return;
    }
    const std::string text = mixedText();
    for (auto _ : state) benchmark::DoNotOptimize(poster->typeText(text));
    // Counts 200 items per iteration, matching the cut in mixedText.
    state.SetItemsProcessed(state.iterations() * 200);
}

void BM_Xdotool_200MixedCharacters(benchmark::State& state) {
    target();
    const std::string text = mixedText();
    for (auto _ : state) {
        // A new xdotool process is started for each iteration, so its times include starting that
        // process.
        auto child = testsupport::DesktopSession::shared().start({"xdotool", "type", "--delay", "0", text});
        if (!child->waitForExit(60s)) state.SkipWithError("xdotool did not finish");
    }
    state.SetItemsProcessed(state.iterations() * 200);
}

BENCHMARK(BM_XTestPoster_200MixedCharacters)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Xdotool_200MixedCharacters)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
