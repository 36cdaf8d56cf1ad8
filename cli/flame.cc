// SPDX-License-Identifier: GPL-2.0-or-later
// The flame graph: each profile's call paths (the "#path" lines after the
// callgrind data) merged by function into a tower per process, drawn as
// frames whose widths are instructions, with a script that zooms into a
// frame on a click.
#include "cli/flame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "cli/markup.h"
#include "cli/profile.h"
#include "kernel/unique_fd.h"

namespace vardek::cli {

namespace {

// Turns profile texts into one SVG. flame_main sorts out the words, reads each file whole, has
// read_flame_tower parse it into frames, and passes the towers in pid order to write_flame_svg,
// which lays them out through place_tower as shares of the grand total. Frames refer to each other
// by index, with parents before children, and both the merging and the totals rest on that order.
// Widths and labels are worked out here for the first view and again in kScript after a zoom, so
// the character width, the gap and the cut of a label must agree in both.
constexpr int kUsageError = 125;
// Also the status when the SVG cannot be written, not just when a profile cannot be read or
// parsed.
constexpr int kBadProfile = 1;

// The largest profile read: a text file of the profile's own making is far
// smaller; anything bigger is not one.
constexpr uint64_t kMaxProfileBytes = uint64_t{1} << 30;

// The drawing, in SVG user units.
constexpr double kWidth = 1200;
constexpr double kMargin = 10;
constexpr double kTop = 44;  // the heading and the reset control above the frames
// The distance from row to row; the rectangles are drawn one unit shorter so that rows stay apart.
constexpr double kFrameHeight = 16;
constexpr double kBottom = 28;  // the line that repeats the frame under the pointer
// Frames narrower than this share of the whole are left out (their
// instructions still count in their callers' widths): a tenth of a unit
// at the full width, invisible until zoomed far in.
constexpr double kLeastShare = 0.1 / (kWidth - 2 * kMargin);

std::string_view first_word(std::string_view text) {
  return text.substr(0, std::min(text.find(' '), text.size()));
}

// Succeeds only when the whole of TEXT is a number that fits T: "12x", "" and an out-of-range
// value all fail. from_chars does not take a "0x" prefix, so base 16 demands it and strips it
// first. A minus sign passes only for a signed T, such as the pid.
template <typename T>
bool number(std::string_view text, T &out, int base = 10) {
  if (base == 16) {
    if (!text.starts_with("0x")) return false;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The words of TEXT separated by single spaces.
std::vector<std::string_view> words_of(std::string_view text) {
  // Two spaces in a row give an empty word between them, so "a  b" counts as three words and a
  // caller that checks the count refuses it. A single trailing space adds nothing.
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    words.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return words;
}

// A function's colour, the same for the same name in every tower: warm
// hues, as flame graphs have them.
std::string colour_of(std::string_view function) {
  uint32_t hash = 2166136261u;
  // FNV-1a over the bytes of the name. Separate parts of the hash then choose red in 205..254,
  // green in 90..219 and blue in 40..79, which keeps every result warm and light enough for dark
  // text.
  for (const char c : function) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  char text[32];
  std::snprintf(text, sizeof text, "rgb(%u,%u,%u)", 205 + hash % 50, 90 + (hash >> 8) % 130,
                40 + (hash >> 16) % 40);
  return text;
}

// A function's name as its frame shows it: without the anonymous
// namespace's prefix, which would fill narrow frames (the title keeps it).
std::string shown_name(std::string_view name) {
  constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  std::string shown;
  // Removes each occurrence, not just a leading one: "(anonymous namespace)::A::(anonymous
  // namespace)::f" becomes "A::f".
  for (size_t at; (at = name.find(kAnonymous)) != std::string_view::npos;) {
    shown += name.substr(0, at);
    name.remove_prefix(at + kAnonymous.size());
  }
  return shown + std::string(name);
}

// As much of NAME as fits in WIDTH units (7 a character), ".." marking a cut.
std::string label_for(const std::string &name, double width) {
  constexpr double kCharWidth = 7;
  // The 6 units are the padding around the text. A width of 69 gives (69 - 6) / 7 = 9 characters,
  // so a name of 12 is cut to its first 7 and "..". Below 3 characters there is no room for a
  // letter and the mark, and the label is left empty. The script's place() repeats this sum.
  const auto fits = static_cast<long>((width - 6) / kCharWidth);
  if (fits < 3) return "";
  if (static_cast<size_t>(fits) >= name.size()) return name;
  return name.substr(0, static_cast<size_t>(fits - 2)) + "..";
}

// The script: a click on a frame spreads it over the whole width, its
// ancestors with it and everything else hidden; "Reset zoom" or a click on
// the background goes back. The frames keep where they are in the whole
// (data-x, data-w: shares of it; data-d: the depth).
constexpr std::string_view kScript = R"(
(function () {
  const W = %WIDTH%, M = %MARGIN%, TOP = %TOP%, H = %FRAME%;
  const frames = Array.from(document.querySelectorAll('g.frame'));
  const reset = document.getElementById('reset');
  const details = document.getElementById('details');
  function place(g, x, w, shown) {
    const rect = g.querySelector('rect'), text = g.querySelector('text');
    g.style.display = shown ? '' : 'none';
    if (!shown) return;
    const px = M + x * (W - 2 * M), pw = w * (W - 2 * M);
    rect.setAttribute('x', px.toFixed(2));
    rect.setAttribute('width', Math.max(pw - 0.5, 0.1).toFixed(2));
    text.setAttribute('x', (px + 3).toFixed(2));
    const name = g.getAttribute('data-name'), fits = Math.floor((pw - 6) / 7);
    text.textContent = fits < 3 ? '' : name.length <= fits ? name : name.slice(0, fits - 2) + '..';
  }
  function zoom(target) {
    const x0 = target ? +target.getAttribute('data-x') : 0;
    const w0 = target ? +target.getAttribute('data-w') : 1;
    const d0 = target ? +target.getAttribute('data-d') : 0;
    const eps = 1e-9;
    for (const g of frames) {
      const x = +g.getAttribute('data-x'), w = +g.getAttribute('data-w');
      const d = +g.getAttribute('data-d');
      const inside = x >= x0 - eps && x + w <= x0 + w0 + eps;
      if (d < d0 && x <= x0 + eps && x + w >= x0 + w0 - eps) {
        place(g, 0, 1, true);
        g.style.opacity = '0.6';
      } else {
        place(g, inside ? (x - x0) / w0 : 0, inside ? w / w0 : 0, inside && d >= d0);
        g.style.opacity = '';
      }
    }
    reset.style.display = target ? '' : 'none';
  }
  // The zoomed frame is the page's fragment (#f12): a link keeps it, and
  // the browser's Back goes back out.
  function follow() {
    const id = decodeURIComponent(location.hash.slice(1));
    const target = id ? document.getElementById(id) : null;
    zoom(target && target.classList.contains('frame') ? target : null);
  }
  function go(id) {
    if (location.hash.slice(1) === id) return;
    location.hash = id;
  }
  for (const g of frames) {
    g.addEventListener('click', (e) => { e.stopPropagation(); go(g.id); });
    g.addEventListener('mouseover', () => {
      details.textContent = g.querySelector('title').textContent;
    });
    g.addEventListener('mouseout', () => { details.textContent = ' '; });
  }
  reset.addEventListener('click', (e) => { e.stopPropagation(); go(''); });
  window.addEventListener('hashchange', follow);
  follow();
})();
)";

std::string replaced(std::string text, std::string_view name, double value) {
  // A stream prints a whole double without decimals, 1200 as "1200", so the script receives plain
  // numbers. The loop ends because the printed number never contains the placeholder.
  std::ostringstream number_text;
  number_text << value;
  for (size_t at; (at = text.find(name)) != std::string::npos;) {
    text.replace(at, name.size(), number_text.str());
  }
  return text;
}

// A tower laid out: each frame's place as shares of the whole.
struct Placed {
  // Points into the tower's frames vector, so the towers must outlive the layout and not change
  // while it is in use.
  const FlameFrame *frame;
  double x, w;
  size_t depth;
  const FlameTower *tower;
};

// Appends to PLACED the frame INDEX, with its left edge at share X, and what lies below it. GRAND
// is the total of all towers together, so widths can be compared between processes.
void place_tower(const FlameTower &tower, size_t index, double x, double grand, size_t depth,
                 std::vector<Placed> &placed) {
  // Iterative: a deep recursion's tower is as deep as its recursion.
  struct Pending {
    size_t index;
    double x;
    size_t depth;
  };
  std::vector<Pending> pending{{index, x, depth}};
  while (!pending.empty()) {
    // Copied, not referenced: the pop and the pushes below would invalidate a reference into the
    // vector.
    const Pending at = pending.back();
    pending.pop_back();
    const FlameFrame &f = tower.frames[at.index];
    const double w = grand > 0 ? static_cast<double>(f.total) / grand : 0;
    // Dropping a frame drops its whole subtree, which loses nothing visible since no child is
    // wider than its parent. Depth 0 is exempt, so even a process with hardly any instructions
    // keeps its bottom frame.
    if (w < kLeastShare && at.depth > 0) continue;
    placed.push_back({&f, at.x, w, at.depth, &tower});
    // Children are packed from the parent's left edge, and the parent's own instructions show as
    // the uncovered rest on the right. With a grand total of 100, a parent of 100 at 0 with
    // children of 30 and 50 places them at 0 and 0.3 and leaves 0.8 to 1 bare. The position
    // advances past children that will be dropped too, so their siblings stay in place.
    double child_x = at.x;
    for (const size_t child : f.children) {
      pending.push_back({child, child_x, at.depth + 1});
      child_x += grand > 0 ? static_cast<double>(tower.frames[child].total) / grand : 0;
    }
  }
}

// The whole of PATH, a regular file of at most kMaxProfileBytes; nullopt
// with ERROR otherwise. A FIFO or device is refused, not waited on.
std::optional<std::string> read_profile_file(const std::string &path, std::string &error) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
  // below gets its chance to refuse it. O_NOCTTY keeps a terminal from becoming the controlling
  // one.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.valid()) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  // Asked of the open descriptor, not the path, so the type and size belong to the very file that
  // is read next.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return std::nullopt;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxProfileBytes) {
    error = "larger than any profile (" + std::to_string(kMaxProfileBytes >> 20) + " MiB)";
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    // The file became shorter after fstat; the resize below drops the unread tail of zero bytes.
    // Anything appended after fstat is not read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

}  // namespace

// Works in three passes: the lines are read into functions, addresses and call paths; the paths
// are checked against the summary; then they are merged into frames, summed and sorted. The tower
// copies its strings, so TEXT need not outlive the call.
std::optional<FlameTower> read_flame_tower(std::string_view text, std::string &error) {
  FlameTower tower;
  struct Function {
    std::string name, file;
  };
  std::vector<Function> functions;
  std::unordered_map<uint32_t, size_t> function_at;  // instruction address -> functions index
  struct Path {
    uint32_t parent;
    uint32_t entry;
    uint64_t instructions;
  };
  std::vector<Path> paths;
  std::optional<uint64_t> summary;
  // skip_cost carries over from a "calls=" line to the next line that is neither blank nor a
  // comment.
  bool callgrind = false, have_paths = false, skip_cost = false;
  std::string file = "???";
  std::optional<size_t> function;
  size_t line_number = 0;
  // Used only inside the line loop, where line_number is the current line; later errors concern
  // the profile as a whole and carry no number.
  auto fail = [&](const std::string &why) {
    error = "line " + std::to_string(line_number) + ": " + why;
    return std::nullopt;
  };
  const std::string path_header = "# call paths: " + std::string(kPathTag) + " ";
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline; the remaining text is then used up entirely, which ends
    // the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line_number == 1) {
      if (line != "# callgrind format") return fail("not a profile (no \"# callgrind format\")");
      callgrind = true;
      continue;
    }
    // This header begins with '#', so it must be recognised before the general skip of comment
    // lines below.
    if (line.starts_with(path_header)) {
      have_paths = true;
      continue;
    }
    if (line.starts_with(std::string(kPathTag) + " ")) {
      const std::vector<std::string_view> words = words_of(line.substr(kPathTag.size() + 1));
      uint64_t node = 0, parent = 0, instructions = 0;
      uint32_t entry = 0;
      if (words.size() != 4 || !number(words[0], node) || !number(words[1], parent) ||
          !number(words[2], entry, 16) || !number(words[3], instructions)) {
        return fail("a call path is \"" + std::string(kPathTag) +
                    " NODE PARENT ENTRY INSTRUCTIONS\"");
      }
      // Nodes are numbered 0, 1, 2... in the order they appear, and a parent has a smaller number
      // than its child; node 0 names itself. The merge below relies on this to find the parent's
      // frame already made, and it makes the index paths[node].parent valid.
      if (!have_paths || node != paths.size() || (node > 0 && parent >= node) ||
          (node == 0 && parent != 0)) {
        return fail("call path " + std::to_string(node) + " out of order");
      }
      paths.push_back({static_cast<uint32_t>(parent), entry, instructions});
      continue;
    }
    if (line.empty() || line.starts_with('#')) continue;
    // The line after "calls=" also starts with an address, but its cost is that of the call and
    // not of an instruction in this function, so it is passed over unread.
    if (skip_cost) {
      skip_cost = false;
      continue;
    }
    if (line.starts_with("pid: ")) {
      if (!number(line.substr(5), tower.pid)) return fail("the pid is not a number");
    } else if (line.starts_with("cmd: ")) {
      tower.program =
          std::filesystem::path(std::string(first_word(line.substr(5)))).filename().string();
    } else if (line.starts_with("summary: ")) {
      uint64_t total = 0;
      if (!number(line.substr(9), total)) return fail("the summary is not a number");
      summary = total;
    } else if (line.starts_with("fl=")) {
      file = std::string(line.substr(3));
    } else if (line.starts_with("fn=")) {
      // Takes the file from the latest "fl=" line. A function that appears under several "fn="
      // lines gets several entries, which is harmless since the merge goes by name.
      functions.push_back({std::string(line.substr(3)), file});
      function = functions.size() - 1;
    } else if (line.starts_with("calls=")) {
      skip_cost = true;  // the call's cost line follows
    } else if (line.starts_with("0x")) {
      uint32_t address = 0;
      const std::vector<std::string_view> words = words_of(line);
      if (words.empty() || !number(words[0], address, 16)) return fail("not an instruction's cost");
      if (!function) return fail("an instruction's cost outside a function");
      // emplace keeps the first function seen for an address. An index is stored because the
      // functions vector moves its elements as it grows.
      function_at.emplace(address, *function);
    } else if (line.find('=') == std::string_view::npos &&
               line.find(": ") == std::string_view::npos) {
      // Keys not handled above pass as long as they look like "key=value" or "key: value"; only a
      // line with neither shape is refused.
      return fail("not a line of a profile");
    }
  }
  // Reached with callgrind unset only for an empty text, since a wrong first line has already
  // returned.
  if (!callgrind) {
    error = "empty: not a profile";
    return std::nullopt;
  }
  if (!have_paths) {
    error = "no call paths (a profile written by `vardek run --profile` has them)";
    return std::nullopt;
  }
  uint64_t sum = 0;
  // Once the sum of all paths is known to fit 64 bits, no frame's total can overflow either, as
  // each is a part of this sum.
  for (const Path &p : paths) {
    if (__builtin_add_overflow(sum, p.instructions, &sum)) {
      error = "the call paths' instructions overflow";
      return std::nullopt;
    }
  }
  // Without a summary line this check is skipped; with several, the last one counts.
  if (summary && sum != *summary) {
    error = "the call paths hold " + std::to_string(sum) + " instructions, the summary " +
            std::to_string(*summary);
    return std::nullopt;
  }

