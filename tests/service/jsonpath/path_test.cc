/*
 * Pins down the path language and the scanners beneath it. Most tests are tables of path, raw text
 * and kind run through ExpectCases against one shared document, so changing kDoc can change the
 * answers of many rows. Document is tested by comparing it with the free Get on the same text,
 * before and after it builds its index. The low-level scanners are compared with simple reference
 * walks on pseudo-random text whose seeds are constants, so a failing input comes up again on the
 * next run.
 */
#include "service/jsonpath/path.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/jsonpath/internal/scan.h"

namespace svc::jsonpath {
namespace {

// Written with white space in many places on purpose: the scan must not care.
constexpr std::string_view kDoc = R"~({
  "name": {"first": "Ada", "last": "Lovelace"},
  "age": 36,
  "tags": ["math", "poetry", "engines"],
  "a.b": "dotted",
  "#project": "p-17",
  "#$node": {"id": "n1", "_tableName": "node", "name": "pump"},
  "#$time,date": "literal",
  "a#b": 1, "price$": 9.5, "x,y": "comma", "#": "hash", "@foo": "at",
  "friends": [
    {"first": "Ben", "last": "Ng", "age": 44, "nets": ["ig", "fb", "tw"]},
    {"first": "Cara", "last": "Diaz", "age": 68, "nets": ["fb", "tw"]},
    {"first": "Dan", "last": "Ng", "age": 47, "nets": ["ig", "tw"]}
  ],
  "flags": [{"on": true, "n": 1}, {"on": false, "n": 2}, {"on": null, "n": 3}],
  "empty": [], "nul": null, "t": true, "f": false,
  "exp": 1.5e3, "neg": -2E-2, "big": 12345678901234567890,
  "esc": "line\nnext \"q\" \u00e9 \ud83d\ude00 \ud83d",
  "\u00e9t\u00e9": "summer", "日本": "jp", "k\"q": "quoted key",
  "nested": [[1, 2], [3, [4, 5]], 6, []],
  "ab": 2, "a*": 1
})~";

// A row without a raw text expects a miss, and its kind is then not looked at. The raw text is
// compared exactly, with the document's own spacing for a slice and the compact form for a result
// that was built.
struct Case {
  std::string_view path;
  std::optional<std::string_view> raw;  // nullopt: not found
  Kind kind = Kind::kNull;
};

// Runs each path on its own through the free Get. On a miss only existence and the empty raw text
// are checked, not the fault; the test for malformed input checks faults.
void ExpectCases(std::string_view doc, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("path: ") + std::string(c.path));
    const Result r = Get(doc, c.path);
    if (!c.raw) {
      EXPECT_FALSE(r.exists()) << "raw: " << r.raw();
      EXPECT_EQ(r.raw(), "");
      continue;
    }
    EXPECT_TRUE(r.exists());
    EXPECT_EQ(r.raw(), *c.raw);
    // The casts make a failure print the kinds as plain numbers.
    EXPECT_EQ(int(r.kind()), int(c.kind));
    EXPECT_EQ(r.fault(), Fault::kNone);
  }
}

constexpr auto S = Kind::kString;
constexpr auto N = Kind::kNumber;
constexpr auto J = Kind::kJson;

// A dot splits the path, so a.b asks for a member a, which kDoc lacks, while a\.b names the key
// with the dot. In nested.1.1.0 the first 1 picks [3, [4, 5]], the second picks [4, 5] and the 0
// picks 4. An index past the end, a negative one, a word used on an array and a step into a scalar
// are all misses. Numbers keep their spelling in the raw text, so 1.5e3 is not rewritten.
TEST(JsonPath, KeysIndexesAndEscapes) {
  ExpectCases(kDoc, {
                        {"name.first", R"("Ada")", S},
                        {"name", R"({"first": "Ada", "last": "Lovelace"})", J},
                        {"age", "36", N},
                        {"tags.0", R"("math")", S},
                        {"tags.2", R"("engines")", S},
                        {"tags.3", std::nullopt},
                        {"tags.-1", std::nullopt},
                        {"tags.x", std::nullopt},
                        {"age.x", std::nullopt},
                        {"nested.1.1.0", "4", N},
                        {"a\\.b", R"("dotted")", S},
                        {"a.b", std::nullopt},
                        {"k\\\"q", R"("quoted key")", S},
                        {"k\"q", R"("quoted key")", S},
                        {"été", R"("summer")", S},  // the document spells the key with \u escapes
                        {"日本", R"("jp")", S},
                        {"missing", std::nullopt},
                        {"name.first.x", std::nullopt},
                        {"nul", "null", Kind::kNull},
                        {"t", "true", Kind::kTrue},
                        {"f", "false", Kind::kFalse},
                        {"exp", "1.5e3", N},
                        {"neg", "-2E-2", N},
                    });
}

