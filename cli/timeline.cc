// SPDX-License-Identifier: GPL-2.0-or-later
// The timeline page: the run's record as JSON in the page, and a script
// that draws the lanes it can see at the scale it is at. Marks that would
// fall within a few pixels of each other in a lane are drawn as one, whose
// hover counts them by call, so that a run of thousands of processes and a
// million traps draws as many shapes as the screen has room for.
#include "cli/timeline.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string_view>

#include "cli/markup.h"

namespace vardek::cli {

namespace {

// Writes one HTML page that carries its own style, controls, data and drawing script. The C++ half
// does no layout: it numbers the processes as lanes and writes times and strings, and the script
// turns these into SVG shapes for the view it is at. The two halves meet in the position of each
// array element and in the element ids, so a change to either in one half needs the same change in
// the other. Both time axes, instructions and seconds, are written for each event, which lets the
// page switch between them by itself.
constexpr std::string_view kStyle = R"(
body { margin: 0; font: 13px sans-serif; background: #fbfbf8; color: #222; }
#bar { position: sticky; top: 0; background: #eef0f4; border-bottom: 1px solid #ccd;
       padding: 6px 10px; z-index: 2; }
#bar button { margin-right: 4px; }
#bar .on { font-weight: bold; }
#title { font-weight: bold; margin-right: 12px; }
#axis { position: sticky; top: 36px; z-index: 1; background: #fbfbf8; display: block; }
#lanes { display: block; cursor: grab; }
#details { margin-left: 12px; color: #444; white-space: pre; }
.legend span { display: inline-block; width: 10px; height: 10px; margin: 0 3px 0 10px; }
.legend span:first-child { margin-left: 0; }
)";

// Lanes are laid out by pid; a lane's shapes are made only while it is on
// the screen, again on every zoom, pan and scroll.
constexpr std::string_view kScript = R"(
(function () {
  const run = JSON.parse(document.getElementById('run').textContent);
  const NS = 'http://www.w3.org/2000/svg';
  const LABEL = 190, BUCKET = 4, PAD = 10;
  const LINKS = 64;  // exec and wait lines drawn whole while no more are in sight
  const lanes = run.lanes, laneOf = new Map();
  lanes.forEach((l, i) => laneOf.set(l[0], i));
  const LH = Math.max(6, Math.min(26, Math.floor(640 / Math.max(1, lanes.length))));
  // Per lane: its stretches and traps, in time order (the record's order).
  const stretches = lanes.map(() => []), traps = lanes.map(() => []);
  for (let i = 0; i < run.stretches.length; i += 5) stretches[run.stretches[i]].push(i);
  for (let i = 0; i < run.traps.length; i += 5) traps[run.traps[i]].push(i);
  const calls = run.texts.map((t) => t.slice(0, Math.max(0, t.indexOf('('))) || t);
  // exec: from the parent's lane to the child's at its start; wait: from
  // the child's end to the parent's lane where the wait is answered.
  const links = [];
  lanes.forEach((l, i) => {
    if (l[1] && laneOf.has(l[1])) links.push({kind: 'exec', from: laneOf.get(l[1]), to: i, at: [l[3], l[4]]});
  });
  for (let i = 0; i < run.traps.length; i += 5) {
    if (run.traps[i + 4]) continue;
    const m = /^wait\((\d+)\) = /.exec(run.texts[run.traps[i + 3]]);
    const child = m ? laneOf.get(+m[1]) : undefined;
    if (child === undefined || lanes[child][5] === null) continue;
    links.push({kind: 'wait', from: child, to: run.traps[i], at: [run.traps[i + 1], run.traps[i + 2]],
                start: [lanes[child][5], lanes[child][6]]});
  }
  let axis = 0;  // 0: instructions, 1: seconds
  function extent() {
    let hi = 0;
    for (const l of lanes) hi = Math.max(hi, l[5] === null ? 0 : axis ? l[6] : l[5], axis ? l[4] : l[3]);
    for (let i = 0; i < run.stretches.length; i += 5) hi = Math.max(hi, run.stretches[i + 2 + axis * 2]);
    // Room after the last end for its mark and label.
    return hi > 0 ? hi * 1.08 : 1;
  }
  let view = [0, extent()];
  // The view is the page's fragment, #i=FROM-TO (instructions) or
  // #s=FROM-TO (seconds): a link keeps it.
  const given = /^#([is])=([0-9.e+-]+)-([0-9.e+-]+)$/.exec(location.hash);
  if (given && +given[3] > +given[2]) {
    axis = given[1] === 's' ? 1 : 0;
    view = [+given[2], +given[3]];
  }
  const svg = document.getElementById('lanes'), axisSvg = document.getElementById('axis');
  const details = document.getElementById('details');
  function width() { return Math.max(400, document.documentElement.clientWidth - 2 * PAD); }
  function el(name, attrs, parent, title, text) {
    const e = document.createElementNS(NS, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text) e.textContent = text;
    if (title) {
      const t = document.createElementNS(NS, 'title');
      t.textContent = title;
      e.appendChild(t);
    }
    parent.appendChild(e);
    return e;
  }
  function fmt(v) {
    if (axis) return v >= 1 ? v.toFixed(3) + ' s' : (v * 1000).toFixed(3) + ' ms';
    return Math.round(v).toLocaleString('en-US') + ' instructions';
  }
  function first(list, key, t) {  // the first index of LIST whose time is >= t
    let lo = 0, hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (key(list[mid]) < t) lo = mid + 1; else hi = mid;
    }
    return lo;
  }
  function draw() {
    const W = width(), plot = W - LABEL;
    const [t0, t1] = view, scale = plot / (t1 - t0);
    const X = (t) => LABEL + (t - t0) * scale;
    const clip = (x) => Math.max(LABEL, Math.min(W, x));
    svg.setAttribute('width', W);
    svg.setAttribute('height', lanes.length * LH + 4);
    axisSvg.setAttribute('width', W);
    axisSvg.setAttribute('height', 22);
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    while (axisSvg.firstChild) axisSvg.removeChild(axisSvg.firstChild);
    // The axis: about ten round ticks.
    const step = Math.pow(10, Math.floor(Math.log10((t1 - t0) / 8 || 1)));
    const tick = [1, 2, 5, 10].map((m) => m * step).find((s) => (t1 - t0) / s <= 10);
    for (let t = Math.ceil(t0 / tick) * tick; t <= t1; t += tick) {
      el('line', {x1: X(t), x2: X(t), y1: 14, y2: 22, stroke: '#888'}, axisSvg);
      el('text', {x: X(t) + 2, y: 11, 'font-size': 10, fill: '#555'}, axisSvg).textContent = fmt(t);
    }
    // Only the lanes on the screen.
    const top = svg.getBoundingClientRect().top;
    const lo = Math.max(0, Math.floor((-top) / LH) - 2);
    const hi = Math.min(lanes.length, Math.ceil((window.innerHeight - top) / LH) + 2);
    const g = el('g', {}, svg);
    const time = (i, list) => list[i + 1 + axis];
    for (let lane = lo; lane < hi; ++lane) {
      const l = lanes[lane], y = lane * LH + 2, h = LH - 2;
      if (lane % 2) el('rect', {x: 0, y: y - 1, width: W, height: LH, fill: '#f1f2ee'}, g);
      el('text', {x: 4, y: y + h - Math.max(1, (h - 11) / 2), 'font-size': Math.min(12, h), fill: '#333'}, g,
         'pid ' + l[0] + ' (' + l[2] + ')' + (l[1] ? ', child of ' + l[1] : ''),
         h >= 8 ? 'pid ' + l[0] + ' (' + l[2] + ')' : '');
      // Stretches it ran, those closer than a pixel drawn as one.
      let run0 = null, run1 = null;
      const flush = () => {
        if (run0 === null) return;
        el('rect', {x: clip(run0), y: y + h * 0.2, width: Math.max(1, clip(run1) - clip(run0)), height: h * 0.6,
                    fill: '#8fb3e0', class: 'running'}, g);
        run0 = null;
      };
      for (const i of stretches[lane]) {
        const a = X(run.stretches[i + 1 + axis * 2]), b = X(run.stretches[i + 2 + axis * 2]);
        if (b < LABEL || a > W) continue;
        if (run0 !== null && a - run1 <= 1) { run1 = Math.max(run1, b); continue; }
        flush();
        run0 = a; run1 = b;
      }
      flush();
      // Waits: from the call that blocked to the answer (or the end).
      const list = traps[lane];
      for (let k = 0; k < list.length; ++k) {
        const i = list[k];
        if (!run.traps[i + 4]) continue;
        const a = X(time(i, run.traps));
        const next = k + 1 < list.length ? time(list[k + 1], run.traps) : (l[5] === null ? t1 : axis ? l[6] : l[5]);
        const b = X(next);
        if (b < LABEL || a > W) continue;
        el('rect', {x: clip(a), y: y + h * 0.35, width: Math.max(1, clip(b) - clip(a)), height: h * 0.3,
                    fill: '#c9d8b6', class: 'waiting'}, g, run.texts[run.traps[i + 3]]);
      }
      // Traps: one mark per few pixels, its hover what it holds.
      let k = first(list, (i) => time(i, run.traps), t0);
      while (k < list.length) {
        const i = list[k], x = X(time(i, run.traps));
        if (x > W) break;
        const bucket = Math.floor((x - LABEL) / BUCKET);
        let n = 0, last = i;
        const count = new Map();
        while (k < list.length) {
          const j = list[k], xj = X(time(j, run.traps));
          if (Math.floor((xj - LABEL) / BUCKET) !== bucket) break;
          const c = calls[run.traps[j + 3]];
          count.set(c, (count.get(c) || 0) + 1);
          ++n; last = j; ++k;
        }
        let title;
        if (n === 1) {
          title = run.texts[run.traps[i + 3]] + '\n' + 'at ' + fmt(time(i, run.traps));
        } else {
          title = n.toLocaleString('en-US') + ' traps, ' + fmt(time(i, run.traps)) + ' to ' + fmt(time(last, run.traps)) + ':';
          for (const [c, m] of [...count].sort((a, b) => b[1] - a[1]))
            title += '\n  ' + c + ' \u00d7 ' + m.toLocaleString('en-US');
          title += '\nfirst: ' + run.texts[run.traps[i + 3]] + '\nlast: ' + run.texts[run.traps[last + 3]];
        }
        el('rect', {x: x - 1, y: y, width: n > 1 ? BUCKET - 1 : 2, height: h, fill: n > 1 ? '#d0651e' : '#e08a2c',
                    class: 'trap'}, g, title);
      }
      // How it ended.
      if (l[5] !== null) {
        const x = X(axis ? l[6] : l[5]);
        if (x >= LABEL - 1 && x <= W) {
          const colour = /^exit 0$|^halt$/.test(l[7]) ? '#3a8a3a' : /^exit/.test(l[7]) ? '#c98a00' : '#c0392b';
          el('rect', {x: x, y: y, width: 3, height: h, fill: colour, class: 'end'}, g,
             'pid ' + l[0] + ': ' + l[7] + (l[8] ? '\n' + l[8] : '') + '\nat ' + fmt(axis ? l[6] : l[5]));
          if (h >= 8) el('text', {x: x + 5, y: y + h - 2, 'font-size': Math.min(11, h), fill: colour}, g).textContent = l[7];
        }
      }
    }
    // exec and wait, between the lanes: lines while few are in sight; past
    // that they would cover the lanes they cross, and each is a stub at
    // either end instead.
    const seen = links.filter((link) => {
      const x = X(link.at[axis]);
      const a = Math.min(link.from, link.to), b = Math.max(link.from, link.to);
      return x >= LABEL && x <= W && b >= lo && a < hi;
    });
    for (const link of seen) {
      const x = X(link.at[axis]), colour = link.kind === 'exec' ? '#2c5aa0' : '#3a8a3a';
      const y1 = link.from * LH + LH / 2, y2 = link.to * LH + LH / 2;
      const x1 = link.kind === 'wait' ? X(link.start[axis]) : x;
      const title = link.kind + ': pid ' + lanes[link.from][0] + ' \u2192 pid ' + lanes[link.to][0] +
                    ' at ' + fmt(link.at[axis]);
      const dash = link.kind === 'wait' ? '4 2' : '';
      if (seen.length <= LINKS) {
        el('line', {x1: x1, x2: x, y1: y1, y2: y2, stroke: colour, 'stroke-width': 1.5,
                    'stroke-dasharray': dash, class: link.kind}, g, title);
      } else {
        const toward = (y2 > y1 ? 1 : -1) * LH * 0.75;
        el('line', {x1: x1, x2: x1, y1: y1, y2: y1 + toward, stroke: colour, 'stroke-width': 1.5,
                    class: link.kind}, g, title);
        el('line', {x1: x, x2: x, y1: y2 - toward, y2: y2, stroke: colour, 'stroke-width': 1.5,
                    class: link.kind}, g, title);
      }
      el('circle', {cx: x, cy: y2, r: Math.min(2.5, LH / 3), fill: colour}, g);
    }
    document.getElementById('range').textContent = fmt(t0) + ' \u2013 ' + fmt(t1);
    history.replaceState(null, '', '#' + (axis ? 's' : 'i') + '=' + t0 + '-' + t1);
  }
  let pending = false;
  function redraw() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; draw(); });
  }
  function zoomAt(x, factor) {
    const W = width(), plot = W - LABEL;
    const t = view[0] + (Math.max(0, x - LABEL) / plot) * (view[1] - view[0]);
    const span = Math.max((view[1] - view[0]) * factor, axis ? 1e-7 : 4);
    view = [t - (t - view[0]) * (span / (view[1] - view[0])), 0];
    view[1] = view[0] + span;
    redraw();
  }
  function pan(dx) {
    const span = view[1] - view[0], shift = (dx / (width() - LABEL)) * span;
    view = [view[0] + shift, view[1] + shift];
    redraw();
  }
  document.getElementById('in').onclick = () => zoomAt(LABEL + (width() - LABEL) / 2, 0.5);
  document.getElementById('out').onclick = () => zoomAt(LABEL + (width() - LABEL) / 2, 2);
  document.getElementById('fit').onclick = () => { view = [0, extent()]; redraw(); };
  const axisButtons = [document.getElementById('by-instructions'), document.getElementById('by-time')];
  axisButtons.forEach((o, j) => o.className = j === axis ? 'on' : '');
  axisButtons.forEach((b, i) => b.onclick = () => {
    axis = i;
    axisButtons.forEach((o, j) => o.className = j === i ? 'on' : '');
    view = [0, extent()];
    redraw();
  });
  svg.addEventListener('wheel', (e) => {
    if (!e.ctrlKey && !e.shiftKey) return;  // a plain wheel scrolls the lanes
    e.preventDefault();
    if (e.shiftKey && !e.ctrlKey) pan(e.deltaY);
    else zoomAt(e.clientX - svg.getBoundingClientRect().left, e.deltaY > 0 ? 1.25 : 0.8);
  }, {passive: false});
  let drag = null;
  svg.addEventListener('mousedown', (e) => { drag = e.clientX; });
  window.addEventListener('mouseup', () => { drag = null; });
  window.addEventListener('mousemove', (e) => {
    if (drag === null) return;
    pan(drag - e.clientX);
    drag = e.clientX;
  });
  svg.addEventListener('dblclick', (e) => zoomAt(e.clientX - svg.getBoundingClientRect().left, 0.5));
  svg.addEventListener('mouseover', (e) => {
    const t = e.target.querySelector && e.target.querySelector('title');
    details.textContent = t ? t.textContent.replace(/\n/g, '  ') : '';
  });
  window.addEventListener('keydown', (e) => {
    if (e.key === '+' || e.key === '=') zoomAt(LABEL + (width() - LABEL) / 2, 0.5);
    else if (e.key === '-') zoomAt(LABEL + (width() - LABEL) / 2, 2);
    else if (e.key === 'ArrowLeft') pan(-(width() - LABEL) / 4);
    else if (e.key === 'ArrowRight') pan((width() - LABEL) / 4);
    else if (e.key === '0') { view = [0, extent()]; redraw(); }
  });
  window.addEventListener('scroll', redraw);
  window.addEventListener('resize', redraw);
  draw();
  // How long the page took from its start to the first drawing, for the benchmark.
  document.documentElement.setAttribute('data-drawn-ms', Math.round(performance.now()));
})();
)";

