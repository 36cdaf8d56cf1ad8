// SPDX-License-Identifier: GPL-2.0-or-later
// vardek.harness: the test harness as a Python module, with the C++
// interface's names. Python values become the harness's at this boundary and
// nowhere else: misuse raises vardek.harness.Error with the harness's message,
// and whatever the guest does comes back as an Outcome.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "harness/harness.h"
#include "lib/syscall-nr.h"

namespace py = pybind11;

namespace vardek::harness {
namespace {

// A 32-bit word from a Python int: unsigned values and negative ones down to
// INT32_MIN both fit, as the guest sees them the same. WHAT (and INDEX, when
// it is one of several) names it in the message.
uint32_t to_word(py::handle value, std::string_view what, std::optional<size_t> index = {}) {
  auto name = [&] {
    return std::string(what) + (index ? " " + std::to_string(*index) : std::string());
  };
  if (!PyLong_Check(value.ptr())) {
    throw py::type_error(name() + " must be an int, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<uint32_t>::max()) {
    throw py::value_error(name() + " does not fit in 32 bits: " + std::string(py::repr(value)));
  }
  return static_cast<uint32_t>(v);
}

// Guest text as str: UTF-8, with any other byte kept as a lone surrogate, so
// that encoding it again with "surrogateescape" gives back the same bytes.
py::str text(std::string_view bytes) {
  PyObject *decoded =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// The bytes of a bytes-like object (bytes, bytearray, a contiguous memoryview).
std::span<const uint8_t> bytes_of(const py::buffer_info &info) {
  if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1) {
    throw py::type_error("expected contiguous bytes (bytes, bytearray or memoryview)");
  }
  return {static_cast<const uint8_t *>(info.ptr), static_cast<size_t>(info.size)};
}

// The fields of vardek.harness.Outcome (PythonGuest::to_python).
constexpr size_t kOutcomeFields = 6;

// A Guest as Python holds it. A script is a Python callable kept in the
// instance's __dict__ (so the garbage collector sees a script that refers
// back to its guest), found there by call number at each trap.
class PythonGuest {
 public:
  PythonGuest(const std::filesystem::path &program, Options options)
      : guest_(program, std::move(options)) {
    const py::module_ module = py::module_::import("vardek.harness");
    outcome_type_ = module.attr("Outcome");
    const py::object end = module.attr("End");
    for (const char *name : {"Returned", "Exited", "Faulted", "Budget"}) {
      ends_.push_back(end.attr(name));
    }
  }

  // OUTCOME as a vardek.harness.Outcome: a struct sequence, which costs a
  // fraction of a class instance to make (a call returns one each time).
  py::object to_python(const Outcome &outcome) const {
    auto *type = reinterpret_cast<PyTypeObject *>(outcome_type_.ptr());
    auto result = py::reinterpret_steal<py::object>(PyStructSequence_New(type));
    if (!result) throw py::error_already_set();
    Py_ssize_t field = 0;
    // Takes VALUE, a new reference; an unset field of a dropped result is allowed.
    auto set = [&](PyObject *value) {
      if (value == nullptr) throw py::error_already_set();
      PyStructSequence_SetItem(result.ptr(), field++, value);
    };
    set(ends_.at(static_cast<size_t>(outcome.end)).inc_ref().ptr());
    set(PyLong_FromUnsignedLong(outcome.eax));
    set(PyLong_FromUnsignedLong(outcome.edx));
    set(PyLong_FromLong(outcome.exit_status));
    set(PyLong_FromUnsignedLongLong(outcome.instructions));
    set(outcome.kernel_message.empty() ? no_message_.inc_ref().ptr()
                                       : text(outcome.kernel_message).release().ptr());
    static_assert(kOutcomeFields == 6);
    return result;
  }

  Guest &guest() { return guest_; }
  const Guest &guest() const { return guest_; }

  // Runs or calls through GO unless that cannot be done now: from inside a
  // script (the kernel is in the middle of a trap), or after a script's
  // exception left the last run where it stopped. WHAT names it for the
  // message (made only then: a call costs a microsecond).
  template <typename What, typename Go>
  py::object enter(What what, Go go) {
    if (running_) throw Error("harness: " + what() + " from inside a script");
    if (interrupted_) throw Error("harness: " + what() + " after a script raised an exception");
    running_ = true;
    struct Leave {
      bool &running;
      ~Leave() { running = false; }
    } leave{running_};
    try {
      return to_python(go());
    } catch (const py::error_already_set &) {
      interrupted_ = true;
      throw;
    } catch (const py::builtin_exception &) {
      interrupted_ = true;
      throw;
    }
  }

  // Sets or (FUNCTION None) removes the script for NUMBER of SELF, this
  // guest's instance. The kernel's entry for a number is one function that
  // looks the callable up when the trap comes, and it is left alone while a
  // run is under way: a script may replace or remove itself.
  void script(const py::object &self, uint32_t number, const py::object &function) {
    if (!function.is_none() && !PyCallable_Check(function.ptr())) {
      throw py::type_error("a script must be callable or None, not " +
                           std::string(py::repr(function)));
    }
    const py::dict scripts = scripts_of(self);
    const py::int_ key(number);
    if (function.is_none()) {
      if (scripts.contains(key)) PyDict_DelItem(scripts.ptr(), key.ptr());
      if (!running_ && registered_.erase(number) != 0) guest_.script(number, {});
      return;
    }
    scripts[key] = function;
    if (registered_.insert(number).second) {
      // The instance owns this guest: while the guest can trap, it is alive.
      PyObject *instance = self.ptr();
      guest_.script(number, [instance, number](const TrapRecord &r) {
        return answer(py::reinterpret_borrow<py::object>(instance), number, r);
      });
    }
  }

 private:
  static constexpr const char *kScripts = "_scripts";

  // The callables by call number, in the instance's __dict__.
  static py::dict scripts_of(const py::object &self) {
    const py::dict dict = self.attr("__dict__");
    if (!dict.contains(kScripts)) dict[kScripts] = py::dict();
    return dict[kScripts];
  }

  static std::optional<int32_t> answer(const py::object &self, uint32_t number,
                                       const TrapRecord &record) {
    const py::dict scripts = scripts_of(self);
    const py::int_ key(number);
    if (!scripts.contains(key)) return std::nullopt;  // removed, or cleared by the collector
    const py::object function = scripts[key];
    const py::object result = function(record);
    if (result.is_none()) return std::nullopt;
    if (!PyLong_Check(result.ptr())) {
      throw py::type_error("the script for call " + std::to_string(number) + " returned " +
                           std::string(py::repr(result)) + ", not an int or None");
    }
    return static_cast<int32_t>(to_word(result, "a script's answer"));
  }

  Guest guest_;
  py::object outcome_type_;
  py::str no_message_;
  std::vector<py::object> ends_;   // by End's value
  std::set<uint32_t> registered_;  // call numbers the kernel asks a script of
  bool running_ = false;
  bool interrupted_ = false;
};

py::object call(PythonGuest &self, std::string_view symbol, const py::object &words,
                std::optional<CallRegisters> regs) {
  // A list or a tuple is read in place; any other iterable through a list of it.
  const auto sequence = py::reinterpret_steal<py::object>(
      PySequence_Fast(words.ptr(), "words must be a sequence of ints"));
  if (!sequence) throw py::error_already_set();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.ptr());
  PyObject **items = PySequence_Fast_ITEMS(sequence.ptr());
  std::vector<uint32_t> pushed;
  pushed.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    pushed.push_back(to_word(items[i], "word", static_cast<size_t>(i)));
  }
  return self.enter(
      [&] { return "call of " + std::string(symbol); },
      [&] { return self.guest().call(symbol, pushed, regs.value_or(CallRegisters{})); });
}

// Reads of a size the whole process could not hold fail before allocating it.
void check_size(const PythonGuest &self, uint32_t size) {
  uint64_t mapped = 0;
  for (const Guest::MappedRange &range : self.guest().memory_map()) mapped += range.size;
  if (size > mapped) throw Error("harness: read outside the process's memory");
}

std::optional<uint32_t> optional_word(const py::object &value, std::string_view what) {
  if (value.is_none()) return std::nullopt;
  return to_word(value, what);
}

constexpr std::pair<const char *, int> kCalls[] = {
#include "syscall_names.inc"
};

void define(py::module_ &m) {
  m.doc() =
      "A Vardek program loaded into a kernel of its own: run it or call its functions by "
      "name, script trap answers, and read the console, the traps and instruction counts.";
  py::register_exception<Error>(m, "Error", PyExc_RuntimeError);
  for (const auto &[name, number] : kCalls) m.attr(name) = number;

  py::enum_<End>(m, "End", "How a run or a call ended.")
      .value("Returned", End::Returned, "the function returned: eax, edx")
      .value("Exited", End::Exited, "the process called exit or halt: exit_status")
      .value("Faulted", End::Faulted, "the kernel ended the process: kernel_message")
      .value("Budget", End::Budget, "the instruction budget ran out");

  PyStructSequence_Field outcome_fields[kOutcomeFields + 1] = {
      {"end", "how it ended: End.Returned, End.Exited, End.Faulted or End.Budget"},
      {"eax", "for Returned: the function's result (EDX:EAX for 64 bits)"},
      {"edx", "for Returned: the high word of a 64-bit result"},
      {"exit_status", "for Exited: the status; -1 for Faulted and Budget"},
      {"instructions", "guest instructions of this run or call alone"},
      {"kernel_message", "the kernel's line for Faulted and Budget, else empty"},
      {nullptr, nullptr}};
  PyStructSequence_Desc outcome_desc = {"vardek.harness.Outcome", "What a run or a call did.",
                                        outcome_fields, static_cast<int>(kOutcomeFields)};
  PyTypeObject *outcome = PyStructSequence_NewType(&outcome_desc);
  if (outcome == nullptr) throw py::error_already_set();
  m.attr("Outcome") = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(outcome));