// Variable names begin with such characters, so on an object they have to match as plain key text.
// The last row shows the same for a braced multipath, which takes #project both as the path and as
// the name of the new member.
TEST(JsonPath, HashDollarAndCommaAreOrdinaryInObjectKeys) {
  ExpectCases(kDoc, {
                        {"#project", R"("p-17")", S},
                        {"#$node.name", R"("pump")", S},
                        {"#$node.id", R"("n1")", S},
                        {"#$node._tableName", R"("node")", S},
                        {"#$time,date", R"("literal")", S},
                        {"a#b", "1", N},
                        {"price$", "9.5", N},
                        {"x,y", R"("comma")", S},
                        {"#", R"("hash")", S},   // "#" counts only on arrays
                        {"@foo", R"("at")", S},  // not a modifier, so a key
                        {"{#project}", R"({"#project":"p-17"})", J},
                    });
}

TEST(JsonPath, Wildcards) {
  ExpectCases(kDoc, {
                        {"na*.last", R"("Lovelace")", S},
                        {"n?me.first", R"("Ada")", S},
                        {"fri*.1.first", R"("Cara")", S},
                        {"a*", "36", N},            // the first member that matches ("age")
                        {"a\\*", "1", N},           // an escaped star is a plain character
                        {"?t?", R"("summer")", S},  // "?" is one character, not one byte
                        {"日?", R"("jp")", S},
                        {"z*", std::nullopt},
                    });
}

// A # at the end counts, and a # followed by more path gathers one result per element. Elements
// without a result are left out, not filled with null: in nested.#.# the element 6 has no count,
// so four elements give [2,2,0]. When no element has a result the answer is an empty array that
// exists, unlike the plain miss of empty.0.
TEST(JsonPath, CountsAndCollections) {
  ExpectCases(kDoc, {
                        {"tags.#", "3", N},
                        {"empty.#", "0", N},
                        {"friends.#", "3", N},
                        {"friends.#.first", R"(["Ben","Cara","Dan"])", J},
                        {"friends.#.nets.#", "[3,2,2]", J},
                        {"friends.#.missing", "[]", J},
                        {"empty.#.x", "[]", J},
                        {"nested.#.#", "[2,2,0]", J},
                        {"friends.#x", std::nullopt},
                        {"empty.0", std::nullopt},
                    });
}

// #(...) yields the first match and #(...)# an array of all matches. With no match the first form
// is a miss, while the second gives []. For last=="Ng" the matches are Ben and Dan, so the first
// form answers Ben alone. A test without an operator asks only whether the member exists, so a
// null passes it.
TEST(JsonPath, Queries) {
  ExpectCases(kDoc, {
                        {R"~(friends.#(last=="Ng").first)~", R"("Ben")", S},
                        {R"~(friends.#(last="Ng").first)~", R"("Ben")", S},
                        {R"~(friends.#(last=="Ng")#.first)~", R"(["Ben","Dan"])", J},
                        {R"~(friends.#(age==44))~",
                         R"({"first": "Ben", "last": "Ng", "age": 44, "nets": ["ig", "fb", "tw"]})", J},
                        {R"~(friends.#(age>45)#.first)~", R"(["Cara","Dan"])", J},
                        {R"~(friends.#(age>=47)#.first)~", R"(["Cara","Dan"])", J},
                        {R"~(friends.#(age<47)#.first)~", R"(["Ben"])", J},
                        {R"~(friends.#(age<=47)#.first)~", R"(["Ben","Dan"])", J},
                        {R"~(friends.#(age!=44)#.first)~", R"(["Cara","Dan"])", J},
                        {R"~(friends.#(age>4.5e1)#.first)~", R"(["Cara","Dan"])", J},
                        {R"~(friends.#(age > 45)#.first)~", R"(["Cara","Dan"])", J},
                        {R"~(friends.#(first<"C")#.first)~", R"(["Ben"])", J},
                        {R"~(friends.#(first%"C*").last)~", R"("Diaz")", S},
                        {R"~(friends.#(first!%"C*")#.last)~", R"(["Ng","Ng"])", J},
                        {R"~(friends.#(first%"?a*")#.first)~", R"(["Cara","Dan"])", J},
                        {R"~(friends.#(nets.#(=="fb"))#.first)~", R"(["Ben","Cara"])", J},
                        {R"~(friends.#(nets.#(=="fb")).first)~", R"("Ben")", S},
                        {R"~(friends.#(nets)#.first)~", R"(["Ben","Cara","Dan"])", J},
                        {R"~(friends.#(last=="Zed"))~", std::nullopt},
                        {R"~(friends.#(last=="Zed")#)~", "[]", J},
                        {R"~(tags.#(=="poetry"))~", R"("poetry")", S},
                        {R"~(tags.#(%"*n*")#)~", R"(["engines"])", J},
                        {R"~(tags.#(!="math")#)~", R"(["poetry","engines"])", J},
                        {R"~(flags.#(on==true).n)~", "1", N},
                        {R"~(flags.#(on==false).n)~", "2", N},
                        {R"~(flags.#(on!=true)#.n)~", "[2]", J},  // null satisfies only the existence test
                        {R"~(flags.#(on)#.n)~", "[1,2,3]", J},
                        {R"~(flags.#(on>false)#.n)~", "[1]", J},
                        {R"~(flags.#(on==~true)#.n)~", "[1]", J},
                        {R"~(flags.#(on==~false)#.n)~", "[2,3]", J},  // null is falsy
                        {R"~(flags.#(n=="2").n)~", "2", N},           // a quoted number still compares as a number
                        {R"~(friends.#(last=="Ng")#|#)~", "2", N},
                        {R"~(friends.#(last=="Ng")#|1.first)~", R"("Dan")", S},
                        {R"~(friends.#[last=="Ng"].first)~", R"("Ben")", S},
                    });
  // Escaped quotes in the query value.
  ExpectCases(R"({"q": ["x\"y", "z"]})", {{R"~(q.#(=="x\"y"))~", R"("x\"y")", S}});
  // "~" compares truthiness. Element 4 holds 0: the number that "~true" was
  // once read as.
  constexpr std::string_view kTruth = R"({"v": [
    {"id": 1, "b": true}, {"id": 2, "b": false}, {"id": 3, "b": 1}, {"id": 4, "b": 0},
    {"id": 5, "b": -0.5}, {"id": 6, "b": "1"}, {"id": 7, "b": "t"}, {"id": 8, "b": "TrUe"},
    {"id": 9, "b": "T"}, {"id": 10, "b": "yes"}, {"id": 11, "b": "0"}, {"id": 12, "b": ""},
    {"id": 13, "b": null}, {"id": 14, "b": {"x": 1}}, {"id": 15, "b": [1]}, {"id": 16},
    {"id": 17, "b": "true "}, {"id": 18, "b": "tru\u0065"}, {"id": 19, "b": -0}
  ], "s": [true, 0, "t", null, 2, "f"]})";
  constexpr std::string_view kTruthy = "[1,3,5,6,7,8,9,18]";
  constexpr std::string_view kFalsy = "[2,4,10,11,12,13,14,15,16,17,19]";
  // Both sides are reduced to true or false before they are compared, with false below true. That
  // is why b>~false selects the truthy ids and b<=~false the falsy ones. The pattern operator
  // matches nothing in this form. For s, the member x is absent from all six scalars, so x==~false
  // keeps all six and x==~true none.
  ExpectCases(kTruth, {
                          {R"~(v.#(b==~true)#.id)~", kTruthy, J},
                          {R"~(v.#(b==~false)#.id)~", kFalsy, J},
                          {R"~(v.#(b!=~true)#.id)~", kFalsy, J},
                          {R"~(v.#(b!=~false)#.id)~", kTruthy, J},
                          {R"~(v.#(b = ~ true)#.id)~", kTruthy, J},
                          {R"~(v.#(b>~false)#.id)~", kTruthy, J},
                          {R"~(v.#(b<=~false)#.id)~", kFalsy, J},
                          {R"~(v.#(b%~true)#.id)~", "[]", J},
                          // The value is read by the same rule as the member.
                          {R"~(v.#(b==~1)#.id)~", kTruthy, J},
                          {R"~(v.#(b==~"T")#.id)~", kTruthy, J},
                          {R"~(v.#(b==~0)#.id)~", kFalsy, J},
                          {R"~(v.#(b==~null)#.id)~", kFalsy, J},
                          {R"~(v.#(b==~"yes")#.id)~", kFalsy, J},
                          {R"~(v.#(b==~true).id)~", "1", N},
                          {R"~(v.#(b==~false).id)~", "2", N},
                          {R"~(v.#(b==~true)#|#)~", "8", N},
                          // Scalar elements: themselves, or a member they lack.
                          {R"~(s.#(==~true)#)~", R"([true,"t",2])", J},
                          {R"~(s.#(==~false)#)~", R"([0,null,"f"])", J},
                          {R"~(s.#(x==~false)#|#)~", "6", N},
                          {R"~(s.#(x==~true)#)~", "[]", J},
                      });
}

