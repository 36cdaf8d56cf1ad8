// SPDX-License-Identifier: GPL-2.0-or-later
// Writing a profile in the callgrind format: each instruction's count under
// the function and source line that hold it, with the program's symbols.
#include "cli/profile.h"

#include <cstdio>
#include <map>
#include <utility>

namespace vardek::cli {

namespace {

// Where an address is in the sources.
struct Place {
  std::string function;
  std::string file;  // "???" without line information, as callgrind writes it
  int line = 0;
};

struct Instruction {
  std::string file;
  int line = 0;
  uint64_t count = 0;
};

struct CallSite {
  std::string file;  // of the call instruction
  int line = 0;
  std::string callee, callee_file;
  int callee_line = 0;
  Profile::CallCost cost;
};

struct FunctionCosts {
  std::string file;
  std::map<uint32_t, Instruction> instructions;  // by address
  // (address of the call instruction, the callee's entry) -> what the calls cost.
  std::map<std::pair<uint32_t, uint32_t>, CallSite> calls;
};

class Places {
 public:
  explicit Places(const symbols::Symbolizer *symbols) : symbols_(symbols) {}

  Place at(uint32_t address) const {
    std::optional<symbols::Frame> frame;
    if (symbols_ != nullptr) frame = symbols_->lookup(address);
    if (!frame) {
      char name[16];
      std::snprintf(name, sizeof name, "0x%08x", address);
      return {name, "???", 0};
    }
    if (!frame->source) return {frame->function, frame->unit.value_or("???"), 0};
    return {frame->function, frame->source->file, frame->source->line};
  }

  // The file a function is written in: that of its first instruction, or,
  // for code without lines, of the compile unit that holds it (its
  // instructions are then at line 0 of that file).
  std::string file_of(uint32_t address) const {
    std::optional<symbols::Frame> frame;
    if (symbols_ != nullptr) frame = symbols_->lookup(address);
    if (!frame) return "???";
    const std::optional<symbols::Frame> entry = symbols_->lookup(frame->start);
    if (entry && entry->source) return entry->source->file;
    return frame->unit.value_or("???");
  }

 private:
  const symbols::Symbolizer *symbols_;
};

std::string hex(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", address);
  return text;
}

}  // namespace

void write_callgrind(const Profile &profile, const symbols::Symbolizer *symbols,
                     const std::string &command_line, const std::string &object, int32_t pid,
                     std::ostream &out) {
  const Places places(symbols);
  std::map<std::string, FunctionCosts> functions;
  auto function_at = [&](uint32_t address, const Place &place) -> FunctionCosts & {
    auto [it, fresh] = functions.try_emplace(place.function);
    if (fresh) it->second.file = places.file_of(address);
    return it->second;
  };
  for (const auto &[address, count] : profile.exclusive()) {
    const Place place = places.at(address);
    function_at(address, place).instructions[address] = {place.file, place.line, count};
  }
  for (const auto &[key, cost] : profile.calls()) {
    const auto [site, callee] = key;
    const Place from = places.at(site);
    const Place to = places.at(callee);
    CallSite &call = function_at(site, from).calls[key];
    call.file = from.file;
    call.line = from.line;
    call.callee = to.function;
    call.callee_file = places.file_of(callee);
    call.callee_line = to.line;
    call.cost.count += cost.count;
    call.cost.inclusive += cost.inclusive;
  }

  // Positions are the instruction's address and its line, so that a reader
  // can show the machine code (from the object, ob=) beside the sources.
  out << "# callgrind format\n"
      << "version: 1\n"
      << "creator: vardek run --profile\n"
      << "pid: " << pid << "\n"
      << "cmd: " << command_line << "\n"
      << "part: 1\n"
      << "positions: instr line\n"
      << "events: Ir\n"
      << "summary: " << profile.total() << "\n\n"
      << "ob=" << object << "\n\n";
  for (const auto &[name, costs] : functions) {
    out << "fl=" << costs.file << "\n"
        << "fn=" << name << "\n";
    std::string current = costs.file;
    auto in_file = [&](const std::string &file) {
      if (file != current) out << "fi=" << file << "\n";
      current = file;
    };
    for (const auto &[address, insn] : costs.instructions) {
      in_file(insn.file);
      out << hex(address) << " " << insn.line << " " << insn.count << "\n";
    }
    for (const auto &[key, call] : costs.calls) {
      in_file(call.file);
      out << "cfi=" << call.callee_file << "\n"
          << "cfn=" << call.callee << "\n"
          << "calls=" << call.cost.count << " " << hex(key.second) << " " << call.callee_line
          << "\n"
          << hex(key.first) << " " << call.line << " " << call.cost.inclusive << "\n";
    }
    out << "\n";
  }
  // Whole call paths, which the per-call costs above cannot give: comments
  // to callgrind's readers, read by `vardek flame`.
  out << "# call paths: " << kPathTag << " NODE PARENT ENTRY INSTRUCTIONS\n";
  const std::vector<Profile::PathNode> &paths = profile.paths();
  for (size_t node = 0; node < paths.size(); ++node) {
    out << kPathTag << " " << node << " " << paths[node].parent << " " << hex(paths[node].entry)
        << " " << paths[node].instructions << "\n";
  }
}

}  // namespace vardek::cli
