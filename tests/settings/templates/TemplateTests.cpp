/*
 * Checks the way from template XML to compiled item records, and on to the stores and detached
 * copies made from them. Compile runs the parser and TemplateCompiler directly for the language
 * cases, while the library tests go through TemplateLibrary, whose loads add up and whose compiled
 * roots are compared by pointer to show caching. Results are mostly compared as DumpTemplate text,
 * so a change of the dump format breaks expected strings here and in the embedded .dump samples. A
 * root must be selected before a store is made from the library. The last test repeats load,
 * compile and copy while allocations fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TreeText.h"
#include "com/QKComModule.h"
#include "io/MemoryStreams.h"
#include "platform/XmlDom.h"
#include "qkcrt/QKComSupport.h"
#include "settings/items/SettingsStore.h"
#include "settings/templates/DetachedItemTemplate.h"
#include "settings/templates/TemplateCompiler.h"
#include "settings/templates/TemplateLibrary.h"
#include "support/FailAllocations.h"
#include "support/StringStream.h"
#include "TemplateDump.h"

namespace qk::settings {
namespace {

// One embedded file. The length comes from size, so the bytes may contain zeros and need no
// terminator.
struct SampleFile {
  const char* name;
  const unsigned char* bytes;
  size_t size;
};
#include "template_samples.inc"

using test::DumpTemplate;

// An unknown name records a test failure and gives an empty string, so the caller goes on and its
// load fails as well.
std::string SampleText(const std::string& name) {
  for (const SampleFile& f : kSampleFiles)
    if (name == f.name) return std::string(reinterpret_cast<const char*>(f.bytes), f.size);
  ADD_FAILURE() << "no sample " << name;
  return {};
}

// Turns each byte into one UTF-16 unit without decoding, so the text must be plain ASCII.
// Characters beyond that have to be written as character references in the XML.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The library is reference counted, so the smart pointer gives back its one reference instead of
// deleting the object.
struct LibraryRelease {
  void operator()(TemplateLibrary* library) const {
    if (library) library->Release();
  }
};
using LibraryPtr = std::unique_ptr<TemplateLibrary, LibraryRelease>;

LibraryPtr NewLibrary() {
  LibraryPtr library(TemplateLibrary::Create());
  EXPECT_NE(library, nullptr);
  return library;
}

HRESULT LoadText(TemplateLibrary* library, const std::string& xml) {
  const std::u16string text = Widen(xml);
  return library->LoadFromText(text.data(), text.size());
}

std::string Wrap(const std::string& body) { return "<CabTemplate>" + body + "</CabTemplate>"; }

// The dump of the Root with this id, or "invalid" with the compiler's text.
std::string Compile(const std::string& xml, const std::u16string& id = u"") {
  // The records are dumped while the document and the compiled template are still in scope, so the
  // returned string depends on neither.
  const std::u16string text = Widen(xml);
  XmlDocument doc;
  EXPECT_EQ(doc.ParseText(text.data(), text.size()), S_OK) << xml;
  // Stays empty for a document without a root element; the compiler then gets no parents to
  // search.
  QKVector<const XmlElement*> roots;
  if (doc.Root()) roots.push_back(doc.Root());
  CompiledTemplate compiled;
  // Only the compiler's own verdict on a template becomes text. Any other exception leaves the
  // function and fails the test.
  try {
    TemplateCompiler::Compile(roots, id, compiled);
  } catch (const std::invalid_argument& e) {
    return std::string("invalid: ") + e.what();
  }
  return DumpTemplate(compiled.Root());
}

// ---- The samples: every element and attribute, merged loads, encodings ----

// What a library built from the dump file's "# load:" list gives for each "== id" section: the
// compiled dump and the tree of a store made from it (or "!! invalid").
std::string Actual(const std::string& expected, bool asText) {
  // The expected text doubles as the script: only its "# load:" and "== " lines are read, and they
  // are copied to the output. All other lines are produced anew, so comparing output with input
  // checks them.
  std::istringstream in(expected);
  std::string line, out;
  // One library serves the whole script, so a section sees the files of every "# load:" line above
  // it.
  LibraryPtr library = NewLibrary();
  while (std::getline(in, line)) {
    if (line.rfind("# load:", 0) == 0) {
      out += line + "\n";
      std::istringstream files(line.substr(7));
      std::string file;
      while (files >> file) {
        const std::string bytes = SampleText(file);
        HRESULT hr;
        // A sample that declares ISO-8859-1 is passed as bytes in both passes, which leaves the
        // decoding to the parser. Widen would not decode it.
        if (asText && bytes.find("ISO-8859-1") == std::string::npos) {
          hr = LoadText(library.get(), bytes);
        } else {
          hr = library->LoadFromBuffer(bytes.data(), bytes.size());
        }
        EXPECT_EQ(hr, S_OK) << file;
      }
    } else if (line.rfind("== ", 0) == 0) {
      out += line + "\n";
      const std::u16string id = Widen(line.substr(3));
      const ItemTemplate* root = library->GetItemSet(id.c_str());
      if (root == nullptr) {
        out += "!! invalid\n";
        // An id that gives no item set must also be refused as a selection.
        EXPECT_EQ(library->SelectRootItemSet(id.c_str()), E_FAIL);
        continue;
      }
      out += DumpTemplate(root);
      EXPECT_EQ(library->SelectRootItemSet(id.c_str()), S_OK);
      // The same pointer shows that selecting reused the compilation made by GetItemSet a few
      // lines above.
      EXPECT_EQ(library->GetRootItemSet(), root);
      // The store is built on the root selected just before; without a selection no store would be
      // made.
      SettingsStore* store = SettingsStore::CreateFromTemplate(library->NewTemplateRef());
      EXPECT_NE(store, nullptr);
      if (store != nullptr) {
        // Bytes past ASCII as escapes, so that the expected files stay plain text.
        std::string text;
        // The unsigned type matters: a plain char may be negative, which would pass the test
        // against 0x80 and print as eight hex digits.
        for (unsigned char ch : tree::TextOf(store->LockRoot())) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02X", ch);
          text += ch < 0x80 ? std::string(1, static_cast<char>(ch)) : std::string(escape);
        }
        out += "-- store " + text + "\n";
        // The lock taken by LockRoot in the loop header is given back before the store is
        // released.
        store->UnlockRoot();
        store->Release();
      }
    }
  }
  return out;
}

// Runs every .dump sample twice, once loading from bytes and once from text, and expects the same
// result from both.
TEST(TemplateSamples, CompileToTheExpectedDumpAndStoresHoldTheDefaults) {
  int checked = 0;
  for (const SampleFile& f : kSampleFiles) {
    const std::string name = f.name;
    // The length is tested first because size() - 5 would wrap around for a shorter name.
    if (name.size() < 5 || name.substr(name.size() - 5) != ".dump") continue;
    const std::string expected(reinterpret_cast<const char*>(f.bytes), f.size);
    const std::string fromBytes = Actual(expected, false);
    // With this variable set, the dumps actually produced are written to that directory under the
    // samples' names, where they can be compared with or replace the expected files.
    if (const char* dir = std::getenv("QK_TEMPLATE_DUMP_DIR")) std::ofstream(std::string(dir) + "/" + name) << fromBytes;
    EXPECT_EQ(fromBytes, expected) << name;
    EXPECT_EQ(Actual(expected, true), expected) << name << " loaded as text";
    ++checked;
  }
  // Guards against a sample list that lost its dumps, in which case the loop would pass without
  // checking anything. Adding a dump sample means raising this number.
  EXPECT_EQ(checked, 3);
}

// ---- The language: focused cases ----

TEST(TemplateCompiler, DottedNamesBuildImplicitDictionaries) {
  // The ItemSet is left open here; the loop below closes it after adding the items of the case.
  const std::string set = R"(<Root type="Dictionary" itemSet="s"/><ItemSet id="s">)";
  // An empty component stops an item unless it is the last one. In the fourth case ".a" builds
  // nothing and "a..b" leaves an empty dictionary "a" with count=0, while "t." in the fifth gives
  // "t" a member with an empty name. Equal plain names are not merged: both "d" entries stay, in
  // order.
  const struct {
    const char* items;
    const char* dump;
  } kCases[] = {
      {R"(<Item id="view.zoom" type="Int"/><Item id="view.mode" type="Int"/>)",
       "<unnamed> Dictionary count=1 members#1\n"
       "  \"view\" Dictionary count=2 members#2\n    \"zoom\" Int =0\n    \"mode\" Int =0\n"},
      // An explicit member of the first component's name drops the dotted item...
      {R"(<Item id="view" type="Int"/><Item id="view.zoom" type="Int"/>)",
       "<unnamed> Dictionary count=1 members#1\n  \"view\" Int =0\n"},
      // ...declared after it, it is a second entry of that name.
      {R"(<Item id="view.zoom" type="Int"/><Item id="view" type="Int"/>)",
       "<unnamed> Dictionary count=2 members#1\n"
       "  \"view\" Dictionary count=1 members#2\n    \"zoom\" Int =0\n  \"view\" Int =0\n"},
      {R"(<Item id=".a" type="Int"/><Item id="a..b" type="Int"/><Item id="k" type="Int"/>)",
       "<unnamed> Dictionary count=2 members#1\n"
       "  \"a\" Dictionary count=0 members#2\n  \"k\" Int =0\n"},
      {R"(<Item id="t." type="Int"/>)",
       "<unnamed> Dictionary count=1 members#1\n  \"t\" Dictionary count=1 members#2\n    \"\" Int =0\n"},
      {R"(<Item id="d" type="Int" defVal="1"/><Item id="d" type="Int" defVal="2"/>)",
       "<unnamed> Dictionary count=2 members#1\n  \"d\" Int =1\n  \"d\" Int =2\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Compile(Wrap(set + c.items + "</ItemSet>")), c.dump) << c.items;
}

TEST(TemplateCompiler, TypeWordsBooleansAndDefaults) {
  // Type words and "true" are matched with their case, so "bool" skips the item and "TRUE" reads
  // as false. Numbers stop at the first character that doesn't fit, so "12abc" gives 12. A value
  // out of range gives 0 and not the nearest limit: 2147483648 is 0 as Int, and 1e400 is 0 as
  // Double although "-Infinity" is accepted.
  const struct {
    const char* item;
    const char* line;  // the member's line; empty when the item is skipped
  } kCases[] = {
      {R"(type="Bool" defVal="true")", "Bool =true"},
      {R"(type="dt_Bool" defVal="1")", "Bool =true"},
      {R"(type="Bool" defVal="yes")", "Bool =false"},
      {R"(type="Bool" defVal="TRUE")", "Bool =false"},
      {R"(type="bool" defVal="1")", ""},
      {R"(type="dt_bool")", ""},
      {R"(type="Int" defVal="12abc")", "Int =12"},
      {R"(type="Int" defVal=" -2147483648")", "Int =-2147483648"},
      {R"(type="Int" defVal="2147483648")", "Int =0"},
      {R"(type="Int" defVal="99999999999")", "Int =0"},
      {R"(type="Int64" defVal="99999999999")", "Int64 =99999999999"},
      {R"(type="Int64" defVal="-9223372036854775808")", "Int64 =-9223372036854775808"},
      {R"(type="Int64" defVal="9223372036854775808")", "Int64 =0"},
      {R"(type="Double" defVal="1.5e3x")", "Double =1500"},
      {R"(type="Double" defVal="0x1.8p1")", "Double =3"},
      {R"(type="Double" defVal="1e400")", "Double =0"},
      {R"(type="Double" defVal="-Infinity")", "Double =-inf"},
      {R"(type="Double" defVal="abc")", "Double =0"},
      {R"(type="Double" defVal="+-5")", "Double =0"},
      {R"(type="Double" defVal="0x-1")", "Double =0"},
      {R"(type="Double" defVal="-.5e1")", "Double =-5"},
      {R"(type="Double" defVal="1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001")",
       "Double =1e+198"},
      {R"(type="Int" defVal="--5")", "Int =0"},
      {R"(type="String" defVal="a&lt;b")", "String =\"a<b\""},
      {R"(type="String")", "String =\"\""},
      {R"(type="Stream" defVal="5")", "Stream"},
      {R"(type="dt_IUnknown" temp="1" loose="1")", "IUnknown temp loose"},
      {R"(type="Container")", "Container"},
  };
  for (const auto& c : kCases) {
    // The second item "y" shows that a skipped "x" takes only itself away: the count drops from 2
    // to 1 and "y" is still compiled. It also keeps the set from being empty, which would make the
    // whole template invalid.
    const std::string dump = Compile(Wrap(std::string(R"(<Root type="Dictionary" itemSet="s"/><ItemSet id="s"><Item id="x" )") +
                                          c.item + R"(/><Item id="y" type="Int"/></ItemSet>)"));
    const std::string expected = *c.line ? std::string("  \"x\" ") + c.line + "\n" : "";
    EXPECT_EQ(dump, "<unnamed> Dictionary count=" + std::string(*c.line ? "2" : "1") + " members#1\n" + expected +
                        "  \"y\" Int =0\n")
        << c.item;
  }
}

TEST(TemplateCompiler, ValueSpecifications) {
  // Kind 0 has no ranges, kind 1 starts with the inclusive ones and kind 2 has exclusive ones
  // only. The separator appears just where exclusive ranges follow inclusive ones, as in "(3,4)
  // sep (5,6)". The word "exclusive" is matched with its case, so "Exclusive" gives an ordinary
  // range of kind 1.
  const struct {
    const char* spec;
    const char* text;
  } kCases[] = {
      {"", " spec#1 kind=0 []"},
      {R"(<Range org="1" end="2"/><Range org="3" end="4"/><Range type="exclusive" org="5" end="6"/>)",
       " spec#1 kind=1 [(1,2) (3,4) sep (5,6) end]"},
      {R"(<Range type="exclusive" org="5" end="6"/>)", " spec#1 kind=2 [(5,6) end]"},
      {R"(<Range type="Exclusive" org="5" end="6"/>)", " spec#1 kind=1 [(5,6) end]"},
      // Missing bounds leave the range open; a range error keeps the previous range's bound.
      {R"(<Range end="1"/><Range org="2"/><Range org="1e999" end="-1e999"/><Range org="3" end="1e999"/>)",
       " spec#1 kind=1 [(-inf,1) (2,inf) (2,inf) (3,inf) end]"},
      {R"(<Range org="x" end="7 "/>)", " spec#1 kind=1 [(0,7) end]"},
  };
  // The specification is declared before the Root and the set that name it, and the item is a
  // Double so that its line shows both a default and the ranges.
  for (const auto& c : kCases) {
    const std::string dump = Compile(Wrap(std::string(R"(<ValueSpec id="v">)") + c.spec +
                                          R"(</ValueSpec><Root type="Dictionary" itemSet="s"/>)"
                                          R"(<ItemSet id="s"><Item id="x" type="Double" valueSpec="v"/></ItemSet>)"));
    EXPECT_EQ(dump, std::string("<unnamed> Dictionary count=1 members#1\n  \"x\" Double =0") + c.text + "\n") << c.spec;
  }
}

TEST(TemplateCompiler, NamedCases) {
  // The second "Low" replaces the value of the first, so Low=1. "Bad" is out of range and "None"
  // has no value, and both become 0. The Case without a name ends the list, which is why "After"
  // is missing. In "w" the reference to a missing set comes last and leaves no cases at all, and
  // an unknown specification leaves "d" without any.
  const std::string dump = Compile(Wrap(R"(
    <ValueSpecNamed id="n"><Case name="Low" value="0"/><Case name="High" value="2"/><Case name="Low" value="1"/>
      <Case name="Bad" value="1e999"/><Case name="None"/><Case value="7"/><Case name="After" value="9"/></ValueSpecNamed>
    <ValueSpec id="v"><ValueSpecNamedRef id="n"/></ValueSpec>
    <ValueSpec id="w"><ValueSpecNamedRef id="n"/><ValueSpecNamedRef id="missing"/></ValueSpec>
    <Root type="Dictionary" itemSet="s"/>
    <ItemSet id="s"><Item id="a" type="Int" valueSpec="v"/><Item id="b" type="Int64" valueSpec="v"/>
      <Item id="c" type="Int" valueSpec="w"/><Item id="d" type="Int" valueSpec="unknown"/></ItemSet>)"));
  // "a" and "b" show the same spec#1 although their types differ, so a specification is compiled
  // once and shared. The cases stand in the order of the table, not in that of the XML.
  EXPECT_EQ(dump,
            "<unnamed> Dictionary count=4 members#1\n"
            "  \"a\" Int =0 spec#1 kind=0 [] cases#1{Bad=0,Low=1,High=2,None=0}\n"
            "  \"b\" Int64 =0 spec#1\n"
            "  \"c\" Int =0 spec#2 kind=0 []\n"
            "  \"d\" Int =0\n");
}

TEST(TemplateCompiler, ItemSetsAreCompiledOnceAndShared) {
  // Numbers follow the order of printing: the root's array is 1, the included "base" is 2 and
  // "inner" is 3. Every later use of "inner" must then read "members#3 (again)". The dictionary
  // made for "win.extra" is a new array, number 4, holding an inline entry for "inner" and then
  // "extra", hence count=2.
  const std::string dump = Compile(Wrap(R"(
    <ItemSet id="inner"><Item id="k" type="Int"/></ItemSet>
    <ItemSet id="base"><Item id="win" type="Dictionary" itemSet="inner"/><Item id="q" type="Int"/></ItemSet>
    <ItemSet id="s">
      <Item id="one" type="Dictionary" itemSet="inner"/>
      <Item id="two" type="Dictionary" itemSet="inner"/>
      <Item id="list" type="Array" itemSet="inner"/>
      <Item id="win.extra" type="Int"/>
      <ItemSetRef id="base"/>
    </ItemSet>
    <Root type="Dictionary" itemSet="s"/>)"));
  // ItemSetRef entries come first; the implicit "win" begins with the included dictionary's members.
  EXPECT_EQ(dump,
            "<unnamed> Dictionary count=5 members#1\n"
            "  <inline> Dictionary inline count=2 members#2\n"
            "    \"win\" Dictionary count=1 members#3\n"
            "      \"k\" Int =0\n"
            "    \"q\" Int =0\n"
            "  \"one\" Dictionary count=1 members#3 (again)\n"
            "  \"two\" Dictionary count=1 members#3 (again)\n"
            "  \"list\" Array members#3 (again)\n"
            "  \"win\" Dictionary count=2 members#4\n"
            "    <inline> Dictionary inline count=1 members#3 (again)\n"
            "    \"extra\" Int =0\n");
}

TEST(TemplateCompiler, InvalidTemplatesRaiseTheInvalidArgumentText) {
  // All of these end in the same text. In the fifth the item's type is unknown, so the item is
  // skipped and its set counts as having no members. The sixth fails only by the small "d" in the
  // Root's type.
  const char* kCases[] = {
      "",                                                                   // no Root
      R"(<Root type="Int"/>)",                                              // not a Dictionary
      R"(<Root type="Dictionary"/>)",                                       // no members
      R"(<Root type="Dictionary" itemSet="missing"/>)",
      R"(<Root type="Dictionary" itemSet="e"/><ItemSet id="e"><Item type="nope"/></ItemSet>)",
      R"(<Root type="dictionary" itemSet="s"/><ItemSet id="s"><Item id="a" type="Int"/></ItemSet>)",
      // Sets that reach themselves, directly or through others.
      R"(<Root type="Dictionary" itemSet="s"/><ItemSet id="s"><Item id="me" type="Dictionary" itemSet="s"/></ItemSet>)",
      R"(<Root type="Dictionary" itemSet="s"/><ItemSet id="s"><ItemSetRef id="s"/><Item id="a" type="Int"/></ItemSet>)",
      R"(<Root type="Dictionary" itemSet="a"/><ItemSet id="a"><Item id="x" type="Array" itemSet="b"/></ItemSet>
         <ItemSet id="b"><ItemSetRef id="a"/></ItemSet>)",
  };
  for (const char* body : kCases) EXPECT_EQ(Compile(Wrap(body)), "invalid: Invalid CAB XML template") << body;
}

TEST(TemplateCompiler, NestingIsBounded) {
  // Builds sets + 1 item sets, s0 to s<sets>, each holding a dictionary over the next and the last
  // holding an Int. With sets = 2, s0 leads to s1 and s1 to s2.
  auto chain = [](int sets) {
    std::string body = R"(<Root type="Dictionary" itemSet="s0"/>)";
    for (int i = 0; i < sets; ++i)
      body += "<ItemSet id=\"s" + std::to_string(i) + "\"><Item id=\"n\" type=\"Dictionary\" itemSet=\"s" +
              std::to_string(i + 1) + "\"/></ItemSet>";
    return Wrap(body + "<ItemSet id=\"s" + std::to_string(sets) + "\"><Item id=\"v\" type=\"Int\"/></ItemSet>");
  };
  // rfind with position 0 asks whether the text starts with "invalid". The two calls lie on either
  // side of the limit but don't fix its exact value.
  EXPECT_NE(Compile(chain(kMaxTemplateNesting - 1)).rfind("invalid", 0), 0u);
  EXPECT_EQ(Compile(chain(kMaxTemplateNesting + 5)), "invalid: Invalid CAB XML template");
  // Gives "a.a.a." and so on, with 10000 names and an empty last component. Dots nest dictionaries
  // without any further item set, so the limit has to hold for them as well.
  std::string dotted(20000, '.');
  for (size_t i = 0; i < dotted.size(); i += 2) dotted[i] = 'a';
  EXPECT_EQ(Compile(Wrap(R"(<Root type="Dictionary" itemSet="s"/><ItemSet id="s"><Item id=")" + dotted +
                         R"(" type="Int"/></ItemSet>)")),
            "invalid: Invalid CAB XML template");
}

// ---- The library ----

TEST(TemplateLibrary, DocumentTypeDeclarationsAreRefused) {
  // The refusal must not depend on what the declaration contains: it is the same for a bare one,
  // for nested entities that would expand to a thousand characters, and for references to outside
  // files.
  const char* kDocs[] = {
      R"(<!DOCTYPE CabTemplate><CabTemplate/>)",
      R"(<?xml version="1.0"?><!-- c --><!DOCTYPE CabTemplate [<!ENTITY e "x">]><CabTemplate/>)",
      R"(<!DOCTYPE CabTemplate [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
         <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>
         <CabTemplate><ItemSet id="s"><Item id="x" type="String" defVal="&c;"/></ItemSet>
         <Root type="Dictionary" itemSet="s"/></CabTemplate>)",
      R"(<!DOCTYPE CabTemplate SYSTEM "file:///nonexistent/canary.dtd"><CabTemplate/>)",
      R"(<!DOCTYPE CabTemplate [<!ENTITY ext SYSTEM "file:///etc/hostname">]><CabTemplate><Root id="&ext;"/></CabTemplate>)",
  };
  for (const char* doc : kDocs) {
    // A new library for each document, so the null item set below can't be explained by an earlier
    // load.
    LibraryPtr library = NewLibrary();
    EXPECT_EQ(LoadText(library.get(), doc), platform::kXmlDocumentTypeRefused) << doc;
    const std::string bytes = doc;
    EXPECT_EQ(library->LoadFromBuffer(bytes.data(), bytes.size()), platform::kXmlDocumentTypeRefused) << doc;
    EXPECT_EQ(library->GetItemSet(nullptr), nullptr);
    // UTF-16 bytes with a byte order mark.
    std::string utf16 = "\xFF\xFE";
    // Each ASCII character is followed by a zero byte, which is UTF-16 in little-endian order as
    // the mark FF FE announces. The braces are needed: with parentheses ch would be taken as a
    // repeat count.
    for (char ch : bytes) utf16 += std::string{ch, 0};
    EXPECT_EQ(library->LoadFromBuffer(utf16.data(), utf16.size()), platform::kXmlDocumentTypeRefused) << doc;
  }
}

// The parser's process-wide state (libxml2's globals, the MSXML modules and class objects) is released
// by exit routines; a process that parsed ends normally with its own exit code.
TEST(XmlSeamDeathTest, AProcessThatParsedEndsWithItsExitCode) {
  // The statement runs in a child process. The library is reset by hand because std::exit doesn't
  // destroy local objects. Exit code 7 can't be mistaken for an ordinary success or for the 1 of a
  // failed load, and a crash in an exit routine would not give 7.
  EXPECT_EXIT(
      {
        LibraryPtr library = NewLibrary();
        const HRESULT hr = LoadText(library.get(), SampleText("merge_b.xml"));
        library.reset();
        std::exit(hr == S_OK ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
}

TEST(TemplateLibrary, MalformedDocumentsChangeNothing) {
  LibraryPtr library = NewLibrary();
  // Loads well by itself, but its Root needs the set "top", which only merge_b.xml brings. That
  // makes it visible whether a bad document left a "top" behind.
  const std::string good = SampleText("merge_a.xml") ;
  ASSERT_EQ(library->LoadFromBuffer(good.data(), good.size()), S_OK);
  const char* kBad[] = {
      "", "<CabTemplate>", "<CabTemplate><ItemSet id='top'></CabTemplate>", "not xml",
      "<CabTemplate a='1' a='2'/>", "<CabTemplate>&undefined;</CabTemplate>",
      "<CabTemplate/><CabTemplate/>",
  };
  for (const char* bad : kBad) {
    // E_INVALIDARG is kept for a well-formed document with the wrong root element, so a parse
    // error must report a different code.
    const HRESULT hr = LoadText(library.get(), bad);
    EXPECT_TRUE(FAILED(hr)) << bad;
    EXPECT_NE(hr, E_INVALIDARG) << bad;
  }
  // Well formed, but without CabTemplate as the document element.
  EXPECT_EQ(LoadText(library.get(), "<Other><ItemSet id='top'><Item id='a' type='Int'/></ItemSet></Other>"), E_INVALIDARG);
  // None of them added the "top" set that merge_a.xml's Root needs.
  EXPECT_EQ(library->GetItemSet(nullptr), nullptr);
  EXPECT_EQ(library->SelectRootItemSet(nullptr), E_FAIL);
  // A failed compile is not cached: the set arrives with a later load.
  ASSERT_EQ(LoadText(library.get(), SampleText("merge_b.xml")), S_OK);
  // The same request failed above and succeeds now. A null and an empty id mean the same Root and
  // give the same compiled records.
  const ItemTemplate* root = library->GetItemSet(nullptr);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(library->GetItemSet(u""), root);
  EXPECT_EQ(library->GetItemSet(nullptr), root);
}

TEST(TemplateLibrary, IdsAreComparedAsTextNeverAsExpressions) {
  // Both ids and queries contain quotes and operators of path expressions. The id "x' or @id='b"
  // must find the Root with exactly that text and give "literal"; read as an expression it would
  // match "b" instead.
  const std::string xml = Wrap(R"(
    <ItemSet id="a"><Item id="which" type="String" defVal="a"/></ItemSet>
    <ItemSet id="b"><Item id="which" type="String" defVal="b"/></ItemSet>
    <ItemSet id="x' or @id='b"><Item id="which" type="String" defVal="literal"/></ItemSet>
    <Root id="a" type="Dictionary" itemSet="a"/>
    <Root id="b" type="Dictionary" itemSet="b"/>
    <Root id="x' or @id='b" type="Dictionary" itemSet="x' or @id='b"/>
    <Root id='q"q' type="Dictionary" itemSet="b"/>)");
  LibraryPtr library = NewLibrary();
  ASSERT_EQ(LoadText(library.get(), xml), S_OK);
  const struct {
    const char16_t* id;
    const char* which;  // null: no such Root
  } kCases[] = {
      {u"a", "a"},
      {u"b", "b"},
      {u"x' or @id='b", "literal"},
      {u"q\"q", "b"},
      {u"zz' or @id='a", nullptr},
      {u"a' or '1'='1", nullptr},
      {u"*", nullptr},
      {u"a]|//Root[@id='b", nullptr},
      {u"A", nullptr},
  };
  for (const auto& c : kCases) {
    const ItemTemplate* root = library->GetItemSet(c.id);
    if (c.which == nullptr) {
      EXPECT_EQ(root, nullptr) << test::Narrow(c.id);
      continue;
    }
    ASSERT_NE(root, nullptr) << test::Narrow(c.id);
    // Each set names itself in the default of its first member, so this text tells which set the
    // Root was compiled from. The Root with the id q"q uses the set "b", hence "b".
    EXPECT_EQ(test::Narrow(root->Children()[0].DefaultText()), c.which) << test::Narrow(c.id);
  }
}

TEST(TemplateLibrary, LoadsMergeAndTheFirstDefinitionWins) {
  LibraryPtr library = NewLibrary();
  // The order of the two loads matters: the expected "first" is the definition that was loaded
  // earlier.
  ASSERT_EQ(LoadText(library.get(), SampleText("merge_a.xml")), S_OK);
  ASSERT_EQ(LoadText(library.get(), SampleText("merge_b.xml")), S_OK);
  const ItemTemplate* root = library->GetItemSet(nullptr);
  ASSERT_NE(root, nullptr);
  const ItemTemplate* from = root->FindChildByName(u"from", 4);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(test::Narrow(from->DefaultText()), "first");
  const ItemTemplate* level = root->FindChildByName(u"level", 5);
  ASSERT_NE(level, nullptr);
  // The limit comes from the compiled value specification: 100 is still allowed and 101 is not.
  EXPECT_TRUE(ValueCheck(level, 100));
  EXPECT_FALSE(ValueCheck(level, 101));
}

TEST(TemplateLibrary, SourcesTextBuffersAndStreams) {
  const std::string xml = SampleText("merge_b.xml");
  // A UTF-16 buffer that begins with "<?" is text of length / 2 units (a trailing odd byte is dropped).
  std::u16string wide = Widen(xml);
  // Takes the units as raw bytes in the machine's own order, without a byte order mark.
  std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  utf16 += 'x';
  LibraryPtr a = NewLibrary();
  ASSERT_EQ(a->LoadFromBuffer(utf16.data(), utf16.size()), S_OK);
  EXPECT_NE(a->GetItemSet(u"second"), nullptr);
  // UTF-8 bytes with a byte order mark go through the parser's detection.
  const std::string utf8 = "\xEF\xBB\xBF" + xml;
  LibraryPtr b = NewLibrary();
  ASSERT_EQ(b->LoadFromBuffer(utf8.data(), utf8.size()), S_OK);
  EXPECT_NE(b->GetItemSet(u"second"), nullptr);
  // A stream left at its end is read from its start.
  std::string bytes = xml;
  io::MemoryStream stream;
  ASSERT_EQ(stream.Open(bytes.data(), static_cast<int64_t>(bytes.size()), 1), io::kOk);
  // Without a rewind in LoadFromStream there would be nothing left to read from here.
  ASSERT_EQ(stream.Seek(io::kSeekEnd, 0), io::kOk);
  LibraryPtr c = NewLibrary();
  ASSERT_EQ(c->LoadFromStream(&stream), S_OK);
  EXPECT_NE(c->GetItemSet(u"second"), nullptr);
  stream.Close();
  // Null sources.
  EXPECT_EQ(c->LoadFromText(nullptr, 0), E_POINTER);
  EXPECT_EQ(c->LoadFromStream(nullptr), E_POINTER);
  // A null buffer is refused by its pointer even when the length claims four bytes.
  EXPECT_EQ(c->LoadFromBuffer(nullptr, 4), E_POINTER);
}

// The library is its own scriptable object: one interface under its three ids, Load from text or streams.
TEST(TemplateLibrary, ScriptableFace) {
  // Other objects of the module may be alive, so the checks below compare with this starting value
  // and not with zero.
  const LONG objects = com::QKComModule::Instance().GetLockCount();
  TemplateLibrary* library = TemplateLibrary::Create();
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), objects + 1);
  // Returns a further reference to the same object, so face and library are released separately
  // near the end.
  IDispatch* face = library->GetDispatch();
  EXPECT_EQ(face, static_cast<ITemplateLibrary*>(library));
  // IDispatch is answered only where there are type libraries.
  const IID* ids[] = {&IID_ITemplateLibraryAutomation, &IID_ITemplateLibrary, &IID_IUnknown,
                      QK_COM_NATIVE_DISPATCH ? &IID_IDispatch : &IID_IUnknown};
  for (const IID* iid : ids) {
    // A successful QueryInterface adds a reference, which is given back at the end of each round.
    void* same = nullptr;
    ASSERT_EQ(face->QueryInterface(*iid, &same), S_OK);
    EXPECT_EQ(same, static_cast<void*>(face));
    static_cast<IUnknown*>(same)->Release();
  }
  EXPECT_EQ(TemplateLibrary::FromUnknown(face).get(), library);
  EXPECT_EQ(TemplateLibrary::FromUnknown(nullptr).get(), nullptr);
  // An object that answers COM calls but is no library must give null, not a wrongly cast pointer.
  qk::test::StringStream notALibrary;
  EXPECT_EQ(TemplateLibrary::FromUnknown(&notALibrary).get(), nullptr);

  // Load: text, a stream left at its end (read from its start), and what is neither.
  qk::test::StringStream stream(SampleText("merge_b.xml"));
  stream.position = stream.data.size();
  std::u16string wide = Widen(SampleText("merge_a.xml"));
  // The string stays the test's own: Load only reads it, and it is freed after the loop.
  BSTR text = SysAllocStringLen(AsOle(wide.data()), static_cast<UINT>(wide.size()));
  struct Case {
    VARTYPE vt;
    IUnknown* object;
    BSTR text;
    HRESULT expected;
  } cases[] = {
      {VT_BSTR, nullptr, text, S_OK},
      {VT_UNKNOWN, &stream, nullptr, S_OK},
      {VT_DISPATCH, &stream, nullptr, S_OK},
      {VT_BSTR, nullptr, nullptr, E_POINTER},
      {VT_UNKNOWN, nullptr, nullptr, E_INVALIDARG},
      {VT_UNKNOWN, face, nullptr, E_INVALIDARG},  // no IStream
      {VT_I4, nullptr, nullptr, E_INVALIDARG},
      {VT_EMPTY, nullptr, nullptr, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // The variant only borrows the string or object, so it is not cleared. VariantClear would free
    // the text and release the stream, which later cases and checks still use.
    VARIANT source;
    VariantInit(&source);
    source.vt = c.vt;
    if (c.vt == VT_BSTR)
      source.bstrVal = c.text;
    else if (c.vt != VT_I4)
      source.punkVal = c.object;
    else
      source.lVal = 3;
    // A null string gives E_POINTER but a null object gives E_INVALIDARG. The library itself is a
    // valid object without IStream and is refused in the same way.
    EXPECT_EQ(static_cast<ITemplateLibrary*>(library)->Load(source), c.expected) << c.vt;
  }
  SysFreeString(text);
  // Load has kept no reference to the stream after reading it, though two of the cases passed it
  // in.
  EXPECT_EQ(stream.refs, 1u);
  // The unnamed Root needs both files, so this also shows that the string and the stream were
  // merged into one library.
  EXPECT_NE(library->GetItemSet(nullptr), nullptr);
  EXPECT_NE(library->GetItemSet(u"second"), nullptr);

  // A store over the library keeps it alive after the caller's references are gone.
  ASSERT_EQ(library->SelectRootItemSet(u"second"), S_OK);
  SettingsStore* store = SettingsStore::CreateFromTemplate(library->NewTemplateRef());
  ASSERT_NE(store, nullptr);
  face->Release();
  library->Release();
  // Both references of the test are gone, yet the library is still counted because the store holds
  // it. Releasing the store then ends the library too.
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), objects + 1);
  store->Release();
  EXPECT_EQ(com::QKComModule::Instance().GetLockCount(), objects);
}

TEST(TemplateLibrary, NothingSelectedOrLoaded) {
  LibraryPtr library = NewLibrary();
  EXPECT_EQ(library->GetItemSet(nullptr), nullptr);
  EXPECT_EQ(library->SelectRootItemSet(nullptr), E_FAIL);
  // Asking for the selected root without a selection raises an exception, unlike GetItemSet, which
  // returns null.
  try {
    library->GetRootItemSet();
    ADD_FAILURE() << "no exception";
  } catch (const ComError& e) {
    EXPECT_EQ(e.Status(), E_UNEXPECTED);
  }
  // A store over a library without selection is not made (and the reference is released).
  EXPECT_EQ(SettingsStore::CreateFromTemplate(library->NewTemplateRef()), nullptr);
  // A failed selection leaves the earlier one in force.
  ASSERT_EQ(LoadText(library.get(), SampleText("merge_a.xml") ), S_OK);
  ASSERT_EQ(LoadText(library.get(), SampleText("merge_b.xml") ), S_OK);
  ASSERT_EQ(library->SelectRootItemSet(u"second"), S_OK);
  const ItemTemplate* selected = library->GetRootItemSet();
  // The root is looked up before the selection changes, so a wrong id costs the caller nothing.
  EXPECT_EQ(library->SelectRootItemSet(u"nosuch"), E_FAIL);
  EXPECT_EQ(library->GetRootItemSet(), selected);
}

TEST(TemplateLibrary, ThreadsAskingForOneIdGetOneCompilation) {
  LibraryPtr library = NewLibrary();
  ASSERT_EQ(LoadText(library.get(), SampleText("language.xml")), S_OK);
  // Sized before the threads start, so each thread writes its own element and the vector is not
  // moved meanwhile.
  std::vector<const ItemTemplate*> seen(4);
  std::vector<std::thread> threads;
  // Even threads ask for "edges" and odd ones for "main", so two threads compete for each id.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = library->GetItemSet(i % 2 ? u"main" : u"edges"); });
  // The results may be read only after joining, which also orders the threads' writes before the
  // checks.
  for (auto& t : threads) t.join();
  EXPECT_NE(seen[0], nullptr);
  EXPECT_NE(seen[1], nullptr);
  // Compares thread 2 with 0 and thread 3 with 1. Equal pointers mean that the later request got
  // the records of the earlier one and not a second compilation.
  for (size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i % 2]);
}

// ---- Detached copies ----

TEST(DetachedItemTemplate, OutlivesItsLibraryAndSharesWhatTheSourceShares) {
  LibraryPtr library = NewLibrary();
  ASSERT_EQ(LoadText(library.get(), SampleText("language.xml")), S_OK);
  const ItemTemplate* root = library->GetItemSet(u"main");
  ASSERT_NE(root, nullptr);
  const std::string before = DumpTemplate(root);
  const ItemTemplate* title = root->FindChildByName(u"title", 5);
  ASSERT_NE(title, nullptr);

  DetachedItemTemplate* copy = DetachedItemTemplate::Create(root);
  ASSERT_NE(copy, nullptr);
  // Create hands out the copy with a count of zero, so the caller has to take the first reference.
  // The Release below then returns 0 and ends the copy.
  EXPECT_EQ(copy->AddRef(), 1);
  const ItemTemplate* copiedTitle = copy->Root()->FindChildByName(u"title", 5);
  ASSERT_NE(copiedTitle, nullptr);
  // The text must lie at another address with the same content, or it would vanish together with
  // the library.
  EXPECT_NE(copiedTitle->DefaultText(), title->DefaultText());
  EXPECT_EQ(std::u16string(copiedTitle->DefaultText()), std::u16string(title->DefaultText()));
  // Both "units" members name one specification: the copies share one copied record.
  const ItemTemplate* units = copy->Root()->FindChildByName(u"units", 5);
  const ItemTemplate* view = copy->Root()->FindChildByName(u"view", 4);
  ASSERT_TRUE(units && view);
  // Sharing is kept inside the copy but not across to the source: both members point to one
  // record, and that record is not the library's.
  EXPECT_EQ(units->link, view->FindChildByName(u"units", 5)->link);
  EXPECT_NE(units->link, root->FindChildByName(u"units", 5)->link);
  const ItemTemplate* files = copy->Root()->FindChildByName(u"files", 5);
  ASSERT_NE(files, nullptr);
  // A copied Array records the number of its element templates in value, which is 1.
  EXPECT_EQ(files->value, 1u);

  // From here on root, title and the source's other records are gone; only pointers reached
  // through copy may be used.
  library.reset();  // the copy's records, texts, ranges and cases stay readable (ASan)
  // The copy dumps as the source did, except that an Array's element count now reads 1 and the arrays
  // shared through the same set are copied apart.
  const std::string after = DumpTemplate(copy->Root());
  EXPECT_NE(after.find("\"title\" String =\"Untitled & new \\u263A\""), std::string::npos);
  EXPECT_NE(after.find("cases#1{Huge=0,Blank=0,Inches=3,Points=0,Millimetres=2}"), std::string::npos) << after;
  // Finds the case by name within the copied specification. The value is stored as the bits of a
  // double, so it is converted before the comparison.
  const uint64_t* inches = CaseValueOfName(units, u"Inches", 6);
  ASSERT_NE(inches, nullptr);
  EXPECT_EQ(test::BitsToDouble(*inches), 3.0);
  EXPECT_EQ(copy->Release(), 0);
  EXPECT_EQ(DetachedItemTemplate::Create(nullptr), nullptr);
  (void)before;
}

TEST(DetachedItemTemplate, AnItemKeepsItsCopyAfterTheLibraryIsGone) {
  LibraryPtr library = NewLibrary();
  ASSERT_EQ(LoadText(library.get(), SampleText("language.xml")), S_OK);
  const ItemTemplate* root = library->GetItemSet(u"main");
  ASSERT_NE(root, nullptr);
  const ItemTemplate* window = root->FindChildByName(u"window", 6);
  ASSERT_NE(window, nullptr);
  // The item starts without any members, so whatever its text shows later comes from the template.
  tree::ItemPtr item = tree::Load("{}");
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->SetTemplateCopy(root->FindChildByName(u"title", 5)));  // not a Dictionary
  ASSERT_TRUE(item->SetTemplateCopy(window));
  // The item holds a copy and not the library's record, which is what allows the library to go
  // next.
  EXPECT_NE(item->GetTemplate(), window);
  library.reset();
  // The defaults are read through the copied template, nested dictionary included. The order of
  // the members in this text is the item's own and differs from that of the template.
  EXPECT_EQ(tree::TextOf(item.get()), "{top:i20,left:i10,size:{width:i640,height:i480}}");
  EXPECT_EQ(test::DumpTemplate(item->GetTemplate()),
            "\"window\" Dictionary count=3 members#1\n  \"left\" Int =10\n  \"top\" Int =20\n"
            "  \"size\" Dictionary count=2 members#2\n    \"width\" Int =640\n    \"height\" Int =480\n");
  // A null template is accepted and takes the current one away.
  EXPECT_TRUE(item->SetTemplateCopy(nullptr));
  EXPECT_EQ(item->GetTemplate(), nullptr);
}

// ---- Memory ----

TEST(TemplateMemory, LoadCompileAndCopyFailCleanly) {
  // Item sets, inclusion, dotted names, value specifications with cases and texts.
  const std::string xml = Wrap(R"(
    <ValueSpecNamed id="n"><Case name="A" value="1"/><Case name="B" value="2"/></ValueSpecNamed>
    <ValueSpec id="v"><Range org="0" end="1"/><Range type="exclusive" org="2"/><ValueSpecNamedRef id="n"/></ValueSpec>
    <ItemSet id="i"><Item id="w" type="Dictionary" itemSet="j"/></ItemSet>
    <ItemSet id="j"><Item id="k" type="Int" valueSpec="v"/><Item id="t" type="String" defVal="text"/></ItemSet>
    <ItemSet id="s"><ItemSetRef id="i"/><Item id="w.z" type="String" defVal="d"/><Item id="a.b.c" type="Bool"/>
      <Item id="list" type="Array" itemSet="j"/><Item id="u" type="Double" valueSpec="v"/></ItemSet>
    <Root id="main" type="Dictionary" itemSet="s"/>)");
  // Each mode repeats the whole sequence from a new library, so what one trial leaves behind can't
  // help the next.
  for (AllocationFailures mode : qk::test::kFailureModes) {
    const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      LibraryPtr library = NewLibrary();
      // Declared outside the callbacks because the check and the code after the trial need the
      // results as well.
      HRESULT hr = S_OK;
      const ItemTemplate* root = nullptr;
      DetachedItemTemplate* copy = nullptr;
      bool threw = false;
      const bool hit = qk::test::RunTrial(
          n, mode,
          [&] {
            hr = library->LoadFromBuffer(xml.data(), xml.size());
            // The three steps report a lack of memory differently: loading by its result code,
            // GetItemSet by null and the copy by an exception. A failed load gives a null root,
            // for which Create returns null.
            root = SUCCEEDED(hr) ? library->GetItemSet(u"main") : nullptr;
            try {
              copy = DetachedItemTemplate::Create(root);
            } catch (const std::bad_alloc&) {
              threw = true;
            }
            return root != nullptr && copy != nullptr;
          },
          [&](bool failed, bool ok) {
            // Without an injected failure everything must succeed. With one, a failed load has to
            // say E_OUTOFMEMORY and not blame the document.
            if (!failed) {
              EXPECT_TRUE(ok);
            } else if (FAILED(hr)) {
              EXPECT_EQ(hr, E_OUTOFMEMORY);
            }
            // Success is allowed even after a failed allocation, but a missing result must be
            // explained by one of the three reports.
            EXPECT_TRUE(ok || FAILED(hr) || root == nullptr || threw);
          });
      if (root != nullptr && copy != nullptr) {
        // Walks the whole compiled tree, so records left half built by a failure that was absorbed
        // would show here.
        EXPECT_FALSE(DumpTemplate(root).empty());
      }
      if (copy != nullptr) {
        // The copy starts with no reference, so taking one and giving it back is what frees it.
        copy->AddRef();
        copy->Release();
      }
      // After a failure the library still works.
      if (SUCCEEDED(hr) && root == nullptr) {
        // The failed compilation must not have been cached. With allocations working again, the
        // same library compiles the same Root.
        EXPECT_NE(library->GetItemSet(u"main"), nullptr);
      }
      return hit;
    });
    // Shows that the walk really went through the allocations; a hook without effect would
    // otherwise pass unnoticed.
    EXPECT_GT(trials, 10);
  }
}

}  // namespace
}  // namespace qk::settings
