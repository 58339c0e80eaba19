// The live page, in a real browser (headless Chromium driven over
// chromedriver's WebDriver HTTP API) watching gev-fleet flash built-in
// modems on the real clock: tiles appear, move and turn PASS and FAIL, and
// units named like markup show as text. And the page's server under a
// thousand idle connections and bad requests: the flash and a watcher
// carry on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "fleet/fleet.h"

namespace {

using namespace fleet_test;
using nlohmann::json;
using support::Outcome;
using support::Process;

// Upper limits in milliseconds, not fixed sleeps: each wait ends as soon as its condition holds,
// so a generous value costs time only in a failing run.
constexpr int kStartMs = 20'000;
constexpr int kRunMs = 90'000;

// Pumps the child's streams until its standard error holds `what`.
bool wait_err(Process& p, const std::string& what, int ms) {
    long long deadline = support::now_ms() + ms;
    while (p.err().find(what) == std::string::npos) {
        if (support::now_ms() >= deadline) return false;
        // A NUL byte is not expected in the log text, so this acts as a timed wait of up to 50 ms
        // during which p.err() can grow.
        p.wait_for_output(std::string(1, '\0'), 50);
    }
    return true;
}

// The page's port, from gev-fleet's line saying where it is.
int page_port(Process& p) {
    // The tests ask for port 0, so the number is known only from this line. 0 comes back both when
    // the line never appears and when it holds no such address; callers assert on it.
    if (!wait_err(p, "(this machine only)", kStartMs)) return 0;
    std::smatch m;
    // The match keeps iterators into the string it searched, so the text is held in a local that
    // outlives `m`.
    std::string err = p.err();
    if (!std::regex_search(err, m, std::regex(R"(is on http://127\.0\.0\.1:(\d+)/)"))) return 0;
    return std::stoi(m[1]);
}

// Real time rather than support::now_ms(), because the result is compared with the UTC timestamps
// gev-fleet prints.
double wall_seconds() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// "2027-01-03T00:07:57.968Z" as seconds since the epoch.
double iso_seconds(const std::string& iso) {
    // Zeroed first, since strptime fills in only the fields its format names.
    tm t{};
    if (strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &t) == nullptr) return 0;
    // The date and time take 19 characters, so substr(19, 4) of the example is ".968", added as
    // 0.968. timegm reads the fields as UTC, where mktime would apply the local zone.
    return static_cast<double>(timegm(&t)) + std::atof(iso.substr(19, 4).c_str());
}

// Opens a loopback connection whose descriptor the caller must close, or gives -1. With `blocking`
// false the descriptor may come back while the handshake is still under way.
int connect_to(int port, bool blocking = true) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is how a non-blocking connect says it has begun, so it counts as success here.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; otherwise SIGPIPE would end the whole test process.
bool send_all(int fd, const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// What `fd` gives within `ms`; `closed` once the far end closed it.
std::string read_for(int fd, int ms, bool& closed, const std::string& until = "") {
    std::string got;
    long long deadline = support::now_ms() + ms;
    closed = false;
    // With `until` empty this reads until the deadline or the close, even if data came at once.
    // With it set, reading stops as soon as the text has arrived, possibly with more behind it.
    while (!closed && (until.empty() || got.find(until) == std::string::npos)) {
        long long left = deadline - support::now_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check. A negative descriptor
        // is ignored by poll, so a failed connection simply uses up the time and gives an empty
        // string.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // End of stream and a receive error, such as a reset, both count as closed.
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
        } else {
            closed = true;
        }
    }
    return got;
}