// After a collection a dot carries on inside each element, while a pipe starts again on the
// finished array. So friends.#.first|0 takes Ben out of ["Ben","Cara","Dan"], but
// friends.#.first.0 looks for an element 0 inside each string, finds none and gives []. On a plain
// value such as name both do the same.
TEST(JsonPath, PipesDifferFromDotsOnlyAfterCollections) {
  ExpectCases(kDoc, {
                        {"name|first", R"("Ada")", S},
                        {"tags|1", R"("poetry")", S},
                        {"friends.#.first|0", R"("Ben")", S},
                        {"friends.#.first.0", "[]", J},
                        {"friends.#.first|#", "3", N},
                        {R"~(friends.#(last=="Ng")#.first|1)~", R"("Dan")", S},
                        {R"~(friends.#(last=="Ng")#.first.1)~", "[]", J},
                        {"tags.#|0", std::nullopt},
                    });
}

// Results that are rebuilt lose the spacing between members, while @this returns the source text
// as it stands. @flatten opens one level: [[1, 2], [3, [4, 5]], 6, []] becomes [1,2,3,[4, 5],6],
// where the empty array adds nothing and only deep opens [4, 5] as well. @join lets later objects
// replace earlier values, so first is Dan; with preserve, first is found as Ben. An argument ends
// with its JSON value, so a pipe or a dot may follow it.
TEST(JsonPath, Modifiers) {
  ExpectCases(kDoc, {
                        {"tags|@reverse", R"(["engines","poetry","math"])", J},
                        {"tags.@reverse", R"(["engines","poetry","math"])", J},
                        {"tags.@reverse.0", R"("engines")", S},
                        {"name.@reverse", R"({"last":"Lovelace","first":"Ada"})", J},
                        {"age.@reverse", "36", N},
                        {"@this.age", "36", N},
                        {"name|@this", R"({"first": "Ada", "last": "Lovelace"})", J},
                        {"name|@ugly", R"({"first":"Ada","last":"Lovelace"})", J},
                        {"name|@pretty", "{\n  \"first\": \"Ada\",\n  \"last\": \"Lovelace\"\n}\n", J},
                        {"tags|@pretty", "[\"math\", \"poetry\", \"engines\"]\n", J},
                        {"name|@pretty:{\"sortKeys\":true,\"indent\":\"\\t\",\"prefix\":\"> \"}",
                         "> {\n> \t\"first\": \"Ada\",\n> \t\"last\": \"Lovelace\"\n> }\n", J},
                        {"name.@reverse|@pretty:{\"sortKeys\":true}|last", R"("Lovelace")", S},
                        {"nested|@flatten", "[1,2,3,[4, 5],6]", J},  // values keep their own text
                        {"nested|@flatten:{\"deep\":true}", "[1,2,3,4,5,6]", J},
                        {"friends|@join", R"({"first":"Dan","last":"Ng","age":47,"nets":["ig", "tw"]})", J},
                        {"friends|@join:{\"preserve\":true}|@keys", std::nullopt},  // @keys is no modifier
                        {"friends|@join:{\"preserve\":true}.first", R"("Ben")", S},
                        {"@valid.age", "36", N},
                        {"@reverse|0", std::nullopt},  // an object reversed is still an object
                    });
  // @pretty keeps short arrays of scalars on one line and breaks the rest.
  const Result pretty = Get(R"({"a":[1,[2,3]],"b":[{"c":1}],"d":{}})", "@pretty");
  // The expected text ends in a newline, which is part of what @pretty writes. An empty object
  // stays on the line of its key.
  EXPECT_EQ(pretty.raw(), "{\n  \"a\": [1, [2, 3]],\n  \"b\": [\n    {\n      \"c\": 1\n    }\n  ],\n  \"d\": {}\n}\n");
  const Result narrow = Get(R"([1,2,3])", "@pretty:{\"width\":6}");
  // On one line the array would be [1, 2, 3], nine characters against a width of 6, so it is
  // broken up.
  EXPECT_EQ(narrow.raw(), "[\n  1,\n  2,\n  3\n]\n");
  // @valid hides an invalid document.
  EXPECT_FALSE(Get(R"({"a":1,})", "@valid").exists());
  // The member a could be read before the trailing comma, so this shows that @valid checks the
  // whole text first and passes nothing on.
  EXPECT_FALSE(Get(R"({"a":1,})", "@valid.a").exists());
  EXPECT_TRUE(Get(R"({"a":1})", "@valid").exists());
  // Pretty printing may add white space only, so taking it out again must restore the input.
  EXPECT_EQ(Get(R"({"a":1,"b":[1]})", "@pretty|@ugly").raw(), R"({"a":1,"b":[1]})");
}