  // Paths merged by function: two entries of one function, or one function
  // reached on one path twice by different call sites, are one frame.
  tower.frames.push_back({.function = "pid " + std::to_string(tower.pid) + " (" +
                                      (tower.program.empty() ? "?" : tower.program) + ")",
                          .file = "",
                          .parent = 0,
                          .self = 0,
                          .total = 0,
                          .children = {}});
  // Keyed by the parent frame and the function's name, so the same function under two different
  // callers stays two frames.
  std::map<std::pair<size_t, std::string>, size_t> child_of;
  std::vector<size_t> frame_of(paths.size());
  for (size_t node = 0; node < paths.size(); ++node) {
    // Path node 0 hangs from frame 0, the process itself. For the others the parent's entry in
    // frame_of is already filled, because its number is smaller.
    const size_t parent = node == 0 ? 0 : frame_of[paths[node].parent];
    std::string name, where = "???";
    // An entry address for which no instruction cost was listed has no known function; the frame
    // then shows the address itself.
    if (const auto it = function_at.find(paths[node].entry); it != function_at.end()) {
      name = functions[it->second].name;
      where = functions[it->second].file;
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", paths[node].entry);
      name = hex;
    }
    // The index offered is the one the new frame gets from the push_back just below, so nothing
    // may be added to frames in between. If the key is already there, the existing frame is
    // reused.
    const auto [it, fresh] = child_of.try_emplace({parent, name}, tower.frames.size());
    if (fresh) {
      tower.frames.push_back({.function = name,
                              .file = where,
                              .parent = parent,
                              .self = 0,
                              .total = 0,
                              .children = {}});
      tower.frames[parent].children.push_back(it->second);
    }
    frame_of[node] = it->second;
    // Merged paths add up: two nodes for one function under one caller, with 5 and 7 instructions,
    // give one frame with a self of 12.
    tower.frames[it->second].self += paths[node].instructions;
  }
  // Parents come before children: totals from the last frame back.
  for (size_t i = tower.frames.size(); i-- > 0;) {
    FlameFrame &f = tower.frames[i];
    // By now each child has added its total here, so adding self completes the frame. If main has
    // a self of 10 and calls f with a self of 5, f gets 5, main 5 + 10 = 15, and the process frame
    // 15.
    f.total += f.self;
    // Frame 0 is its own parent and would count itself twice without the test.
    if (i > 0) tower.frames[f.parent].total += f.total;
  }
  // Only the lists of child indexes are reordered; the frames stay put, so parent indexes remain
  // valid. Ordering by name puts the same functions in the same order in every tower.
  for (FlameFrame &f : tower.frames) {
    std::sort(f.children.begin(), f.children.end(), [&](size_t a, size_t b) {
      return tower.frames[a].function < tower.frames[b].function;
    });
  }
  return tower;
}

