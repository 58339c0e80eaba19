// The page's JSON and the page. The page builds every element with
// createElement and sets every text with textContent, so what a unit calls
// itself can never become markup; the server's Content-Security-Policy
// refuses inline script besides.
#include "fleet/page.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace fleet {

namespace {

constexpr int kRefusedStatus = 2;
constexpr size_t kLastRuns = 12;

using nlohmann::json;

bool ended(const Unit& u) {
    return u.state == Unit::State::done || u.state == Unit::State::failed ||
           u.state == Unit::State::refused || (u.exited && u.pid < 0);
}

json line_counts(long long runs, long long passed, long long refused) {
    long long failed = runs - passed - refused;
    json c = {{"runs", runs}, {"passed", passed}, {"failed", failed}, {"refused", refused}};
    // The yield is of the units flashed: a refusal flashed nothing.
    c["yield"] = passed + failed == 0 ? json(nullptr)
                                      : json(std::round(1000.0 * passed / (passed + failed)) / 10);
    return c;
}

json counts(const std::vector<Run>& runs) {
    long long passed = 0, refused = 0;
    for (const Run& r : runs) {
        passed += r.status == 0;
        refused += r.status == kRefusedStatus;
    }
    return line_counts(static_cast<long long>(runs.size()), passed, refused);
}

json run_json(const Run& r, const std::string& station) {
    json j = {{"unit", r.unit},
              {"port", r.port},
              {"status", r.status},
              {"message", r.message},
              {"seconds", std::round(r.seconds * 10) / 10},
              {"started", r.started}};
    if (!station.empty()) j["station"] = station;
    return j;
}

json tile(const Unit& u, double now) {
    json t = {
        {"slot", u.port},   {"unit", u.name},
        {"stage", u.stage}, {"phase", u.phase == 1 ? "loader" : u.phase == 2 ? "modem code" : ""},
        {"sent", u.sent},   {"total", u.total}};
    if (ended(u)) {
        bool lost = u.lost_at >= 0 || u.unplugged;
        t["state"] = u.run.status == 0 ? "pass" : lost ? "lost" : "fail";
        t["status"] = u.run.status;
        t["message"] = u.run.message;
        t["seconds"] = std::round(u.run.seconds * 10) / 10;
        if (u.run.status == kRefusedStatus) t["refused"] = true;
    } else {
        t["state"] = u.state == Unit::State::lost ? "lost" : "running";
        t["seconds"] = std::round(std::max(0.0, now - u.begun) * 10) / 10;
    }
    return t;
}

}  // namespace

std::string snapshot_json(const Snapshot& s, double now) {
    json j = {{"title", s.title}, {"state", s.state}};
    j["tiles"] = json::array();
    for (const Unit* u : s.tiles) j["tiles"].push_back(tile(*u, now));
    j["counts"] = counts(s.runs);
    if (s.line_counts) {
        long long runs = 0, passed = 0, refused = 0;
        for (const StationCount& st : s.line.stations) {
            runs += st.runs;
            passed += st.passed;
            refused += st.refused;
        }
        j["counts"] = line_counts(runs, passed, refused);
    }
    j["last"] = json::array();
    if (!s.line.last.empty()) {
        for (const auto& [station, run] : s.line.last) j["last"].push_back(run_json(run, station));
    } else {
        for (size_t i = 0; i < s.runs.size() && i < kLastRuns; ++i)
            j["last"].push_back(run_json(s.runs[s.runs.size() - 1 - i], ""));
    }
    j["stations"] = json::array();
    for (const StationCount& st : s.line.stations) {
        json c = line_counts(st.runs, st.passed, st.refused);
        c["station"] = st.station;
        j["stations"].push_back(c);
    }
    if (s.pushing) {
        j["push"] = {{"server", s.server}, {"pending", s.pending}, {"error", s.push_error}};
    }
    // A unit's bytes are whatever it said: never a reason to throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char kPageHtml[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>gev-fleet</title>
<link rel="stylesheet" href="/page.css">
<script src="/page.js" defer></script>
</head>
<body>
<header><h1 id="title">gev-fleet</h1><div id="counts"></div><div id="link">connecting</div></header>
<div id="push" hidden></div>
<main id="tiles"></main>
<section id="stations-box" hidden><h2>Stations</h2><table id="stations"></table></section>
<section><h2>Last runs</h2><table id="last"></table></section>
</body>
</html>
)PAGE";