// In braces a member gets the name given before the colon, quoted or bare, or else the last key of
// its path. Where the path ends in a count or a query there is no such key and the name is _, even
// if that repeats a name. Parts that find nothing are left out: [name.first,missing] has one
// element. The comma separates parts here, so [..., x,y] asks for x and for y and not for the key
// "x,y".
TEST(JsonPath, Multipaths) {
  ExpectCases(kDoc, {
                        {"[name.first,age]", R"(["Ada",36])", J},
                        {"{name.first,age}", R"({"first":"Ada","age":36})", J},
                        {R"({"who":name.first,years:age})", R"({"who":"Ada","years":36})", J},
                        {"[name.first,missing]", R"(["Ada"])", J},
                        {R"~({friends.#,tags.#(=="math")})~", R"({"_":3,"_":"math"})", J},
                        {"name.[first,last]", R"(["Ada","Lovelace"])", J},
                        {"name|{last}", R"({"last":"Lovelace"})", J},
                        {"[name.first,age]|1", "36", N},
                        {"{name.first}.first", R"("Ada")", S},
                        {"{a\\.b}", R"({"a.b":"dotted"})", J},
                        {"[tags|@reverse,age]", R"([["engines","poetry","math"],36])", J},
                        {"{r:tags|@reverse}", R"({"r":["engines","poetry","math"]})", J},
                        {"[friends.#(age>45)#.first,x,y]", R"([["Cara","Dan"]])", J},
                    });
}

TEST(JsonPath, StringsAndNumbersDecode) {
  const Result esc = Get(kDoc, "esc");
  EXPECT_EQ(esc.kind(), Kind::kString);
  EXPECT_EQ(esc.str(), "line\nnext \"q\" \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD");
  // Unescaping leaves the result a slice of the document; only str() differs from the raw text.
  EXPECT_FALSE(esc.synthesized());

  const Result plain = Get(kDoc, "name.first");
  EXPECT_EQ(plain.str(), "Ada");
  // Asking for the wrong kind gives a zero value and no error: a string reads as number 0, and a
  // number below reads as an empty string.
  EXPECT_EQ(plain.num(), 0);

  EXPECT_EQ(Get(kDoc, "exp").num(), 1500);
  EXPECT_DOUBLE_EQ(Get(kDoc, "neg").num(), -0.02);
  // The value is beyond a signed 64-bit integer, so it is compared as a double, with the rounding
  // that brings.
  EXPECT_DOUBLE_EQ(Get(kDoc, "big").num(), 12345678901234567890.0);
  EXPECT_EQ(Get(kDoc, "tags.#").num(), 3);
  EXPECT_EQ(Get(kDoc, "age").str(), "");
  // A document value is a slice of the document.
  const Result name = Get(kDoc, "name");
  // Comparing addresses shows that nothing was copied. The caller's text therefore has to outlive
  // such a result.
  EXPECT_EQ(name.raw().data(), kDoc.data() + kDoc.find("{\"first\""));
}

