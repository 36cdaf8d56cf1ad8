// SPDX-License-Identifier: GPL-2.0-or-later
// The test harness: one kernel per Guest, its console and trap log kept in
// memory, calls into the program through a return stub the kernel recognises.
#include "harness/harness.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "engine/error.h"
#include "kernel/kernel.h"
#include "kernel/layout.h"

namespace vardek::harness {

namespace {

// Loads a program into an emulated process and lets a test run it whole or call one routine by
// symbol name. Both routes set the process up through the kernel, then share Impl::go, which runs
// it and turns its final state into an Outcome. While it runs, kernel callbacks use the buffers in
// Impl, which the accessors expose between runs. Arguments enter through alloc or alloc_guarded
// and write; results come back through read. Harness misuse throws Error, whereas a program that
// exits, faults or exhausts its budget is reported in the Outcome.
constexpr uint32_t kScratchChunk = 1 << 20;
// Must stay a power of two, because alloc rounds up with a mask: 0x1005 becomes 0x1010.
constexpr uint32_t kScratchAlign = 16;

std::vector<uint8_t> read_host_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(path.string() + ": cannot be read");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

struct Guest::Impl {
  Options options;
  std::string program;
  std::string console;
  std::vector<TrapRecord> traps;
  std::map<uint32_t, TrapScript> scripts;
  std::string input;
  size_t input_at = 0;
  std::string messages;
  std::unique_ptr<Kernel> kernel;
  int32_t pid = 0;
  // Equal bounds mean no chunk is mapped yet, so the first alloc of a nonzero size maps one.
  uint32_t scratch_next = kScratchBase, scratch_end = kScratchBase;
  uint32_t guarded_next = kGuardedBase;

  // Looked up by pid on each use, so it is meaningful only once the constructor has stored the pid
  // that load returned.
  Process &process() { return kernel->process(pid); }
  const Process &process() const { return kernel->process(pid); }

  AddressSpace &memory() const {
    const Process &p = process();
    if (!p.memory) throw Error("harness: the process has no memory");
    return *p.memory;
  }

  // A free, page-aligned range of SIZE bytes at or above FROM, below LIMIT.
  uint32_t find_free(uint32_t from, uint32_t size, uint32_t limit) const {
    // The 64-bit counter keeps at + size from wrapping near the top of the 32-bit space, and a
    // range ending exactly at LIMIT is accepted.
    for (uint64_t at = from; at + size <= limit; at += kPageSize) {
      if (memory().is_free(static_cast<uint32_t>(at), size)) return static_cast<uint32_t>(at);
    }
    throw Error("harness: scratch memory exhausted");
  }

  // BEFORE is the engine's instruction count ahead of the run, so the Outcome holds only this
  // run's share. A returned call fills eax and edx and leaves exit_status alone; an ended process
  // does the reverse.
  Outcome finish(uint64_t before) {
    const Process &p = process();
    Outcome o;
    o.instructions = p.engine->instructions() - before;
    if (p.state == Process::State::Idle) {
      o.end = End::Returned;
      o.eax = p.engine->reg(UC_X86_REG_EAX);
      o.edx = p.engine->reg(UC_X86_REG_EDX);
      return o;
    }
    if (p.state != Process::State::Ended)
      throw Error("harness: the process neither ended nor returned");
    o.exit_status = p.exit_status;
    switch (p.ending) {
      case Ending::Exited:
      case Ending::Halted:
        o.end = End::Exited;
        break;
      case Ending::Budget:
        o.end = End::Budget;
        break;
      // Every ending other than an exit, a halt or a spent budget counts as a fault.
      default:
        o.end = End::Faulted;
        break;
    }
    if (o.end != End::Exited) o.kernel_message = p.message;
    return o;
  }