  py::class_<Registers>(m, "Registers", "The guest's registers at a trap.")
      .def_readonly("eax", &Registers::eax)
      .def_readonly("ebx", &Registers::ebx)
      .def_readonly("ecx", &Registers::ecx)
      .def_readonly("edx", &Registers::edx)
      .def_readonly("esi", &Registers::esi)
      .def_readonly("edi", &Registers::edi)
      .def_readonly("ebp", &Registers::ebp)
      .def_readonly("esp", &Registers::esp)
      .def_readonly("eip", &Registers::eip)
      .def_readonly("eflags", &Registers::eflags);

  py::class_<TrapRecord>(m, "TrapRecord", "One trap as the kernel saw it.")
      .def_readonly("number", &TrapRecord::number)
      .def_property_readonly(
          "args",
          [](const TrapRecord &r) { return py::make_tuple(r.args[0], r.args[1], r.args[2]); })
      .def_readonly("esp", &TrapRecord::esp)
      .def_readonly("regs", &TrapRecord::regs)
      .def_readonly("answer", &TrapRecord::answer)
      .def_readonly("pid", &TrapRecord::pid)
      .def("__repr__", [](const TrapRecord &r) {
        std::string s = "TrapRecord(number=" + std::to_string(r.number) + ", args=(" +
                        std::to_string(r.args[0]) + ", " + std::to_string(r.args[1]) + ", " +
                        std::to_string(r.args[2]) +
                        "), answer=" + (r.answer ? std::to_string(*r.answer) : "None") +
                        ", pid=" + std::to_string(r.pid) + ")";
        return s;
      });