// A result put together from several places has no single slice to point at, so it must hold its
// own text through copies and moves.
TEST(JsonPath, SynthesizedResultsOwnTheirText) {
  Result r;
  {
    std::string doc = R"({"list":[{"v":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},{"v":"b"}]})";
    r = Get(doc, "list.#.v");
    // The piped result is a piece of the collection built on the way, so it must keep that text
    // alive after the evaluation has ended.
    Result piped = Get(doc, "list.#.v|0");
    // The new contents have the old length, so the buffer is overwritten in place: a result that
    // still pointed into doc would now read as x characters.
    doc.assign(doc.size(), 'x');  // the document changes under the results
    EXPECT_EQ(piped.raw(), R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")");
    EXPECT_EQ(piped.str(), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  }
  // By now doc is destroyed as well, so the reads below depend only on what r holds.
  EXPECT_TRUE(r.synthesized());
  EXPECT_EQ(r.raw(), R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","b"])");
  const Result copy = r;
  // Only copy and moved are read from here on, as r has been moved from.
  Result moved = std::move(r);
  EXPECT_EQ(copy.raw(), moved.raw());
  // Look-ups on a result run over its own text, here the second element of the array it owns.
  const Result second = copy.Get("1");
  EXPECT_EQ(second.str(), "b");
}

// Get on a result starts at that value, so 1.first means the second friend. A result that does not
// exist can be asked too and gives another miss.
TEST(JsonPath, ResultGetAndParse) {
  const Result friends = Get(kDoc, "friends");
  EXPECT_EQ(friends.Get("1.first").str(), "Cara");
  EXPECT_EQ(friends.Get("#").raw(), "3");
  EXPECT_FALSE(Result().Get("a").exists());

  // Leading space is skipped, but a container at the top runs to the end of the given text, so the
  // trailing blank stays in the raw text.
  EXPECT_EQ(Parse("  [1, 2] ").raw(), "[1, 2] ");
  EXPECT_EQ(Parse(" \"a\\u0041\" ").str(), "aA");
  EXPECT_EQ(Parse("-1.5e2").num(), -150);
  EXPECT_EQ(Parse("true").kind(), Kind::kTrue);
  EXPECT_FALSE(Parse("   ").exists());
}

// Space may stand between any two tokens, and a slice keeps what is inside it, as in "[ ]". In
// a.#.b the elements 1 and [ ] have no b, which leaves only "c".
TEST(JsonPath, WhiteSpaceEverywhere) {
  const std::string_view doc = " \n\t{ \"a\" \n: [ 1 ,\t{ \"b\" : \"c\" } , [ ] ] ,\r\n \"d\" : -0.5e+2 } \n";
  ExpectCases(doc, {
                       {"a.1.b", R"("c")", S},
                       {"a.#", "3", N},
                       {"a.2", "[ ]", J},
                       {"d", "-0.5e+2", N},
                       {"a.#.b", R"(["c"])", J},
                       {"a|@ugly", R"([1,{"b":"c"},[]])", J},
                   });
  EXPECT_EQ(Get(doc, "d").num(), -50);
  ExpectCases(" [ 5 , 6 ] ", {{"1", "6", N}, {"#", "2", N}});
}

// With an array at the top the path can open with #, an index or a query. The element {"b":3} has
// no a, so #.a gives two values out of three elements. A scalar has no members but can still be
// taken whole by @this, while an empty text has no value for it to return.
TEST(JsonPath, TopLevelArraysAndScalars) {
  ExpectCases(R"([{"a":1},{"a":2},{"b":3}])", {
                                                  {"#.a", "[1,2]", J},
                                                  {"1.a", "2", N},
                                                  {"#(a==2)", R"({"a":2})", J},
                                                  {"@reverse|0.b", "3", N},
                                              });
  ExpectCases("42", {{"a", std::nullopt}, {"@this", "42", N}});
  ExpectCases("", {{"a", std::nullopt}, {"@this", std::nullopt}});
}

// A fault tells damaged input from a value that is simply absent. Get reports it in the result and
// the value then does not exist.
TEST(JsonPath, MalformedDocumentsAndPathsReportAFault) {
  struct Bad {
    std::string_view doc;
    std::string_view path;
  };
  // The early rows have damage that the look-up must cross, so the key or index asked for lies
  // behind it or the value itself is broken. In the last three the document is sound and the path
  // is at fault: an unclosed query, text after the closing parenthesis, and a ! that is not part
  // of an operator.
  const std::vector<Bad> cases = {
      {R"({"a":1)", "b"},
      {R"({"a":"x)", "b"},
      {R"({"a":"x\"})", "b"},
      {R"({"a":[1,2})", "b"},
      {R"({"a":[1,2)", "a.#"},
      {R"([1,2,)", "5"},
      {R"([1,,2])", "#"},
      {R"({"a":tru})", "a"},
      {R"({"a":@})", "a"},
      {R"({"x":[{"a":1},{"a":)", "x.#.a"},
      {R"({"x":[{"a":1}]})", "x.#(a==1"},
      {R"({"x":[{"a":1}]})", "x.#(a==1)junk"},
      {R"({"x":[{"a":1}]})", "x.#(a!1)"},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(std::string(cases[k].doc) + " :: " + std::string(cases[k].path));
    const Result r = Get(cases[k].doc, cases[k].path);
    EXPECT_FALSE(r.exists());
    EXPECT_EQ(r.fault(), Fault::kMalformed);
  }
  // Damage that a look-up can step over without reading it closely gives
  // "not found" (the scan compares only what may be the key it looks for).
  for (const Bad& b : std::vector<Bad>{{R"({"a" 1})", "a"}, {R"({a:1})", "a"}, {R"({"a":1,})", "b"}}) {
    // Only the miss is required; the fault is left open for these inputs.
    EXPECT_FALSE(Get(b.doc, b.path).exists()) << b.doc;
  }
  // The lenient scan hands out a damaged container, but @pretty refuses it.
  const Result r = Get(R"({"a":[1,2})", "a|@pretty");
  // @pretty has to read each token to lay it out, so it meets the wrong closing brace that the
  // look-up of a passed over.
  EXPECT_FALSE(r.exists());
  // Values before the damage are still found.
  EXPECT_EQ(Get(R"({"a":1,"b":[1,)", "a").raw(), "1");
  // Garbage of every length never crashes.
  const std::string noise = R"({"a":[{"b":"\u12","c":[1,{"d":"\)";
  for (size_t len = 0; len <= noise.size(); ++len) {
    for (const char* path :
         {"a.0.c.1.d", "a.#.b", "a.#(b==1)#", "@pretty", "@reverse", "@flatten", "@join", "@ugly", "[a,b]", "a.0.b"}) {
      (void)Get(noise.substr(0, len), path);
    }
  }
}

