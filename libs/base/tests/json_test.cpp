#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "base/record_reader.h"

using namespace zd;

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepth) {
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse_strict(R"({"x":{"b":1,"b":1}})"));
  EXPECT_FALSE(parse_strict(R"([{"k":1,"k":1}])"));
  auto e = parse_strict(R"({"a":1,"a":2})");
  EXPECT_NE(e.error().text().find("a"), std::string::npos);
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict(R"([{"k":1},{"k":2}])"));
  EXPECT_TRUE(parse_strict(R"({"a":{"k":1},"b":{"k":2}})"));
}

TEST(StrictJson, RefusesSyntaxErrorsAndTrailingData) {
  for (const char* bad : {"", "{", R"({"a":})", "[1,]", "{} x", "nul"})
    EXPECT_FALSE(parse_strict(bad)) << bad;
  auto ok = parse_strict_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"z":1,"a":2})");
}

// Only white space may follow the value. A NUL byte ends the text for the underlying lexer, so the
// cases with one check that what lies behind it is not quietly dropped.
TEST(StrictJson, OnlyWhiteSpaceMayFollowTheValue) {
  using namespace std::string_literals;
  const std::string doc = R"({"op":"status"})";
  struct Case {
    const char* name;
    std::string tail;
    bool ok;
  } cases[] = {
      {"nothing", "", true},
      {"white space", " \t\r\n", true},
      {"a NUL", "\0"s, false},
      {"a NUL then a second document", "\0{\"op\":\"disable\"}"s, false},
      {"white space then a NUL", " \n\0"s, false},
      {"a second document", R"({"op":"disable"})", false},
      {"a second document after white space", "\n{\"op\":\"disable\"}", false},
      {"garbage", "x", false},
      {"a stray closing brace", "}", false},
      {"a comma", ",", false},
      {"a form feed, which JSON does not count as white space", "\f", false},
  };
  for (const auto& c : cases) {
    const std::string text = doc + c.tail;
    auto plain = parse_strict(text);
    auto ordered = parse_strict_ordered(text);
    auto secret = parse_strict_secret(text);
    EXPECT_EQ(plain.has_value(), c.ok) << c.name;
    EXPECT_EQ(ordered.has_value(), c.ok) << c.name;
    EXPECT_EQ(secret.has_value(), c.ok) << c.name;
    if (c.ok && plain) {
      EXPECT_EQ(plain->dump(), doc) << c.name;
    }
    if (!c.ok && !plain) {
      EXPECT_FALSE(plain.error().text().empty()) << c.name;
    }
  }
  // Inside a value too, and as the whole text.
  for (std::string bad : {"{\"op\":\"sta\0tus\"}"s, "{\"n\":1\0}"s, "\0"s, "\0{}"s})
    EXPECT_FALSE(parse_strict(bad)) << bad.size();
  auto nul_last = parse_strict("{}\0"s);
  ASSERT_FALSE(nul_last);
  EXPECT_EQ(nul_last.error().text(), "parse error at byte 3: a NUL byte is not JSON");
}

TEST(StrictJson, SecretReadingKeepsTheRulesAndWipesEveryString) {
  EXPECT_FALSE(parse_strict_secret(R"({"p":"a","p":"b"})"));
  EXPECT_FALSE(parse_strict_secret("{} x"));
  auto doc =
      parse_strict_secret(R"({"p":"a long password, past the inline buffer","l":["x",{"y":"z"}],"n":1})");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["l"][1]["y"], "z");
  wipe_strings(*doc);
  EXPECT_EQ(doc->dump(), R"({"l":["",{"y":""}],"n":1,"p":""})");
}

TEST(JsonReaders, IntegersMustBeWholeNonNegativeAndFit) {
  struct Case {
    const char* doc;
    bool u16_ok, u32_ok;
  } cases[] = {
      {R"({"n":0})", true, true},
      {R"({"n":65535})", true, true},
      {R"({"n":65536})", false, true},
      {R"({"n":4294967295})", false, true},
      {R"({"n":4294967296})", false, false},
      {R"({"n":-1})", false, false},
      {R"({"n":1.5})", false, false},
      {R"({"n":3.0})", false, false},
      {R"({"n":"3"})", false, false},
      {R"({"n":null})", false, false},
      {R"({})", false, false},
  };
  for (auto& c : cases) {
    Json j = *parse_strict(c.doc);
    EXPECT_EQ(json::get_u16(j, "n").has_value(), c.u16_ok) << c.doc;
    EXPECT_EQ(json::get_u32(j, "n").has_value(), c.u32_ok) << c.doc;
  }
  Json j = *parse_strict(R"({"n":18446744073709551615})");
  EXPECT_EQ(json::get_u64(j, "n"), 18446744073709551615ull);
}

