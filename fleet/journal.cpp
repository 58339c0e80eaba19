// The journal's files: JSON lines appended with O_APPEND, fdatasync'd, held
// with flock; made as NAME.new and renamed once locked, so that no other
// session can take a journal between its making and its lock.
#include "fleet/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace fleet {

namespace {

using nlohmann::json;

constexpr char kSuffix[] = ".journal";
constexpr char kNewSuffix[] = ".new";
// Room for some two thousand rows, set aside at the start: a disk that fills
// during the run still takes them.
constexpr long long kReserve = 1 << 20;
constexpr long kHalfMadeSeconds = 60;

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The file back to `size`: a torn line, or the room set aside, goes. Nothing
// more can be done when that fails too.
void cut_to(int fd, long long size) {
    int ignored = ftruncate(fd, size);
    (void)ignored;
}

void sync_folder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// The lock of the file at `path`, if its session has ended, and the file is
// still the one at that path (not removed by another recovery meanwhile).
int lock_ended(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat held, now;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 ||
        stat(path.c_str(), &now) != 0 || held.st_ino != now.st_ino || held.st_dev != now.st_dev ||
        !S_ISREG(held.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string journal_folder(const std::string& database) {
    return database + ".journal";
}

std::string journal_line(const Entry& e) {
    const Run& r = e.run;
    json j = {{"entry", e.entry},
              {"kind", e.kind == Entry::Kind::begin ? "begin" : "row"},
              {"port", r.port},
              {"unit", r.unit},
              {"started", r.started},
              {"rate", r.rate},
              {"serial", r.serial},
              {"station", r.station},
              {"operator", r.operator_name},
              {"session", r.session},
              {"try", r.attempt},
              {"script", r.script}};
    if (e.kind == Entry::Kind::row) {
        j["answers"] = r.answers;
        j["seconds"] = r.seconds;
        j["status"] = r.status;
        j["message"] = r.message;
        j["modem_id"] = r.modem_id;
        j["firmware"] = r.firmware;
        j["trace"] = r.trace;
    }
    // A byte that is not UTF-8 (from a unit's output) is kept as U+FFFD
    // rather than losing the line.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool parse_journal_line(const std::string& line, Entry& e) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    try {
        std::string kind = j.at("kind").get<std::string>();
        if (kind != "begin" && kind != "row") return false;
        e.kind = kind == "begin" ? Entry::Kind::begin : Entry::Kind::row;
        e.entry = j.at("entry").get<std::string>();
        Run& r = e.run;
        r.port = j.at("port").get<std::string>();
        r.unit = j.at("unit").get<std::string>();
        r.started = j.at("started").get<std::string>();
        r.rate = j.at("rate").get<long>();
        // Absent from the journals of an older gev-fleet: their defaults.
        r.serial = j.value("serial", "");
        r.station = j.value("station", "");
        r.operator_name = j.value("operator", "");
        r.session = j.value("session", "");
        r.attempt = j.value("try", 1);
        r.script = j.value("script", "");
        r.answers = j.value("answers", "");
        if (e.kind == Entry::Kind::row) {
            r.seconds = j.at("seconds").get<double>();
            r.status = j.at("status").get<int>();
            r.message = j.at("message").get<std::string>();
            r.modem_id = j.at("modem_id").get<std::string>();
            r.firmware = j.at("firmware").get<std::string>();
            r.trace = j.at("trace").get<std::string>();
        }
    } catch (const json::exception&) {
        return false;
    }
    if (e.entry.empty()) return false;
    // An older line names its session only in its entry (SESSION/NUMBER).
    if (e.run.session.empty()) e.run.session = e.entry.substr(0, e.entry.find('/'));
    return true;
}

bool Journal::create(const std::string& folder, const std::string& database, std::string& error) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    struct tm u;
    gmtime_r(&t.tv_sec, &u);
    char when[32];
    strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &u);
    std::random_device random;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
    session_ = std::string(when) + "-" + std::to_string(getpid()) + "-" + tag;
    folder_ = folder;
    const std::string made = folder + "/" + session_ + kNewSuffix;
    path_ = folder + "/" + session_ + kSuffix;
    // Another session removes the folder with its last journal: made again.
    for (int tries = 0; tries < 3 && fd_ < 0; ++tries) {
        if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            error = "cannot make the journal folder " + folder + ": " + strerror(errno);
            return false;
        }
        fd_ = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != ENOENT) break;
    }
    if (fd_ < 0) {
        error = "cannot make a journal in " + folder + ": " + strerror(errno);
        return false;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        error = "cannot lock the journal " + made + ": " + strerror(errno);
        ::unlink(made.c_str());
        close(fd_);
        fd_ = -1;
        return false;
    }
    // Set aside; a file system without fallocate goes on without the room.
    if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, kReserve) == 0) reserved_ = kReserve;
    json head = {{"kind", "session"}, {"database", database}, {"pid", getpid()}};
    if (!append({head.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"}, error) ||
        rename(made.c_str(), path_.c_str()) != 0) {
        if (error.empty()) error = "cannot name the journal " + path_ + ": " + strerror(errno);
        ::unlink(made.c_str());
        close(fd_);
        fd_ = -1;
        return false;
    }
    sync_folder(folder);
    return true;
}

bool Journal::append(const std::vector<std::string>& lines, std::string& error) {
    if (fd_ < 0) {
        error = "the journal is closed";
        return false;
    }
    std::string text;
    for (const std::string& l : lines) text += l;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "cannot write the journal " + path_ + ": " + strerror(n < 0 ? errno : ENOSPC);
            // No torn line before the next one.
            cut_to(fd_, size_);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (fdatasync(fd_) != 0) {
        error = "cannot make the journal " + path_ + " durable: " + strerror(errno);
        cut_to(fd_, size_);
        return false;
    }
    size_ += static_cast<long long>(text.size());
    // More room ahead of the rows to come, while the disk has it.
    if (reserved_ > 0 && size_ + kReserve / 4 > reserved_ &&
        fallocate(fd_, FALLOC_FL_KEEP_SIZE, reserved_, kReserve) == 0)
        reserved_ += kReserve;
    return true;
}

void Journal::remove() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    sync_folder(folder_);
    close(fd_);
    fd_ = -1;
    // The folder goes with its last journal; one still in use keeps it.
    rmdir(folder_.c_str());
}

