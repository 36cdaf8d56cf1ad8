// SPDX-License-Identifier: GPL-2.0-or-later
// `vardek run --timeline FILE.html`: the run's course drawn as one
// self-contained HTML page (inline SVG and script), a lane per process.
#ifndef VARDEK_CLI_TIMELINE_H
#define VARDEK_CLI_TIMELINE_H

#include <ostream>
#include <string>

#include "kernel/timeline.h"

namespace vardek::cli {

// COMMAND_LINE heads the page.
void write_timeline_html(const Timeline &timeline, const std::string &command_line,
                         std::ostream &out);

}  // namespace vardek::cli

#endif