void write_flame_svg(std::span<const FlameTower> towers, std::ostream &out) {
  uint64_t grand = 0;
  // frames[0] holds the total of its process. When the grand total is 0, every share below is set
  // to 0 instead of dividing by it.
  for (const FlameTower &t : towers) grand += t.frames.empty() ? 0 : t.frames[0].total;
  std::vector<Placed> placed;
  double x = 0;
  for (const FlameTower &t : towers) {
    if (t.frames.empty()) continue;
    place_tower(t, 0, x, static_cast<double>(grand), 0, placed);
    // The next tower starts where this one ends, so all towers together span exactly the shares 0
    // to 1.
    x += grand > 0 ? static_cast<double>(t.frames[0].total) / static_cast<double>(grand) : 0;
  }
  size_t depth = 0;
  // Taken from the frames that were placed, so rows that hold only dropped frames add no height. A
  // deepest depth of 2 means three rows: 44 + 3 * 16 + 28 = 120 units.
  for (const Placed &p : placed) depth = std::max(depth, p.depth);
  const double height = kTop + static_cast<double>(depth + 1) * kFrameHeight + kBottom;
  const double inner = kWidth - 2 * kMargin;

  out << R"(<?xml version="1.0" encoding="UTF-8"?>)"
         "\n"
      << R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" << kWidth
      << R"(" height=")" << height << R"(" viewBox="0 0 )" << kWidth << " " << height
      << R"(" font-family="monospace" font-size="12">)"
         "\n"
      << R"(<rect width="100%" height="100%" fill="#f8f8f4"/>)"
         "\n"
      << R"(<text x=")" << kWidth / 2 << R"(" y="20" text-anchor="middle" font-size="16">)"
      << "Flame graph: " << grouped(grand) << " instructions in " << towers.size()
      << (towers.size() == 1 ? " process" : " processes") << "</text>\n"
      << R"(<text id="reset" x=")" << kMargin << R"(" y="20" fill="#0645ad" )"
      << R"(style="cursor:pointer">Reset zoom</text>)"
         "\n"
      << R"(<text x=")" << kWidth - kMargin << R"(" y="20" text-anchor="end" fill="#666">)"
      << "click a frame to zoom</text>\n";
  for (size_t index = 0; index < placed.size(); ++index) {
    const Placed &p = placed[index];
    const FlameFrame &f = *p.frame;
    const double share =
        grand > 0 ? 100.0 * static_cast<double>(f.total) / static_cast<double>(grand) : 0;
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.2f%%", share);
    // The tooltip keeps the full name and the file; the label further down uses the shortened
    // name.
    std::string title = f.function;
    if (!f.file.empty()) title += " in " + f.file;
    title += ": " + grouped(f.total) + " instructions, " + percent;
    const double px = kMargin + p.x * inner, pw = p.w * inner;
    const double y = kTop + static_cast<double>(p.depth) * kFrameHeight;
    char geometry[160];
    // Half a unit is taken off as a gap between neighbours, with 0.1 as the least width so that it
    // never turns negative. The string stops inside the fill attribute, and the colour and closing
    // quote are written after it.
    std::snprintf(geometry, sizeof geometry,
                  R"(<rect x="%.2f" y="%.1f" width="%.2f" height="%.1f" rx="2" fill=")", px, y,
                  std::max(pw - 0.5, 0.1), kFrameHeight - 1);
    char place[128];
    // Twelve digits, far finer than the drawn geometry, because the script decides which frames
    // lie inside or above the zoomed one by comparing these shares with a tolerance of 1e-9.
    std::snprintf(place, sizeof place, R"( data-x="%.12g" data-w="%.12g" data-d="%zu")", p.x, p.w,
                  p.depth);
    const std::string label = shown_name(f.function);
    // The id is the frame's place in the layout and serves as the page's fragment while zoomed, so
    // a change to the layout order changes what a kept link opens. data-name holds the uncut
    // label, from which the script cuts a new one to suit each zoomed width.
    out << R"(<g class="frame" id="f)" << index << R"(" style="cursor:pointer")" << place
        << R"( data-name=")" << markup_text(label) << R"("><title>)" << markup_text(title)
        << "</title>" << geometry
        << (p.depth == 0 ? std::string("rgb(170,185,215)") : colour_of(f.function)) << R"("/>)"
        << R"(<text x=")" << px + 3 << R"(" y=")" << y + kFrameHeight - 4 << R"(">)"
        << markup_text(label_for(label, pw)) << "</text></g>\n";
  }
  // The script gets its measures from the constants used above, so that its positions match the
  // ones drawn here.
  std::string script(kScript);
  script = replaced(script, "%WIDTH%", kWidth);
  script = replaced(script, "%MARGIN%", kMargin);
  script = replaced(script, "%TOP%", kTop);
  script = replaced(script, "%FRAME%", kFrameHeight);
  // The script comes last because it looks up the frames, the reset text and this line as soon as
  // it runs. CDATA lets it contain '<' and '&&' unescaped.
  out << R"(<text id="details" x=")" << kMargin << R"(" y=")" << height - 10
      << R"("> </text>)"
         "\n"
      << R"(<script type="text/javascript"><![CDATA[)" << script << "]]></script>\n"
      << "</svg>\n";
}