// A page watching: the event stream, read as it comes.
class Watcher {
  public:
    // A failed connection is not reported here; it shows later as a wait() that returns false. The
    // response's status line and headers land in `text` along with the events, which lets a test
    // wait for a status such as 503.
    explicit Watcher(int port) : fd_(connect_to(port)) {
        send_all(fd_, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    ~Watcher() {
        if (fd_ >= 0) close(fd_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    // Reads until `what` is in what came, or `ms` passed; false then.
    bool wait(const std::string& what, int ms) {
        long long deadline = support::now_ms() + ms;
        while (text.find(what, mark) == std::string::npos) {
            bool closed = false;
            long long left = deadline - support::now_ms();
            if (left <= 0) return false;
            // read_for without an end text uses its whole time, so the wait is cut into slices of
            // at most 200 ms and the text searched after each. A match is thus noticed at most
            // about 200 ms late.
            text += read_for(fd_, static_cast<int>(std::min(left, 200LL)), closed);
            // The last bytes may have come together with the close, so they are searched once more
            // before giving up.
            if (closed) return text.find(what, mark) != std::string::npos;
        }
        return true;
    }
    // Counts the "data: " prefixes received so far, so a refused watcher, which gets only an error
    // response, has 0.
    size_t events() const {
        size_t n = 0;
        for (size_t at = text.find("data: "); at != std::string::npos;
             at = text.find("data: ", at + 1))
            ++n;
        return n;
    }
    std::string text;
    size_t mark = 0;  // wait() looks from here on

  private:
    int fd_;
};

// Binding to port 0 makes the kernel choose a free port, and getsockname tells which. The socket
// is closed again so that chromedriver can bind the number itself. Gives 0 if either call fails.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Gathers 6 bits per character and emits a byte whenever 8 or more are waiting. For "TWFu", T is
// 19 and W is 22: 19 << 6 | 22 is 1238 with 12 bits held, 1238 >> 4 is 77, 'M', and 4 bits stay
// for the next byte.
std::string base64_decoded(const std::string& in) {
    std::string out;
    int bits = 0, value = 0;
    for (char c : in) {
        const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::strchr(table, c);
        // strchr also finds the table's terminating NUL, so a NUL in the input has to be excluded
        // by name. Padding and line breaks are skipped.
        if (c == '=' || at == nullptr || c == '\0') continue;
        value = value << 6 | static_cast<int>(at - table);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// Chromium, headless, through chromedriver's W3C WebDriver API.
class Browser {
  public:
    static bool available() {
        return access("/usr/bin/chromium", X_OK) == 0 && access("/usr/bin/chromedriver", X_OK) == 0;
    }
    // Starts chromedriver on a free port, waits until it answers, then opens one session that the
    // other methods use. Callers check ready() before anything else.
    Browser() : port_(free_port()) {
        driver_ = std::make_unique<Process>(
            "/usr/bin/chromedriver", std::vector<std::string>{"--port=" + std::to_string(port_)},
            std::map<std::string, std::string>{{"HOME", profile_.path}});
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        // Starting a browser or loading a page happens within a single request, so the reply may
        // be slow.
        client_->set_read_timeout(60, 0);
        // The driver needs a moment before it listens; /status is asked about every 100 ms until
        // it answers 200 or kStartMs has passed.
        for (long long deadline = support::now_ms() + kStartMs; support::now_ms() < deadline;
             usleep(100'000)) {
            if (auto r = client_->Get("/status"); r && r->status == 200) break;
        }
        // The browser's state goes to the temporary profile directory, so runs share nothing with
        // each other or with the user's own profile.
        json args = {"--headless=new",         "--no-sandbox",
                     "--disable-gpu",          "--disable-dev-shm-usage",
                     "--window-size=1400,900", "--user-data-dir=" + profile_.path};
        json caps = {
            {"capabilities",
             {{"alwaysMatch",
               {{"browserName", "chrome"},
                {"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", args}}}}}}}};
        json r = call("POST", "/session", caps);
        // A WebDriver error reply also has a "value" object, but with no sessionId; the session
        // then stays empty and ready() is false.
        session_ = r["value"].value("sessionId", "");
        if (session_.empty()) std::fprintf(stderr, "no session: %s\n", r.dump().c_str());
    }
    // Ends the session while the client and the driver still exist, since members are destroyed
    // only after this body. Deleting the session is what makes chromedriver close Chromium.
    ~Browser() {
        if (!session_.empty()) call("DELETE", "/session/" + session_, nullptr);
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool ready() const { return !session_.empty(); }
    bool go(const std::string& url) {
        // WebDriver answers a successful navigation with a null value and a failed one with an
        // object describing the error.
        return !call("POST", path("/url"), {{"url", url}})["value"].is_object();
    }
    // The value of the JavaScript function body `script`.
    json run(const std::string& script) {
        return call("POST", path("/execute/sync"),
                    {{"script", script}, {"args", json::array()}})["value"];
    }
    // WebDriver sends the picture as a base64 PNG inside the JSON reply; the result is the raw
    // bytes of the file.
    std::string screenshot() {
        return base64_decoded(
            call("GET", path("/screenshot"), nullptr)["value"].get<std::string>());
    }

  private:
    std::string path(const std::string& tail) const { return "/session/" + session_ + tail; }
    // The body is sent with POST only, so GET and DELETE callers pass nullptr. No reply at all
    // becomes an empty object, and a reply that is not JSON becomes a discarded value instead of
    // an exception.
    json call(const std::string& method, const std::string& where, const json& body) {
        httplib::Result r = method == "GET" ? client_->Get(where.c_str())
                            : method == "DELETE"
                                ? client_->Delete(where.c_str())
                                : client_->Post(where.c_str(), body.dump(), "application/json");
        if (!r) return json::object();
        return json::parse(r->body, nullptr, false);
    }

    // The order matters: members are destroyed in reverse, so the driver's Process goes before the
    // profile directory it was given.
    TempDir profile_;
    int port_;
    std::unique_ptr<Process> driver_;
    std::unique_ptr<httplib::Client> client_;
    std::string session_;
};

// What the browser shows: each tile's slot, class and texts, and whether any
// markup from a unit's name came alive.
const char kLook[] = R"JS(
const text = (t, s) => { const e = t.querySelector(s); return e ? e.textContent : ""; };
return {
  link: document.getElementById("link").textContent,
  pwned: window.pwned === undefined ? "" : String(window.pwned),
  markup: document.querySelectorAll("script:not([src]), img, #tiles script").length,
  counts: document.getElementById("counts").textContent,
  last: document.querySelectorAll("#last tr").length,
  tiles: Array.from(document.querySelectorAll(".tile")).map(t => ({
    slot: t.dataset.slot, cls: t.className, unit: text(t, ".unit"), stage: text(t, ".stage"),
    bar: (t.querySelector(".bar div") || {style: {}}).style.width || "",
    verdict: text(t, ".verdict"), message: text(t, ".message")}))
};
)JS";

// Flashes five units at once and looks at the page about every 100 ms, collecting what each tile
// showed on the way. The loop ends when both passing modems show PASS; the sightings are judged
// afterwards.
TEST(Page, ABrowserSeesTilesMoveAndTurnPassAndFailAndUnitsNamedLikeMarkupAsText) {
    if (!Browser::available())
        GTEST_SKIP() << "no /usr/bin/chromium or /usr/bin/chromedriver "
                        "(apt-get install chromium chromium-driver)";
    Browser browser;
    ASSERT_TRUE(browser.ready());
    TempDir work;
    // Ports that are no device, named as markup: refused, shown as they are.
    mkdir(work.file("<script>window.pwned=1<").c_str(), 0700);
    // The "/" in the closing tag splits this name into a directory, made just above, and a last
    // part "script>". That is why the unit is later expected to be called "script>" while the slot
    // holds the whole path.
    const std::string script_port = work.file("<script>window.pwned=1</script>");
    const std::string img_port = work.file("<img src=x onerror=window.pwned=2>");
    // `pass` is given to gev-fleet twice, so two tiles share that slot and only the unit name
    // tells them apart.
    const std::string pass = "modem:erase=0.5", fail = "modem:fault=bad-crc";
    Process fleet(kFleet,
                  {"--db", work.file("line.db"), "--rate", "115200", "--web", "127.0.0.1:0", pass,
                   fail, script_port, img_port, pass},
                  fleet_env(work, "real"));
    int port = page_port(fleet);
    ASSERT_NE(port, 0) << fleet.err();
    ASSERT_TRUE(browser.go("http://127.0.0.1:" + std::to_string(port) + "/"));

    std::set<std::string> pass_stages, pass_bars;
    bool fail_running = false, fail_ended = false, pass_ended = false;
    double fail_seen = 0;
    json look;
    for (long long deadline = support::now_ms() + kRunMs; support::now_ms() < deadline;) {
        // Paces the looks and keeps taking in the child's output meanwhile.
        fleet.wait_for_output(std::string(1, '\0'), 100);
        look = browser.run(kLook);
        ASSERT_TRUE(look.is_object()) << look.dump();
        // Checked at every look, because markup could come alive in any redraw, not just the last
        // one. The script gives "" while window.pwned is undefined.
        EXPECT_EQ(look["pwned"], "");
        EXPECT_EQ(look["markup"], 0);
        int passes = 0;
        for (const json& t : look["tiles"]) {
            std::string cls = t["cls"], slot = t["slot"];
            if (slot == fail && cls == "tile running") fail_running = true;
            // The flag keeps fail_seen at the first sighting; later looks still show the failed
            // tile and would move the time forward.
            if (slot == fail && cls == "tile fail" && !fail_ended) {
                fail_ended = true;
                fail_seen = wall_seconds();
                EXPECT_EQ(t["verdict"], "FAIL");
                EXPECT_NE(t["message"].get<std::string>().find("status 25: ERROR(25)"),
                          std::string::npos)
                    << t.dump();
            }
            if (slot == pass && cls == "tile running") {
                // Sets keep distinct values only, so their sizes tell how many different stages
                // and bar widths were seen. Both passing modems feed the same two sets.
                pass_stages.insert(t["stage"].get<std::string>());
                pass_bars.insert(t["bar"].get<std::string>());
            }
            if (slot == pass && cls == "tile pass") {
                ++passes;
                EXPECT_EQ(t["verdict"], "PASS");
                EXPECT_NE(t["message"].get<std::string>().find("successful download"),
                          std::string::npos);
            }
        }
        // The count starts from zero at each look, so both PASS tiles must be on the page at the
        // same time.
        pass_ended = passes == 2;
        if (pass_ended) break;
    }
    ASSERT_TRUE(pass_ended) << look.dump();
    std::ofstream("fleet_page.png", std::ios::binary) << browser.screenshot();
    EXPECT_TRUE(fail_running);
    EXPECT_TRUE(fail_ended);
    EXPECT_GE(pass_stages.size(), 3u) << "the stages seen: " << json(pass_stages).dump();
    EXPECT_GE(pass_bars.size(), 4u) << "the bar never moved: " << json(pass_bars).dump();

    // Each unit a tile (two built-in modems alike are two), the hostile names
    // as text; the counts and the last runs.
    std::map<std::string, json> tiles;
    // Keyed by unit name, so two tiles with the same name would collapse into one and fail the
    // count of five.
    for (const json& t : look["tiles"]) tiles[t["unit"]] = t;
    ASSERT_EQ(tiles.size(), 5u) << look.dump();
    EXPECT_EQ(tiles["modem-1"]["verdict"], "PASS");
    std::map<std::string, json> by_slot;
    // The two passing modems share a slot and the later one overwrites the other here, so this map
    // is used only for the slots that are unique.
    for (auto& [unit, t] : tiles) by_slot[t["slot"]] = t;
    EXPECT_EQ(by_slot[script_port]["unit"], "script>");
    EXPECT_EQ(by_slot[img_port]["unit"], "<img src=x onerror=window.pwned=2>");
    EXPECT_EQ(by_slot[img_port]["verdict"], "FAIL");
    EXPECT_NE(look["counts"].get<std::string>().find("pass 2"), std::string::npos) << look.dump();
    EXPECT_EQ(look["last"], 5);

    // The failure reached the page soon after gev-fleet said it (its line's
    // time); the test looks every 100 ms or so.
    Outcome o = fleet.finish(kRunMs);
    std::smatch m;
    // The failing unit's closing line has the form "<time> modem-2 modem:fault=bad-crc end 25";
    // the first group takes the time. The port name goes into the pattern unescaped, which works
    // because it holds no regex operators.
    ASSERT_TRUE(std::regex_search(o.out, m, std::regex("(\\S+) modem-2 " + fail + " end 25")))
        << o.out;
    // Both times are wall-clock seconds since the epoch. The lag includes the test's own delay
    // between looks, which the limit of 2 seconds leaves room for.
    double lag = fail_seen - iso_seconds(m[1]);
    std::printf("the page showed the failure %.2f s after gev-fleet's line\n", lag);
    EXPECT_LT(lag, 2.0);
    EXPECT_EQ(o.code, 1);
}

// One request the server must turn away. `request` is sent byte for byte and is a std::string
// because it may contain NULs; `name` labels the trace and the printed result.
struct Bad {
    const char* name;
    std::string request;
    bool stall;  // the request stops there and waits
};

// Flashes the same slow unit twice, first alone and then with the page under load, and compares
// the durations recorded in the two databases.
TEST(Page, AThousandIdleConnectionsAndBadRequestsCostNeitherTheFlashNorAWatcher) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // The thousand sockets live in this process, and common soft limits are about that size. The
    // soft limit is raised to 4096 or to the hard limit, whichever is lower; child processes
    // inherit it.
    if (files.rlim_cur < 1200) {
        files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    ASSERT_GE(files.rlim_cur, 1200u) << "the test needs 1,100 descriptors";
    const std::string port_name = "modem:erase=8:fault=bad-crc";  // about 12 s
    // Expects exactly one recorded run and gives -1 for any other number, so the two flashes write
    // to separate databases.
    auto seconds_of = [](const std::string& db) {
        std::vector<Row> rows = read_runs(db);
        return rows.size() == 1 ? std::atof(rows[0]["seconds"].c_str()) : -1.0;
    };
    // The unit's time alone.
    TempDir work;
    Process alone(kFleet, {"--db", work.file("alone.db"), "--rate", "115200", port_name},
                  fleet_env(work, "real"));
    ASSERT_EQ(alone.finish(kRunMs).code, 1);
    double alone_seconds = seconds_of(work.file("alone.db"));
    ASSERT_GT(alone_seconds, 1.0);

    Process fleet(
        kFleet,
        {"--db", work.file("line.db"), "--rate", "115200", "--web", "127.0.0.1:0", port_name},
        fleet_env(work, "real"));
    int port = page_port(fleet);
    ASSERT_NE(port, 0) << fleet.err();
    Watcher watcher(port);
    // The first snapshot has to arrive before the load begins, so that this watcher is already
    // being served when the idle connections come.
    ASSERT_TRUE(watcher.wait("data: {", kStartMs)) << watcher.text;

    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        // Non-blocking, so that a full accept queue cannot stall the loop. These sockets send
        // nothing and are closed by the test only at its end, so they are there during everything
        // that follows.
        int fd = connect_to(port, false);
        if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), 1000u);
    // The first never finishes its headers, the second has a path of 100,000 characters, the third
    // announces 10,000,000 bytes and sends 100,000. The last gives its length of 11 explicitly,
    // because its bytes include NULs that would otherwise cut the string short.
    for (const Bad& b :
         {Bad{"stalled", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", true},
          Bad{"oversized", "GET /" + std::string(100'000, 'a') + " HTTP/1.1\r\n\r\n", false},
          Bad{"a body",
              "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
                  std::string(100'000, 'x'),
              false},
          Bad{"not HTTP",
              std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                  std::string(500, '\0'),
              false}}) {
        SCOPED_TRACE(b.name);
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        long long begun = support::now_ms();
        // The result is ignored: the server may answer and close before it has taken the whole
        // request.
        send_all(fd, b.request);
        bool closed = false;
        // Stops at the blank line that ends the response headers, or at the close; the status line
        // is all the checks need.
        std::string answer = read_for(fd, 20'000, closed, "\r\n\r\n");
        // Its error, or dropped: within the read timeout and the idle
        // connections queued before it.
        EXPECT_TRUE(closed || answer.rfind("HTTP/1.1 4", 0) == 0) << answer.substr(0, 200);
        // Needed beside the check above, which accepts any closed connection, even one that had
        // answered with success first.
        EXPECT_EQ(answer.find("200 OK"), std::string::npos);
        std::printf("%s: %s in %.1f s\n", b.name,
                    answer.empty() ? "dropped" : answer.substr(0, answer.find('\r')).c_str(),
                    (support::now_ms() - begun) / 1000.0);
        close(fd);
    }
    // A page opened now still gets its first snapshot: an idle connection
    // holds a thread for the keep-alive's second at most.
    long long asked = support::now_ms();
    Watcher late(port);
    EXPECT_TRUE(late.wait("data: {", 20'000)) << late.text;
    std::printf("a page opened after them had its first snapshot in %.1f s\n",
                (support::now_ms() - asked) / 1000.0);
    // The watcher saw the unit end; the flash took its time.
    watcher.mark = watcher.text.size();
    EXPECT_TRUE(watcher.wait("\"state\":\"fail\"", kRunMs)) << watcher.text.substr(watcher.mark);
    Outcome o = fleet.finish(kRunMs);
    EXPECT_EQ(o.code, 1) << o.err;
    double with_seconds = seconds_of(work.file("line.db"));
    std::printf("the unit alone %.2f s, with the page and 1,000 idle connections %.2f s\n",
                alone_seconds, with_seconds);
    // If the unit took 12 s alone, it must stay under 13 s with the load.
    EXPECT_LT(with_seconds, alone_seconds + 1.0);
    for (int fd : idle) close(fd);
}

// A first gev-fleet run fills the database with two runs and ends; a second process then only
// serves that record, so the counts checked below cannot change during the test.
TEST(Page, OnlyReadsAndBoundsItsWatchers) {
    TempDir work;
    Process run(kFleet, {"--db", work.file("line.db"), "modem", "<b>modem"}, fleet_env(work));
    run.finish(kRunMs);
    Process serve(kFleet, {"serve", "--db", work.file("line.db"), "--web", "127.0.0.1:0"}, {});
    int port = page_port(serve);
    ASSERT_NE(port, 0) << serve.err();
    httplib::Client c("127.0.0.1", port);
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        SCOPED_TRACE(method);
        httplib::Request req;
        req.method = method;
        req.path = "/events";
        req.body = "x";
        httplib::Result r = c.send(req);
        // Asserted before the status is read, because a Result without a response must not be
        // dereferenced.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 405);
    }
    for (const char* path : {"/", "/page.js", "/page.css", "/snapshot.json"}) {
        SCOPED_TRACE(path);
        httplib::Result r = c.Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // With script-src 'self' the browser refuses inline scripts, a second barrier should a
        // unit's name ever reach the page as markup.
        EXPECT_NE(r->get_header_value("Content-Security-Policy").find("script-src 'self'"),
                  std::string::npos);
    }
    httplib::Result page = c.Get("/");
    ASSERT_TRUE(page);
    // Without the text "http" the page can hold no absolute web address, so what it loads comes by
    // relative paths from this server.
    EXPECT_EQ(page->body.find("http"), std::string::npos) << "nothing fetched from elsewhere";
    // The record's runs, the name a JSON string as it is.
    json s = json::parse(c.Get("/snapshot.json")->body);
    EXPECT_EQ(s["counts"]["runs"], 2);
    ASSERT_EQ(s["last"].size(), 2u);
    // Either order of the two runs is accepted.
    EXPECT_TRUE(s["last"][0]["unit"] == "<b>modem" || s["last"][1]["unit"] == "<b>modem")
        << s["last"].dump();
    EXPECT_EQ(s["state"], "record");
    const std::string body = c.Get("/snapshot.json")->body;
    // In an event stream a line break ends the data field, so a snapshot sent as one "data: " line
    // must not contain any.
    EXPECT_EQ(body.find('\n'), std::string::npos) << "one line: one event";
    // Watchers are bounded: the one past them is told so, the others keep on.
    std::vector<std::unique_ptr<Watcher>> watchers;
    // Each watcher must have its snapshot before the next connects, so all 32 places are surely
    // taken when the extra one arrives. The vector keeps them open; pointers are used because a
    // Watcher cannot be copied.
    for (int i = 0; i < 32; ++i) {
        watchers.push_back(std::make_unique<Watcher>(port));
        ASSERT_TRUE(watchers.back()->wait("data: {", kStartMs)) << i;
    }
    Watcher extra(port);
    EXPECT_TRUE(extra.wait("HTTP/1.1 503", kStartMs)) << extra.text;
    EXPECT_EQ(extra.events(), 0u);
    // Sent while the 32 streams are still open, so a clean exit also shows that watchers do not
    // hold up the shutdown.
    serve.send_signal(SIGTERM);
    Outcome o = serve.finish(kRunMs);
    EXPECT_EQ(o.code, 0) << o.err;
}

}  // namespace