  py::class_<CallRegisters>(m, "CallRegisters", "Registers set for a call; unset ones are 0.")
      .def(py::init([](const py::object &ebp, const py::object &ebx, const py::object &esi,
                       const py::object &edi) {
             return CallRegisters{optional_word(ebp, "ebp"), optional_word(ebx, "ebx"),
                                  optional_word(esi, "esi"), optional_word(edi, "edi")};
           }),
           py::kw_only(), py::arg("ebp") = py::none(), py::arg("ebx") = py::none(),
           py::arg("esi") = py::none(), py::arg("edi") = py::none())
      .def_readonly("ebp", &CallRegisters::ebp)
      .def_readonly("ebx", &CallRegisters::ebx)
      .def_readonly("esi", &CallRegisters::esi)
      .def_readonly("edi", &CallRegisters::edi);

  py::class_<Guest::MappedRange>(m, "MappedRange", "A range of the process's user memory.")
      .def_readonly("start", &Guest::MappedRange::start)
      .def_readonly("size", &Guest::MappedRange::size)
      .def_readonly("read", &Guest::MappedRange::read)
      .def_readonly("write", &Guest::MappedRange::write)
      .def_readonly("execute", &Guest::MappedRange::execute)
      .def("__repr__", [](const Guest::MappedRange &r) {
        return "MappedRange(start=" + std::to_string(r.start) + ", size=" + std::to_string(r.size) +
               ", " + (r.read ? "r" : "-") + (r.write ? "w" : "-") + (r.execute ? "x" : "-") + ")";
      });