// A JSON number of seconds, to the microsecond.
std::string seconds(double s) {
  // Room for 24 digits before the point, then the point, six decimals and the closing zero byte. A
  // longer number would be cut short by snprintf, not written past the end.
  char text[32];
  // A fixed six decimals, because a stream's default of six significant digits would turn
  // 1234.567891 into 1234.57 and lose the microseconds; 0.0012345678 comes out as 0.001235. The
  // decimal mark follows the C locale in force: it has to be a point, since a comma would split
  // one number into two array elements and shift the ones after it.
  std::snprintf(text, sizeof text, "%.6f", s);
  return text;
}

}  // namespace

// Streams the page front to back, going over the lives and the traps twice: first to number and
// count for the bar, then to write the record. The timeline must therefore not change during the
// call. Nothing is returned, so a caller that wants to know of a failed write has to look at the
// state of OUT.
void write_timeline_html(const Timeline &timeline, const std::string &command_line,
                         std::ostream &out) {
  std::map<int32_t, size_t> lane_of;
  // The size is taken before the insertion, so the pids get 0, 1, 2 and so on in the order of
  // lives(). That number is also the position of the process in the "lanes" array, which is
  // written by a second walk over lives(); the script uses it directly as an index. With pids 1, 5
  // and 9, a trap of pid 9 is written with lane 2. Leaving a process out of one walk only would
  // attach events to the wrong lanes.
  for (const auto &[pid, life] : timeline.lives()) lane_of.emplace(pid, lane_of.size());
  uint64_t traps = 0;
  // Counts by the same test that decides below which traps are written, so the total in the bar
  // agrees with what the script has to draw, not with the length of traps().
  for (const Timeline::Trap &t : timeline.traps()) traps += lane_of.contains(t.pid) ? 1 : 0;

  // The command line stands here as HTML text, hence markup_text; kStyle is markup already and
  // goes in as it is. The ids are the ones kScript looks up, and it expects all of them to be
  // there. The legend's colours repeat the fills in kScript by hand, so the two have to be changed
  // together. The "on" class marks instructions because the script starts on that axis; it sets
  // the classes again if the page's fragment asks for seconds.
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      << "<title>Timeline: " << markup_text(command_line) << "</title>\n"
      << "<style>" << kStyle << "</style></head><body>\n"
      << R"(<div id="bar"><span id="title">)" << markup_text(command_line) << "</span>"
      << lane_of.size() << (lane_of.size() == 1 ? " process, " : " processes, ") << grouped(traps)
      << R"( traps &nbsp; <button id="out">&minus;</button><button id="in">+</button>)"
      << R"(<button id="fit">fit</button> &nbsp; time in )"
      << R"(<button id="by-instructions" class="on">instructions</button>)"
      << R"(<button id="by-time">wall time</button> &nbsp; <span id="range"></span>)"
      << R"(<br><span class="legend"><span style="background:#8fb3e0"></span>running)"
      << R"(<span style="background:#e08a2c"></span>trap)"
      << R"(<span style="background:#c9d8b6"></span>waiting)"
      << R"(<span style="background:#2c5aa0"></span>exec)"
      << R"(<span style="background:#3a8a3a"></span>wait answered</span>)"
      << " &nbsp; <small>Ctrl+wheel or double-click zooms, drag or Shift+wheel pans; hover a "
         R"(mark for its call</small><span id="details"></span></div>)"
         "\n"
      << R"(<svg id="axis" xmlns="http://www.w3.org/2000/svg"></svg>)"
         "\n"
      << R"(<svg id="lanes" xmlns="http://www.w3.org/2000/svg" )"
         R"(font-family="sans-serif"></svg>)"
         "\n";

  // The record: lanes [pid, parent, name, started (instructions, seconds),
  // ended (the same, null while running), how, message]; stretches and
  // traps flat, five numbers each: [lane, from, to, from s, to s] and
  // [lane, at, at s, text, blocked].
  out << R"(<script type="application/json" id="run">{"lanes":[)";
  // True until an element has been written, so that the comma goes before each element but the
  // first. JSON allows no trailing comma, and JSON.parse would refuse the whole record for one.
  // With no processes the array is simply empty, which the script copes with.
  bool first = true;
  for (const auto &[pid, life] : timeline.lives()) {
    // One nested array of nine elements per process, read by position as l[0] to l[8]. A running
    // child of pid 3 might give 7, 3, "sh", 500, 0.001000, null, null, "running", "". A parent of
    // 0, or one that has no lane, gets no exec line. No quotes are added here, so script_string
    // has to supply the complete JSON literal.
    out << (first ? "" : ",") << "[" << pid << "," << life.parent << "," << script_string(life.name)
        << "," << life.started.instructions << "," << seconds(life.started.seconds) << ",";
    if (life.ended) {
      out << life.ended->instructions << "," << seconds(life.ended->seconds);
    } else {
      // Two nulls, one for each axis, keep the later elements at positions 7 and 8. The script
      // tests only the first: null there means no end mark, no wait line from this lane, and a
      // last blocked call drawn up to the right edge of the view.
      out << "null,null";
    }
    // The script picks the colour of the end mark from this wording: "exit 0" and "halt" are
    // green, another text that starts with "exit", such as "exit 3", is amber, and the rest is
    // red. New wording in life.how may need a new pattern there. An empty message is left out of
    // the hover.
    out << "," << script_string(life.ended ? life.how : "running") << ","
        << script_string(life.message) << "]";
    first = false;
  }
  out << "],\n\"stretches\":[";
  first = true;
  // Within a lane the stretches have to come in time order: the script joins one to the stretch
  // before it when the gap is at most a pixel, and looks back no further than that.
  for (const Timeline::Stretch &s : timeline.stretches()) {
    const auto lane = lane_of.find(s.pid);
    // Skips before anything is written, comma included, and leaves first as it was. A skipped
    // record at the head of the list thus causes no stray comma, and the groups of five stay
    // aligned.
    if (lane == lane_of.end()) continue;
    // Both instruction counts come before both times, so the script finds a pair at offsets 1 and
    // 2 plus twice the axis. Lane 2 running from instruction 100 at 0.5 s to 300 at 0.75 s is
    // 2,100,300,0.500000,0.750000: axis 0 reads 100 and 300, axis 1 reads the two times.
    out << (first ? "" : ",") << lane->second << "," << s.from.instructions << ","
        << s.to.instructions << "," << seconds(s.from.seconds) << "," << seconds(s.to.seconds);
    first = false;
  }
  out << "],\n\"traps\":[";
  first = true;
  // Time order within a lane matters here too: the script finds the first trap in view by binary
  // search and stops at the first one past the right edge, so traps out of order could go undrawn.
  for (const Timeline::Trap &t : timeline.traps()) {
    const auto lane = lane_of.find(t.pid);
    if (lane == lane_of.end()) continue;
    // The time is at offset 1 plus the axis, the text at 3 and the blocked flag at 4. Lane 1
    // blocking at instruction 120, 0.25 s, with text 4 is 1,120,0.250000,4,1. A 1 draws a waiting
    // bar from here to the lane's next trap, or to its end if there is none: with the next trap at
    // 250, the bar covers 120 to 250. Only traps with a 0 are matched against "wait(PID) = " for
    // the line from the child's end.
    out << (first ? "" : ",") << lane->second << "," << t.at.instructions << ","
        << seconds(t.at.seconds) << "," << t.text << "," << (t.blocked ? 1 : 0);
    first = false;
  }
  out << "],\n\"texts\":[";
  first = true;
  // A trap's text number is an index into this array, so all texts are written in their own order,
  // even one used only by traps that were skipped; dropping it would shift the numbers after it.
  // Repeated calls share one string this way when their traps carry the same number.
  for (const std::string &text : timeline.texts()) {
    out << (first ? "" : ",") << script_string(text);
    first = false;
  }
  // The script comes last because it runs as soon as the browser reaches it, and at once parses
  // the "run" block and looks up the bar and both SVG elements; placed earlier, it would find them
  // missing. kScript is written unescaped, so its text must never contain a closing script tag,
  // even inside a string or comment.
  out << "]}</script>\n<script>" << kScript << "</script>\n</body></html>\n";
}

}  // namespace vardek::cli
