// Path look-ups on JSON text.
//
// Get(json, path) finds the value that `path` names inside the JSON text
// `json` by scanning the text: nothing is parsed into a tree, values that the
// path passes over are skipped without allocating, and a value that exists in
// the document comes back as a slice of it. Only results that the notation
// builds (counts, "#.path" collections, "#(...)#" matches, multipaths and the
// output of modifiers) own their text.
//
// Notation
//   a.b.c        member "a", then its member "b", then "c". On an array a key
//                of decimal digits selects the element at that zero-based
//                position ("list.0").
//   a\.b         a backslash makes the next character part of the key, so this
//                is the single key "a.b". Every character that has a meaning
//                below can be escaped this way.
//   a*, a?c      "*" matches any run of characters, "?" any one (UTF-8)
//                character; the first matching member is taken. "\*" and
//                "\?" are plain characters.
//   list.#       on an array: the number of elements.
//   list.#.path  on an array: `path` applied to every element; the results
//                that exist are gathered into a new array.
//   list.#(q)    on an array: the first element that satisfies the condition
//   list.#(q)#   q; with the trailing "#", all of them, as a new array ([]
//                when none does). A condition is `path op value` or `path`
//                alone (the element has that path). op is one of == (also =),
//                !=, <, <=, >, >=, % (wildcard match) and !% (no match);
//                value is a JSON literal or a string in double quotes. The
//                path may be empty ("#(=="x")" tests the element itself) and
//                may hold further queries ("#(nets.#(=="fb"))"). Strings
//                compare by bytes, numbers as doubles; true and false compare
//                with false < true; null and objects/arrays satisfy only the
//                existence test. A value after "~" compares truthiness
//                instead: true, a non-zero number and a string that reads as
//                a boolean true ("1", "t", "true", in any letter case) are
//                truthy, everything else is falsy, a missing member
//                included; the value is read by the same rule and the two
//                compare as booleans, so "#(b==~true)#" gathers the elements
//                whose b is truthy and "#(b==~false)#" the others (%
//                and !% never match). "#[q]" is read like "#(q)".
//   a|b          applies the rest of the path to the result so far. It means
//                the same as "." except after "#.path" and "#(q)#", where "."
//                applies the rest to each element and "|" to the gathered
//                array ("list.#.name|0" is the first name).
//   @name        a modifier, at the start of the path or right after "." or
//                "|": @this, @valid (the value only if the whole text is valid
//                JSON), @ugly (white space removed), @pretty (indented, one
//                member per line, short arrays of scalars kept on one line,
//                ending with a line feed; the optional argument
//                {"indent":"  ","prefix":"","width":80,"sortKeys":false}),
//                @reverse (array elements or object members
//                in reverse order), @flatten (nested arrays merged into the
//                outer one; {"deep":true} merges at every level), @join (an
//                array of objects merged into one object, later members
//                winning; {"preserve":true} keeps duplicates). An argument
//                follows the name after ":" ("@pretty:{"indent":"\t"}"). A
//                name that is not one of these is an ordinary key.
//   [a,b]        multipaths, at the start of the path or right after "." or
//   {a,b}        "|": the results of several paths that exist, gathered into
//                a new array, or into an object whose keys are the last
//                component of each path ("_" when that is a query or a count)
//                or the name given as "name":path ({"n":a.b}).
//
// Which characters are ordinary
//   Inside an object every component is a member name, whatever it holds:
//   "#", "$" and "," have no meaning there, so "#project", "#$node.name",
//   "a#b", "price$" and "#$time,date" look up the members of those names.
//   "#" has its meaning only when the value it applies to is an array. A
//   look-up of a placeholder name can therefore pass the name to Get as it
//   is. The characters that do carry meaning in an object key are ".", "|",
//   "\", "*" and "?", plus a leading "@" that names a modifier and a leading
//   "[" or "{" (at the start of the path or after "." or "|"); escape them
//   with "\" to look them up literally.
//
// Documents and limits
//   The scan does not validate the document: it reads closely only what it
//   needs (the members it compares, the value it returns) and counts
//   brackets and quotes over the rest, so a value may be found after damage
//   it stepped over. Malformed JSON or a malformed path gives "not found";
//   when the look-up runs into the damage (an unterminated string or
//   container, a missing ":", a query without its closing parenthesis, ...)
//   fault() is Fault::kMalformed. Validate first (Valid, @valid) where that
//   matters. When an object repeats a member name, the first member is found,
//   except that one written without escapes may win over an earlier one
//   spelled with escapes.
//
//   Key paths, indexes and skipping never recurse, so a document nested to
//   any depth is walked safely; the parts of the notation that evaluate
//   sub-paths (queries, "#.path", pipes, modifiers, multipaths) nest at most
//   kMaxEvalDepth deep, and beyond that give "not found" with
//   Fault::kTooDeep. The modifiers work without recursion as well.
//
// Cost
//   A key look-up reads each byte before the value once, 64 bytes at a time
//   (AVX-512, AVX2 or SSE2, chosen at run time): the member is found in one
//   pass over its object rather than by skipping member after member. It
//   allocates nothing unless the value is a string with escapes (for str())
//   or the path holds escapes or the object keys that it compares do.
//
// Thread safety: every function is pure; Results are values. A Document
// (below), which indexes a text for many look-ups, belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace svc::jsonpath {