  const Options defaults;
  py::class_<PythonGuest>(m, "Guest", py::dynamic_attr(),
                          "A loaded program: one process of its own, with its own kernel.")
      .def(py::init([](const std::filesystem::path &program, std::filesystem::path root,
                       uint64_t instruction_budget, bool strict, bool profile) {
             return PythonGuest(program, Options{.root = std::move(root),
                                                 .instruction_budget = instruction_budget,
                                                 .strict = strict,
                                                 .profile = profile});
           }),
           py::arg("path"), py::arg("root") = defaults.root,
           py::arg("instruction_budget") = defaults.instruction_budget,
           py::arg("strict") = defaults.strict, py::arg("profile") = defaults.profile)
      .def(
          "run",
          [](PythonGuest &self, const std::vector<std::string> &args) {
            return self.enter([] { return std::string("run"); },
                              [&] { return self.guest().run(args); });
          },
          py::arg("args") = std::vector<std::string>{})
      .def("call", &call, py::arg("symbol"), py::arg("words") = py::tuple(),
           py::arg("regs") = py::none())
      .def(
          "symbol",
          [](const PythonGuest &self, std::string_view name) { return self.guest().symbol(name); },
          py::arg("name"))
      .def(
          "has_symbol",
          [](const PythonGuest &self, std::string_view name) {
            return self.guest().has_symbol(name);
          },
          py::arg("name"))
      .def(
          "alloc", [](PythonGuest &self, uint32_t size) { return self.guest().alloc(size); },
          py::arg("size"))
      .def(
          "alloc_guarded",
          [](PythonGuest &self, uint32_t size) { return self.guest().alloc_guarded(size); },
          py::arg("size"))
      .def(
          "put_string",
          [](PythonGuest &self, std::string_view s) { return self.guest().put_string(s); },
          py::arg("text"))
      .def(
          "put_bytes",
          [](PythonGuest &self, const py::buffer &data) {
            const py::buffer_info info = data.request();
            return self.guest().put_bytes(bytes_of(info));
          },
          py::arg("data"))
      .def(
          "read",
          [](const PythonGuest &self, uint32_t address, uint32_t size) {
            check_size(self, size);
            const std::vector<uint8_t> b = self.guest().read(address, size);
            return py::bytes(reinterpret_cast<const char *>(b.data()), b.size());
          },
          py::arg("address"), py::arg("size"))
      .def(
          "read_string",
          [](const PythonGuest &self, uint32_t address, uint32_t max) {
            return text(self.guest().read_string(address, max));
          },
          py::arg("address"), py::arg("max") = uint32_t{1} << 20)
      .def(
          "read_word",
          [](const PythonGuest &self, uint32_t address) { return self.guest().read_word(address); },
          py::arg("address"))
      .def(
          "write",
          [](PythonGuest &self, uint32_t address, const py::buffer &data) {
            const py::buffer_info info = data.request();
            self.guest().write(address, bytes_of(info));
          },
          py::arg("address"), py::arg("data"))
      .def(
          "write_word",
          [](PythonGuest &self, uint32_t address, const py::object &value) {
            self.guest().write_word(address, to_word(value, "the word"));
          },
          py::arg("address"), py::arg("value"))
      .def("console",
           [](const PythonGuest &self) {
             const std::string &c = self.guest().console();
             return py::bytes(c.data(), c.size());
           })
      .def("clear_console", [](PythonGuest &self) { self.guest().clear_console(); })
      .def("traps", [](const PythonGuest &self) { return self.guest().traps(); })
      .def("clear_traps", [](PythonGuest &self) { self.guest().clear_traps(); })
      .def("kernel_messages",
           [](const PythonGuest &self) { return text(self.guest().kernel_messages()); })
      .def(
          "set_stdin",
          [](PythonGuest &self, std::string bytes) { self.guest().set_stdin(std::move(bytes)); },
          py::arg("data"))
      .def(
          "script",
          [](const py::object &self, uint32_t number, const py::object &function) {
            self.cast<PythonGuest &>().script(self, number, function);
          },
          py::arg("number"), py::arg("function"))
      .def(
          "set_strict", [](PythonGuest &self, bool strict) { self.guest().set_strict(strict); },
          py::arg("strict"))
      .def("ended", [](const PythonGuest &self) { return self.guest().ended(); })
      .def("exit_status", [](const PythonGuest &self) { return self.guest().exit_status(); })
      .def("executions", [](const PythonGuest &self) { return self.guest().executions(); })
      .def("memory_map", [](const PythonGuest &self) { return self.guest().memory_map(); });
}

}  // namespace
}  // namespace vardek::harness

PYBIND11_MODULE(harness, m) { vardek::harness::define(m); }
