// SPDX-License-Identifier: GPL-2.0-or-later
// The system-call table: one row per call number with the argument kinds the
// tracer decodes, and the handlers that turn guest words into services.
#include <algorithm>
#include <cstdio>

#include "kernel/kernel.h"
#include "kernel/layout.h"
#include "kernel/messages.h"
#include "lib/syscall-nr.h"

namespace vardek {

namespace {

using Args = std::array<uint32_t, 3>;
using Status = AddressSpace::String::Status;

// Largest piece sys_read and sys_write move at once, so the host memory a call takes stays at 64
// KiB however large a size the guest passes.
constexpr uint32_t kChunk = 64 * 1024;
constexpr uint32_t kMaxTransfer = 0x7fffffff;  // the answer must stay a non-negative int

// Guest words are unsigned; read as signed, 0xffffffff becomes -1 and fails the handlers' signed
// comparison with kFirstFileDescriptor instead of looking like a huge descriptor.
int32_t fd_of(uint32_t word) { return static_cast<int32_t>(word); }

// A string argument: the text, or the reply that ends the call (a bad pointer
// ends the process; a string longer than the kernel takes answers FAILED).
std::optional<std::string> string_arg(Process &p, uint32_t address, int32_t failed, Reply &reply) {
  AddressSpace::String s = p.memory->read_string({address}, kMaxPathLength);
  if (s.status == Status::Ok) return std::move(s.text);
  // REPLY is written only on this path. Handlers must therefore return it only when the result is
  // nullopt; after a success it still holds its default.
  reply = s.status == Status::TooLong ? Reply::answer(failed)
                                      : Reply::fault("bad string pointer " + hex(address));
  return std::nullopt;
}

// Callers pass the size the guest asked for, not the one clamped to kMaxTransfer, so the message
// shows the call as the guest made it.
Reply buffer_fault(uint32_t address, uint32_t size, std::string_view how) {
  return Reply::fault("buffer " + hex(address) + " of " + std::to_string(size) + " bytes is not " +
                      std::string(how) + " by the process");
}

Reply sys_halt(Kernel &, Process &, const Args &) { return {Reply::Kind::Halt, 0, {}}; }

// The handler only reports the exit; the status word is taken as signed, so 0xffffffff is status
// -1.
Reply sys_exit(Kernel &, Process &, const Args &a) {
  return {Reply::Kind::Exit, static_cast<int32_t>(a[0]), {}};
}

Reply sys_exec(Kernel &k, Process &p, const Args &a) {
  Reply reply;
  // The failure value given to string_arg has to agree with the row's Failure in kTable: -1 where
  // the row says Negative (exec, open), 0 where it says Zero (create, remove, chdir, mkdir).
  auto line = string_arg(p, a[0], -1, reply);
  return line ? k.exec(p, *line) : reply;
}

Reply sys_wait(Kernel &k, Process &p, const Args &a) {
  return k.wait(p, static_cast<int32_t>(a[0]));
}

Reply sys_create(Kernel &, Process &p, const Args &a) {
  Reply reply;
  auto path = string_arg(p, a[0], 0, reply);
  return path ? Reply::answer(p.files->create(*path, a[1])) : reply;
}

Reply sys_remove(Kernel &, Process &p, const Args &a) {
  Reply reply;
  auto path = string_arg(p, a[0], 0, reply);
  return path ? Reply::answer(p.files->remove(*path)) : reply;
}

Reply sys_open(Kernel &, Process &p, const Args &a) {
  Reply reply;
  auto path = string_arg(p, a[0], -1, reply);
  return path ? Reply::answer(p.files->open(*path)) : reply;
}

Reply sys_filesize(Kernel &, Process &p, const Args &a) {
  const int32_t fd = fd_of(a[0]);
  // Numbers below kFirstFileDescriptor are answered here and never reach the process's file table.
  return Reply::answer(fd < kFirstFileDescriptor ? -1 : p.files->filesize(fd));
}

Reply sys_read(Kernel &k, Process &p, const Args &a) {
  const int32_t fd = fd_of(a[0]);
  const uint32_t address = a[1], size = std::min(a[2], kMaxTransfer);
  // The whole range is checked before any input is taken, so a bad pointer consumes nothing from
  // the console or the file, and the writes below need not test their results. It also comes
  // before the descriptor check: a bad buffer ends the process even when the descriptor is
  // invalid.
  if (!p.memory->allows({address}, size, UC_PROT_WRITE))
    return buffer_fault(address, a[2], "writable");
  if (fd == 0) {
    // The console is asked once, for at most one chunk, and whatever it gives is the answer.
    // Unlike the file loop below, this does not go on until SIZE is filled.
    const std::span<uint8_t> chunk = k.transfer_buffer(std::min(size, kChunk));
    const int n = k.io().console_in(chunk);
    if (n <= 0) return Reply::answer(n < 0 ? -1 : 0);
    p.memory->write({address}, chunk.first(static_cast<size_t>(n)));
    return Reply::answer(n);
  }
  if (fd < kFirstFileDescriptor || !p.files->is_open(fd)) return Reply::answer(-1);
  uint32_t total = 0;
  const std::span<uint8_t> chunk = k.transfer_buffer(std::min(size, kChunk));
  while (total < size) {
    // A read of 150000 bytes asks for 65536, 65536 and then 18928; the buffer is obtained once and
    // reused for each piece.
    const uint32_t want = std::min(size - total, kChunk);
    const int n = p.files->read(fd, chunk.first(want));
    // An error after earlier pieces arrived answers the bytes already delivered; -1 is left for a
    // call that moved nothing.
    if (n < 0) return Reply::answer(total == 0 ? -1 : static_cast<int32_t>(total));
    p.memory->write(GuestAddress{address} + total, chunk.first(static_cast<size_t>(n)));
    total += static_cast<uint32_t>(n);
    // A short piece ends the call. Without this, a read at the end of the file would return 0
    // again and again and TOTAL would never reach SIZE.
    if (static_cast<uint32_t>(n) < want) break;
  }
  return Reply::answer(static_cast<int32_t>(total));
}

Reply sys_write(Kernel &k, Process &p, const Args &a) {
  const int32_t fd = fd_of(a[0]);
  const uint32_t address = a[1], size = std::min(a[2], kMaxTransfer);
  const std::span<uint8_t> chunk = k.transfer_buffer(std::min(size, kChunk));
  // A buffer of one piece is checked by the checked read that copies it;
  // a longer one is checked whole before any piece moves.
  const bool one_piece = size <= kChunk;
  // For one piece this read is both the check and the copy, so the loop finds CHUNK already
  // filled. For a longer buffer only the permission is tested here, which keeps a bad tail from
  // being discovered after the front has been written out.
  if (one_piece ? !p.memory->read({address}, chunk)
                : !p.memory->allows({address}, size, UC_PROT_READ)) {
    return buffer_fault(address, a[2], "readable");
  }
  const bool console = fd == 1;
  if (!console && (fd < kFirstFileDescriptor || !p.files->is_open(fd))) return Reply::answer(-1);
  uint32_t total = 0;
  while (total < size) {
    const uint32_t want = std::min(size - total, kChunk);
    const std::span<uint8_t> piece = chunk.first(want);
    // Later pieces reuse the same chunk, so each is copied just before it goes out. The result
    // needs no test because the whole range was checked above.
    if (!one_piece) p.memory->read(GuestAddress{address} + total, piece);
    if (console) {
      // The console takes a piece whole or fails: none of a failed piece is counted, and the
      // answer covers only the pieces before it.
      if (!k.io().console_out(piece)) return Reply::answer(total == 0 ? -1 : int32_t(total));
      total += want;
      continue;
    }
    const int n = p.files->write(fd, piece);
    if (n < 0) return Reply::answer(total == 0 ? -1 : static_cast<int32_t>(total));
    total += static_cast<uint32_t>(n);
    // A partial write ends the call with the count so far; a repeated 0 would otherwise keep the
    // loop running forever.
    if (static_cast<uint32_t>(n) < want) break;
  }
  return Reply::answer(static_cast<int32_t>(total));
}

Reply sys_seek(Kernel &, Process &p, const Args &a) {
  // The call has no answer, so a number below kFirstFileDescriptor is ignored without the guest
  // being told. sys_close does the same.
  if (fd_of(a[0]) >= kFirstFileDescriptor) p.files->seek(fd_of(a[0]), a[1]);
  return Reply::none();
}

Reply sys_tell(Kernel &, Process &p, const Args &a) {
  const int32_t fd = fd_of(a[0]);
  return Reply::answer(fd < kFirstFileDescriptor ? -1 : static_cast<int32_t>(p.files->tell(fd)));
}

Reply sys_close(Kernel &, Process &p, const Args &a) {
  if (fd_of(a[0]) >= kFirstFileDescriptor) p.files->close(fd_of(a[0]));
  return Reply::none();
}

// The descriptor is not screened here as in the neighbouring handlers: Kernel::mmap receives
// console numbers and negative ones as they are.
Reply sys_mmap(Kernel &k, Process &p, const Args &a) { return k.mmap(p, fd_of(a[0]), a[1]); }

Reply sys_munmap(Kernel &k, Process &p, const Args &a) {
  return k.munmap(p, static_cast<int32_t>(a[0]));
}

Reply sys_chdir(Kernel &, Process &p, const Args &a) {
  Reply reply;
  auto path = string_arg(p, a[0], 0, reply);
  return path ? Reply::answer(p.files->chdir(*path)) : reply;
}

Reply sys_mkdir(Kernel &, Process &p, const Args &a) {
  Reply reply;
  auto path = string_arg(p, a[0], 0, reply);
  return path ? Reply::answer(p.files->mkdir(*path)) : reply;
}

Reply sys_readdir(Kernel &, Process &p, const Args &a) {
  const int32_t fd = fd_of(a[0]);
  if (fd < kFirstFileDescriptor) return Reply::answer(0);
  std::optional<std::string> name = p.files->readdir(fd);
  // 0 answers both a rejected descriptor and the lack of a further name, so it is no sure sign of
  // failure, and the table's row counts none.
  if (!name) return Reply::answer(0);
  std::vector<uint8_t> stored(name->begin(), name->end());
  stored.push_back(0);
  // The guest passes no buffer size, so exactly the bytes to be stored are checked: the name "abc"
  // needs 4 writable bytes with its NUL.
  if (!p.memory->write({a[1]}, stored)) {
    return buffer_fault(a[1], static_cast<uint32_t>(stored.size()), "writable");
  }
  return Reply::answer(1);
}

Reply sys_isdir(Kernel &, Process &p, const Args &a) {
  const int32_t fd = fd_of(a[0]);
  return Reply::answer(fd >= kFirstFileDescriptor && p.files->isdir(fd));
}

Reply sys_inumber(Kernel &, Process &p, const Args &a) {
  const int32_t fd = fd_of(a[0]);
  return Reply::answer(fd < kFirstFileDescriptor ? -1 : p.files->inumber(fd));
}

using K = ArgKind;
using F = Failure;
constexpr uint8_t kFile = kFileCalls, kDesc = kDescCalls, kProc = kProcessCalls;
// mmap takes a descriptor and changes memory, so it carries the bits of both classes, while munmap
// has only the memory one.
constexpr uint8_t kMapping = kDescCalls | kMemoryCalls;
// Classes as strace groups its calls; failures as the summary counts them.
constexpr std::array<Syscall, kSyscallCount> kTable = {{
    {SYS_HALT, "halt", 0, {}, kProc, F::Never, sys_halt},
    {SYS_EXIT, "exit", 1, {K::Int}, kProc, F::Never, sys_exit},
    {SYS_EXEC, "exec", 1, {K::String}, kProc, F::Negative, sys_exec},
    {SYS_WAIT, "wait", 1, {K::Int}, kProc, F::Negative, sys_wait},
    {SYS_CREATE, "create", 2, {K::String, K::Unsigned}, kFile, F::Zero, sys_create},
    {SYS_REMOVE, "remove", 1, {K::String}, kFile, F::Zero, sys_remove},
    {SYS_OPEN, "open", 1, {K::String}, kFile, F::Negative, sys_open},
    {SYS_FILESIZE, "filesize", 1, {K::Fd}, kDesc, F::Negative, sys_filesize},
    {SYS_READ, "read", 3, {K::Fd, K::OutBuffer, K::Unsigned}, kDesc, F::Negative, sys_read},
    {SYS_WRITE, "write", 3, {K::Fd, K::InBuffer, K::Unsigned}, kDesc, F::Negative, sys_write},
    {SYS_SEEK, "seek", 2, {K::Fd, K::Unsigned}, kDesc, F::Never, sys_seek},
    {SYS_TELL, "tell", 1, {K::Fd}, kDesc, F::Negative, sys_tell},
    {SYS_CLOSE, "close", 1, {K::Fd}, kDesc, F::Never, sys_close},
    {SYS_MMAP, "mmap", 2, {K::Fd, K::Pointer}, kMapping, F::Negative, sys_mmap},
    {SYS_MUNMAP, "munmap", 1, {K::Int}, kMemoryCalls, F::Never, sys_munmap},
    {SYS_CHDIR, "chdir", 1, {K::String}, kFile, F::Zero, sys_chdir},
    {SYS_MKDIR, "mkdir", 1, {K::String}, kFile, F::Zero, sys_mkdir},
    {SYS_READDIR, "readdir", 2, {K::Fd, K::OutString}, kDesc, F::Never, sys_readdir},
    {SYS_ISDIR, "isdir", 1, {K::Fd}, kDesc, F::Never, sys_isdir},
    {SYS_INUMBER, "inumber", 1, {K::Fd}, kDesc, F::Negative, sys_inumber},
}};

constexpr std::array<CallClassName, 4> kClasses = {{
    {"file", kFileCalls},
    {"desc", kDescCalls},
    {"process", kProcessCalls},
    {"memory", kMemoryCalls},
}};

// A C-style quoted rendering of BYTES, cut with "..." when MORE.
std::string quoted(std::span<const uint8_t> bytes, bool more) {
  return "\"" + escaped(bytes) + (more ? "\"..." : "\"");
}

std::string buffer_text(const AddressSpace &memory, uint32_t address, uint32_t size,
                        uint32_t limit) {
  // SIZE is a guest word and may be huge; only the part to be shown is allocated and read. With a
  // limit of 32, a size of 100 reads 32 bytes and prints them followed by "...".
  std::vector<uint8_t> bytes(std::min(size, limit));
  if (!memory.read({address}, bytes)) return hex(address);
  return quoted(bytes, size > limit);
}

std::string string_text(const AddressSpace &memory, uint32_t address, uint32_t limit) {
  AddressSpace::String s = memory.read_string({address}, limit);
  // A string that is too long still prints the text read so far, marked as cut; only an unreadable
  // pointer falls back to the bare address.
  if (s.status == Status::BadPointer) return hex(address);
  return quoted(std::span(reinterpret_cast<const uint8_t *>(s.text.data()), s.text.size()),
                s.status == Status::TooLong);
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const Syscall> syscall_table() { return kTable; }

std::span<uint8_t> Kernel::transfer_buffer(size_t size) {
  // The buffer only grows and is shared by all calls of this Kernel. A larger request frees the
  // old block and its contents, so a span from an earlier call must not be kept across a later
  // one.
  if (size > transfer_size_) {
    // Never read before it is filled: no need to clear it.
    transfer_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    // Set only after the allocation succeeded: if that throws, the old buffer and its recorded
    // size still match.
    transfer_size_ = size;
  }
  return {transfer_.get(), size};
}
std::span<const CallClassName> call_classes() { return kClasses; }

// Renders a call such as read(3, "abc", 10) = 3. Without an ANSWER the result is left off and
// output arguments appear as addresses, since nothing is known to be stored in them yet.
std::string trace_line(const Syscall &call, const std::array<uint32_t, 3> &args,
                       std::optional<int32_t> answer, const AddressSpace &memory,
                       const TraceStyle &style) {
  const uint32_t limit = style.string_limit;
  std::string line(call.name);
  line += '(';
  for (uint32_t i = 0; i < call.arity; ++i) {
    if (i > 0) line += ", ";
    const uint32_t word = args[i];
    // A buffer's length is the argument right after it, so a row with a buffer kind must put the
    // size next. The guard keeps the last argument from reading past ARGS.
    const uint32_t size = i + 1 < 3 ? args[i + 1] : 0;
    switch (call.kinds[i]) {
      case ArgKind::Int:
        line += std::to_string(static_cast<int32_t>(word));
        break;
      case ArgKind::Fd:
        line += std::to_string(static_cast<int32_t>(word));
        if (!style.paths[i].empty()) line += "<" + escaped(style.paths[i]) + ">";
        break;
      case ArgKind::Unsigned:
        line += std::to_string(word);
        break;
      case ArgKind::Pointer:
        line += hex(word);
        break;
      case ArgKind::String:
        line += string_text(memory, word, limit);
        break;
      case ArgKind::InBuffer:
        line += buffer_text(memory, word, size, limit);
        break;
      case ArgKind::OutBuffer:
        // Only the bytes the call delivered are shown, not the whole buffer. The sign test must
        // come first: converted to unsigned for the minimum, -1 would become 4294967295 and select
        // the full SIZE.
        line += answer && *answer >= 0
                    ? buffer_text(memory, word, std::min<uint32_t>(*answer, size), limit)
                    : hex(word);
        break;
      case ArgKind::OutString:
        // An answer of 0 means no name was stored, so the memory there may hold anything and only
        // its address is printed.
        line += answer && *answer != 0 ? string_text(memory, word, limit) : hex(word);
        break;
    }
  }
  line += ')';
  if (answer) line += " = " + std::to_string(*answer);
  return line;
}

}  // namespace vardek
