// SPDX-License-Identifier: Apache-2.0
#include "core/event_decoder.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_encoder.hpp"

namespace tidewhirl {
namespace {

// A body that decodes gives a fixed text that matches no expected message, so a body wrongly
// accepted shows up as a plain mismatch.
std::string decode_error(std::string_view body) {
    const auto result = decode_event(body);
    return result ? std::string("<decoded>") : result.error().message;
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    // Reserving matters for the nesting tests: a six-byte piece repeated 3,000,000 times is
    // 18,000,000 bytes.
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.append(piece);
    }
    return out;
}

// An event around a record value, and its output form.
std::string with_record(std::string_view record) {
    // The text before the record is 117 characters long, so a record starts at column 118.
    // Expected columns rest on this: in [1,] the closing bracket is at 121. Changing a value here
    // moves them.
    return std::string(R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create",)"
                       R"("collection":"c","rkey":"k","record":)") +
           std::string(record) + "}}";
}

struct RoundTrip {
    // Last part of the test's name, so it must be unique within its suite and hold only letters,
    // digits or underscores.
    const char* name;
    // Any form the decoder takes: members in any order, extra spaces, arrays in place of objects.
    std::string body;
    // The encoder's exact text: no spaces, members in its fixed order, record keys sorted.
    std::string output;
};

// Cases print as their names, not as bytes of the structure.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

// Instantiated twice: Events covers the event and its payloads, Records the free-form record
// value.
class DecodeRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// decode -> encode gives the expected output, and the output is a fixed
// point: it decodes to the same event and encodes to itself.
TEST_P(DecodeRoundTrip, DecodesToExpectedOutputForm) {
    const RoundTrip& c = GetParam();
    const auto event = decode_event(c.body);
    ASSERT_TRUE(event) << event.error().message;
    const std::string text = encode_event(*event);
    EXPECT_EQ(text, c.output);
    const auto again = decode_event(text);
    ASSERT_TRUE(again) << again.error().message;
    // Catches a field that decoding reads and encoding drops: the text would still repeat itself,
    // but again would lack the field.
    EXPECT_EQ(*again, *event);
    EXPECT_EQ(encode_event(*again), text);
}

// An account event needs no account object. The text is 60 characters long, so in TrailingGarbage,
// which adds a space and an x, the x is at column 62.
const std::string account_only = R"({"did":"did:twl:abc","time_us":-1700000000,"kind":"account"})";
// Already in output form, so it serves as input, as the expected result of
// ReorderedWithUnknownMembers and as a body to damage below.
const std::string full_commit =
    R"({"did":"did:twl:x","time_us":5,"kind":"commit","commit":{"rev":"3k","operation":"create",)"
    R"("collection":"app.tide.feed.post","rkey":"k1","cid":"bafy","record":{"a":1,"b":[true,false,null]}}})";

// Payload objects are read whatever the kind says, and the output puts commit, account and
// identity in that order. A null for an optional value equals leaving it out. A variant may be a
// string or an object holding that name with null. An array gives the members by position: in
// PositionalForms the null after the commit array stands for account, and [7, "d", "t", null] is
// the identity, its last null standing for handle.
INSTANTIATE_TEST_SUITE_P(
    Events, DecodeRoundTrip,
    ::testing::Values(
        RoundTrip{"AccountEventWithoutPayload", account_only, account_only},
        RoundTrip{"FullCommit", full_commit, full_commit},
        RoundTrip{
            "ReorderedWithUnknownMembers",
            R"( { "x" : [1, {"y": [[], {}]}, "s\"", -2.5e3, true, null] , "kind" : "commit", "extra": {"did": 1},)"
            R"( "commit" : {"record":{"b":[true,false,null],"a":1}, "unknown": "v", "cid":"bafy", "rkey":"k1",)"
            R"("collection":"app.tide.feed.post","operation":"create","rev":"3k"}, "time_us": 5,)"
            " \"did\"\t:\r\n\"did:twl:x\" }\n",
            full_commit},
        RoundTrip{"AllPayloadsWhateverTheKind",
                  R"({"did":"d","time_us":0,"kind":"identity","commit":{"rev":"r","operation":"delete",)"
                  R"("collection":"c","rkey":"k"},"account":{"seq":9,"did":"d","time":"t","active":false,)"
                  R"("status":"takendown"},"identity":{"seq":-9,"did":"d","time":"t","handle":"h.test"}})",
                  R"({"did":"d","time_us":0,"kind":"identity","commit":{"rev":"r","operation":"delete",)"
                  R"("collection":"c","rkey":"k"},"account":{"seq":9,"did":"d","time":"t","active":false,)"
                  R"("status":"takendown"},"identity":{"seq":-9,"did":"d","time":"t","handle":"h.test"}})"},
        RoundTrip{
            "IdentityKindCarryingOnlyCommit",
            R"({"did":"d","time_us":1,"kind":"identity","commit":{"rev":"r","operation":"update","collection":"c","rkey":"k"}})",
            R"({"did":"d","time_us":1,"kind":"identity","commit":{"rev":"r","operation":"update","collection":"c","rkey":"k"}})"},
        RoundTrip{
            "NullOptionalsAreAbsent",
            R"({"did":"d","time_us":1,"kind":"account","commit":null,"identity":{"seq":1,"did":"d","time":"t","handle":null},)"
            R"("account":{"seq":2,"did":"d","time":"t","active":true,"status":null}})",
            R"({"did":"d","time_us":1,"kind":"account","account":{"seq":2,"did":"d","time":"t","active":true},)"
            R"("identity":{"seq":1,"did":"d","time":"t"}})"},
        RoundTrip{
            "NullCidAndRecord",
            R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k","cid":null,"record":null}})",
            R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c","rkey":"k"}})"},
        RoundTrip{
            "VariantObjectForm",
            R"({"did":"d","time_us":1,"kind":{ "commit" : null },"commit":{"rev":"r","operation":{"delete":null},"collection":"c","rkey":"k"}})",
            R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"delete","collection":"c","rkey":"k"}})"},
        RoundTrip{"EscapedNamesAndVariants", R"({"d\u0069d":"d","time_us":1,"kind":"acc\u006funt"})",
                  R"({"did":"d","time_us":1,"kind":"account"})"},
        RoundTrip{
            "Int64Limits",
            R"({"did":"d","time_us":9223372036854775807,"kind":"account","account":{"seq":-9223372036854775808,"did":"d","time":"t","active":true}})",
            R"({"did":"d","time_us":9223372036854775807,"kind":"account","account":{"seq":-9223372036854775808,"did":"d","time":"t","active":true}})"},
        RoundTrip{
            "IntegerDigitBlocks",
            R"({"did":"d","time_us":123456781234567890,"kind":"identity","identity":{"seq":-1234567812345678,"did":"d","time":"t"}})",
            R"({"did":"d","time_us":123456781234567890,"kind":"identity","identity":{"seq":-1234567812345678,"did":"d","time":"t"}})"},
        RoundTrip{"NamesThatOnlyStartLikeFields",
                  R"({"didx":1,"di":2,"did":"d","time_usx":3,"time_us":1,"kind":"account","\u0064id2":4})",
                  R"({"did":"d","time_us":1,"kind":"account"})"},
        RoundTrip{
            "PositionalForms",
            R"(["did:twl:p", -3, "commit", ["r", "create", "c", "k", null, [1, {"z": 0, "a": 0}]], null, [7, "d", "t", null]])",
            R"({"did":"did:twl:p","time_us":-3,"kind":"commit","commit":{"rev":"r","operation":"create","collection":"c",)"
            R"("rkey":"k","record":[1,{"a":0,"z":0}]},"identity":{"seq":7,"did":"d","time":"t"}})"},
        RoundTrip{"PositionalEventWithNullPayloads", R"(["d",1,"commit",null,null,null])",
                  R"({"did":"d","time_us":1,"kind":"commit"})"},
        RoundTrip{
            "StringEscapesDecodedAndRewritten",
            R"({"did":"\u00e9\/\"\\\b\f\n\r\t\u0001\u000B\u001f\u007f\ud83d\ude00","time_us":1,"kind":"account"})",
            "{\"did\":\"\xC3\xA9/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u000b\\u001f\x7F\xF0\x9F\x98\x80\",\"time_us\":1,"
            "\"kind\":\"account\"}"},
        RoundTrip{"RawUtf8Kept",
                  "{\"did\":\"\xE6\x97\xA5\xF0\x9F\x98\x80\xC3\xA9\",\"time_us\":1,\"kind\":\"account\"}",
                  "{\"did\":\"\xE6\x97\xA5\xF0\x9F\x98\x80\xC3\xA9\",\"time_us\":1,\"kind\":\"account\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys sort by their decoded bytes: the escaped NUL, 0x00, comes before the newline, 0x0A, and A,
// 0x41, although a backslash, 0x5C, is above A. A repeated key keeps its last value. Integers that
// fit 64 bits, signed or unsigned, keep their digits: 18446744073709551615 stays, while
// 18446744073709551616 becomes 1.8446744073709552e19. Other numbers are rewritten from a double,
// so 1E2 gives 100.0 and 1e-400 gives 0.0; -0 is treated the same way and gives -0.0.
INSTANTIATE_TEST_SUITE_P(
    Records, DecodeRoundTrip,
    ::testing::Values(
        RoundTrip{"KeysSorted", with_record(R"({"b":1,"a":2})"), with_record(R"({"a":2,"b":1})")},
        RoundTrip{"RepeatedKeyKeepsLast", with_record(R"({"a":1,"b":2,"a":3})"), with_record(R"({"a":3,"b":2})")},
        RoundTrip{"RepeatedKeyByEscape", with_record(R"({"a":1,"\u0061":[2]})"), with_record(R"({"a":[2]})")},
        RoundTrip{"SortedByDecodedBytes", with_record(R"({"A":1,"\n":2,"\u0000":3})"),
                  with_record(R"({"\u0000":3,"\n":2,"A":1})")},
        RoundTrip{"SortedByteWiseUtf8", with_record("{\"\xC3\xA9\":1,\"z\":2,\"ab\":3,\"a\":4}"),
                  with_record("{\"a\":4,\"ab\":3,\"z\":2,\"\xC3\xA9\":1}")},
        RoundTrip{"NestedObjectsSorted",
                  with_record(R"( { "z" : { "y" : [ { "d" : 1 , "c" : "x,}]" } ] , "x" : {} } , "$type" : "t" } )"),
                  with_record(R"({"$type":"t","z":{"x":{},"y":[{"c":"x,}]","d":1}]}})")},
        RoundTrip{"ScalarRecords", with_record(R"("text")"), with_record(R"("text")")},
        RoundTrip{"BooleanRecord", with_record("false"), with_record("false")},
        RoundTrip{"ArrayRecord", with_record(R"([ 1 , "a" , [ ] , { } , null ])"),
                  with_record(R"([1,"a",[],{},null])")},
        RoundTrip{"Numbers",
                  with_record("[1.50,1E2,1e15,1e16,0.00001,0.000001,1.5e-7,1e300,-0,-0.0,0,"
                              "123456789012345678901,18446744073709551615,18446744073709551616,"
                              "-9223372036854775808,-9223372036854775809,1e-400,-1e-400,0.1e1,5e-324,2.5E+3]"),
                  with_record("[1.5,100.0,1000000000000000.0,1e16,0.00001,1e-6,1.5e-7,1e300,-0.0,-0.0,0,"
                              "1.2345678901234568e20,18446744073709551615,1.8446744073709552e19,"
                              "-9223372036854775808,-9.223372036854776e18,0.0,-0.0,1.0,5e-324,2500.0]")},
        RoundTrip{"EscapesInRecordStrings", with_record(R"({"k\/":"\u0041\/\t\u2028"})"),
                  with_record("{\"k/\":\"A/\\t\xE2\x80\xA8\"}")},
        RoundTrip{"NestedOneTwentyFiveLevels", with_record(repeat("[", 125) + repeat("]", 125)),
                  with_record(repeat("[", 125) + repeat("]", 125))}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
    const char* name;
    std::string body;
    std::string error;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class DecodeRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(DecodeRefused, ReportsMessageAndPosition) { EXPECT_EQ(decode_error(GetParam().body), GetParam().error); }