// A Document answers every path exactly as Get does, before it indexes the
// text and after. The first document repeats names (the first member wins,
// except that where an escaped spelling comes first the answer depends on
// the scanner, so the index must leave those to it), spells keys with
// escapes, and holds keys with the characters the notation gives meaning
// to. The others are never indexed: damaged text, a top-level array.
TEST(JsonPathDocument, AnswersAsGetDoes) {
  // The value of decoy contains the text of a key, "later": 1, in escaped quotes: a search that
  // took it for a member would answer 1 and not "real". The names dup and a appear twice with
  // different values, so picking the wrong one shows.
  const std::string tricky = R"~({
    "plain": {"x": [1, {"y": "deep"}], "z": null},
    "dup": 1, "\u0065sc": "escaped first", "twice": "plain first",
    "a": {"b": "nested"}, "a.b": "dotted", "ab": 1, "abc": 2,
    "w*": "star", "w?": "question", "wx": "wx", "p|q": "pipe",
    "#": "hash", "#project": "p-1", "#$node": {"id": "n1", "_tableName": "node"},
    "$x": 1, "x,y": "comma", "@foo": "at", "@reverse": "modifier name", "": "empty name",
    "\u00e9t\u00e9": "summer", "k\"q": "quoted", "q\"": "quote last", "back\\slash": "backslash", "日本": "jp",
    "decoy": "\"later\": 1", "later": "real",
    "list": [{"n": 1, "t": true}, {"n": 2, "t": "T"}, {"n": 3}], "nested": [[1, 2], [3]],
    "num": 1.5e3, "big": 1e23, "str": "line\nnext",
    "dup": 2, "esc": "plain later", "tw\u0069ce": "escaped later", "a": "second a",
    "last": true
  })~";
  // Apart from plain first keys the list has wildcards, escapes, pipes, modifiers, multipaths and
  // empty parts such as a..b. An answer taken from the index must stay the same for them even
  // where a character of the path is also part of a real key, as in w* or p|q.
  const std::vector<std::string_view> paths = {"plain",
                                               "plain.x.1.y",
                                               "plain.x.5",
                                               "plain.z",
                                               "plain.q",
                                               "dup",
                                               "dup.x",
                                               "esc",
                                               "twice",
                                               "tw\\u0069ce",
                                               "a",
                                               "a.b",
                                               "a\\.b",
                                               "a.b.c",
                                               "ab",
                                               "abc",
                                               "a*",
                                               "a?",
                                               "a*c",
                                               "w*",
                                               "w\\*",
                                               "w?",
                                               "w\\?",
                                               "p\\|q",
                                               "p|q",
                                               "#",
                                               "#project",
                                               "#$node.id",
                                               "#$node._tableName",
                                               "$x",
                                               "x,y",
                                               "@foo",
                                               "@reverse",
                                               "\\@reverse",
                                               "",
                                               ".",
                                               "a.",
                                               ".a",
                                               "a..b",
                                               "été",
                                               "?t?",
                                               "k\"q",
                                               "k\\\"q",
                                               "q\"",
                                               "q\\\\\"",
                                               "back\\\\slash",
                                               "日本",
                                               "decoy",
                                               "later",
                                               "list",
                                               "list.1.t",
                                               "list.#",
                                               "list.#.n",
                                               "list.#(n>1)#.n",
                                               "list.#(t==~true)#.n",
                                               "list.#(t==~false).n",
                                               "list|#",
                                               "list.@reverse.0",
                                               "nested.1.0",
                                               "nested.#.#",
                                               "num",
                                               "big",
                                               "str",
                                               "last",
                                               "missing",
                                               "missing.x",
                                               "plain|x|0",
                                               "plain.@pretty",
                                               "@this",
                                               "[ab,abc]",
                                               "{ab,n:num}",
                                               "plain.{z,x}",
                                               "@reverse|last",
                                               "list.#.t|@flatten"};
  // The flag says whether the text may be indexed at all. The damaged texts must keep answering by
  // scan, as an index could give other answers or faults than Get does.
  const std::vector<std::pair<std::string, bool>> docs = {
      {tricky, true},
      {R"({"a": 1, "b": [1, 2}, "c": 3})", false},
      {R"({"a": 1} trailing)", false},
      {R"([{"a": 1}, {"a": 2}])", false},
  };
  for (const auto& [doc, indexes] : docs) {
    SCOPED_TRACE(doc.substr(0, 40));
    // Slices are compared by address below, so the Document has to work on this text itself, and
    // doc must stay alive and unchanged while d is in use.
    Document d(doc);
    auto expectSameAnswers = [&] {
      for (std::string_view path : paths) {
        SCOPED_TRACE(std::string("path: ") + std::string(path) + (d.indexed() ? " (indexed)" : ""));
        const Result got = d.Get(path);
        const Result want = Get(doc, path);
        EXPECT_EQ(got.exists(), want.exists());
        EXPECT_EQ(int(got.kind()), int(want.kind()));
        EXPECT_EQ(got.raw(), want.raw());
        EXPECT_EQ(got.synthesized(), want.synthesized());
        // Built results own separate buffers, so equal addresses can be asked only of slices.
        if (!want.synthesized()) {
          EXPECT_EQ(got.raw().data(), want.raw().data());  // the same slice
        }
        EXPECT_EQ(got.str(), want.str());
        EXPECT_EQ(got.num(), want.num());
        EXPECT_EQ(got.fault(), want.fault());
      }
    };
    // The index may appear part of the way through this round, since its look-ups count as well.
    // The trace therefore asks d.indexed() again for each path.
    expectSameAnswers();
    // Makes sure that the scans needed have happened, whatever the round above used up. For the
    // texts that never get an index the count ends the loop.
    for (size_t k = 0; k <= Document::kScansBeforeIndex && !d.indexed(); ++k) (void)d.Get("nothing");
    EXPECT_EQ(d.indexed(), indexes);
    expectSameAnswers();
  }
}

// Runs fn on a thread with a small stack, so that unbounded recursion shows
// as a crash here rather than only on a deeper one. Sanitizer builds, whose
// frames are several times larger, pass a bigger size.
#ifndef JSONPATH_TEST_STACK_KB
#define JSONPATH_TEST_STACK_KB 256
#endif
// The size is set in kilobytes, so 256 gives 262,144 bytes. With 10,000 levels that leaves about
// 26 bytes a level, too little for one stack frame each, so code that recurses once per level
// cannot get through.
void OnSmallStack(void (*fn)()) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, JSONPATH_TEST_STACK_KB * 1024), 0);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes. The function to run travels through the void pointer argument and is cast back inside.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* f) -> void* {
                  reinterpret_cast<void (*)()>(f)();
                  return nullptr;
                },
                reinterpret_cast<void*>(fn)),
            0);
  // Waits for the thread, so that its expectations are recorded before the calling test ends.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Plain steps, validation and the modifiers tried here must manage 10,000 levels in full. Paths
