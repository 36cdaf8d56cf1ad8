// SPDX-License-Identifier: GPL-2.0-or-later
// Writing a profile in the callgrind format: addresses are grouped into the
// functions and source lines that hold them, with the program's symbols.
#include "cli/profile.h"

#include <cstdio>
#include <map>
#include <tuple>

namespace vardek::cli {

namespace {

// Where an address is in the sources.
struct Place {
  std::string function;
  std::string file;  // "???" without line information, as callgrind writes it
  int line = 0;
};

struct CallSite {
  std::string callee_file;
  int callee_line = 0;
  Profile::CallCost cost;
};

struct FunctionCosts {
  std::string file;
  // (file, line) -> instructions. Lines of inlined code may lie in another file.
  std::map<std::pair<std::string, int>, uint64_t> lines;
  // (file, line of the call, callee) -> what the calls cost.
  std::map<std::tuple<std::string, int, std::string>, CallSite> calls;
};

class Places {
 public:
  explicit Places(const symbols::Symbolizer *symbols) : symbols_(symbols) {}

  Place at(uint32_t address) {
    Place place;
    std::optional<symbols::Frame> frame;
    if (symbols_ != nullptr) frame = symbols_->lookup(address);
    if (!frame) {
      char name[16];
      std::snprintf(name, sizeof name, "0x%08x", address);
      return {name, "???", 0};
    }
    place.function = frame->function;
    place.file = frame->source ? frame->source->file : "???";
    place.line = frame->source ? frame->source->line : 0;
    return place;
  }

  // The file a function is written in: that of its first instruction.
  std::string file_of(uint32_t address) {
    std::optional<symbols::Frame> frame;
    if (symbols_ != nullptr) frame = symbols_->lookup(address);
    if (!frame) return "???";
    const std::optional<symbols::Frame> entry = symbols_->lookup(frame->start);
    return entry && entry->source ? entry->source->file : at(address).file;
  }

 private:
  const symbols::Symbolizer *symbols_;
};

}  // namespace

void write_callgrind(const Profile &profile, const symbols::Symbolizer *symbols,
                     const std::string &command_line, int32_t pid, std::ostream &out) {
  Places places(symbols);
  std::map<std::string, FunctionCosts> functions;
  auto function_at = [&](uint32_t address, const Place &place) -> FunctionCosts & {
    auto [it, fresh] = functions.try_emplace(place.function);
    if (fresh) it->second.file = places.file_of(address);
    return it->second;
  };
  for (const auto &[address, count] : profile.exclusive()) {
    const Place place = places.at(address);
    function_at(address, place).lines[{place.file, place.line}] += count;
  }
  for (const auto &[key, cost] : profile.calls()) {
    const auto [site, callee] = key;
    const Place from = places.at(site);
    const Place to = places.at(callee);
    CallSite &call = function_at(site, from).calls[{from.file, from.line, to.function}];
    call.callee_file = places.file_of(callee);
    call.callee_line = to.line;
    call.cost.count += cost.count;
    call.cost.inclusive += cost.inclusive;
  }

  out << "# callgrind format\n"
      << "version: 1\n"
      << "creator: vardek run --profile\n"
      << "pid: " << pid << "\n"
      << "cmd: " << command_line << "\n"
      << "part: 1\n"
      << "positions: line\n"
      << "events: Ir\n"
      << "summary: " << profile.total() << "\n\n";
  for (const auto &[name, costs] : functions) {
    out << "fl=" << costs.file << "\n"
        << "fn=" << name << "\n";
    std::string current = costs.file;
    auto in_file = [&](const std::string &file) {
      if (file != current) out << "fi=" << file << "\n";
      current = file;
    };
    for (const auto &[where, count] : costs.lines) {
      in_file(where.first);
      out << where.second << " " << count << "\n";
    }
    for (const auto &[where, call] : costs.calls) {
      in_file(std::get<0>(where));
      out << "cfi=" << call.callee_file << "\n"
          << "cfn=" << std::get<2>(where) << "\n"
          << "calls=" << call.cost.count << " " << call.callee_line << "\n"
          << std::get<1>(where) << " " << call.cost.inclusive << "\n";
    }
    out << "\n";
  }
}

}  // namespace vardek::cli