// Body with time_us set to `value`.
std::string with_time(std::string_view value) {
    // The text before the value is 21 characters long, so the value starts at column 22 and 1.0
    // ends at column 24.
    return std::string(R"({"did":"d","time_us":)") + std::string(value) + R"(,"kind":"account"})";
}

// Where the position points depends on the fault. A wrong type is reported at the last character
// of a number, string or literal, but at the opening bracket of an array or object: in DidAsMap
// the brace is column 8. A missing field is reported at the closing brace, and the first in
// declaration order is named. A duplicate is reported at the end of the second name, column 16 in
// DuplicateField, and a null value counts as a first appearance. A positional array must have
// exactly as many elements as the struct has members.
INSTANTIATE_TEST_SUITE_P(
    Records, DecodeRefused,
    ::testing::Values(
        Refused{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        Refused{"OnlyWhitespace", " \n\t\r\n  ", "EOF while parsing a value at line 3 column 2"},
        Refused{"MissingFieldAtClosingBrace", R"({"kind":"commit","did":"d"})",
                "missing field `time_us` at line 1 column 27"},
        Refused{"FirstMissingInDeclarationOrder", "{}", "missing field `did` at line 1 column 2"},
        Refused{"MissingPayloadField",
                R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create","rkey":"k"}})",
                "missing field `collection` at line 1 column 91"},
        Refused{"DuplicateField", R"({"did":"d","did":"d","time_us":1,"kind":"account"})",
                "duplicate field `did` at line 1 column 16"},
        Refused{"DuplicateNullOptional", R"({"did":"d","time_us":1,"kind":"commit","commit":{"cid":null,"cid":null}})",
                "duplicate field `cid` at line 1 column 65"},
        Refused{"DuplicateEscapedName", R"({"kind":"account","kin\u0064":"account"})",
                "duplicate field `kind` at line 1 column 29"},
        Refused{"KindIsCaseSensitive", R"({"did":"d","time_us":1,"kind":"Commit"})",
                "unknown variant `Commit`, expected one of `commit`, `identity`, `account` at line 1 column 38"},
        Refused{"UnknownOperation",
                R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"Delete"}})",
                "unknown variant `Delete`, expected one of `create`, `update`, `delete` at line 1 column 79"},
        Refused{"VariantObjectUnknown", R"({"did":"d","time_us":1,"kind":{"Commit":null}})",
                "unknown variant `Commit`, expected one of `commit`, `identity`, `account` at line 1 column 39"},
        Refused{"VariantObjectNonNull", R"({"did":"d","time_us":1,"kind":{"commit":1}})",
                "invalid type: integer `1`, expected unit value at line 1 column 41"},
        Refused{"VariantObjectEmpty", R"({"did":"d","time_us":1,"kind":{}})",
                "expected variant name at line 1 column 32"},
        Refused{"VariantObjectTwoMembers", R"({"did":"d","time_us":1,"kind":{"commit":null,"account":null}})",
                "expected `}` at line 1 column 45"},
        Refused{"KindNumber", R"({"did":"d","time_us":1,"kind":5})",
                "invalid type: integer `5`, expected variant identifier at line 1 column 31"},
        Refused{"KindArray", R"({"did":"d","time_us":1,"kind":["commit"]})",
                "invalid type: sequence, expected variant identifier at line 1 column 31"},
        Refused{"KindNull", R"({"did":"d","time_us":1,"kind":null})",
                "invalid type: unit value, expected variant identifier at line 1 column 34"},
        Refused{"PositionalTooShort", R"(["d",1])",
                "invalid length 2, expected struct Event with 6 elements at line 1 column 7"},
        Refused{"PositionalEmpty", R"({"did":"d","time_us":1,"kind":"identity","identity":[]})",
                "invalid length 0, expected struct Identity with 4 elements at line 1 column 54"},
        Refused{"PositionalTooLong", R"(["d",1,"commit",null,null,null,null])",
                "trailing elements, expected struct Event with 6 elements at line 1 column 31"},
        Refused{"EventAsString", R"("abc")", "invalid type: string \"abc\", expected struct Event at line 1 column 5"},
        Refused{"EventAsNull", "null", "invalid type: unit value, expected struct Event at line 1 column 4"},
        Refused{"EventAsBoolean", " true", "invalid type: boolean `true`, expected struct Event at line 1 column 5"},
        Refused{"CommitAsNumber", R"({"did":"d","time_us":1,"kind":"commit","commit":-5})",
                "invalid type: integer `-5`, expected struct Commit at line 1 column 50"},
        Refused{"AccountAsString", R"({"did":"d","time_us":1,"kind":"account","account":"a\"b"})",
                "invalid type: string \"a\\\"b\", expected struct Account at line 1 column 56"},
        Refused{"DidAsNumber", R"({"did":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        Refused{"DidAsFloat", R"({"did":1.5e0})",
                "invalid type: floating point `1.5`, expected a string at line 1 column 12"},
        Refused{"DidAsMap", R"({"did":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
        Refused{"DidAsNull", R"({"did":null,"time_us":1,"kind":"account"})",
                "invalid type: unit value, expected a string at line 1 column 11"},
        Refused{"CidAsBoolean", R"({"did":"d","time_us":1,"kind":"commit","commit":{"cid":false}})",
                "invalid type: boolean `false`, expected a string at line 1 column 60"},
        Refused{"ActiveAsNumber", R"({"did":"d","time_us":1,"kind":"account","account":{"active":1}})",
                "invalid type: integer `1`, expected a boolean at line 1 column 61"},
        Refused{"ActiveAsString", R"({"did":"d","time_us":1,"kind":"account","account":{"active":"true"}})",
                "invalid type: string \"true\", expected a boolean at line 1 column 66"},
        Refused{"PositionOnLaterLine", "{\n  \"did\": \"d\",\n  \"time_us\": 1.0\n}",
                "invalid type: floating point `1.0`, expected i64 at line 3 column 16"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only plain integers within the signed 64-bit range are taken; 1e3 is refused although its value
// is whole, and the message shows it as 1000.0. Range faults differ by side: 9223372036854775808,
// one above the top, is still reported as an integer, while -9223372036854775809, one below the
// bottom, has become a double and is reported as a wrong type. In LeadingZero the number ends
// after the first 0, so the second, at column 23, is met where a comma or brace is due.
INSTANTIATE_TEST_SUITE_P(
    TimeUs, DecodeRefused,
    ::testing::Values(
        Refused{"Fraction", with_time("1.0"), "invalid type: floating point `1.0`, expected i64 at line 1 column 24"},
        Refused{"Exponent", with_time("1e3"),
                "invalid type: floating point `1000.0`, expected i64 at line 1 column 24"},
        Refused{"String", with_time(R"("5")"), "invalid type: string \"5\", expected i64 at line 1 column 24"},
        Refused{"Boolean", with_time("true"), "invalid type: boolean `true`, expected i64 at line 1 column 25"},
        Refused{"Null", with_time("null"), "invalid type: unit value, expected i64 at line 1 column 25"},
        Refused{"Sequence", with_time("[1]"), "invalid type: sequence, expected i64 at line 1 column 22"},
        Refused{"AboveRange", with_time("9223372036854775808"),
                "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40"},
        Refused{"AboveU64", with_time("123456789012345678901"),
                "invalid value: integer `123456789012345678901`, expected i64 at line 1 column 42"},
        Refused{"BelowRange", with_time("-9223372036854775809"),
                "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 41"},
        Refused{"NegativeZero", with_time("-0"),
                "invalid type: floating point `-0.0`, expected i64 at line 1 column 23"},
        Refused{"ExponentOverflow", with_time("1e400"), "number out of range at line 1 column 26"},
        Refused{"SixteenDigitsThenFraction", with_time("1234567812345678.0"),
                "invalid type: floating point `1234567812345678.0`, expected i64 at line 1 column 39"},
        Refused{"EightDigitsThenExponent", with_time("12345678e1"),
                "invalid type: floating point `123456780.0`, expected i64 at line 1 column 31"},
        Refused{"LeadingZero", with_time("0012"), "expected `,` or `}` at line 1 column 23"}),
    [](const auto& info) { return std::string(info.param.name); });

// End of input is named after what was open: a string, an object, a list or a value still due. A
// lone surrogate is reported at the end of an escape: LoneHighSurrogate fills columns 9 to 14,
// while HighThenNonLow needs the second escape and reports 20. Invalid UTF-8 is reported at the
// first byte of the sequence, so TruncatedUtf8 gives 9. Unknown members are skipped but still
// checked for syntax and UTF-8. A literal cut off by the end, nul, is an end-of-input error; tru3
// is an invalid literal at the wrong character, column 121.
INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodeRefused,
    ::testing::Values(
        Refused{"TrailingValue", account_only + "\n" + account_only, "trailing characters at line 2 column 1"},
        Refused{"TrailingGarbage", account_only + " x", "trailing characters at line 1 column 62"},
        Refused{"FormFeedIsNotWhitespace", "\f" + account_only, "expected value at line 1 column 1"},
        Refused{"UnterminatedString", R"({"did":"abc)", "EOF while parsing a string at line 1 column 11"},
        Refused{"UnterminatedObject", R"({"did":"d",)", "EOF while parsing an object at line 1 column 11"},
        Refused{"UnterminatedArray", R"(["d",1)", "EOF while parsing a list at line 1 column 6"},
        Refused{"MissingValue", R"({"did":)", "EOF while parsing a value at line 1 column 7"},
        Refused{"MissingColon", R"({"did" "d"})", "expected `:` at line 1 column 8"},
        Refused{"MissingComma", R"({"did":"d" "time_us":1})", "expected `,` or `}` at line 1 column 12"},
        Refused{"TrailingComma", R"({"did":"d",})", "trailing comma at line 1 column 12"},
        Refused{"TrailingCommaInRecord", with_record("[1,]"), "trailing comma at line 1 column 121"},
        Refused{"KeyNotString", R"({did:"d"})", "key must be a string at line 1 column 2"},
        Refused{"BadEscape", R"({"did":"a\x"})", "invalid escape at line 1 column 11"},
        Refused{"BadUnicodeEscape", R"({"did":"\u12G4"})", "invalid \\u escape at line 1 column 14"},
        Refused{"LoneHighSurrogate", R"({"did":"\ud800x"})", "lone surrogate in string at line 1 column 14"},
        Refused{"LoneLowSurrogate", R"({"did":"\udc00"})", "lone surrogate in string at line 1 column 14"},
        Refused{"HighThenNonLow", R"({"did":"\ud800\u0041"})", "lone surrogate in string at line 1 column 20"},
        Refused{"RawControlCharacter", "{\"did\":\"a\tb\"}", "control character in string at line 1 column 10"},
        Refused{"RawNewlineInString", "{\"did\":\"a\nb\"}", "control character in string at line 2 column 0"},
        Refused{"InvalidUtf8Byte", "{\"did\":\"\xFF\"}", "invalid UTF-8 in string at line 1 column 9"},
        Refused{"OverlongUtf8", "{\"did\":\"\xC0\x80\"}", "invalid UTF-8 in string at line 1 column 9"},
        Refused{"EncodedSurrogate", "{\"did\":\"\xED\xA0\x80\"}", "invalid UTF-8 in string at line 1 column 9"},
        Refused{"AboveUnicodeRange", "{\"did\":\"\xF4\x90\x80\x80\"}", "invalid UTF-8 in string at line 1 column 9"},
        Refused{"TruncatedUtf8", "{\"did\":\"\xE6\x97\"}", "invalid UTF-8 in string at line 1 column 9"},
        Refused{"InvalidUtf8InUnknownMember", "{\"x\":[\"\xFF\"]}", "invalid UTF-8 in string at line 1 column 8"},
        Refused{"LiteralCutByEnd", R"({"did":nul)", "EOF while parsing a value at line 1 column 10"},
        Refused{"MisspeltLiteral", with_record("tru3"), "invalid literal at line 1 column 121"},
        Refused{"LeadingZero", with_record("01"), "expected `,` or `}` at line 1 column 119"},
        Refused{"BareMinus", with_record("-]"), "invalid number at line 1 column 119"},
        Refused{"FractionWithoutDigits", with_record("1.}"), "invalid number at line 1 column 120"},
        Refused{"ExponentWithoutDigits", with_record("1e+}"), "invalid number at line 1 column 121"},
        Refused{"RecordNumberOutOfRange", with_record("[1e400]"), "number out of range at line 1 column 123"},
        Refused{"RecordObjectKeyNotString", with_record("{1:2}"), "key must be a string at line 1 column 119"},
        Refused{"UnknownMemberBadSyntax", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        Refused{"UnknownMemberObjectMissingColon", R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"}),
    [](const auto& info) { return std::string(info.param.name); });

// Special bytes at every offset, across the reader's 16- and 8-byte blocks.
TEST(DecodeStrings, SpecialsAtEveryOffset) {
    struct Special {
        const char* literal;  // as written in the body
        // The UTF-8 bytes the decoder must give for it.
        const char* decoded;
    };
    // Three escapes and two raw multi-byte characters; U+00E9 must decode to the same two bytes
    // whether raw or escaped.
    const Special specials[] = {{"\\n", "\n"},
                                {"\\\"", "\""},
                                {"\xC3\xA9", "\xC3\xA9"},
                                {"\\u00e9", "\xC3\xA9"},
                                {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}};
    // Pads of 0 to 39 bytes cover 16 + 16 + 8 positions. At a pad of 14 the four-byte character
    // takes bytes 14 to 17 of the string and so crosses a 16-byte boundary counted from its start.
    for (std::size_t before = 0; before < 40; ++before) {
        for (const Special& sp : specials) {
            const std::string pad(before, 'a');
            // The b behind the special shows that copying goes on at the right place after it.
            const std::string body = R"({"did":")" + pad + sp.literal + R"(b","time_us":1,"kind":"account"})";
            const auto r = decode_event(body);
            ASSERT_TRUE(r) << body << ": " << r.error().message;
            EXPECT_EQ(r->did, pad + sp.decoded + "b") << body;
        }
        const std::string bad = R"({"did":")" + std::string(before, 'a') + "\x01" +
                                R"(","time_us":1,"kind":"account"})";
        // Eight characters come before the string's content, so a pad of 5 puts the control byte
        // at column 14.
        EXPECT_EQ(decode_error(bad), "control character in string at line 1 column " + std::to_string(9 + before));
    }
}

// ---- nesting -----------------------------------------------------------------

TEST(DecodeNesting, RecordOneLevelTooDeep) {
    // The event and the commit are levels 1 and 2, so 125 record levels reach 127, which the
    // Records suite accepts, and 126 reach 128, which is refused. The record starts at column 118,
    // so its 126th bracket is at 118 + 125 = 243.
    const std::string deep = repeat("[", 126) + repeat("]", 126);
    EXPECT_EQ(decode_error(with_record(deep)), "recursion limit exceeded at line 1 column 243");
}

TEST(DecodeNesting, LimitCountsVariantObjects) {
    // event(1) + commit(2) + operation's one-member object(3).
    const std::string body =
        R"({"did":"d","time_us":1,"kind":"commit","commit":{"rev":"r","operation":{"create":null})";
    // The body stops after the variant object's own brace; this adds the remaining commit fields
    // and closes commit and event.
    const auto r = decode_event(body + ",\"collection\":\"c\",\"rkey\":\"k\"}}");
    ASSERT_TRUE(r) << r.error().message;
    // The object form gives the same value as the plain string would.
    EXPECT_EQ(r->commit->operation, Operation::create);
}

TEST(DecodeNesting, UnknownMembersSkipAnyDepth) {
    // The nesting limit applies to values the decoder keeps, not to skipped ones. Skipping with
    // one call per level would overflow a usual thread stack at this depth, so the skip must track
    // nesting without recursion.
    const std::size_t depth = 2'000'000;
    std::string body = R"({"did":"d","time_us":1,"x":)" + repeat("[", depth) + repeat("]", depth) + R"(,"y":)";
    // The opening piece is five bytes long, so depth / 5 = 400,000 objects open in 2,000,000
    // bytes, as many bytes as the opening brackets above.
    body += repeat(R"({"a":)", depth / 5) + "null" + repeat("}", depth / 5) + R"(,"kind":"identity"})";
    const auto r = decode_event(body);
    ASSERT_TRUE(r) << r.error().message;
    // Neither x nor y leaves a trace in the output.
    EXPECT_EQ(encode_event(*r), R"({"did":"d","time_us":1,"kind":"identity"})");
}

TEST(DecodeNesting, UnclosedDeepUnknownMemberIsAnError) {
    const std::size_t depth = 3'000'000;
    // Each repeat opens two levels, an array and an object, so 6,000,000 are open when the text
    // ends where a value is due. The column equals the body's size, 5 + 18,000,000, since the body
    // is one line.
    const std::string body = R"({"x":)" + repeat("[{\"a\":", depth);
    EXPECT_EQ(decode_error(body), "EOF while parsing a value at line 1 column " + std::to_string(body.size()));
    // The closing brace follows directly on the brackets, at 5 + 3,000,000 + 1 = depth + 6. It is
    // refused there because it cannot start an array element.
    EXPECT_EQ(decode_error(R"({"x":)" + repeat("[", depth) + "}"),
              "expected value at line 1 column " + std::to_string(depth + 6));
}

TEST(DecodeNesting, PositionalRecordsCountToo) {
    // event array(1) + commit array(2) + 125 levels in the record.
    const std::string record = repeat("[", 125) + repeat("]", 125);
    // In positional form cid needs its null so that the array lands in record's place.
    const std::string ok = R"(["d",1,"commit",["r","create","c","k",null,)" + record + "],null,null]";
    // On a failure the body is decoded again to print the reason.
    EXPECT_TRUE(decode_event(ok)) << decode_error(ok);
    // One more bracket comes first, at column 44, as level 3. The 126th is then at 44 + 125 = 169
    // and opens level 128.
    const std::string deeper = R"(["d",1,"commit",["r","create","c","k",null,[)" + record + "]],null,null]";
    EXPECT_EQ(decode_error(deeper), "recursion limit exceeded at line 1 column 169");
}

// ---- robustness ----------------------------------------------------------------

// Every cut of a valid body is refused, and damaged bodies never crash.
TEST(DecodeRobustness, TruncatedAndDamagedBodies) {
    // Between them the bodies use the object and positional forms, a variant object, an unknown
    // member, escapes, a surrogate pair and a negative exponent, so cuts and damage reach those
    // reading paths.
    const std::vector<std::string> bodies = {
        full_commit,
        R"(["did:twl:p",-3,"commit",["r","create","c","k",null,[1,{"z":"\u00e9\ud83d\ude00","a":-0.5e-3}]],null,[7,"d","t",null]])",
        R"({"did":"d","time_us":1,"kind":{"account":null},"account":{"seq":2,"did":"d","time":"t","active":true},"u":[{"v":[1,"\n"]}]})",
    };
    for (const std::string& body : bodies) {
        // Checks that the body is valid to begin with; a faulty one would make the truncation loop
        // pass for nothing.
        ASSERT_TRUE(decode_event(body)) << body;
        // n stops short of the full size. The last byte closes the outermost object or array, so a
        // shorter prefix is incomplete; n = 0 is the empty body.
        for (std::size_t n = 0; n < body.size(); ++n) {
            EXPECT_FALSE(decode_event(std::string_view(body).substr(0, n))) << body.substr(0, n);
        }
        for (std::size_t i = 0; i < body.size(); ++i) {
            // Quotes, backslash, brackets and comma can break the structure, a NUL is a raw
            // control character in a string, 0x80 is a UTF-8 continuation byte without a start,
            // and 0xF0 starts a four-byte sequence.
            for (const char c : {'\0', '"', '\\', '{', ']', ',', '\x80', '\xF0'}) {
                // Damage goes into a new copy, so each body tried has at most one changed byte.
                std::string damaged = body;
                damaged[i] = c;
                const auto r = decode_event(damaged);
                // Damage may leave a valid body: a brace put in place of the b in bafy just makes
                // another string. Then there is no fixed result to compare, so the test asks only
                // that the encoder's output decodes again.
                if (r) {
                    EXPECT_TRUE(decode_event(encode_event(*r))) << damaged;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tidewhirl
