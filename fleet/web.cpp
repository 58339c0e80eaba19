// The page's server on cpp-httplib: bounded threads, short timeouts, small
// requests only, so a slow, idle or hostile client costs a thread for a
// bounded time and never the loop that flashes.
#include "fleet/web.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fleet/page.h"

namespace fleet {

namespace {

// The watchers', and the others': an idle connection holds one for the
// keep-alive's second, so 1,000 of them are gone in about four seconds.
constexpr int kThreads = kMaxWatchers + 224;
constexpr int kBacklog = 1024;
constexpr time_t kTimeoutSeconds = 2;    // a read or a write that waits this long ends the request
constexpr time_t kKeepAliveSeconds = 1;  // an idle connection holds a thread this long
constexpr size_t kMaxPayload = 4096;
constexpr auto kHeartbeat = std::chrono::seconds(10);  // a watcher gone is noticed on a write
constexpr rlim_t kWantFiles = 8192;

void secure(httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                   "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
}

// Debian's cpp-httplib (0.11) listens with a backlog of 5: under a burst of
// connections a new page's SYN is dropped and retried after 1, 3, 7 s...
// The listening socket bound to `port` is found and given a longer queue
// (listen again on a listening socket sets its backlog).
void longer_backlog(int port) {
    for (int fd = 0; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_storage a{};
        socklen_t alen = sizeof a;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
            continue;
        int bound = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                    : a.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                        : -1;
        if (bound == port) listen(fd, kBacklog);
    }
}

// Many connections are descriptors: the soft limit up to what is allowed.
void more_files() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= kWantFiles) return;
    r.rlim_cur = std::min(kWantFiles, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

struct Web::Impl {
    httplib::Server server;
    std::thread thread;
    std::string host;
    int port = 0;
    std::mutex m;
    std::condition_variable changed;
    std::string snapshot = "{}";
    long long version = 0;
    bool stopping = false;
    std::atomic<int> watchers{0};
};

Web::Web() : impl_(std::make_unique<Impl>()) {}

Web::~Web() {
    stop();
}

bool Web::start(const std::string& where, std::string& error) {
    Impl& w = *impl_;
    std::string host = "127.0.0.1", port = where;
    if (size_t colon = where.rfind(':'); colon != std::string::npos) {
        host = where.substr(0, colon);
        port = where.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
    }
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (host.empty() || port.empty() || *end != '\0' || p < 0 || p > 65535) {
        error = "give --web PORT or ADDR:PORT, not " + where;
        return false;
    }
    more_files();
    httplib::Server& s = w.server;
    s.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    s.set_read_timeout(kTimeoutSeconds, 0);
    s.set_write_timeout(kTimeoutSeconds, 0);
    s.set_keep_alive_timeout(kKeepAliveSeconds);
    s.set_keep_alive_max_count(20);
    s.set_payload_max_length(kMaxPayload);

    auto file = [](const char* body, const char* type) {
        return [body, type](const httplib::Request&, httplib::Response& res) {
            secure(res);
            res.set_content(body, type);
        };
    };
    s.Get("/", file(kPageHtml, "text/html; charset=utf-8"));
    s.Get("/page.js", file(kPageScript, "text/javascript; charset=utf-8"));
    s.Get("/page.css", file(kPageStyle, "text/css; charset=utf-8"));
    s.Get("/snapshot.json", [&w](const httplib::Request&, httplib::Response& res) {
        secure(res);
        std::lock_guard<std::mutex> lock(w.m);
        res.set_content(w.snapshot, "application/json");
    });
    s.Get("/events", [&w](const httplib::Request&, httplib::Response& res) {
        secure(res);
        if (++w.watchers > kMaxWatchers) {
            --w.watchers;
            res.status = 503;
            res.set_header("Retry-After", "10");
            res.set_content("too many pages watching\n", "text/plain");
            return;
        }
        auto seen = std::make_shared<long long>(-1);
        res.set_chunked_content_provider(
            "text/event-stream",
            [&w, seen](size_t, httplib::DataSink& sink) {
                std::unique_lock<std::mutex> lock(w.m);
                w.changed.wait_for(lock, kHeartbeat,
                                   [&] { return w.stopping || w.version != *seen; });
                if (w.stopping && w.version == *seen) return false;
                std::string message = ": still here\n\n";
                if (w.version != *seen) {
                    *seen = w.version;
                    message = "data: " + w.snapshot + "\n\n";
                }
                lock.unlock();
                return sink.write(message.data(), message.size());
            },
            [&w](bool) { --w.watchers; });
    });
    // Nothing here takes a change: any other method is answered before its body is read.
    s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD")
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_header("Connection", "close");
        res.set_content("this page only reads\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });

    if (p == 0) {
        int got = s.bind_to_any_port(host);
        if (got < 0) {
            error = "cannot listen on " + host;
            return false;
        }
        w.port = got;
    } else {
        if (!s.bind_to_port(host, static_cast<int>(p))) {
            error = "cannot listen on " + where + ": " + strerror(errno);
            return false;
        }
        w.port = static_cast<int>(p);
    }
    w.host = host;
    longer_backlog(w.port);
    w.thread = std::thread([&s] { s.listen_after_bind(); });
    return true;
}

std::string Web::address() const {
    const Impl& w = *impl_;
    std::string host = w.host.find(':') != std::string::npos ? "[" + w.host + "]" : w.host;
    return "http://" + host + ":" + std::to_string(w.port) + "/";
}

void Web::publish(const std::string& snapshot) {
    Impl& w = *impl_;
    {
        std::lock_guard<std::mutex> lock(w.m);
        if (snapshot == w.snapshot) return;
        w.snapshot = snapshot;
        ++w.version;
    }
    w.changed.notify_all();
}

int Web::watchers() const {
    return impl_->watchers.load();
}

void Web::stop() {
    Impl& w = *impl_;
    if (!w.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(w.m);
        w.stopping = true;
    }
    w.changed.notify_all();
    // The last snapshot (the end of a run) reaches the pages watching.
    if (w.watchers > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.server.stop();
    w.thread.join();
}

}  // namespace fleet
