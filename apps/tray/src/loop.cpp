#include "nimbrel/tray/loop.hpp"

#include <cmath>

namespace nimbrel::tray {

using namespace std::chrono;

void handle_tray_event(TrayLoopState& state, TrayContext& ctx, LoopControl& control, SteadyTime now) {
    control.wake_at = now + kWakeUpPeriod;

    // Whole seconds, as the refresh period is counted.
    if (duration_cast<seconds>(now - state.last_refresh) >= kRefreshPeriod) {
        state.last_refresh = now;
        const DataFiles files = ctx.files();
        const AgentState agent = read_agent_status(files);
        const bool setup = needs_extension_setup(agent, files);
        if (setup != state.needs_setup) {
            state.needs_setup = setup;
            state.menu = build_menu(agent, files, ctx.ids);
        }
        const std::string text = status_text(agent, files);
        state.menu.menu.set_text(state.menu.status_item, text);
        // The icon keeps its own copy of the menu; it shows the new text
        // (and, after a rebuild, the new items) from now on.
        state.icon->set_menu(state.menu.menu);
        (void)state.icon->set_tooltip(text);
    }

    const auto click = state.icon->take_click();
    if (!click) return;
    if (*click == state.menu.exit_item) {
        state.icon->remove();
        control.exit_code = 0;
    } else if (*click == state.menu.dashboard_item) {
        open_url(ctx.opener, dashboard_url(ctx.env));
    } else if (*click == state.menu.console_item) {
        open_url(ctx.opener, local_console_url(ctx.env));
    }
    // Identifiers of a replaced menu are passed over.
}

int run_tray_loop(TrayLoopState& state, TrayContext& ctx, const SteadyClock& clock) {
    for (;;) {
        LoopControl control;
        handle_tray_event(state, ctx, control, clock());
        if (control.exit_code) return *control.exit_code;
        state.icon->wait_event(control.wake_at);
    }
}

platform::RgbaImage load_tray_icon() {
    constexpr std::uint32_t kSize = 32;
    struct Rgb {
        std::uint8_t r, g, b;
    };
    constexpr Rgb kNavy{0x0f, 0x17, 0x2a}, kIndigo{0x63, 0x66, 0xf1}, kLavender{0xe0, 0xe7, 0xff};
    // Distance of (x, y) from the segment a-b, for the strokes of the check mark.
    const auto segment_distance = [](double x, double y, double ax, double ay, double bx, double by) {
        const double dx = bx - ax, dy = by - ay;
        double t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy);
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
    };
    platform::RgbaImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4)};
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            // The shield: straight sides from row 5 to 17, then tapering to a point at row 28.
            const double half = cy < 5 || cy > 28 ? -1 : cy <= 17 ? 11 : 11 * (28 - cy) / 11;
            const bool in_shield = std::abs(cx - 16) <= half;
            const bool in_check = in_shield && (segment_distance(cx, cy, 10.5, 16, 14.5, 20) <= 1.6 ||
                                                segment_distance(cx, cy, 14.5, 20, 22, 11.5) <= 1.6);
            const Rgb c = in_check ? kLavender : in_shield ? kIndigo : kNavy;
            std::uint8_t* p = &image.pixels[(y * kSize + x) * 4];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = 0xff;
        }
    }
    return image;
}

}  // namespace nimbrel::tray
