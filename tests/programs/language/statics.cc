// SPDX-License-Identifier: GPL-2.0-or-later
// Objects with static storage: constructors run before main in order
// (priorities first), destructors after main returns, last built first, and
// the .fini_array hook last of all. main returns 99, so a program whose
// hooks after main never run fails; the .fini_array hook ends the process
// itself, with 0 when the whole log is right and 2 when it is not.
#include <syscall.h>

namespace {

char events[16];
unsigned event_count;

void note(char event) {
  if (event_count < sizeof events - 1) events[event_count++] = event;
}

bool events_are(const char *expected) {
  unsigned i = 0;
  for (; expected[i] != 0; ++i) {
    if (i >= event_count || events[i] != expected[i]) return false;
  }
  return i == event_count;
}

struct tracer {
  char name;
  explicit tracer(char n) : name(n) { note(static_cast<char>(name - 'a' + 'A')); }
  ~tracer() { note(name); }
};

tracer first('a');
tracer second('b');

__attribute__((constructor(101))) void early() { note('P'); }

// An entry of the older table, run before main like the others.
bool old_table_ran;
void old_table_hook() { old_table_ran = true; }
__attribute__((section(".ctors"), used)) void (*const old_table_entry)() = old_table_hook;

__attribute__((destructor)) void last() { exit(events_are("PABLClba") ? 0 : 2); }

tracer &local() {
  static tracer built_in_main('l');
  return built_in_main;
}

}  // namespace

int main() {
  if (!events_are("PAB") || !old_table_ran) return 1;
  local();
  note('C');
  return 99;
}
