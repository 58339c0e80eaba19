// The yield report (yield.h).
#include "fleet/yield.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "fleet/view.h"

namespace fleet {

namespace {

constexpr int kRefused = 2;  // the port refused: nothing was flashed

std::string percent(int part, int whole) {
    if (whole == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * part / whole);
    return text;
}

std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

// Nearest rank, of sorted values.
double rank(const std::vector<double>& v, double p) {
    size_t n = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::max<size_t>(n, 1) - 1];
}

}  // namespace

std::vector<Run> filtered(const std::vector<Run>& runs, const Filter& f) {
    std::vector<Run> out;
    for (const Run& r : runs) {
        if (!f.since.empty() && r.started < f.since) continue;
        if (!f.until.empty() && r.started >= f.until && r.started.rfind(f.until, 0) != 0) continue;
        if (!f.session.empty() && r.session != f.session) continue;
        if (!f.firmware.empty() && r.firmware != f.firmware) continue;
        if (!f.station.empty() && r.station != f.station) continue;
        if (!f.serial.empty() && r.serial != f.serial) continue;
        out.push_back(r);
    }
    return out;
}

std::string unit_key(const Run& r) {
    return r.serial.empty() ? "unit " + r.unit : "serial " + r.serial;
}

Figures figures(const std::vector<Run>& runs) {
    Figures f;
    std::map<std::string, std::vector<const Run*>> by_unit;
    std::map<int, Failure> failures;
    std::vector<double> times;
    std::vector<const Run*> ordered;
    for (const Run& r : runs) ordered.push_back(&r);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Run* a, const Run* b) { return a->id < b->id; });
    for (const Run* r : ordered) {
        if (r->status == kRefused) {
            ++f.refused;
            continue;
        }
        ++f.runs;
        by_unit[unit_key(*r)].push_back(r);
        if (r->status == 0) {
            times.push_back(r->seconds);
            continue;
        }
        ++f.failed;
        Failure& x = failures[r->status];
        x.status = r->status;
        ++x.count;
        if (x.message.empty()) x.message = escaped(r->message);
    }
    f.units = static_cast<int>(by_unit.size());
    for (const auto& [key, list] : by_unit) {
        f.first_pass += list.front()->status == 0;
        f.passed += list.back()->status == 0;
        f.retests += static_cast<int>(list.size()) - 1;
    }
    for (auto& [status, x] : failures) {
        x.share = f.failed > 0 ? static_cast<double>(x.count) / f.failed : 0;
        f.pareto.push_back(x);
    }
    std::stable_sort(f.pareto.begin(), f.pareto.end(),
                     [](const Failure& a, const Failure& b) { return a.count > b.count; });
    std::sort(times.begin(), times.end());
    f.timed = static_cast<int>(times.size());
    if (!times.empty()) {
        size_t n = times.size();
        f.median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
        f.p95 = rank(times, 0.95);
    }
    return f;
}

std::vector<Figures> yield_groups(const std::vector<Run>& runs) {
    std::set<std::string> stations;
    for (const Run& r : runs) stations.insert(r.station);
    const bool per_station = stations.size() > 1;
    // In the order first seen.
    std::vector<std::pair<std::string, std::string>> keys;
    std::map<std::pair<std::string, std::string>, std::vector<Run>> groups;
    for (const Run& r : runs) {
        auto k = std::make_pair(per_station ? r.station : std::string(), r.firmware);
        if (groups.count(k) == 0) keys.push_back(k);
        groups[k].push_back(r);
    }
    std::vector<Figures> out;
    for (const auto& k : keys) {
        const std::vector<Run>& rows = groups[k];
        Figures all = figures(rows);
        all.station = k.first;
        all.firmware = k.second;
        out.push_back(all);
        std::vector<std::string> sessions;
        std::map<std::string, std::vector<Run>> by_session;
        for (const Run& r : rows) {
            if (by_session.count(r.session) == 0) sessions.push_back(r.session);
            by_session[r.session].push_back(r);
        }
        for (const std::string& s : sessions) {
            Figures one = figures(by_session[s]);
            one.station = k.first;
            one.firmware = k.second;
            one.session = s.empty() ? "(before sessions)" : s;
            out.push_back(one);
        }
    }
    return out;
}

std::string yield_text(const std::vector<Run>& runs) {
    std::string s;
    for (const Figures& f : yield_groups(runs)) {
        if (f.session.empty()) {
            s += "\n";
            if (!f.station.empty()) s += "station " + escaped(f.station) + ", ";
            s += "firmware " +
                 (f.firmware.empty() ? std::string("(none: nothing was flashed)")
                                     : escaped(f.firmware)) +
                 "\n";
        }
        s += f.session.empty() ? "  all sessions: " : "  session " + escaped(f.session) + ": ";
        s += "units " + std::to_string(f.units) + ", first pass " + std::to_string(f.first_pass) +
             " (" + percent(f.first_pass, f.units) + "), final " + std::to_string(f.passed) + " (" +
             percent(f.passed, f.units) + "), retests " + std::to_string(f.retests) + ", runs " +
             std::to_string(f.runs) + ", refused " + std::to_string(f.refused);
        s += f.timed == 0 ? std::string(", no successful run timed")
                          : ", time median " + seconds(f.median) + ", p95 " + seconds(f.p95);
        s += "\n";
        if (f.session.empty()) {
            for (const Failure& x : f.pareto)
                s += "    status " + std::to_string(x.status) + ": " + std::to_string(x.count) +
                     " (" + percent(x.count, f.failed) + ") " + x.message + "\n";
        }
    }
    return s;
}

std::string yield_json(const std::vector<Run>& runs) {
    nlohmann::json groups = nlohmann::json::array();
    for (const Figures& f : yield_groups(runs)) {
        nlohmann::json pareto = nlohmann::json::array();
        for (const Failure& x : f.pareto)
            pareto.push_back({{"status", x.status},
                              {"count", x.count},
                              {"share", x.share},
                              {"message", x.message}});
        nlohmann::json g = {
            {"station", f.station},
            {"firmware", f.firmware},
            {"session", f.session.empty() ? nlohmann::json() : nlohmann::json(f.session)},
            {"units", f.units},
            {"first_pass", f.first_pass},
            {"final", f.passed},
            {"retests", f.retests},
            {"runs", f.runs},
            {"refused", f.refused},
            {"failed", f.failed},
            {"failures", pareto}};
        g["first_pass_yield"] = f.units > 0 ? static_cast<double>(f.first_pass) / f.units : 0.0;
        g["final_yield"] = f.units > 0 ? static_cast<double>(f.passed) / f.units : 0.0;
        g["median_seconds"] = f.timed > 0 ? nlohmann::json(f.median) : nlohmann::json();
        g["p95_seconds"] = f.timed > 0 ? nlohmann::json(f.p95) : nlohmann::json();
        groups.push_back(g);
    }
    return nlohmann::json{{"groups", groups}}.dump(2, ' ', false,
                                                   nlohmann::json::error_handler_t::replace) +
           "\n";
}

}  // namespace fleet