  Outcome go() {
    // Set anew before each run, so one long call does not eat into the allowance of the next.
    kernel->set_budget(pid, options.instruction_budget);
    const uint64_t before = process().engine->instructions();
    kernel->run(pid);
    return finish(before);
  }
};

Guest::Guest(const std::filesystem::path &program, Options options)
    : impl_(std::make_unique<Impl>()) {
  Impl &g = *impl_;
  // The parameter is moved from here, so everything below reads g.options instead.
  g.options = std::move(options);
  g.program = program.string();
  // The callbacks capture the heap-allocated Impl, not the Guest. Moving a Guest hands over the
  // pointer and leaves the Impl where it is, so they stay valid.
  Impl *self = &g;
  KernelOptions kernel_options;
  kernel_options.root = std::make_shared<const Root>(g.options.root);
  kernel_options.instruction_budget = g.options.instruction_budget;
  kernel_options.strict = g.options.strict;
  kernel_options.profile = g.options.profile;
  // Looks the script up at each trap, so changes made through script() between calls take effect.
  // A number without a script yields nullopt.
  kernel_options.script = [self](const TrapRecord &r) -> std::optional<int32_t> {
    auto it = self->scripts.find(r.number);
    return it == self->scripts.end() ? std::nullopt : it->second(r);
  };
  kernel_options.record = [self](const TrapRecord &r) { self->traps.push_back(r); };
  KernelIo io{
      .console_out =
          [self](std::span<const uint8_t> bytes) {
            self->console.append(bytes.begin(), bytes.end());
            return true;
          },
      .console_in =
          [self](std::span<uint8_t> into) {
            // Hands out what is left, at most the buffer's size: with 10 bytes of input and 4
            // consumed, a 16-byte read gets 6 and the next one gets 0.
            const size_t n = std::min(into.size(), self->input.size() - self->input_at);
            std::copy_n(self->input.begin() + static_cast<std::ptrdiff_t>(self->input_at), n,
                        into.begin());
            self->input_at += n;
            return static_cast<int>(n);
          },
      .message =
          [self](std::string_view line) {
            self->messages.append(line);
            self->messages.push_back('\n');
          },
      .console_waits = {},
  };
  g.kernel = std::make_unique<Kernel>(std::move(kernel_options), std::move(io));
  const std::vector<uint8_t> bytes = read_host_file(program);
  g.pid = g.kernel->load(g.program, bytes, 0);
  // Set before anything can start the process. The read, write and memory_map methods go through
  // memory(), which throws once the process has no memory.
  g.process().keep_memory = true;
}

// Defaulted here because unique_ptr needs the complete Impl to destroy it.
Guest::~Guest() = default;
Guest::Guest(Guest &&) noexcept = default;
Guest &Guest::operator=(Guest &&) noexcept = default;

Outcome Guest::run(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {impl_->program};
  argv.insert(argv.end(), args.begin(), args.end());
  impl_->kernel->start(impl_->pid, argv);
  return impl_->go();
}

Outcome Guest::call(std::string_view name, std::span<const uint32_t> words, CallRegisters regs) {
  if (ended()) throw Error("harness: call of " + std::string(name) + " after the process ended");
  impl_->kernel->prepare_call(impl_->pid, symbol(name), words, regs);
  return impl_->go();
}

Outcome Guest::call(std::string_view name, std::initializer_list<uint32_t> words,
                    CallRegisters regs) {
  // The span borrows the initializer list's storage, which lasts until the caller's full
  // expression ends.
  return call(name, std::span<const uint32_t>(words.begin(), words.size()), regs);
}

uint32_t Guest::symbol(std::string_view name) const {
  const auto &symbols = impl_->process().image.symbols;
  auto it = symbols.find(name);
  if (it == symbols.end()) throw Error("harness: no symbol " + std::string(name));
  return it->second;
}

bool Guest::has_symbol(std::string_view name) const {
  return impl_->process().image.symbols.count(name) != 0;
}

std::unordered_map<uint32_t, uint64_t> Guest::executions() const {
  const Process &p = impl_->process();
  if (!p.profile) throw Error("harness: executions() needs Options::profile");
  return p.profile->exclusive();
}

std::map<std::pair<uint32_t, uint32_t>, std::pair<uint64_t, uint64_t>> Guest::calls() const {
  const Process &p = impl_->process();
  if (!p.profile) throw Error("harness: calls() needs Options::profile");
  std::map<std::pair<uint32_t, uint32_t>, std::pair<uint64_t, uint64_t>> calls;
  // Flattens each cost record into a pair, the count first and the inclusive cost second.
  for (const auto &[key, cost] : p.profile->calls()) calls[key] = {cost.count, cost.inclusive};
  return calls;
}

// Bump allocator without a free: addresses only rise, and the ranges last as long as the process's
// memory.
uint32_t Guest::alloc(uint32_t size) {
  Impl &g = *impl_;
  const uint32_t start = (g.scratch_next + kScratchAlign - 1) & ~(kScratchAlign - 1);
  // When the request does not fit, the rest of the current chunk is abandoned. The new chunk is 1
  // MiB, or SIZE rounded up to pages if that is larger.
  if (uint64_t{start} + size > g.scratch_end) {
    const uint64_t whole_chunk = std::max<uint64_t>(kScratchChunk, page_ceil(size));
    if (whole_chunk > kScratchLimit - kScratchBase)
      throw Error("harness: scratch memory exhausted");
    const auto chunk = static_cast<uint32_t>(whole_chunk);
    const uint32_t at = g.find_free(g.scratch_end, chunk, kScratchLimit);
    g.memory().map(at, chunk, UC_PROT_READ | UC_PROT_WRITE);
    g.scratch_next = at + size;
    g.scratch_end = at + chunk;
    return at;
  }
  g.scratch_next = start + size;
  return start;
}

// Places the block against the end of its pages, so the first byte past it is unmapped. With
// 4096-byte pages, a size of 512 returns at + 3584. The result therefore has no alignment of its
// own: an odd size gives an odd address.
uint32_t Guest::alloc_guarded(uint32_t size) {
  Impl &g = *impl_;
  const uint64_t whole_pages = std::max<uint64_t>(kPageSize, page_ceil(size));
  // The size in pages may not fit in 32 bits, which the range then would not.
  if (whole_pages + kPageSize > kGuardedLimit - kGuardedBase) {
    throw Error("harness: scratch memory exhausted");
  }
  const auto pages = static_cast<uint32_t>(whole_pages);
  // Asks for one page more than it maps, so that the guard page is known to be free as well.
  const uint32_t at = g.find_free(g.guarded_next, pages + kPageSize, kGuardedLimit);
  g.memory().map(at, pages, UC_PROT_READ | UC_PROT_WRITE);
  g.guarded_next = at + pages + kPageSize;  // the page after stays unmapped
  return at + pages - size;
}

// Reserves a byte for the terminator but does not write it, relying on fresh scratch memory
// reading as zero.
uint32_t Guest::put_string(std::string_view text) {
  const uint32_t at = alloc(static_cast<uint32_t>(text.size() + 1));
  write(at, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
  return at;
}

uint32_t Guest::put_bytes(std::span<const uint8_t> bytes) {
  const uint32_t at = alloc(static_cast<uint32_t>(bytes.size()));
  write(at, bytes);
  return at;
}

std::vector<uint8_t> Guest::read(uint32_t address, uint32_t size) const {
  std::vector<uint8_t> bytes(size);
  if (!impl_->memory().read_any(address, bytes)) {
    throw Error("harness: read outside the process's memory");
  }
  return bytes;
}

// Stops at the terminator or after MAX bytes, whichever comes first, so "abcd" with a MAX of 3
// gives "abc" and no terminator is needed within that length.
std::string Guest::read_string(uint32_t address, uint32_t max) const {
  std::string text;
  const AddressSpace &memory = impl_->memory();
  for (uint64_t at = address; text.size() < max; ++at) {
    uint8_t c = 0;
    if (at >= kUserHigh || !memory.read_any(static_cast<uint32_t>(at), std::span(&c, 1))) {
      throw Error("harness: string runs outside the process's memory");
    }
    if (c == 0) break;
    text.push_back(static_cast<char>(c));
  }
  return text;
}

uint32_t Guest::read_word(uint32_t address) const {
  const std::vector<uint8_t> b = read(address, 4);
  // Little-endian: bytes 78 56 34 12 give 0x12345678. Widening to uint32_t first keeps a top byte
  // of 0x80 or more from being shifted into the sign bit of an int.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Also reaches pages the program itself may not write, which is why the permission is tested only
// after the bytes are stored, to decide whether translations must be dropped.
void Guest::write(uint32_t address, std::span<const uint8_t> bytes) {
  AddressSpace &memory = impl_->memory();
  if (!memory.write_any(address, bytes)) {
    throw Error("harness: write outside the process's memory");
  }
  // Code the harness patches must not keep running its old translation.
  if (!bytes.empty() && !memory.allows({address}, bytes.size(), UC_PROT_WRITE)) {
    impl_->process().engine->forget_code(address, address + static_cast<uint32_t>(bytes.size()));
  }
}

void Guest::write_word(uint32_t address, uint32_t value) {
  const std::array<uint8_t, 4> b = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                    uint8_t(value >> 24)};
  write(address, b);
}

const std::string &Guest::console() const { return impl_->console; }
void Guest::clear_console() { impl_->console.clear(); }
const std::vector<TrapRecord> &Guest::traps() const { return impl_->traps; }
void Guest::clear_traps() { impl_->traps.clear(); }

// An empty function removes the script for NUMBER; otherwise a new one replaces the old.
void Guest::script(uint32_t number, TrapScript answer) {
  if (answer) {
    impl_->scripts[number] = std::move(answer);
  } else {
    impl_->scripts.erase(number);
  }
}

void Guest::set_strict(bool strict) { impl_->kernel->set_strict(strict); }

bool Guest::ended() const { return impl_->process().state == Process::State::Ended; }
int32_t Guest::exit_status() const { return impl_->process().exit_status; }

void Guest::set_stdin(std::string bytes) {
  impl_->input = std::move(bytes);
  // The position must go back with the new input: left at 10 against 3 new bytes, the subtraction
  // in console_in would wrap to a huge count.
  impl_->input_at = 0;
}

const std::string &Guest::kernel_messages() const { return impl_->messages; }

std::vector<Guest::MappedRange> Guest::memory_map() const {
  std::vector<MappedRange> ranges;
  for (const Region &r : impl_->memory().regions()) {
    ranges.push_back({r.start, r.size, (r.perms & UC_PROT_READ) != 0,
                      (r.perms & UC_PROT_WRITE) != 0, (r.perms & UC_PROT_EXEC) != 0});
  }
  return ranges;
}

}  // namespace vardek::harness