// Deepest nesting of sub-path evaluations (a query inside a query, a pipe
// after a pipe, ...). Paths that people write nest a few levels; at this
// bound a look-up needs well under 256 KB of stack.
inline constexpr int kMaxEvalDepth = 64;

// The kind of a value, in this order.
enum class Kind : uint8_t { kNull, kFalse, kNumber, kString, kTrue, kJson };

// Why a look-up stopped short of a normal answer.
enum class Fault : uint8_t {
  kNone,       // the answer is a clean "found" or "not found"
  kMalformed,  // the document or the path is malformed where it was read
  kTooDeep,    // sub-path evaluations nested deeper than kMaxEvalDepth
};

// The outcome of one look-up.
//
// raw() is the value's JSON text exactly as found: a view into the document
// passed to Get (valid as long as that text is), or text the Result owns when
// synthesized() is true. A missing value has kind kNull, empty raw text and
// exists() == false; a JSON null that is present has the raw text "null" and
// exists() == true. Copying a Result copies what it owns.
class Result {
 public:
  Result() = default;

  bool exists() const { return exists_; }
  Kind kind() const { return kind_; }
  std::string_view raw() const { return owned_ ? std::string_view(own_) : view_; }
  // For a string: its content with every escape decoded (\uXXXX including
  // surrogate pairs, to UTF-8). Empty for every other kind.
  std::string_view str() const;
  // For a number: its value. 0 for every other kind.
  double num() const { return num_; }
  // True when raw() is owned by this Result rather than a slice of the
  // document.
  bool synthesized() const { return owned_; }
  Fault fault() const { return fault_; }

  // Applies `path` to this value. The result stays valid for as long as the
  // document this value came from (it owns its text when this one does).
  Result Get(std::string_view path) const;

 private:
  friend struct ResultAccess;

  std::string_view view_;  // raw text when !owned_
  std::string own_;        // raw text when owned_
  std::string str_;        // decoded string content when strOwned_
  double num_ = 0;
  Kind kind_ = Kind::kNull;
  bool exists_ = false;
  bool owned_ = false;
  bool strOwned_ = false;
  Fault fault_ = Fault::kNone;
};

// Finds `path` in `json`; see the notation above.
Result Get(std::string_view json, std::string_view path);

// The value that `json` itself holds (leading white space skipped). For an
// object or array the raw text runs to the end of `json`.
Result Parse(std::string_view json);

// True when `json` is exactly one valid JSON value, white space around it
// allowed.
bool Valid(std::string_view json);

// One JSON text that many paths are looked up in, such as the process
// variables that every placeholder of a job names.
//
// Get(path) gives exactly what jsonpath::Get(text, path) gives, fault
// included. Each Get scans the text from its start; once the look-ups have
// scanned the text kScansBeforeIndex times over, the top-level members of
// a valid JSON object are indexed by name (one pass over the text), and
// from then on a path starts at the member its first key names without
// reading the text before it. n look-ups then cost at most about
// kScansBeforeIndex + 1 times the size of the text plus what each reads
// below its member, rather than n times the size; a few look-ups, the usual
// case, never pay for the index. Paths whose first
// key the index cannot answer for sure (wildcards, a backslash or quote in
// the key, a name the text repeats with and without escapes) and paths that
// start with a modifier or multipath scan, as before; so do all look-ups in
// a text that is not a valid object.
//
// Holds a view of the text, which must outlive it. Results are as Get's:
// views into the text or owning their own. Not thread-safe: Get updates the
// index; use one Document per thread (per job).
class Document {
 public:
  // Building the index costs up to about 30 scans of the text: 1.0 ms
  // against 36 us for a scan of 564 KiB holding 40,000 members, the densest
  // keys measured; 8 to 14 scans for texts of fewer, larger members. Waiting
  // for as much reading as that before indexing at most about doubles what
  // the look-ups of a job that stops right after cost.
  static constexpr size_t kScansBeforeIndex = 32;

  explicit Document(std::string_view json) : json_(json) {}
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  std::string_view text() const { return json_; }
  Result Get(std::string_view path);
  // True once the look-ups go through the index.
  bool indexed() const { return index_ != nullptr; }

  struct Index;  // defined by the engine

 private:
  // Out of line, where Index is complete; unlike a destructor of Document's
  // own, the unique_ptr's lets a Document that never indexed end without a
  // call.
  struct Free {
    void operator()(Index* index) const;
  };
  void Account(const Result& r);

  std::string_view json_;
  std::unique_ptr<Index, Free> index_;  // built once scanned_ reaches kScansBeforeIndex texts
  size_t scanned_ = 0;                  // bytes the look-ups without the index have read
  bool indexable_ = true;               // false once the text turned out not to be a valid object
};

}  // namespace svc::jsonpath