// that start an evaluation inside another one must instead stop at a bound and report kTooDeep.
void DeepNesting() {
  constexpr int kDepth = 10000;
  const std::string arrays = std::string(kDepth, '[') + "7" + std::string(kDepth, ']');
  std::string index_path;
  // Builds 0.0.0 and so on with one index for each bracket, so the last step lands on the 7.
  for (int k = 0; k < kDepth; ++k) index_path += k ? ".0" : "0";
  EXPECT_EQ(Get(arrays, index_path).raw(), "7");
  EXPECT_EQ(Get(arrays, "0.#").raw(), "1");
  EXPECT_TRUE(Get(arrays, "@valid").exists());
  // Each inner array is opened and only the outermost pair stays, whatever the depth.
  EXPECT_EQ(Get(arrays, "@flatten:{\"deep\":true}").raw(), "[7]");
  EXPECT_EQ(Get(arrays, "@ugly").raw(), arrays);
  // Each level has a single element, so reversing changes nothing.
  EXPECT_EQ(Get(arrays, "@reverse").raw(), arrays);

  std::string objects;
  for (int k = 0; k < kDepth; ++k) objects += R"({"a":)";
  objects += "true" + std::string(kDepth, '}');
  std::string key_path;
  for (int k = 0; k < kDepth; ++k) key_path += k ? ".a" : "a";
  EXPECT_EQ(Get(objects, key_path).kind(), Kind::kTrue);
  EXPECT_EQ(Get(objects, "b").exists(), false);
  // The scan has to skip the whole nested value of a to learn that b is absent. Depth alone must
  // not turn that miss into a fault.
  EXPECT_EQ(Get(objects, "b").fault(), Fault::kNone);
  EXPECT_TRUE(Valid(objects));
  // Without its first character the text starts with a key outside any object and has one closing
  // brace too many.
  EXPECT_FALSE(Valid(objects.substr(1)));

  // Evaluations that nest sub-paths stop at the bound with a fault.
  std::string each_path;
  // Each # evaluates the rest of the path for its elements, so these nest even though the array
  // holds one element per level.
  for (int k = 0; k < kDepth; ++k) each_path += "#.";
  const Result each = Get(arrays, each_path + "#");
  EXPECT_EQ(each.fault(), Fault::kTooDeep);
  std::string pipes = "a";
  for (int k = 0; k < kDepth; ++k) pipes += "|a";
  EXPECT_EQ(Get(objects, pipes).fault(), Fault::kTooDeep);
  std::string multi = std::string(kDepth, '[') + "a" + std::string(kDepth, ']');
  EXPECT_EQ(Get(objects, multi).fault(), Fault::kTooDeep);
  // One query opens before the loop and kDepth more inside it, hence kDepth + 1 closing
  // parentheses: the path is balanced, and only its depth can be the reason for the fault.
  std::string query = "#(";
  for (int k = 0; k < kDepth; ++k) query += "#(";
  query += std::string(kDepth + 1, ')');
  EXPECT_EQ(Get(arrays, query).fault(), Fault::kTooDeep);
  std::string modifiers;
  for (int k = 0; k < kDepth; ++k) modifiers += "@this|";
  EXPECT_EQ(Get(objects, modifiers + "a").fault(), Fault::kTooDeep);

  // A deep document through @pretty (kept moderate: the output grows with
  // the square of the depth).
  const std::string thousand = std::string(1000, '[') + std::string(1000, ']');
  const Result pretty = Get(thousand, "@pretty");
  ASSERT_TRUE(pretty.exists());
  // Checks the layout by undoing it, as the indented text would be too long to write out.
  EXPECT_EQ(Get(pretty.raw(), "@ugly").raw(), thousand);
}

TEST(JsonPath, DeepNestingNeverOverflows) { OnSmallStack(DeepNesting); }

TEST(JsonPath, Valid) {
  for (std::string_view ok :
       {"0", "-0.5e+3", R"("a\u00e9\n")", " [ ] ", "{}", R"({"a":[1,{"b":null}]})", "true", "false", "null"}) {
    EXPECT_TRUE(Valid(ok)) << ok;
  }
  // Here "a\nb" is an ordinary literal and holds a real line feed, which JSON does not allow
  // inside a string. The others break the number grammar (01, 1., a lone minus, +1), use an
  // unknown or short escape, have a stray or absent separator, or carry text after the value, as
  // in {} {}.
  for (std::string_view bad : {"", "01", "1.", "-", "+1", R"("\x")", "\"a\nb\"", "[1,]", R"({"a"})", R"({"a":1,})",
                               "[1 2]", "tru", "nulll", "{} {}", "\"\\u12\""}) {
    EXPECT_FALSE(Valid(bad)) << bad;
  }
}

}  // namespace
}  // namespace svc::jsonpath

namespace svc::jsonpath::scan {
namespace {

// Byte-at-a-time reference for the block scanner.
size_t ReferenceContainerEnd(std::string_view s, size_t i) {
  // The index i must be at an opening bracket; at a closing one the unsigned depth would wrap
  // below zero. Braces and square brackets share one count and are not matched with each other, so
  // in "[{]]" the depth goes 1, 2, 1, 0 and the end is 4.
  size_t depth = 0;
  bool in_string = false, escape = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  // Reached when the text ends inside the container or inside a string.
  return kBad;
}

TEST(JsonPathScan, ContainerEndAgreesWithAByteAtATimeScan) {
  // Random texts rich in strings, escape runs and brackets, long enough to
  // span several 64-byte blocks, so runs and strings cross block borders.
  // Backslashes appear only inside strings, as in any JSON text.
  uint64_t seed = 0x9E3779B97F4A7C15ULL;
  // An xorshift generator: each call changes seed and returns it. The seed must not be zero, as
  // zero would stay zero for ever.
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  constexpr std::string_view kOutside[] = {"[", "]", "{", "}", "a", " ", ","};
  // Each token is complete in itself: a pair of backslashes, an escaped quote, \n or two pairs. No
  // token can end the string or leave a backslash that would escape the closing quote.
  constexpr std::string_view kInside[] = {"a", "[", "]", "{", "}", "\\\\", "\\\"", "\\n", "\\\\\\\\"};
  for (int round = 0; round < 20000; ++round) {
    std::string text = "[";
    const size_t tokens = next() % 120;
    for (size_t k = 0; k < tokens; ++k) {
      if (next() % 4 == 0) {
        text.push_back('"');
        const size_t len = next() % 30;
        for (size_t c = 0; c < len; ++c) text.append(kInside[next() % std::size(kInside)]);
        text.push_back('"');
      } else {
        text.append(kOutside[next() % std::size(kOutside)]);
      }
    }
    // Adds up to six closing brackets, so that more texts close their container. Others stay open,
    // and then both scanners must return kBad.
    for (size_t k = 0; k < tokens % 7; ++k) text.push_back(']');
    // Up to two leading blanks shift the text against the block borders. The scan starts at the
    // offset, which is where the first bracket then stands.
    const size_t offset = next() % 3;
    text.insert(0, offset, ' ');
    ASSERT_EQ(ContainerEnd(text, offset), ReferenceContainerEnd(text, offset)) << text;
  }
}

// The scan starts at 1, just behind the opening quote, and returns the index of the closing one.
// The lengths from 0 to 39 move that quote and the escapes through many positions within a block.
TEST(JsonPathScan, StringEndFindsTheUnescapedQuote) {
  for (size_t pad = 0; pad < 40; ++pad) {
    // The seven characters after the padding are an escaped backslash, an escaped quote, an a and
    // another escaped backslash. The closing quote follows two backslashes and still counts; with
    // no padding it is at index 8.
    const std::string body = std::string(pad, 'x') + R"(\\\"a\\)";
    const std::string text = "\"" + body + "\" tail";
    bool escaped = false;
    EXPECT_EQ(StringEnd(text, 1, &escaped), body.size() + 1);
    EXPECT_TRUE(escaped);
    // Reset so that the true from the call above cannot be mistaken for an answer of the next one.
    escaped = false;
    EXPECT_EQ(StringEnd("\"" + std::string(pad, 'y') + "\"", 1, &escaped), pad + 1);
    EXPECT_FALSE(escaped);
    // The only later quote is escaped, so the string never ends.
    EXPECT_EQ(StringEnd("\"" + std::string(pad, 'y') + "\\\"", 1, &escaped), kBad);
  }
}

}  // namespace
}  // namespace svc::jsonpath::scan