int flame_main(std::span<const std::string_view> args, std::ostream &out, std::ostream &err) {
  std::vector<std::string> profiles;
  std::optional<std::string> output;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "-o" || word == "--output") {
      // An empty file name is refused here. An empty "--output=" matches neither form below and
      // ends up as an unknown option.
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        err << "vardek: flame: " << word << " needs a file (try 'vardek --help')\n";
        return kUsageError;
      }
      output = std::string(args[++i]);
    } else if (word.starts_with("-o") && word.size() > 2) {
      output = std::string(word.substr(2));
    } else if (word.starts_with("--output=") && word.size() > 9) {
      output = std::string(word.substr(9));
    } else if (word == "--") {
      // Everything after "--" is a profile, even a word that starts with '-'. The inner loop uses
      // up the words, which ends the outer one too.
      for (++i; i < args.size(); ++i) profiles.emplace_back(args[i]);
    } else if (word.starts_with("-") && word.size() > 1) {
      err << "vardek: flame: unknown option '" << word << "' (try 'vardek --help')\n";
      return kUsageError;
    } else {
      // A lone "-" also arrives here and is taken as a file of that name, not as standard input.
      profiles.emplace_back(word);
    }
  }
  if (profiles.empty()) {
    err << "vardek: flame: no profile (try 'vardek --help')\n";
    return kUsageError;
  }
  // All profiles are read and parsed before the output is opened, so a bad one ends the command
  // with an existing output file untouched.
  std::vector<FlameTower> towers;
  for (const std::string &path : profiles) {
    std::string error;
    const std::optional<std::string> text = read_profile_file(path, error);
    std::optional<FlameTower> tower;
    // If the file could not be read, tower stays empty and ERROR already says why, so the one test
    // below covers both failures.
    if (text) tower = read_flame_tower(*text, error);
    if (!tower) {
      err << "vardek: flame: " << path << ": " << error << "\n";
      return kBadProfile;
    }
    towers.push_back(std::move(*tower));
  }
  // Side by side in pid order, whatever order the shell gave the files.
  std::stable_sort(towers.begin(), towers.end(),
                   [](const FlameTower &a, const FlameTower &b) { return a.pid < b.pid; });
  if (!output) {
    write_flame_svg(towers, out);
    out.flush();
    // Flushed first, so that a write error still held back in the buffer shows in the stream's
    // state before the status is chosen.
    return out ? 0 : kBadProfile;
  }
  std::ofstream file(*output, std::ios::trunc);
  write_flame_svg(towers, file);
  file.flush();
  // A stream's failure state persists, so this one test catches a failed open, write or flush.
  if (!file) {
    err << "vardek: flame: " << *output << ": cannot be written\n";
    return kBadProfile;
  }
  return 0;
}

}  // namespace vardek::cli
