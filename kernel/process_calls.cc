// SPDX-License-Identifier: GPL-2.0-or-later
// The calls that act on processes and their memory: exec, wait, mmap and
// munmap.
#include <sys/stat.h>

#include <algorithm>

#include "engine/error.h"
#include "kernel/kernel.h"
#include "kernel/layout.h"
#include "kernel/messages.h"

namespace vardek {

Reply Kernel::exec(Process &caller, std::string_view command_line) {
  std::vector<std::string> argv;
  for (size_t at = 0; at < command_line.size();) {
    const size_t space = command_line.find(' ', at);
    const size_t stop = space == std::string_view::npos ? command_line.size() : space;
    if (stop > at) argv.emplace_back(command_line.substr(at, stop - at));
    at = stop + 1;
  }
  if (argv.empty() || live_processes() >= kMaxLiveProcesses) return Reply::answer(-1);
  const std::string label = process_label(caller.pid, caller.name);
  if (live_processes() >= live_process_room()) {
    // Every live process keeps room for its whole table: a new one that
    // could not have it is refused rather than let processes starve each other.
    io_.message(label + "exec: the host's limit of open files (ulimit -n) leaves room for " +
                std::to_string(live_process_room()) + " live processes of " +
                std::to_string(kMaxOpenFiles) + " descriptors each");
    return Reply::answer(-1);
  }
  if (next_pid_ > options_.max_processes) {
    io_.message(label + "exec: the run has created " + std::to_string(next_pid_ - 1) +
                " processes, its limit (--max-processes)");
    return Reply::answer(-1);
  }
  std::string host_path;
  std::optional<std::vector<uint8_t>> bytes = caller.files->read_file(argv[0], &host_path);
  if (!bytes) return Reply::answer(-1);
  int32_t pid = 0;
  try {
    pid = load(argv[0], *bytes, caller.pid, caller.files->for_child());
    if (!host_path.empty()) process(pid).path = host_path;
    start(pid, argv);
    if (options_.recorder) {
      recorded_program_ = options_.recorder->program(*bytes);
      recorded_text_ = host_path;
    }
  } catch (const Error &e) {
    if (pid != 0) processes_.erase(pid);
    io_.message(label + "exec: " + e.what());
    return Reply::answer(-1);
  }
  return Reply::answer(pid);
}

// Only the parent may wait, and each child's status is handed out once; a second wait answers -1.
Reply Kernel::wait(Process &caller, int32_t pid) {
  auto it = processes_.find(pid);
  if (it == processes_.end() || it->second->parent != caller.pid || it->second->waited) {
    return Reply::answer(-1);
  }
  Process &child = *it->second;
  if (child.state == Process::State::Ended) {
    child.waited = true;
    return Reply::answer(child.exit_status);
  }
  // end() looks for a blocked parent with this pid in waiting_for and answers its pending call
  // with the child's status.
  caller.waiting_for = pid;
  return {Reply::Kind::Block, 0, {}};
}

Reply Kernel::mmap(Process &caller, int32_t fd, uint32_t address) {
  if (address == 0 || address % kPageSize != 0 || fd < kFirstFileDescriptor ||
      caller.mappings.size() >= kMaxMappings) {
    return Reply::answer(-1);
  }
  const int host_fd = caller.files->mappable_fd(fd);
  struct stat st {};
  if (host_fd < 0 || ::fstat(host_fd, &st) != 0 || st.st_size <= 0 ||
      st.st_size > kMaxWholeFileSize) {
    return Reply::answer(-1);
  }
  const auto size = static_cast<uint32_t>(page_ceil(static_cast<uint64_t>(st.st_size)));
  // Nothing may sit right below the stack (kStackGuard).
  const bool clear_of_stack = uint64_t{address} + size <= kStackGuardLow;
  if (!clear_of_stack || !caller.memory->is_free(address, size)) return Reply::answer(-1);
  if (!caller.memory->fits(size)) {
    io_.message(process_label(caller.pid, caller.name) + "mmap: " + std::to_string(size) +
                " bytes would pass the run's memory limit (--memory) of " +
                std::to_string(memory_.limit()));
    return Reply::answer(-1);
  }
  std::optional<FileMapping> host = FileMapping::map(host_fd, size);
  if (!host) return Reply::answer(-1);
  try {
    caller.memory->map(address, size, UC_PROT_READ | UC_PROT_WRITE, host->data());
  } catch (const Error &e) {
    // The engine could not take the memory (an allocation failure): only the
    // process that asked ends.
    return Reply::fault(std::string("mmap: ") + e.what());
  }
  const int32_t id = caller.next_mapping++;
  caller.mappings.push_back({id, address, size, std::move(*host)});
  if (options_.recorder) {
    // The guest reads the file through the mapping: its bytes are what the run read.
    options_.recorder->map(address, static_cast<uint32_t>(st.st_size));
    options_.recorder->write(
        address, std::span(caller.mappings.back().host.data(), static_cast<size_t>(st.st_size)));
  }
  return Reply::answer(id);
}

Reply Kernel::munmap(Process &caller, int32_t id) {
  auto it = std::find_if(caller.mappings.begin(), caller.mappings.end(),
                         [&](const Mapping &m) { return m.id == id; });
  // An unknown or already unmapped id is ignored.
  if (it == caller.mappings.end()) return Reply::none();
  // Out of the engine before the host memory goes.
  caller.memory->unmap(it->address);
  caller.mappings.erase(it);
  return Reply::none();
}

}  // namespace vardek
