// The busy overlay's decisions: mode, fraction, title, progress line, the one way out and its keys.
#include <cmath>
#include <cstdio>

#include "launcher/busy_overlay.h"
#include "launcher/launcher_jobs.h"

// Turns the job's published numbers into the view to show, and one frame's input into cancel and
// skip requests. busy_view picks the mode, fraction, title and button; busy_overlay_keys then acts
// on that view's button, so it needs the view the user was shown. Nothing here draws: busy_shorten
// gets text widths through a callback.
bool g_prep_skip_ask = false;

namespace {

// Copying is the first tenth of the setup, the build the other nine; the bar never reaches 100 %
// before the job ends.
constexpr double COPY_SHARE = 0.1;
constexpr double BAR_MAX = 0.99;
constexpr double DEMO_FRACTION = 0.42;

// Half the bytes copied gives 0.1 * 0.5 = 0.05, and half the build gives 0.1 + 0.9 * 0.5 = 0.55.
// When the copy was skipped the build has the whole bar. A total of zero gives 0 instead of a
// division by zero.
double job_fraction(const BusyFacts& f, bool building) {
    double x;
    if (building)
        x = f.copy_skipped ? f.build_frac : COPY_SHARE + (1.0 - COPY_SHARE) * f.build_frac;
    else
        x = f.total ? COPY_SHARE * (double)f.done / (double)f.total : 0.0;
    return std::fmin(std::fmax(x, 0.0), BAR_MAX);
}

}  // namespace

BusyView busy_view(const BusyFacts& f) {
    BusyView v;
    v.prep_mode = f.waiting_prep || f.prep_frac >= 0;
    v.building = f.build_frac >= 0;
    if (f.demo && f.prep_frac < 0)
        v.fraction = DEMO_FRACTION;
    else if (f.waiting_prep && f.prep_frac < 0)
        v.fraction = BAR_MAX;
    else if (f.prep_frac >= 0)
        v.fraction = std::fmin(f.prep_frac, 1.0);
    else
        v.fraction = job_fraction(f, v.building);
    // Done and total share one 64-bit value, so a single load gives a matching pair: 3 in the high
    // half and 12 in the low half give 0.25. This exact ratio replaces the fraction chosen above.
    u32 total = (u32)(f.prep_count & 0xFFFFFFFFu), done = (u32)(f.prep_count >> 32);
    if (v.prep_mode && total != 0 && f.prep_frac >= 0) {
        v.fraction = (double)done / (double)total;
        v.counted = true;
        v.count_done = done;
        v.count_total = total;
    }
    // The small addend makes up for binary rounding before the floor: 29 of 100 multiplies out
    // just below 29 and would otherwise show as 28%.
    v.percent = (int)std::floor(std::fmax(v.fraction, 0.0) * 100.0 + 1e-9);
    if (v.prep_mode)
        v.title = "Preparing shaders";
    else if (f.auto_update)
        v.title = "Updating the game";
    else if (v.building)
        v.title = "Recompiling the game";
    else
        v.title = "Setting up the game files";
    v.sub_line = v.building && !v.prep_mode && !f.auto_update;
    v.darken = !f.auto_update;
    v.button = v.prep_mode ? BUSY_SKIP : v.building ? BUSY_CANCEL : BUSY_NONE;
    return v;
}

std::string busy_progress_line(const BusyView& v, const std::string& shown_status) {
    char pct[16];
    snprintf(pct, sizeof pct, "%d%%", v.percent);
    if (v.prep_mode) return pct;
    return shown_status + "   " + pct;
}

std::string busy_shorten(const std::string& line, float max_width,
                         const std::function<float(const std::string&)>& width) {
    if (width(line) <= max_width) return line;
    // The last run of three spaces is the one busy_progress_line puts before the percent, so
    // spaces inside the status don't mislead the split. A line without it has nothing to shorten
    // and comes back whole.
    size_t split = line.rfind("   ");
    if (split == std::string::npos) return line;
    std::string status = line.substr(0, split), tail = line.substr(split);
    while (!status.empty()) {
        // Drop one whole UTF-8 character: its continuation bytes, then its lead byte.
        size_t end = status.size() - 1;
        while (end > 0 && ((unsigned char)status[end] & 0xC0) == 0x80) end--;
        status.erase(end);
        if (width(status + "..." + tail) <= max_width) break;
    }
    return status + "..." + tail;
}

void busy_overlay_keys(const BusyView& v, const BusyKeys& k, bool* asking) {
    if (v.button == BUSY_CANCEL) {
        if (k.click_button || k.back) g_cancel_build.store(true);
        return;
    }
    // While the question is open, back means no; while it is closed, back opens it. Once a skip is
    // requested, further input changes nothing.
    if (v.button != BUSY_SKIP) return;
    bool skipping = g_prep_skip.load() != 0;
    if (*asking && !skipping) {
        if (k.click_yes || k.yes_key) {
            g_prep_skip.store(1);
            *asking = false;
        } else if (k.click_no || k.no_key || k.back) {
            *asking = false;
        }
        return;
    }
    if (!skipping && (k.click_button || k.back)) *asking = true;
}

