#include "Workers.h"

#include <algorithm>
#include <sstream>
#include <thread>

namespace noctiva::cli {
namespace {
int gModuleThreads = 0;  // set in a worker process
}  // namespace

int moduleThreadsHere() { return gModuleThreads; }
}  // namespace noctiva::cli

#ifdef _WIN32

namespace noctiva::cli {

// No fork: a batch runs one file after another.
int availableCores() { return std::max(1u, std::thread::hardware_concurrency()); }

int moduleThreadsPerWorker(int workers, int cores) { return std::max(1, cores / std::max(1, workers)); }

std::size_t runInWorkers(const std::vector<std::string>& names, int, const BatchJob& job, std::ostream& out,
                         std::ostream& err, const LostJob&, BatchBar* bar) {
    std::size_t failed = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (bar) bar->show(i, {i});
        std::ostringstream o, e;
        if (!job(i, o, e)) ++failed;
        if (bar) bar->clear();
        err << e.str();
        out << o.str();
        out.flush();
        err.flush();
    }
    return failed;
}

}  // namespace noctiva::cli

#else

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace noctiva::cli {

namespace {

// What a worker sends back for one file: a fixed header, then the two texts.
struct ReportHeader {
    std::uint64_t index;
    std::uint32_t ok;
    std::uint32_t outBytes;
    std::uint32_t errBytes;
};

struct Report {
    bool ok = false;
    std::string out, err;
};

// Moves all `size` bytes through `io` (read or write), resuming after interruptions; false when
// the stream ends or breaks first.
template <class Io, class Byte>
bool transferAll(Io io, int fd, Byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = io(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, std::size_t size) {
    return transferAll(::write, fd, static_cast<const char*>(data), size);
}

bool readAll(int fd, void* data, std::size_t size) { return transferAll(::read, fd, static_cast<char*>(data), size); }

struct Worker {
    pid_t pid = -1;
    int taskFd = -1;    // the parent writes job indexes here
    int reportFd = -1;  // and reads reports here
    std::optional<std::size_t> current;
};

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The worker's side: runs the jobs it is sent until its task pipe closes. Never returns.
[[noreturn]] void workerLoop(pid_t parent, int taskFd, int reportFd, int moduleThreads, const BatchJob& job) {
    // Ends with the parent, through the signal handlers that remove a temporary being written.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);  // the parent ended before the line above
    gModuleThreads = moduleThreads;
    std::uint64_t index = 0;
    while (readAll(taskFd, &index, sizeof index)) {
        std::ostringstream out, err;
        const bool ok = job(std::size_t(index), out, err);
        const std::string o = out.str(), e = err.str();
        const ReportHeader header{index, ok ? 1u : 0u, std::uint32_t(o.size()), std::uint32_t(e.size())};
        if (!writeAll(reportFd, &header, sizeof header) || !writeAll(reportFd, o.data(), o.size()) ||
            !writeAll(reportFd, e.data(), e.size()))
            break;
    }
    std::fflush(nullptr);
    ::_exit(0);
}

// A worker that dies between two files must not take the parent with it through SIGPIPE: a
// write to its pipe fails instead, and its end of stream tells the rest.
class PipeSignalIgnored {
public:
    PipeSignalIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~PipeSignalIgnored() { ::sigaction(SIGPIPE, &previous_, nullptr); }
    PipeSignalIgnored(const PipeSignalIgnored&) = delete;
    PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;

private:
    struct sigaction previous_ {};
};

class Pool {
public:
    Pool(const std::vector<std::string>& names, const BatchJob& job, const LostJob& lost, int moduleThreads, BatchBar* bar)
        : names_(names), job_(job), lost_(lost), moduleThreads_(moduleThreads), bar_(bar), reports_(names.size()) {}
    ~Pool() {
        for (Worker& w : workers_) stop(w);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    bool start(int count, std::ostream& out, std::ostream& err) {
        // What is buffered now must not be written again by a child.
        out.flush();
        err.flush();
        std::fflush(nullptr);
        for (int i = 0; i < count; ++i) {
            Worker w;
            if (!spawn(w)) break;
            workers_.push_back(w);
        }
        return !workers_.empty();
    }

    // Hands out jobs until every one has reported; prints reports in input order.
    std::size_t run(std::ostream& out, std::ostream& err) {
        for (Worker& w : workers_) feed(w);
        showBar();
        while (printed_ < reports_.size()) {
            std::vector<pollfd> fds;
            for (const Worker& w : workers_) fds.push_back({w.reportFd, POLLIN, 0});
            if (fds.empty()) break;  // every worker gone and none could be started again
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents != 0) receive(workers_[i]);
            workers_.erase(std::remove_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.pid < 0; }),
                           workers_.end());
            printInOrder(out, err);
            showBar();
        }
        // Jobs no worker could take (every fork failed) run here.
        for (std::size_t i = 0; i < reports_.size(); ++i)
            if (!reports_[i]) {
                if (bar_) bar_->show(received_, {i});
                Report r;
                std::ostringstream o, e;
                r.ok = job_(i, o, e);
                r.out = o.str();
                r.err = e.str();
                reports_[i] = std::move(r);
                ++received_;
            }
        printInOrder(out, err);
        if (bar_) bar_->clear();
        return failed_;
    }

private:
    bool spawn(Worker& w) {
        int task[2], report[2];
        if (::pipe2(task, O_CLOEXEC) != 0) return false;
        if (::pipe2(report, O_CLOEXEC) != 0) {
            ::close(task[0]);
            ::close(task[1]);
            return false;
        }
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            for (int fd : {task[0], task[1], report[0], report[1]}) ::close(fd);
            return false;
        }
        if (pid == 0) {
            ::close(task[1]);
            ::close(report[0]);
            for (Worker& other : workers_) {  // a sibling's pipes would keep it from seeing its end
                ::close(other.taskFd);
                ::close(other.reportFd);
            }
            workerLoop(parent, task[0], report[1], moduleThreads_, job_);
        }
        ::close(task[0]);
        ::close(report[1]);
        w.pid = pid;
        w.taskFd = task[1];
        w.reportFd = report[0];
        return true;
    }

    void feed(Worker& w) {
        if (next_ < reports_.size()) {
            const std::uint64_t index = next_;
            if (writeAll(w.taskFd, &index, sizeof index)) {
                w.current = next_++;
                return;
            }
        }
        closeFd(w.taskFd);  // nothing left (or the worker is gone): it ends
    }

    void receive(Worker& w) {
        ReportHeader header{};
        Report r;
        bool whole = readAll(w.reportFd, &header, sizeof header) && w.current && header.index == *w.current;
        if (whole) {
            r.ok = header.ok != 0;
            r.out.resize(header.outBytes);
            r.err.resize(header.errBytes);
            whole = readAll(w.reportFd, r.out.data(), r.out.size()) && readAll(w.reportFd, r.err.data(), r.err.size());
        }
        if (whole) {
            reports_[*w.current] = std::move(r);
            ++received_;
            w.current.reset();
            feed(w);
            return;
        }
        // The worker ended (or broke its stream): its file fails, another worker takes over.
        const std::optional<std::size_t> lost = w.current;
        const pid_t pid = w.pid;
        const std::string how = stop(w);
        if (lost && lost_) lost_(*lost, pid);
        if (lost) {
            reports_[*lost] = Report{false, "", "noctiva: " + names_[*lost] + ": " + how + "\n"};
            ++received_;
        }
        if (next_ < reports_.size()) {
            Worker fresh;
            if (spawn(fresh)) {
                feed(fresh);
                workers_.push_back(fresh);
            }
        }
    }

    // Closes the worker's pipes and reaps it; says how it ended.
    std::string stop(Worker& w) {
        closeFd(w.taskFd);
        closeFd(w.reportFd);
        std::string how = "the worker process ended without a report";
        if (w.pid > 0) {
            int status = 0;
            while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (WIFSIGNALED(status))
                how = "the worker process was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                      ::strsignal(WTERMSIG(status)) + ")";
        }
        w.pid = -1;
        return how;
    }

    void showBar() {
        if (!bar_) return;
        std::vector<std::size_t> inFlight;
        for (const Worker& w : workers_)
            if (w.current) inFlight.push_back(*w.current);
        std::sort(inFlight.begin(), inFlight.end());
        bar_->show(received_, inFlight);
    }

    void printInOrder(std::ostream& out, std::ostream& err) {
        // The bar goes first: a line printed after it would start in its middle.
        if (bar_ && printed_ < reports_.size() && reports_[printed_]) bar_->clear();
        while (printed_ < reports_.size() && reports_[printed_]) {
            const Report& r = *reports_[printed_];
            // A file's warnings come before its result line, as when it runs here.
            err << r.err;
            out << r.out;
            if (!r.ok) ++failed_;
            out.flush();
            err.flush();
            ++printed_;
        }
    }

    const std::vector<std::string>& names_;
    const BatchJob& job_;
    const LostJob& lost_;
    int moduleThreads_;
    BatchBar* bar_;
    std::vector<Worker> workers_;
    std::vector<std::optional<Report>> reports_;
    std::size_t next_ = 0, printed_ = 0, failed_ = 0;
    std::size_t received_ = 0;  // reports in, printed or waiting for an earlier one
};

}  // namespace

int availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

int moduleThreadsPerWorker(int workers, int cores) { return std::max(1, cores / std::max(1, workers)); }

std::size_t runInWorkers(const std::vector<std::string>& names, int workers, const BatchJob& job, std::ostream& out,
                         std::ostream& err, const LostJob& lost, BatchBar* bar) {
    const PipeSignalIgnored pipeSignal;
    Pool pool(names, job, lost, moduleThreadsPerWorker(workers, availableCores()), bar);
    pool.start(std::min<int>(workers, int(names.size())), out, err);
    return pool.run(out, err);
}

}  // namespace noctiva::cli

#endif  // _WIN32
