// SPDX-License-Identifier: GPL-2.0-or-later
// Reads a recording back, trusting nothing in it: the header, each block's
// checksums, sequence and sizes, and every event's fields against their
// bounds. A damaged or foreign file is an exception that says what is wrong
// and where; a file that stops early (a run killed, a copy cut short) ends
// its events there, and cut() says where and how.
#ifndef VARDEK_RECORD_READER_H
#define VARDEK_RECORD_READER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/unique_fd.h"
#include "record/format.h"

namespace vardek::record {

class Reader {
 public:
  // Opens PATH and checks its header. Throws vardek::Error ("recording
  // PATH: ...").
  explicit Reader(std::string path);
  // Reads BYTES instead of a file (the fuzzer's way in); NAME names it in messages.
  Reader(std::string name, std::vector<uint8_t> bytes);

  // The next event; nullopt after the last. Throws vardek::Error for a
  // damaged file.
  std::optional<Event> next();
  // Once next() has given nullopt: empty when the file ended with its end
  // block, else where and how it stopped early.
  const std::string &cut() const { return cut_; }
  const std::string &name() const { return name_; }

 private:
  void check_header();
  void check_detour(uint64_t detour);
  bool next_block();
  void read_open_block(uint64_t frames_at);
  bool read_at(uint64_t offset, std::span<uint8_t> into) const;
  [[noreturn]] void damaged(uint64_t offset, const std::string &why) const;

  std::string name_;
  UniqueFd fd_;
  std::optional<std::vector<uint8_t>> bytes_;  // instead of fd_
  uint64_t size_ = 0;
  uint64_t at_ = 0;  // where the next block starts
  uint32_t sequence_ = 0;
  uint64_t block_at_ = 0;        // where the current block starts
  std::vector<uint8_t> events_;  // the current block's events, each after its varint length
  size_t event_at_ = 0;
  Codec codec_;
  BlockInflater inflater_;
  uint64_t events_seen_ = 0, bytes_seen_ = 0;
  bool over_ = false;
  // A detour: the blocks from DETOUR_FROM_ on (the first numbered
  // DETOUR_SEQUENCE_) are read at DETOUR_TO_ instead.
  bool detour_pending_ = false;
  uint64_t detour_from_ = 0, detour_to_ = 0;
  uint32_t detour_sequence_ = 0;
  std::string cut_;
};

}  // namespace vardek::record

#endif
