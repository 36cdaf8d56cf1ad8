// The calls that act on processes and their memory: exec, wait, mmap and
// munmap.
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
  std::string host_path;
  std::optional<std::vector<uint8_t>> bytes = caller.files->read_file(argv[0], &host_path);
  if (!bytes) return Reply::answer(-1);
  int32_t pid = 0;
  try {
    pid = load(argv[0], *bytes, caller.pid, caller.files->for_child());
    if (!host_path.empty()) process(pid).path = host_path;
    start(pid, argv);
  } catch (const Error &e) {
    if (pid != 0) processes_.erase(pid);
    io_.message("vardek: process " + std::to_string(caller.pid) + " (" + caller.name +
                "): exec: " + e.what());
    return Reply::answer(-1);
  }
  return Reply::answer(pid);
}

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
  caller.waiting_for = pid;
  return {Reply::Kind::Block, 0, {}};
}

Reply Kernel::mmap(Process &caller, int32_t fd, uint32_t address) {
  if (address == 0 || address % kPageSize != 0 || fd < kFirstFileDescriptor ||
      caller.files->isdir(fd) || caller.mappings.size() >= kMaxMappings) {
    return Reply::answer(-1);
  }
  std::optional<ProcessFiles::MappedFile> file = caller.files->map_file(fd);
  if (!file) return Reply::answer(-1);
  const uint64_t size = page_ceil(file->bytes.size());
  if (file->bytes.empty() || !caller.memory->is_free(address, size)) {
    ProcessFiles::release_mapping(*file);
    return Reply::answer(-1);
  }
  caller.memory->map(address, static_cast<uint32_t>(size), UC_PROT_READ | UC_PROT_WRITE);
  caller.memory->write_any(address, file->bytes);
  const int32_t id = caller.next_mapping++;
  caller.mappings.push_back({id, address, static_cast<uint32_t>(size), std::move(*file)});
  return Reply::answer(id);
}

Reply Kernel::munmap(Process &caller, int32_t id) {
  auto it = std::find_if(caller.mappings.begin(), caller.mappings.end(),
                         [&](const Mapping &m) { return m.id == id; });
  if (it == caller.mappings.end()) return Reply::none();
  std::vector<uint8_t> bytes(it->file.bytes.size());
  caller.memory->read_any(it->address, bytes);
  ProcessFiles::write_back(it->file, bytes);
  ProcessFiles::release_mapping(it->file);
  caller.memory->unmap(it->address);
  caller.mappings.erase(it);
  return Reply::none();
}

}  // namespace vardek