void Journal::keep() {
    if (fd_ < 0) return;
    // The room set aside goes back to the file system.
    cut_to(fd_, size_);
    close(fd_);
    fd_ = -1;
}

void Ended::remove() {
    if (fd < 0) return;
    ::unlink(path.c_str());
    std::string folder = path.substr(0, path.rfind('/'));
    sync_folder(folder);
    close(fd);
    fd = -1;
    rmdir(folder.c_str());
}

void Ended::release() {
    if (fd >= 0) close(fd);
    fd = -1;
}

std::vector<Ended> take_ended(const std::string& folder) {
    std::vector<Ended> ended;
    for (const std::string& name : names_in(folder)) {
        const std::string path = folder + "/" + name;
        if (ends_with(name, kNewSuffix)) {
            // A new one is locked just after it is made: only one left long
            // ago is a session's that ended while making it.
            struct stat st;
            int fd = stat(path.c_str(), &st) == 0 && time(nullptr) - st.st_mtime > kHalfMadeSeconds
                         ? lock_ended(path)
                         : -1;
            if (fd >= 0) {
                ::unlink(path.c_str());
                close(fd);
            }
            continue;
        }
        if (!ends_with(name, kSuffix)) continue;
        int fd = lock_ended(path);
        if (fd < 0) continue;
        Ended e;
        e.path = path;
        e.fd = fd;
        std::ifstream in(path, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            json j = json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.is_object() && j.value("kind", "") == "session") continue;
            Entry entry;
            if (parse_journal_line(line, entry)) {
                e.entries.push_back(std::move(entry));
            } else {
                ++e.bad_lines;
            }
        }
        ended.push_back(std::move(e));
    }
    return ended;
}

bool has_ended(const std::string& folder) {
    for (const std::string& name : names_in(folder)) {
        if (!ends_with(name, kSuffix)) continue;
        int fd = lock_ended(folder + "/" + name);
        if (fd >= 0) {
            close(fd);
            return true;
        }
    }
    return false;
}

}  // namespace fleet
