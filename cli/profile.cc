// SPDX-License-Identifier: GPL-2.0-or-later
// Writing a profile in the callgrind format: each instruction's count under
// the function and source line that hold it, with the program's symbols.
#include "cli/profile.h"

#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vardek::cli {

namespace {

// Where an address is in the sources: the innermost function there, an
// inlined one included, and the functions it was inlined into.
struct Place {
  std::string function;
  std::string file;  // "???" without line information, as callgrind writes it
  int line = 0;
  std::string outer;  // the function that holds the address (FUNCTION when nothing is inlined)
  std::vector<symbols::Inlined> inlined;  // innermost first, as Frame has it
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
      return {name, "???", 0, name, {}};
    }
    const std::string &function =
        frame->inlined.empty() ? frame->function : frame->inlined.front().function;
    if (!frame->source)
      return {function, frame->unit.value_or("???"), 0, frame->function, frame->inlined};
    return {function, frame->source->file, frame->source->line, frame->function, frame->inlined};
  }

  // The file a function is written in: that of its first instruction, or,
  // for code without lines, of the compile unit that holds it (its
  // instructions are then at line 0 of that file).
  std::string file_of(uint32_t address) const {
    std::optional<symbols::Frame> frame;
    if (symbols_ != nullptr) frame = symbols_->lookup(address);
    if (!frame) return "???";
    // An inlined function: the file of its code where it is entered.
    if (!frame->inlined.empty()) {
      const std::optional<symbols::Frame> entry = symbols_->lookup(frame->inlined.front().entry);
      if (entry && entry->source) return entry->source->file;
    }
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
  const std::unordered_map<uint32_t, uint64_t> exclusive = profile.exclusive();
  // A function inlined at PLACE is called, as gdb's bt shows it, from the
  // line it was inlined at in the function around it: each level is a call
  // of the one inside it, entered as often as its entry instruction ran, and
  // costs what runs inside it (INCLUSIVE of the instructions at PLACE).
  auto inlined_calls = [&](uint32_t address, const Place &place, uint64_t inclusive) {
    for (size_t level = 0; level < place.inlined.size(); ++level) {
      const symbols::Inlined &callee = place.inlined[level];
      const std::string &caller =
          level + 1 < place.inlined.size() ? place.inlined[level + 1].function : place.outer;
      auto [it, fresh] = functions.try_emplace(caller);
      if (fresh) it->second.file = places.file_of(address);
      CallSite &call = it->second.calls[{callee.entry, callee.entry}];
      if (call.callee.empty()) {
        call.file = callee.call ? callee.call->file : "???";
        call.line = callee.call ? callee.call->line : 0;
        call.callee = callee.function;
        call.callee_file = places.file_of(callee.entry);
        call.callee_line = places.at(callee.entry).line;
        const auto entered = exclusive.find(callee.entry);
        call.cost.count = entered != exclusive.end() ? entered->second : 0;
      }
      call.cost.inclusive += inclusive;
    }
  };
  // In address order: the first address of an inlined call names its site,
  // so the file must not depend on how a hash table orders them.
  const std::map<uint32_t, uint64_t> by_address(exclusive.begin(), exclusive.end());
  for (const auto &[address, count] : by_address) {
    const Place place = places.at(address);
    function_at(address, place).instructions[address] = {place.file, place.line, count};
    inlined_calls(address, place, count);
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
    // What a call made inside inlined code costs, its callers' lines cost too.
    inlined_calls(site, from, cost.inclusive);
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
