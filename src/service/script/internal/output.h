// What one evaluation writes outside the logger: the two trace lines on
// standard output and the console's lines on standard error.
//
// Every line is written with its line breaks and control characters escaped,
// so that no value and no script can start a line of its own (a forged log
// line) or send terminal controls; and one evaluation writes at most a set
// number of bytes, after which its output is dropped and one line on
// standard error says how much was dropped.
//
// An Output belongs to one engine, hence to one thread; each line is one
// write, so lines of different threads never mix within a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace svc::script::internal {

// Appends `text` to `out` with line feed, carriage return and tab as \n, \r,
// \t, other C0 controls, DEL, C1 controls, U+2028 and U+2029 as \u00XX /
// \u2028 / \u2029, and bytes that are not part of well-formed UTF-8 as \xNN;
// everything else is copied. Stops before `out` would grow by more than
// `room` bytes, never inside an escape or a character, and returns how many
// bytes of `text` it consumed.
size_t AppendEscaped(std::string& out, std::string_view text, size_t room = SIZE_MAX);

// The local date and time as "2006/01/02 15:04:05 ", the prefix of console
// lines.
std::string ConsoleTimestamp();

class Output {
 public:
  // Starts an evaluation that may write `limit` bytes.
  void Start(size_t limit);

  // Writes prefix, the escaped text and a line feed to `stream` as one write.
  // The line that reaches the limit is cut there (still ending in a line
  // feed); from then on lines are counted, not written. `cut` counts bytes
  // the caller already left off the end of text.
  void Line(FILE* stream, std::string_view prefix, std::string_view text, uint64_t cut = 0);

  // Bytes the evaluation may still write.
  size_t Left() const { return left_; }

  // Ends the evaluation: when output was dropped, writes one line on standard
  // error saying how many bytes.
  void Finish();

 private:
  size_t limit_ = 0;
  size_t left_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace svc::script::internal
