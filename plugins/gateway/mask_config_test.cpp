/*
 * Feeds configuration text to MaskConfig and compares the result byte for byte. A table of inputs
 * and expected outputs drives one parameterised check, covering how a hidden name may be spelt,
 * which kinds of value are masked and what happens to text the scanner cannot follow. Two plain
 * tests handle text with nothing to hide and nesting far past the limit. A masked byte becomes one
 * asterisk and line breaks stay, so input and output have equal length.
 */
#include "plugins/gateway/mask_config.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "halvec/testing/case_name.h"

namespace halvec::gateway {
namespace {

struct MaskCase {
  const char* name;
  std::string in;
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MaskCase. Without it a failure would dump the object's raw bytes instead of the row's name.
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class MaskConfigTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskConfigTest, MasksOnlyKeyValues) {
  const MaskCase& c = GetParam();
  std::string got = MaskConfig(c.in);
  EXPECT_EQ(got, c.want);
  // Together with the check above, this also catches a mistake in the table: a row whose expected
  // text differs in length from its input fails even when MaskConfig returns exactly that text.
  EXPECT_EQ(got.size(), c.in.size());
}

// Delimiters such as quotes stay visible around a string, while a number, date or array is masked
// whole: the ten bytes of ["a", "b"] give ten asterisks. Escapes count as written, so a\"b gives
// four. Of five quotes ending a multi-line string, the last three close it and two belong to the
// value. Where scanning fails, masking starts at the beginning of that statement, name included.
// The literal holding the raw Kelvin sign is split after \xAA because the following e is a hex
// digit and would extend the escape.
const MaskCase kMaskCases[] = {
    {"sign key", "[Plugins.Auth]\nKey = \"0123456789abcdef\"\n", "[Plugins.Auth]\nKey = \"****************\"\n"},
    {"publish sign key", "[Plugins.Auth]\nPublishKey = \"0123456789abcdef\"\npublishkey = 'x'\n",
     "[Plugins.Auth]\nPublishKey = \"****************\"\npublishkey = '*'\n"},
    {"lower case, literal string", "[Plugins.Auth]\nkey = 'secret'\n", "[Plugins.Auth]\nkey = '******'\n"},
    {"upper case, no blanks", "[Plugins.Auth]\nKEY=\"s3\"\n", "[Plugins.Auth]\nKEY=\"**\"\n"},
    {"mixed case in another section", "[Plugins.Cluster]\nkEy = \"abc\"\nMaster = \"h:1\"\n",
     "[Plugins.Cluster]\nkEy = \"***\"\nMaster = \"h:1\"\n"},
    {"top level", "Key = \"abc\"\n", "Key = \"***\"\n"},
    {"dotted key", "[Plugins]\nAuth.Key = \"abc\"\n", "[Plugins]\nAuth.Key = \"***\"\n"},
    {"dotted key with blanks", "Plugins . Auth . key = \"abc\"\n", "Plugins . Auth . key = \"***\"\n"},
    {"quoted keys", "\"Key\" = \"a\"\n'KEY' = \"b\"\n", "\"Key\" = \"*\"\n'KEY' = \"*\"\n"},
    {"key spelt with an escape", "\"K\\u0065y\" = \"abc\"\n", "\"K\\u0065y\" = \"***\"\n"},
    {"Kelvin sign folds to k",
     "\"\\u212Aey\" = \"abc\"\n\"\xE2\x84\xAA"
     "ey\" = \"def\"\n",
     "\"\\u212Aey\" = \"***\"\n\"\xE2\x84\xAA"
     "ey\" = \"***\"\n"},
    {"inline table", "[Plugins]\nAuth = { Key = \"abc\", Suffix = \".flv\" }\n",
     "[Plugins]\nAuth = { Key = \"***\", Suffix = \".flv\" }\n"},
    {"nested inline tables", "A = { B = { key = \"zz\" }, C = \"key\" }\n",
     "A = { B = { key = \"**\" }, C = \"key\" }\n"},
    {"inline tables in an array", "Users = [ { Name = \"a\", Key = \"s1\" },\n  { key = \"s2\" } ]\n",
     "Users = [ { Name = \"a\", Key = \"**\" },\n  { key = \"**\" } ]\n"},
    {"table named key", "[Plugins.Auth.Key]\nValue = \"abc\"\n[Plugins.RTMP]\nListenAddr = \":1935\"\n",
     "[Plugins.Auth.Key]\nValue = \"***\"\n[Plugins.RTMP]\nListenAddr = \":1935\"\n"},
    {"array of tables", "[[Edges]]\nKey = \"e1\"\n[[Edges]]\nName = \"key\"\n",
     "[[Edges]]\nKey = \"**\"\n[[Edges]]\nName = \"key\"\n"},
    {"strings and names that only contain key",
     "Suffix = \"Key = abc\"\nPath = 'key'\nKeyFile = \"k1\"\nMyKey = \"k2\"\nkeys = \"k3\"\n",
     "Suffix = \"Key = abc\"\nPath = 'key'\nKeyFile = \"k1\"\nMyKey = \"k2\"\nkeys = \"k3\"\n"},
    {"comments stay", "# Key = \"old\"\nKey = \"abc\" # Key = \"x\"\n  # key\n",
     "# Key = \"old\"\nKey = \"***\" # Key = \"x\"\n  # key\n"},
    {"escaped quote", "Key = \"a\\\"b\"\nX = 1\n", "Key = \"****\"\nX = 1\n"},
    {"multi-line basic string keeps its lines", "Key = \"\"\"\nab\ncd\"\"\"\nX = \"y\"\n",
     "Key = \"\"\"\n**\n**\"\"\"\nX = \"y\"\n"},
    {"multi-line string ending in quotes", "Key = \"\"\"ab\"\"\"\"\"\nX = 1\n", "Key = \"\"\"****\"\"\"\nX = 1\n"},
    {"multi-line literal with quotes inside", "Key = '''a''b'''\n", "Key = '''****'''\n"},
    {"number", "Key = 12345\nY = 2\n", "Key = *****\nY = 2\n"},
    {"array value", "Key = [\"a\", \"b\"] # c\n", "Key = ********** # c\n"},
    {"array over lines", "Key = [\n  \"a\",\n  \"b\",\n]\n", "Key = *\n******\n******\n*\n"},
    {"date with a blank", "Key = 1979-05-27 07:32:00Z\n", "Key = ********************\n"},
    {"CRLF line breaks", "[Plugins.Auth]\r\nKey = \"abc\"\r\nListenAddr = \":1\"\r\n",
     "[Plugins.Auth]\r\nKey = \"***\"\r\nListenAddr = \":1\"\r\n"},
    {"no final line break", "Key = \"abc\"", "Key = \"***\""},
    {"byte order mark", "\xEF\xBB\xBFKey = \"abc\"\n", "\xEF\xBB\xBFKey = \"***\"\n"},
    {"unterminated string hides the rest", "ListenAddr = \":1\"\nKey = \"abc\nOther = 1\n",
     "ListenAddr = \":1\"\n**********\n*********\n"},
    {"api token", "[Plugins.GateWay]\nListenAddr = \":8000\"\nToken = \"s3cret\"\n",
     "[Plugins.GateWay]\nListenAddr = \":8000\"\nToken = \"******\"\n"},
    {"token in any case and with the Kelvin sign", "TOKEN = \"ab\"\n\"to\\u212Aen\" = \"cd\"\ntoKen = 'ef'\n",
     "TOKEN = \"**\"\n\"to\\u212Aen\" = \"**\"\ntoKen = '**'\n"},
    {"names that only contain token", "Tokens = \"a\"\nMyToken = \"b\"\nTok = \"c\"\n",
     "Tokens = \"a\"\nMyToken = \"b\"\nTok = \"c\"\n"},
    {"unknown syntax hides the rest", "A = 1\n= 2\nKey = \"abc\"\n", "A = 1\n***\n***********\n"},
};

// The last argument builds the test names, since GoogleTest accepts only letters, digits and
// underscores there and the rows' names contain blanks and commas.
INSTANTIATE_TEST_SUITE_P(Cases, MaskConfigTest, ::testing::ValuesIn(kMaskCases), halvec::testing::CaseName());

// A real configuration without a key comes back byte for byte, comments,
// blank lines and odd spacing included.
TEST(MaskConfig, FileWithoutKeyUnchanged) {
  // The values include a float, a boolean and an array mixing both quote styles. If the scanner
  // failed to recognise one of them, it would hide everything from there on and the comparison
  // would fail.
  const std::string raw =
      "# halvec\n\n[Plugins.RTMP]\nListenAddr = \":1935\"   # publishers\n\n"
      "[Plugins.GateWay]\n\tListenAddr=\"127.0.0.1:8081\"\n[Plugins.Record]\nPath = \"./resource\"\n"
      "[Plugins.Auth]\nSuffix = [ \"flv\", 'ws' ]\nn = 1.5e3\nb = true\n";
  EXPECT_EQ(MaskConfig(raw), raw);
}

// Values nested deeper than any configuration the server can load are not
// followed: the rest is hidden, and the scanner does not run out of stack.
TEST(MaskConfig, DeepNestingHidesTheRest) {
  struct Case {
    const char* name;
    std::string open;
  } cases[] = {{"arrays", "["}, {"inline tables", "{ a = "}};
  for (const auto& c : cases) {
    std::string nested;
    // The openings are never closed. 300000 of them is deep enough that a scanner recursing once
    // per level without a limit would be likely to exhaust its stack.
    for (int i = 0; i < 300000; ++i) nested += c.open;
    std::string raw = "Name = \"n\"\nKey = " + nested + "\"abc\"\n";
    // The first line, Name = "n" with its line break, is 11 bytes and stays readable. Everything
    // after it is masked, the name Key included, because the statement could not be scanned to its
    // end.
    std::string want = "Name = \"n\"\n" + std::string(raw.size() - 11, '*');
    // The final byte of the input is a line break, which masking keeps, so the last asterisk is
    // turned back into one.
    want.back() = '\n';
    EXPECT_EQ(MaskConfig(raw), want) << c.name;
  }
  // Nesting within the limit is followed as before.
  std::string raw = "Key = " + std::string(200, '[') + "1" + std::string(200, ']') + "\nA = 1\n";
  // 200 opening brackets, one digit and 200 closing brackets make 401 masked bytes. That Key and
  // the line after it stay readable shows the array was scanned to its end.
  std::string want = "Key = " + std::string(401, '*') + "\nA = 1\n";
  EXPECT_EQ(MaskConfig(raw), want);
}

}  // namespace
}  // namespace halvec::gateway
