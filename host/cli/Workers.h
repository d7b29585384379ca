// A batch on every core. The module keeps its run's state in process-wide globals, so one process
// runs one file at a time: a batch is shared out among worker processes forked after the module
// is loaded, each taking the next file when it is done with one and sending back what it would
// have printed. The parent prints every file's lines in input order, as one by one would.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Progress.h"

namespace noctiva::cli {

// One file of a batch: writes its lines to `out` and `err`, returns true when it succeeded. Must
// not throw.
using BatchJob = std::function<bool(std::size_t index, std::ostream& out, std::ostream& err)>;

// Called when the worker running job `index` died without its report (a crash): what it was
// writing is left to clean up.
using LostJob = std::function<void(std::size_t index, int pid)>;

// The processors this process may run on (at least 1).
int availableCores();

// Threads for the module in each of `workers` processes so that together they fill the cores.
int moduleThreadsPerWorker(int workers, int cores);

// The threads this process's module runs ask for (RunOptions::moduleThreads): a worker's share of
// the cores, 0 outside a worker (the module's default).
int moduleThreadsHere();

// Runs jobs 0 .. names.size()-1 in `workers` processes and returns how many failed. A worker that
// dies fails its file with "noctiva: <name>: ..." and is replaced. Each worker's module runs with
// moduleThreadsPerWorker threads (moduleThreadsHere) unless NOCTIVA_THREADS is set. If no worker can be started the
// jobs run here, one by one. `bar`, when given, shows the batch while it runs and is gone when
// this returns.
std::size_t runInWorkers(const std::vector<std::string>& names, int workers, const BatchJob& job, std::ostream& out,
                         std::ostream& err, const LostJob& lost = {}, BatchBar* bar = nullptr);

}  // namespace noctiva::cli