const char kPageStyle[] = R"PAGE(
body { margin: 0; font-family: sans-serif; background: #111; color: #eee; }
header { display: flex; align-items: baseline; gap: 2em; padding: 0.5em 1em; background: #222; }
h1 { margin: 0; font-size: 2em; }
h2 { margin: 0.5em 1em 0.2em; font-size: 1.4em; }
#counts { font-size: 2em; font-weight: bold; }
#link { margin-left: auto; font-size: 1.2em; color: #aaa; }
#push { padding: 0.3em 1em; font-size: 1.4em; background: #640; }
#tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(22em, 1fr)); gap: 0.8em;
         padding: 0.8em; }
.tile { border-radius: 0.4em; padding: 0.6em 0.8em; background: #234; min-height: 10em;
        overflow: hidden; }
.tile .unit { font-size: 1.5em; font-weight: bold; overflow-wrap: anywhere; }
.tile .slot { color: #aaa; overflow-wrap: anywhere; }
.tile .stage { font-size: 1.6em; margin-top: 0.3em; }
.tile .time { font-size: 1.4em; float: right; }
.tile .bar { height: 1.2em; background: #123; margin-top: 0.4em; border-radius: 0.3em; }
.tile .bar div { height: 100%; background: #4af; border-radius: 0.3em; }
.tile .verdict { font-size: 4.5em; font-weight: bold; text-align: center; line-height: 1.1; }
.tile .message { font-size: 1.2em; overflow-wrap: anywhere; }
.tile.pass { background: #185c1e; }
.tile.fail, .tile.lost { background: #8a1010; }
table { margin: 0 1em 1em; border-collapse: collapse; font-size: 1.1em; }
td, th { padding: 0.15em 0.8em; text-align: left; border-bottom: 1px solid #333; }
td.bad { color: #f66; }
td.good { color: #6f6; }
)PAGE";

const char kPageScript[] = R"PAGE(
"use strict";
// Every text goes in with textContent: a unit's name is never markup.
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
function yieldText(c) { return c.yield === null ? "-" : c.yield + "%"; }
let last = null, at = 0;
function tileOf(t, extra) {
  const d = el("div", "tile " + t.state);
  d.dataset.slot = t.slot;
  const time = el("span", "time", (t.seconds + (t.state === "running" ? extra : 0)).toFixed(1) + " s");
  d.append(time, el("div", "unit", t.unit), el("div", "slot", t.slot));
  if (t.state === "running") {
    d.append(el("div", "stage", (t.stage || "starting") + (t.phase ? ", " + t.phase : "")));
    const bar = el("div", "bar"), fill = el("div");
    fill.style.width = (t.total > 0 ? Math.min(100, 100 * t.sent / t.total) : 0) + "%";
    bar.append(fill);
    d.append(bar);
  } else {
    const word = t.state === "pass" ? "PASS" : t.state === "lost" ? "LOST" : "FAIL";
    d.append(el("div", "verdict", word));
    d.append(el("div", "message", (t.state === "pass" ? "" : "status " + t.status + ": ") + t.message));
  }
  return d;
}
function row(cells) {
  const tr = el("tr");
  for (const c of cells) {
    const td = el("td", c[1], c[0]);
    tr.append(td);
  }
  return tr;
}
function draw() {
  const s = last;
  if (!s) return;
  const extra = (Date.now() - at) / 1000;
  document.getElementById("title").textContent = s.title;
  document.title = s.title;
  const c = s.counts;
  document.getElementById("counts").textContent =
    "pass " + c.passed + "  fail " + c.failed + (c.refused ? "  refused " + c.refused : "") +
    "  yield " + yieldText(c);
  const push = document.getElementById("push");
  push.hidden = !(s.push && (s.push.pending > 0 || s.push.error));
  if (s.push) push.textContent = "not yet pushed to " + s.push.server + ": " + s.push.pending +
    (s.push.error ? " (" + s.push.error + ")" : "");
  document.getElementById("tiles").replaceChildren(...s.tiles.map(t => tileOf(t, extra)));
  const st = document.getElementById("stations");
  document.getElementById("stations-box").hidden = s.stations.length === 0;
  st.replaceChildren(row([["station", ""], ["runs", ""], ["pass", ""], ["fail", ""], ["yield", ""]]),
    ...s.stations.map(x => row([[x.station, ""], [x.runs, ""], [x.passed, "good"],
                                [x.failed, x.failed ? "bad" : ""], [yieldText(x), ""]])));
  document.getElementById("last").replaceChildren(...s.last.map(r => row([
    [r.started.replace("T", " ").slice(0, 19), ""], [r.station || "", ""], [r.unit, ""],
    [r.status === 0 ? "PASS" : "FAIL " + r.status, r.status === 0 ? "good" : "bad"],
    [r.seconds.toFixed(1) + " s", ""], [r.message, ""]])));
}
function connect() {
  const link = document.getElementById("link");
  const events = new EventSource("/events");
  events.onopen = () => { link.textContent = "live"; };
  events.onmessage = (m) => { last = JSON.parse(m.data); at = Date.now(); draw(); };
  events.onerror = () => {
    link.textContent = last && last.state === "running" ? "gev-fleet not answering" : "ended";
  };
}
setInterval(() => { if (last && last.state === "running") draw(); }, 1000);
connect();
)PAGE";

}  // namespace fleet