// A timestamp or deadline beyond what 64 signed bits hold is no value, never a wrapped negative one.
TEST(JsonReaders, SignedIntegersAreReadOnlyWhereTheyFit) {
  struct Case {
    const char* doc;
    std::optional<std::int64_t> want;
  } cases[] = {
      {R"({"n":0})", 0},
      {R"({"n":-9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
      {R"({"n":9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
      {R"({"n":9223372036854775808})", std::nullopt},
      {R"({"n":18446744073709551615})", std::nullopt},
      {R"({"n":1.0})", std::nullopt},
      {R"({"n":"1"})", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(json::get_i64(*parse_strict(c.doc), "n"), c.want) << c.doc;
}

TEST(StrictJson, RefusesNestingBeyondTheLimitWithoutRecursing) {
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string t;
    for (std::size_t i = 0; i < depth; ++i) t += open;
    t += "1";
    for (std::size_t i = 0; i < depth; ++i) t += close;
    return t;
  };
  EXPECT_TRUE(parse_strict(nested(JSON_MAX_DEPTH, "[", "]")));
  for (std::size_t depth : {JSON_MAX_DEPTH + 1, std::size_t{50'000}}) {
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
      auto r = parse_strict(nested(depth, open, close));
      ASSERT_FALSE(r) << depth << open;
      EXPECT_EQ(r.error().text(), "recursion limit exceeded");
      EXPECT_FALSE(parse_strict_ordered(nested(depth, open, close)));
    }
  }
  // Objects and arrays count together.
  EXPECT_TRUE(parse_strict(nested(JSON_MAX_DEPTH / 2, "{\"a\":[", "]}")));
  EXPECT_FALSE(parse_strict(nested(JSON_MAX_DEPTH / 2 + 1, "{\"a\":[", "]}")));
  // Depth is nesting, not the number of containers.
  std::string wide = "[";
  for (std::size_t i = 0; i < 10 * JSON_MAX_DEPTH; ++i) wide += "[[]],";
  wide += "[]]";
  EXPECT_TRUE(parse_strict(wide));
}

TEST(DumpExact, SameTextAsDumpInABufferOfExactlyItsSize) {
  Json doc = {
      {"b", {1, 2.5, nullptr, true}}, {"a", std::string(1000, 'x') + "\u00e9\n\""}, {"c", Json::object()}};
  std::string text = dump_exact(doc);
  EXPECT_EQ(text, doc.dump());
  EXPECT_EQ(text.capacity(), text.size());
  EXPECT_THROW(dump_exact(Json(std::string("\xff"))), Json::exception);
}

// One reader of one record: the first problem is the message, and a nested record's problem names
// the field it sits in. A record described once reads the same, sentence for sentence, as one read
// by hand.
struct Inner {
  std::uint32_t n = 0;
};
struct Outer {
  std::string id;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::int64_t at = 0;
  bool on = true;
  std::vector<Inner> items;
  std::map<std::string, std::uint64_t> seen;
};
constexpr auto describe(Inner*) { return std::tuple{json::required("n", &Inner::n)}; }
constexpr auto describe(Outer*) {
  using json::optional;
  using json::required;
  return std::tuple{required("id", &Outer::id),     optional("note", &Outer::note),
                    required("tags", &Outer::tags), required("at", &Outer::at),
                    optional("on", &Outer::on),     required("items", &Outer::items),
                    required("seen", &Outer::seen)};
}
static std::expected<Inner, JsonError> read_inner(const Json& j) {
  json::Fields f(j);
  Inner r;
  f.u32("n", r.n);
  return f.done(r);
}
static std::expected<Outer, JsonError> read_by_hand(const Json& j) {
  json::Fields f(j);
  Outer r;
  f.text("id", r.id);
  f.opt_text("note", r.note);
  f.texts("tags", r.tags);
  f.i64("at", r.at);
  f.boolean("on", r.on, false);
  f.list("items", r.items, read_inner);
  f.counts("seen", r.seen);
  return f.done(std::move(r));
}

TEST(RecordReader, FirstProblemWinsAndNestedOnesNameTheirField) {
  using Reader = std::expected<Outer, JsonError> (*)(const Json&);
  for (Reader reader : {Reader{read_by_hand}, Reader{json::read_described<Outer>}}) {
    auto read = [reader](const char* text) -> std::expected<Outer, JsonError> {
      auto doc = parse_strict(text);
      if (!doc) return std::unexpected(doc.error());
      return reader(*doc);
    };
    auto ok = read(
        R"({"id":"a","note":null,"tags":["x"],"at":-3,"items":[{"n":4294967295}],"seen":{"r":7},"extra":{}})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_FALSE(ok->note);
    EXPECT_TRUE(ok->on);
    EXPECT_EQ(ok->items.at(0).n, 4294967295u);
    EXPECT_EQ(ok->seen.at("r"), 7u);

    const std::pair<const char*, const char*> bad[] = {
        {R"([])", "invalid type: expected an object"},
        {R"({"note":5})", "missing field `id`"},
        {R"({"id":1,"note":5})", "invalid type for field `id`: expected a string"},
        {R"({"id":"a","note":5,"tags":[]})", "invalid type for field `note`: expected a string or null"},
        {R"({"id":"a","tags":["x",1],"at":0,"items":[]})",
         "invalid type for field `tags`: expected a list of strings"},
        {R"({"id":"a","tags":[],"at":1.0,"items":[]})",
         "invalid type for field `at`: expected a signed 64-bit integer"},
        {R"({"id":"a","tags":[],"at":9223372036854775808,"items":[]})",
         "invalid type for field `at`: expected a signed 64-bit integer"},
        {R"({"id":"a","tags":[],"at":0,"on":null,"items":[]})",
         "invalid type for field `on`: expected a boolean"},
        {R"({"id":"a","tags":[],"at":0,"items":{}})", "invalid type for field `items`: expected a list"},
        {R"({"id":"a","tags":[],"at":0,"items":[{"n":4294967296}]})",
         "in field `items`: invalid type for field `n`: expected an unsigned 32-bit integer"},
        {R"({"id":"a","tags":[],"at":0,"items":[{"n":1},2]})",
         "in field `items`: invalid type: expected an object"},
        {R"({"id":"a","tags":[],"at":0,"items":[]})", "missing field `seen`"},
        {R"({"id":"a","tags":[],"at":0,"items":[],"seen":[]})",
         "invalid type for field `seen`: expected an object"},
        {R"({"id":"a","tags":[],"at":0,"items":[],"seen":{"r":-1}})",
         "invalid type in field `seen`: expected an unsigned 64-bit integer"},
    };
    for (const auto& [text, message] : bad) {
      auto r = read(text);
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().message, message) << text;
    }
  }
}

// A record with a form of its own: a list of its values in described order stands for it too, and
// each problem is told in the record's own sentences; a record nested in it keeps its own.
struct Tag {
  std::string label;
  bool shown = false;
  std::vector<Inner> items;
  std::map<std::string, std::uint64_t> seen;
  std::uint32_t n = 7;
  bool operator==(const Tag&) const = default;
};
bool operator==(const Inner& a, const Inner& b) { return a.n == b.n; }
constexpr auto describe(Tag*) {
  using json::optional;
  using json::required;
  return std::tuple{required("label", &Tag::label), required("shown", &Tag::shown), required("items", &Tag::items),
                    required("seen", &Tag::seen), optional("n", &Tag::n)};
}
constexpr json::Form record_form(Tag*) {
  return {.positional = true,
          .says = {.not_record = "a tag is an object or a list",
                   .length = "a tag has {} to {} values",
                   .missing = "the tag has no {}",
                   .wrong = "the tag's {} is not {}",
                   .wrong_inside = "the tag's {} holds something not {}",
                   .nested = "the tag's {}: {}",
                   .kinds = {.string = "text", .boolean = "true or false", .u32 = "a small count", .u64 = "a count"}}};
}

TEST(RecordReader, ARecordWithItsOwnFormReadsListsAndSaysItsOwnSentences) {
  using Read = std::variant<Tag, std::string>;  // the record, or the sentence
  const std::pair<const char*, Read> cases[] = {
      {R"(["a",true,[{"n":1}],{"r":2}])", Tag{"a", true, {{1}}, {{"r", 2}}, 7}},
      {R"(["a",false,[],{},4])", Tag{"a", false, {}, {}, 4}},
      {R"({"n":3,"seen":{},"items":[],"shown":true,"label":"a","x":[]})", Tag{"a", true, {}, {}, 3}},
      {R"("a")", "a tag is an object or a list"},
      {R"(null)", "a tag is an object or a list"},
      {R"(["a",true,[]])", "a tag has 4 to 5 values"},
      {R"(["a",true,[],{},1,2])", "a tag has 4 to 5 values"},
      {R"({"shown":true})", "the tag has no label"},
      {R"({"label":"a","shown":true,"items":[]})", "the tag has no seen"},
      {R"([1,true,[],{}])", "the tag's label is not text"},
      {R"(["a",1,[],{}])", "the tag's shown is not true or false"},
      {R"(["a",true,{},{}])", "the tag's items is not a list"},
      {R"(["a",true,[],[]])", "the tag's seen is not an object"},
      {R"(["a",true,[],{},-1])", "the tag's n is not a small count"},
      {R"(["a",true,[],{"r":-1}])", "the tag's seen holds something not a count"},
      {R"(["a",true,[{"n":-1}],{}])",
       "the tag's items: invalid type for field `n`: expected an unsigned 32-bit integer"},
      {R"(["a",true,[[1]],{}])", "the tag's items: invalid type: expected an object"},
      {R"([2,"no",{},{}])", "the tag's label is not text"},
  };
  for (const auto& [text, want] : cases) {
    auto doc = parse_strict(text);
    ASSERT_TRUE(doc) << text;
    auto r = json::read_described<Tag>(*doc);
    if (const auto* sentence = std::get_if<std::string>(&want)) {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().message, *sentence) << text;
    } else {
      ASSERT_TRUE(r) << text << ": " << r.error().message;
      EXPECT_EQ(*r, std::get<Tag>(want)) << text;
    }
  }
}

// A described record is written with its keys in the described order, an absent optional text
// left out and a list of described records written record by record.
struct Req {
  std::string b;
  std::optional<std::string> maybe;
  std::vector<std::string> keys;
  std::vector<Inner> items;
  std::uint32_t a = 0;
};
constexpr auto describe(Req*) {
  using json::optional;
  using json::required;
  return std::tuple{required("b", &Req::b), optional("maybe", &Req::maybe), required("keys", &Req::keys),
                    required("items", &Req::items), required("a", &Req::a)};
}

// Counts by name are written as an object in name order; a nullable text that is absent as null.
struct Noted {
  std::optional<std::string> error;
  std::map<std::string, std::uint64_t> seen;
  std::optional<std::string> hint;
};
constexpr auto describe(Noted*) {
  return std::tuple{json::nullable("error", &Noted::error), json::required("seen", &Noted::seen),
                    json::optional("hint", &Noted::hint)};
}

TEST(RecordReader, ADescribedRecordIsWrittenInItsOrder) {
  EXPECT_EQ(json::write_described(Noted{std::nullopt, {{"b", 1}, {"a", 2}}, std::nullopt}).dump(),
            R"({"error":null,"seen":{"a":2,"b":1}})");
  EXPECT_EQ(json::write_described(Noted{"", {}, ""}).dump(), R"({"error":"","seen":{},"hint":""})");
  for (const char* text : {R"({"error":null,"seen":{}})", R"({"seen":{}})"}) {
    auto read = json::read_described<Noted>(*parse_strict(text));
    ASSERT_TRUE(read) << text;
    EXPECT_FALSE(read->error) << text;
  }

  EXPECT_EQ(json::write_described(Req{"x", std::nullopt, {"k"}, {{3}}, 2}).dump(),
            R"({"b":"x","keys":["k"],"items":[{"n":3}],"a":2})");
  EXPECT_EQ(json::write_described(Req{"x", "m", {}, {}, 0}).dump(),
            R"({"b":"x","maybe":"m","keys":[],"items":[],"a":0})");
}