namespace svc::jsonpath::scan {
namespace {

// Reference for MemberValue: walks the members one by one.
size_t ReferenceMemberValue(std::string_view s, size_t obj, std::string_view key) {
  // obj is the index of the opening brace. For {"a":1,"b":2} and the key b, the walk passes a,
  // steps over its value to the comma at 6 and returns 11, where the 2 stands. The results of the
  // scan calls are not checked, so the text must be a valid object, as RandomJson makes it.
  size_t i = SkipSpace(s, obj + 1);
  while (i < s.size() && s[i] == '"') {
    bool escaped = false;
    const size_t ke = StringEnd(s, i + 1, &escaped);
    std::string name;
    AppendUnescaped(name, s.substr(i + 1, ke - i - 1));
    // The inner call stops at the colon, and the outer one goes from behind it to the first
    // character of the value.
    i = SkipSpace(s, SkipSpace(s, ke + 1) + 1);
    if (name == key) return i;
    i = SkipSpace(s, ValueEnd(s, i));
    // Anything but a comma after a value is the closing brace, so the key is not there.
    if (s[i] != ',') break;
    i = SkipSpace(s, i + 1);
  }
  return kBad;
}

// Generates valid objects full of things that can mislead a search for a key: strings equal to
// keys, escaped quotes, brackets in strings, nested objects using the same names, and odd white
// space. The same seed starts the same series of draws.
class RandomJson {
 public:
  explicit RandomJson(uint64_t seed) : seed_(seed) {}

  // An object whose member names are distinct once unescaped.
  std::string Object(int depth) {
    std::string out = "{" + Space();
    std::vector<std::string_view> used;
    const size_t members = Next() % 6;
    for (size_t k = 0; k < members; ++k) {
      const size_t pick = Next() % std::size(kNames);
      // A name already used is skipped and not drawn again, so an object can end up with fewer
      // members than were planned. Distinct names leave one right answer for each key.
      if (std::find(used.begin(), used.end(), kPlain[pick]) != used.end()) continue;
      used.push_back(kPlain[pick]);
      // The new name is already in used here, so a comma is written from the second member on.
      if (used.size() > 1) out += "," + Space();
      out += std::string(kNames[pick]) + Space() + ":" + Space() + Value(depth + 1) + Space();
    }
    return out + "}";
  }

 private:
  static constexpr std::string_view kNames[] = {R"("a")",       R"("b")",    R"("ab")", R"("zone")",
                                                R"("\u0061b")", R"("z\"q")", R"("")"};
  static constexpr std::string_view kPlain[] = {"a", "b", "ab", "zone", "ab", "z\"q", ""};

  uint64_t Next() {
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 7;
    seed_ ^= seed_ << 17;
    return seed_;
  }
  std::string Space() { return Next() % 5 == 0 ? " \n" : ""; }
  // Past depth 3 only the first three cases can be drawn, and none of them recurses, so the
  // nesting ends. Object passes its depth plus one to its values, and so does the array case here.
  std::string Value(int depth) {
    switch (Next() % (depth > 3 ? 3 : 5)) {
      case 0:
        return std::string(kNames[Next() % std::size(kNames)]);  // strings that look like keys
      case 1:
        return std::to_string(Next() % 1000);
      case 2:
        // The string holds an escaped backslash, escaped quotes and unbalanced brackets, none of
        // which may count as structure.
        return R"("x\\\"{[\"]")";
      case 3:
        return Object(depth);
      default: {
        std::string out = "[";
        const size_t items = Next() % 4;
        for (size_t k = 0; k < items; ++k) out += (k ? "," : "") + Space() + Value(depth + 1);
        return out + "]";
      }
    }
  }

  // The generator state. It must start from a value other than zero, or each draw would be zero.
  uint64_t seed_;
};

// MemberValue may decline to decide: kBad with sure still false means that it does not know. Only
// its definite answers, a position or a sure miss, are held against the walk.
TEST(JsonPathScan, MemberValueAgreesWithAMemberWalk) {
  RandomJson gen(0x2545F4914F6CDD1DULL);
  size_t decided = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string doc = gen.Object(0);
    // Sometimes pad it past several blocks, sometimes leave it short.
    if (round % 3 == 0) doc.insert(1, std::string(70 + round % 90, ' '));
    // The last two keys are no member names but parts of them, zo of zone and q of z"q, so a match
    // on part of a name would show as a wrong hit.
    for (std::string_view key : {"a", "b", "ab", "zone", "z\"q", "zo", "q"}) {
      // Cleared for each key, as MemberValue is asked anew and an earlier true must not carry
      // over.
      bool sure = false;
      const size_t fast = MemberValue(doc, 0, key, &sure);
      const size_t reference = ReferenceMemberValue(doc, 0, key);
      if (fast != kBad) {
        ASSERT_EQ(fast, reference) << doc << " key " << key;
        ++decided;
      } else if (sure) {
        ASSERT_EQ(reference, kBad) << doc << " key " << key;
        ++decided;
      }
    }
  }
  // The fast path must actually decide most look-ups, or it is not tested.
  EXPECT_GT(decided, 10000u);
}

}  // namespace
}  // namespace svc::jsonpath::scan
