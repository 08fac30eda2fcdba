// Paths, URLs and shell functions: the text tables, the shell requests through the seam (nothing is
// started), and real file trees for GetFileInfo and DeleteDirectoryTree (with a link to a folder).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/FsOs.h"
#include "platform/Platform.h"
#include "qkcrt/QKPath.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/wait.h>
#include <cerrno>
#endif

using namespace qk;

namespace fs = std::filesystem;

namespace {

std::u16string Str(const QKString& s) { return std::u16string(s.Text(), size_t(s.length)); }

#ifdef _WIN32
constexpr char16_t kSep = u'\\';
#else
constexpr char16_t kSep = u'/';
#endif

// Turns a library path into the UTF-16 text the functions under test take. On Windows the wide
// units are copied one by one. Elsewhere each byte becomes one unit, which is right for ASCII
// only, so test paths on disk must not hold other characters.
std::u16string U16(const fs::path& p) {
#ifdef _WIN32
  const std::wstring w = p.wstring();
  return std::u16string(w.begin(), w.end());
#else
  const std::string s = p.string();  // ASCII test paths
  return std::u16string(s.begin(), s.end());
#endif
}

// The folder keeps its last separator, of either kind, and a text that already ends in one is its
// own folder. Without a separator there is no folder: the answer is false and the output is
// emptied.
TEST(Paths, FolderPart) {
  struct Case {
    const char16_t* path;
    bool ok;
    const char16_t* out;
  } cases[] = {{u"C:\\a\\b.txt", true, u"C:\\a\\"}, {u"b.txt", false, u""}, {u"C:\\a\\", true, u"C:\\a\\"},
               {u"x/y/z", true, u"x/y/"},            {u"", false, u""},       {u"/", true, u"/"}};
  for (const auto& c : cases) {
    // Filled beforehand so that a failing call that leaves the output alone is caught.
    QKString out;
    out = u"stale";
    // The pointer difference prints the row's index, which finds the failing row in the table.
    EXPECT_EQ(GetFolderPart(c.path, -1, out), c.ok) << (&c - cases);
    EXPECT_EQ(Str(out), c.out);
  }
  QKString out;
  // Only the first 3 units, "C:\", are read, so the folder further on is not seen.
  EXPECT_TRUE(GetFolderPart(u"C:\\a\\b.txt", 3, out));  // counted
  EXPECT_EQ(Str(out), u"C:\\");
}

// Only the last dot starts the extension, so "b.tar.gz" becomes "b.tar", and a dot in a folder's
// name does not count. A name whose only dot is its first character keeps it, as ".hidden" does.
// The colon of a drive ends the folder part too: "C:name.txt" gives "name".
TEST(Paths, FileNamePart) {
  struct Case {
    const char16_t* path;
    bool withExtension;
    const char16_t* out;
  } cases[] = {
      {u"C:\\a\\b.tar.gz", true, u"b.tar.gz"}, {u"C:\\a\\b.tar.gz", false, u"b.tar"}, {u"\\a", true, u"\\a"},
      {u"dir/.hidden", false, u".hidden"},      {u"C:name.txt", false, u"name"},       {u"a.b/c", false, u"c"},
      {u"C:\\dir\\", true, u""},                {u".x", false, u".x"},
  };
  for (const auto& c : cases) {
    QKString out;
    // The answer is true exactly when the name is not empty, which is why "C:\dir\" answers false.
    EXPECT_EQ(GetFileNamePart(c.path, out, c.withExtension), c.out[0] != 0) << (&c - cases);
    EXPECT_EQ(Str(out), c.out) << (&c - cases);
  }
}

TEST(Paths, SanitizeFileName) {
  QKString out;
  // The pair \r\n becomes one replacement, not two: the colon and the line end of "a:b\r\nc" give
  // "a_b_c".
  EXPECT_TRUE(SanitizeFileName(u"a:b\r\nc", out, false, u'_'));
  EXPECT_EQ(Str(out), u"a_b_c");
  // A replacement of 0 stands for a space.
  EXPECT_TRUE(SanitizeFileName(u"a:b\r\nc", out, false, 0));
  EXPECT_EQ(Str(out), u"a b c");
  // Nine units are replaced one for one. A line feed before a carriage return is not a line end,
  // so those two count separately.
  EXPECT_TRUE(SanitizeFileName(u"q\"*<>?|\t\n\r.x", out, false, u'-'));
  EXPECT_EQ(Str(out), u"q---------.x");
  // With the flag set the folder is cut off before the characters are replaced; otherwise its
  // colon and backslashes would end up in the name.
  EXPECT_TRUE(SanitizeFileName(u"C:\\dir\\report?.pdf", out, true, u'_'));
  EXPECT_EQ(Str(out), u"report_.pdf");
  EXPECT_TRUE(SanitizeFileName(u"\u00e9t\u00e9.txt", out, false, u'_'));
  EXPECT_EQ(Str(out), u"\u00e9t\u00e9.txt");
}

// A colon after a drive letter must end the text or be followed by a separator, so "C:" passes and
// "C:x" does not. A question mark is accepted as the third unit before a backslash, its place in
// the "\\?\" prefix; that rule looks at the position alone, so "ab?\x" passes while "abc?\" fails.
TEST(Paths, ValidSyntax) {
  struct Case {
    const char16_t* path;
    bool valid;
  } cases[] = {{u"C:\\a\\b", true},      {u"C:", true},         {u"\\\\?\\C:\\x", true}, {u"a?b", false},
               {u"C:x", false},         {u"a*b", false},      {u"a\"b", false},        {u"a<b", false},
               {u"a|b", false},         {u"\\\\server\\s", true}, {u"ab?\\x", true},   {u"abc?\\", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidPathSyntax(c.path), c.valid) << (&c - cases);
}

TEST(Urls, SchemeTableIsSortedAndComplete) {
  ASSERT_EQ(SchemeTableSize(), 64);
  for (int i = 0; i < SchemeTableSize(); ++i) {
    const std::u16string row = SchemeTableRow(i);
    // Strictly rising order also rules out duplicates, so each scheme has one index for FindScheme
    // to answer.
    if (i > 0) {
      EXPECT_LT(std::u16string(SchemeTableRow(i - 1)), row);
    }
    EXPECT_EQ(FindScheme(row.c_str(), -1), i);
  }
  EXPECT_EQ(FindScheme(u"http", -1), -1);
  // The length limits what is compared: 6 units of "mailtox" are "mailto", row 27.
  EXPECT_EQ(FindScheme(u"mailtox", 6), 27);
  EXPECT_EQ(FindScheme(u"", 0), -1);
}

// Drive, share and file URL forms give 3, a start of one or two dots and a backslash gives 5, and
// an accepted scheme gives 9. Only the last fills the scheme, in the letter case of the text.
// Something visible must follow the scheme: a no-break or zero-width space alone gives 0. The
// 23-letter name before a colon is not taken as a scheme and gives 1.
TEST(Urls, Classify) {
  struct Case {
    const char16_t* text;
    int kind;
    const char16_t* scheme;
  } cases[] = {
      {u"C:\\dir\\file.pdf", 3, u""},
      {u"c:", 3, u""},
      {u"\\\\server\\share", 3, u""},
      {u"file:///C:/dir/x.pdf", 3, u""},
      {u"..\\x", 5, u""},
      {u".\\x", 5, u""},
      {u"\\rooted", 0, u""},
      {u"https://example.org/a", 9, u"https"},
      {u"  HTTP://host", 9, u"HTTP"},
      {u"mailto:a@b.c", 9, u"mailto"},
      {u"mailto: a@b.c", 9, u"mailto"},
      {u"stratum+tcp:pool", 9, u"stratum+tcp"},
      {u"unknown:thing", 0, u""},
      {u"example.org", 1, u""},
      {u"ab:// ", 0, u""},
      {u"x:// ", 3, u""},  // a drive letter and a separator: a file location
      {u"ab://\u200bhost", 0, u""},
      {u"tel:\u00a0", 0, u""},
      {u"1abc:x", 1, u""},
      {u"averyveryverylongscheme:x", 1, u""},
      {u"   ", 0, u""},
      {u"", 0, u""},
      {u"javascript:alert(1)", 9, u"javascript"},
      {u"ftp://host/dir", 9, u"ftp"},
      // A scheme starts with a letter.
      {u"://x", 1, u""},
      {u"+://x", 1, u""},
      {u"-.://evil.example", 1, u""},
      {u"9p://x", 1, u""},
      {u"a1+-.://x", 9, u"a1+-."},
  };
  for (const auto& c : cases) {
    QKString scheme;
    EXPECT_EQ(ClassifyPathOrUrl(c.text, scheme), c.kind) << (&c - cases);
    EXPECT_EQ(Str(scheme), c.scheme) << (&c - cases);
  }
}

TEST(Urls, FileLocationByText) {
  QKString path;
  // Starts at a value no answer uses, so the 0 expected below shows that the call wrote it.
  int exists = 7;
  // The last argument keeps this to the text alone: the path is decoded and accepted and the file
  // is reported as not there.
  EXPECT_TRUE(IsFileLocation(u"file:///C:/dir/a%20b.pdf", path, &exists, nullptr, false));
#ifdef _WIN32
  EXPECT_EQ(Str(path), u"C:\\dir\\a b.pdf");
#else
  EXPECT_EQ(Str(path), u"/C:/dir/a b.pdf");  // a POSIX path like any other
#endif
  EXPECT_EQ(exists, 0);
  EXPECT_TRUE(IsFileLocation(u"\\\\srv\\x", path, &exists, nullptr, false));
  // Two backslashes without a server name are no share, and below a digit is no drive letter.
  EXPECT_FALSE(IsFileLocation(u"\\\\", path, &exists, nullptr, false));
  EXPECT_FALSE(IsFileLocation(u"1:\\x", path, &exists, nullptr, false));
  EXPECT_FALSE(IsFileLocation(u"relative\\x", path, &exists, nullptr, false));
  // A refused text leaves the output empty, not with the path of the last success.
  EXPECT_TRUE(path.IsEmpty());
}

// File URLs: a control character, written or escaped, never reaches a path (%00 would cut it short); on
// Linux a file URL names a POSIX path.
TEST(Urls, FileUrls) {
  // Escapes are undone exactly once, so "a%2520b" names the file "a%20b" and not "a b". On Linux
  // the host may be empty or localhost; another host names a remote share and is refused, and so
  // is a path that does not start at the root.
  struct Case {
    const char16_t* url;
    const char16_t* path;  // null: not a file location, and classified as nothing usable
  } cases[] = {
      {u"file:///dir/a.pdf%00.txt", nullptr},
      {u"file:///dir/a%0Ab.pdf", nullptr},
      {u"file:///dir/a%1fb.pdf", nullptr},
      {u"file:///dir/a%7Fb.pdf", nullptr},
      {u"file:///dir/a\tb.pdf", nullptr},
#ifdef _WIN32
      {u"file:///C:/dir/a%00.pdf", nullptr},
      {u"file:///C:/dir/a%2520b.pdf", u"C:\\dir\\a%20b.pdf"},
#else
      {u"file:///tmp/a.pdf", u"/tmp/a.pdf"},
      {u"FILE://localhost/tmp/a.pdf", u"/tmp/a.pdf"},
      {u"file:/tmp/a%20b.pdf", u"/tmp/a b.pdf"},
      {u"file:///tmp/%C3%A9t%C3%A9.pdf", u"/tmp/\u00e9t\u00e9.pdf"},
      {u"file:///tmp/\u00e9.pdf", u"/tmp/\u00e9.pdf"},
      {u"file:///tmp/a%2520b.pdf", u"/tmp/a%20b.pdf"},
      {u"file://server/share/a.pdf", nullptr},
      {u"file:relative.pdf", nullptr},
#endif
  };
  for (const auto& c : cases) {
    QKString path, scheme;
    // Both optional outputs are null here; the caller may leave out the existence flag and the
    // file data.
    EXPECT_EQ(IsFileLocation(c.url, path, nullptr, nullptr, false), c.path != nullptr) << (&c - cases);
    EXPECT_EQ(Str(path), c.path ? c.path : u"") << (&c - cases);
    // The two functions must agree: what is no file location is not passed on as some other kind
    // of address either.
    EXPECT_EQ(ClassifyPathOrUrl(c.url, scheme), c.path ? kPathOrUrlFile : kPathOrUrlNone) << (&c - cases);
  }
#ifndef _WIN32
  QKString path;
  EXPECT_TRUE(IsFileLocation(u"/tmp/a.pdf", path, nullptr, nullptr, false));
  EXPECT_EQ(Str(path), u"/tmp/a.pdf");
#endif
}

// By default spaces, quotes, angle brackets and non-ASCII characters are escaped, the last as
// UTF-8: U+1F600 is two units in the text and four escapes in the result. A percent sign stays
// unless its flag is given, as it may belong to an existing escape. Browser mode leaves everything
// from the question mark on as it is.
TEST(Urls, Escape) {
  struct Case {
    const char16_t* url;
    uint32_t flags;
    bool ok;
    const char16_t* out;
  } cases[] = {
      {u"http://h/a b/\u00e9", 0, true, u"http://h/a%20b/%C3%A9"},
      {u"http://h/a b?q=x y#f g", kEscapeUrlBrowserMode, true, u"http://h/a%20b?q=x y#f g"},
      {u"http://h/a b\u00e9", kEscapeUrlSpacesOnly, true, u"http://h/a%20b\u00e9"},
      {u"http://h/100%", 0, true, u"http://h/100%"},
      {u"http://h/100%", kEscapeUrlPercent, true, u"http://h/100%25"},
      {u"http://h/\"<x>\"", 0, true, u"http://h/%22%3Cx%3E%22"},
      {u"http://h/\U0001F600", 0, true, u"http://h/%F0%9F%98%80"},
      {u"http://h/\xD800", 0, false, u"http://h/\xD800"},
      {u"", 0, false, u""},
  };
  for (const auto& c : cases) {
    QKString out;
    // A lone surrogate has no UTF-8 form: the call answers false and the output holds the text
    // unescaped. Callers must look at the answer before using the output.
    EXPECT_EQ(EscapeUrl(c.url, out, c.flags), c.ok) << (&c - cases);
    EXPECT_EQ(Str(out), c.out) << (&c - cases);
  }
}

TEST(Paths, LongPathForm) {
  // Long enough that "C:\" plus this name, 253 units, gets the prefix, while "C:\short" is left
  // alone.
  const std::u16string name(250, u'n');
  // Windows takes a path after "\\?\" literally, so slashes have to become backslashes first and a
  // share needs the UNC form. Relative and rooted paths stay as they are because the prefix works
  // only with full paths, and a path that has it does not get a second one.
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"C:\\short", u"C:\\short"},
      {u"C:\\" + name, u"\\\\?\\C:\\" + name},
      {u"C:/" + name, u"\\\\?\\C:\\" + name},
      {u"\\\\server\\" + name, u"\\\\?\\UNC\\server\\" + name},
      {u"\\\\?\\C:\\" + name, u"\\\\?\\C:\\" + name},
      {u"relative\\" + name, u"relative\\" + name},
      {u"\\" + name, u"\\" + name},
  };
  for (const auto& c : cases) {
    QKString out;
    ASSERT_TRUE(MakeLongPath(c.in.c_str(), -1, out));
    EXPECT_EQ(Str(out), c.out) << (&c - cases);
  }
}

#ifndef _WIN32
TEST(Shell, LaunchDoesNotWaitForTheProgram) {
  const auto start = std::chrono::steady_clock::now();
  // The program runs for 5 seconds and the call must return within 3, so waiting for its end would
  // fail the test while a slow machine still has room.
  EXPECT_TRUE(qk::platform::ShellRun(u"open", u"sleep", u"5", false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Nothing is left for this process to reap: the program belongs to the system now.
  errno = 0;
  // ECHILD means that this process has no children at all. A running child would make waitpid
  // answer 0, and a finished one its process id.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // A program that cannot be started is still reported, although nothing waits for a started one.
  EXPECT_FALSE(qk::platform::ShellRun(u"open", u"/nonexistent/program", u"x", false));
}
#endif

TEST(Shell, QuotingKeepsOneArgument) {
  QKString out;
  EXPECT_TRUE(QuoteArgument(u"http://h/a b", out));
  EXPECT_EQ(Str(out), u"\"http://h/a b\"");
  // The last backslash is doubled; left single, it would escape the closing quote and the argument
  // would run on into the rest of the line.
  EXPECT_TRUE(QuoteArgument(u"C:\\dir\\", out));
  EXPECT_EQ(Str(out), u"\"C:\\dir\\\\\"");
  // A quote or line break is refused, not escaped, so callers must be ready for text that cannot
  // be passed as an argument.
  EXPECT_FALSE(QuoteArgument(u"http://h/\" --flag", out));
  EXPECT_FALSE(QuoteArgument(u"line\nbreak", out));
  EXPECT_FALSE(qk::platform::ShellRun(u"open", u"program.exe", u"a\" b", false));
#ifdef _WIN32
  // The system's own splitter reads each quoted text back as exactly one argument.
  const char16_t* texts[] = {u"http://h/a b?c=d&e", u"C:\\dir with space\\", u"\\\\srv\\s\\\\", u"x y\\\\z",
                             u"mailto:a@b.c", u"%PATH% ^& |"};
  for (const char16_t* text : texts) {
    ASSERT_TRUE(QuoteArgument(text, out));
    // A program name goes first because the system splits the first part of a command line by
    // other rules than the rest. The casts hold because wchar_t has 16 bits on Windows.
    std::wstring line = L"prog.exe " + std::wstring(reinterpret_cast<const wchar_t*>(out.Text()));
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    // Two means the program and one argument. A higher count would show that a space or quote in
    // the text had split it.
    EXPECT_EQ(argc, 2) << std::string(line.begin(), line.end());
    if (argc == 2) {
      EXPECT_EQ(std::wstring(argv[1]), std::wstring(reinterpret_cast<const wchar_t*>(text)));
    }
    // The splitter returns the array and its texts as one block, which the caller frees once.
    LocalFree(argv);
  }
#endif
}

// One request as RecordingSeam received it. The texts are copies, so they stay readable after the
// pointers passed to Execute are gone.
struct Call {
  std::u16string verb, file, argument;
  // Tells a missing argument from an empty one, since both are stored as an empty text.
  bool hasArgument, noUi;
};

// Stands in for the system's shell: it records what is asked and answers from the fields a test
// has set. Tests first set the answers, then call the function, then read the records.
class RecordingSeam : public ShellSeam {
 public:
  std::vector<Call> calls;
  std::vector<bool> answers;  // per call; true when exhausted
  std::u16string browser;
  std::u16string openedFolder;
  std::vector<std::u16string> selected;
  HRESULT folderResult = S_OK;
  // Up on begin and down on end. ShellTest checks for zero after each test, so a return path that
  // leaves the wait cursor on is caught.
  int cursorDepth = 0;

  bool Execute(const char16_t* verb, const char16_t* file, const char16_t* argument, bool noUi) override {
    calls.push_back({verb, file, argument ? argument : u"", argument != nullptr, noUi});
    // Answers are matched to calls by position: with {false, true} the first call fails, the
    // second succeeds, and so does any later one.
    const size_t i = calls.size() - 1;
    return i < answers.size() ? answers[i] : true;
  }
  // Answers the same program for whatever scheme is asked; an empty browser text means that none
  // is registered.
  bool AssociatedExecutable(const char16_t*, QKString& out) override {
    out = browser.c_str();
    return !browser.empty();
  }
  HRESULT OpenFolderAndSelect(const char16_t* folder, const QKStringPtrArray& items) override {
    openedFolder = folder;
    selected.clear();
    // Reads each item without a null check, so the caller has to drop null entries before it hands
    // the list over.
    for (const QKString* s : items) selected.push_back(Str(*s));
    return folderResult;
  }
  void* BeginWaitCursor() override {
    ++cursorDepth;
    // The object's own address serves as the token, which lets EndWaitCursor check that it gets
    // back what was handed out.
    return this;
  }
  void EndWaitCursor(void* previous) override {
    EXPECT_EQ(previous, this);
    --cursorDepth;
  }
};

// Puts the recorder in place for one test and restores the former seam afterwards, so no request
// reaches the real shell and no later test sees this one's records.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = SetShellSeam(&seam); }
  void TearDown() override {
    SetShellSeam(before_);
    EXPECT_EQ(seam.cursorDepth, 0);
  }
  RecordingSeam seam;
  ShellSeam* before_ = nullptr;
};

TEST_F(ShellTest, OpenUrlMailAddress) {
  EXPECT_TRUE(OpenUrl(u"someone@example.org", false));
  ASSERT_EQ(seam.calls.size(), 1u);
  // An address with an @ and no scheme gets "mailto:" in front. The two texts below also hold an
  // @, but their slashes mark them as something else and they pass unchanged.
  EXPECT_EQ(seam.calls[0].verb, u"open");
  EXPECT_EQ(seam.calls[0].file, u"mailto:someone@example.org");
  EXPECT_FALSE(seam.calls[0].hasArgument);
  EXPECT_TRUE(OpenUrl(u"http://h/x@y", false));
  EXPECT_EQ(seam.calls[1].file, u"http://h/x@y");
  EXPECT_TRUE(OpenUrl(u"x/y@z", false));
  EXPECT_EQ(seam.calls[2].file, u"x/y@z");
  // An empty address is refused before the shell is asked, so the number of calls stays at 3.
  EXPECT_FALSE(OpenUrl(u"", false));
  EXPECT_EQ(seam.calls.size(), 3u);
}

TEST_F(ShellTest, OpenUrlViaBrowserPassesOneArgumentAndFallsBack) {
  // The browser cannot be started, so the same address goes to the shell directly as a second
  // request. The address is a separate argument in the first call, where its space must not split
  // it.
  seam.answers = {false, true};
  EXPECT_TRUE(OpenUrl(u"http://h/a b", true));
  ASSERT_EQ(seam.calls.size(), 2u);
  EXPECT_EQ(seam.calls[0].file, u"iexplore.exe");
  EXPECT_TRUE(seam.calls[0].hasArgument);
  EXPECT_EQ(seam.calls[0].argument, u"http://h/a b");
  EXPECT_EQ(seam.calls[1].file, u"http://h/a b");
  EXPECT_FALSE(seam.calls[1].hasArgument);
}

TEST_F(ShellTest, FileUrlWithFragmentRetriesThroughTheHttpHandler) {
  // The first request fails, which starts the second try: the program registered for web addresses
  // is run with the URL as its argument.
  seam.answers = {false, true};
  seam.browser = u"C:\\browser\\browser.exe";
  EXPECT_TRUE(OpenUrl(u"file:///C:/docs/a b.html#part2", false));
  ASSERT_EQ(seam.calls.size(), 2u);
  // The first try is silent because another may follow; otherwise the user would see an error for
  // something that then works.
  EXPECT_TRUE(seam.calls[0].noUi);
  EXPECT_EQ(seam.calls[1].file, u"C:\\browser\\browser.exe");
  // Only the space is changed for the browser. The "#part2" that the second try exists for is
  // kept.
  EXPECT_EQ(seam.calls[1].argument, u"file:///C:/docs/a%20b.html#part2");
}

TEST_F(ShellTest, FragmentRetryNeverHandsOverUnescapableText) {
  seam.answers = {false, true};
  seam.browser = u"browser.exe";
  // 0xD800 is half of a surrogate pair, which EscapeUrl refuses. The fragment would call for a
  // second try, but without an escaped text none is made, and the single call shows it.
  const char16_t text[] = {u'f', u'i', u'l', u'e', u':', u'/', u'/', u'/', 0xD800, u'#', u'x', 0};
  EXPECT_FALSE(OpenUrl(text, false));
  EXPECT_EQ(seam.calls.size(), 1u);
}

TEST_F(ShellTest, NoFragmentRetryWithoutAFragment) {
  seam.answers = {false, false};
  seam.browser = u"browser.exe";
  // A "#" with nothing after it is no fragment, and the next address has one but is no file URL.
  // Neither is tried again, which makes two calls for two addresses.
  EXPECT_FALSE(OpenUrl(u"file:///C:/docs/a.html#", false));
  EXPECT_FALSE(OpenUrl(u"https://h/#x", false));
  EXPECT_EQ(seam.calls.size(), 2u);
  // No second try can follow for this address, so the shell may show its own error.
  EXPECT_FALSE(seam.calls[1].noUi);
}

TEST_F(ShellTest, ShowInFolderUsesTheFolderWindowForFtp) {
  QKStringPtrArray items;
  ASSERT_TRUE(items.AddCopy(u"a.txt"));
  // Of the web addresses used here only ftp is shown through the folder window, so
  // OpenFolderAndSelect gets it and Execute is not called.
  EXPECT_EQ(ShowInFolder(u"ftp://host/dir", items, true), S_OK);
  EXPECT_EQ(seam.openedFolder, u"ftp://host/dir");
  EXPECT_TRUE(seam.calls.empty());
}

TEST_F(ShellTest, ShowInFolderOpensOtherUrls) {
  QKStringPtrArray items;
  // Spaces, tabs and line ends around the address are cut before it is judged and passed on.
  EXPECT_EQ(ShowInFolder(u" \thttps://host/dir\r\n", items, true), S_OK);
  ASSERT_EQ(seam.calls.size(), 1u);
  EXPECT_EQ(seam.calls[0].file, u"https://host/dir");
  // The first entry belongs to the call already recorded; the second, false, is for the call that
  // follows. A shell that refuses the address gives S_FALSE, not an error code.
  seam.answers = {true, false};
  EXPECT_EQ(ShowInFolder(u"https://host/dir", items, true), S_FALSE);
  EXPECT_TRUE(seam.openedFolder.empty());
}

TEST_F(ShellTest, ShowInFolderFolderAndItems) {
  QKStringPtrArray items;
  // A folder of blanks counts as none, and without items there is nothing to take one from.
  EXPECT_EQ(ShowInFolder(u"  ", items, false), E_INVALIDARG);
  ASSERT_TRUE(items.AddCopy(u"C:\\dir\\a.pdf"));
  // A null entry in the list is skipped: the selection below holds just the two real paths.
  ASSERT_TRUE(items.Add(nullptr));
  ASSERT_TRUE(items.AddCopy(u"C:\\dir\\b.pdf"));
  seam.folderResult = static_cast<HRESULT>(0x80004005u);
  EXPECT_EQ(ShowInFolder(u"", items, false), static_cast<HRESULT>(0x80004005u));  // the shell's code passes on
  // With no folder given, the folder of the first item is used, including its last separator.
  EXPECT_EQ(seam.openedFolder, u"C:\\dir\\");
  EXPECT_EQ(seam.selected, (std::vector<std::u16string>{u"C:\\dir\\a.pdf", u"C:\\dir\\b.pdf"}));
  QKStringPtrArray relative;
  ASSERT_TRUE(relative.AddCopy(u"x.txt"));
  seam.folderResult = S_OK;
  // A relative item has no folder to open by itself; with "C:\base" given, the same item is
  // completed to a full path.
  EXPECT_EQ(ShowInFolder(u"", relative, true), E_INVALIDARG);
  EXPECT_EQ(ShowInFolder(u"C:\\base", relative, true), S_OK);
  ASSERT_EQ(seam.selected.size(), 1u);
#ifdef _WIN32
  EXPECT_EQ(seam.selected[0], u"C:\\base\\x.txt");
#else
  // Here a backslash is an ordinary character and the join uses a slash, hence the mixed result.
  EXPECT_EQ(seam.selected[0], u"C:\\base/x.txt");
#endif
}

// What an outside caller may have the shell open: pure rules, with a made-up file system.
TEST(OpenTarget, OnlyAddressesDocumentsAndFolders) {
  // Answers for four exact spellings and no others. The trailing backslash in the last one counts,
  // so the path must be asked for as the caller wrote it.
  auto isFolder = [](const char16_t* path) {
    const std::u16string p(path);
    return p == u"C:\\Users\\me\\Documents" || p == u"C:/data" || p == u"C:\\work\\project.v2" ||
           p == u"C:\\work\\tools.exe\\";
  };
  // Stands for the PATHEXT setting, passed in as text so that the result does not depend on the
  // machine. It holds .PY, which the system's default list lacks.
  const char16_t* kPathExt = u".COM;.EXE;.BAT;.CMD;.VBS;.JS;.PY";
  // Names are judged after escapes are undone and after the trailing dots, spaces and separators
  // that Windows ignores: "cmd%2Eexe" and "CMD.EXE." are both refused as programs. The last
  // extension decides, so "evil.pdf.chm" is refused. An unknown type passes only if the folder
  // query confirms it, while "C:\missing\" passes by its separator as its name has no extension.
  struct Case {
    const char16_t* text;
    OpenTarget expected;
  } cases[] = {
      {u"https://example.org/a?b#c", OpenTarget::kWebUrl},
      {u"HTTP://example.org", OpenTarget::kWebUrl},
      {u"ftp://host/dir/file.exe", OpenTarget::kWebUrl},
      {u"mailto:someone@example.org", OpenTarget::kMail},
      {u"someone@example.org", OpenTarget::kMail},
      {u"C:\\docs\\report.pdf", OpenTarget::kDocument},
      {u"c:/docs/a b.html", OpenTarget::kDocument},
      {u"file:///C:/docs/a%20b.html#part2", OpenTarget::kDocument},
      {u"C:\\Users\\me\\Documents", OpenTarget::kFolder},
      {u"C:/data", OpenTarget::kFolder},
      {u"C:\\missing\\", OpenTarget::kFolder},
      {u"D:\\", OpenTarget::kFolder},
      {u"file:///C:/Users/", OpenTarget::kFolder},
      // Programs, scripts and shortcuts, however they are written.
      {u"calc.exe", OpenTarget::kRefused},
      {u"calc", OpenTarget::kRefused},
      {u"C:\\Windows\\System32\\cmd.exe", OpenTarget::kRefused},
      {u"C:\\Windows\\System32\\CMD.EXE.", OpenTarget::kRefused},
      {u"C:\\Windows\\System32\\cmd.exe \\", OpenTarget::kRefused},
      {u"C:\\Windows\\System32\\calc", OpenTarget::kRefused},
      {u"C:\\Windows\\System32\\cmd.exe::$DATA", OpenTarget::kRefused},
      {u"file:///c:/windows/system32/cmd.exe", OpenTarget::kRefused},
      {u"file:///c:/windows/system32/cmd%2Eexe", OpenTarget::kRefused},
      {u"file:///c:/windows/system32/cmd.ex%65#x", OpenTarget::kRefused},
      {u"file:///c:/x.pdf?.exe", OpenTarget::kRefused},
      {u"C:\\temp\\run.bat", OpenTarget::kRefused},
      {u"C:\\temp\\a.lnk", OpenTarget::kRefused},
      {u"C:\\temp\\a.ps1", OpenTarget::kRefused},
      {u"C:\\temp\\a.hta", OpenTarget::kRefused},
      {u"C:\\temp\\a.py", OpenTarget::kRefused},  // listed in this PATHEXT
      // Documents are the listed types the system opens for reading; every other type is refused, whatever
      // the system would do with it (help files, scripts, disk images, installers, macro documents, ...).
      {u"C:\\docs\\notes.TXT", OpenTarget::kDocument},
      {u"C:\\docs\\photo.jpeg", OpenTarget::kDocument},
      {u"C:\\docs\\sheet.xlsx", OpenTarget::kDocument},
      {u"C:\\docs\\form.fdf", OpenTarget::kDocument},
      {u"file:///C:/docs/report.pdf#page=2", OpenTarget::kDocument},
      {u"C:\\Users\\x\\Downloads\\evil.chm", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.pyw", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.xll", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.wsb", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.website", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.library-ms", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.search-ms", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.appinstaller", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.diagcab", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.ppkg", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.iso", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.vhdx", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.msix", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.jnlp", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.docm", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.accde", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.ex\u00e9", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\evil.pdf.chm", OpenTarget::kRefused},
      {u"C:\\Users\\x\\Downloads\\.chm", OpenTarget::kRefused},
      {u"file:///C:/x/evil.chm", OpenTarget::kRefused},
      {u"file:///C:/x/evil.py%20", OpenTarget::kRefused},
      // A name of another type is opened only as a folder that is there, never on a separator's word.
      {u"C:\\work\\project.v2", OpenTarget::kFolder},
      {u"C:\\work\\tools.exe\\", OpenTarget::kFolder},
      {u"C:\\work\\evil.exe\\", OpenTarget::kRefused},
      {u"C:\\work\\other.v2", OpenTarget::kRefused},
      // Remote shares, devices, relative paths and other schemes.
      {u"\\\\server\\share\\tool.pdf", OpenTarget::kRefused},
      {u"//server/share/a.pdf", OpenTarget::kRefused},
      {u"\\\\?\\C:\\a.pdf", OpenTarget::kRefused},
      {u"file://server/share/a.pdf", OpenTarget::kRefused},
      {u"docs\\report.pdf", OpenTarget::kRefused},
      {u"\\docs\\report.pdf", OpenTarget::kRefused},
      {u"javascript:alert(1)", OpenTarget::kRefused},
      {u"ms-settings:", OpenTarget::kRefused},
      {u"shell:startup", OpenTarget::kRefused},
      {u"http:example.org", OpenTarget::kRefused},
      {u"https:///x", OpenTarget::kRefused},
      {u"mailto:", OpenTarget::kRefused},
      {u"@x", OpenTarget::kRefused},
      {u" https://example.org", OpenTarget::kRefused},
      {u"https://example.org/\nx", OpenTarget::kRefused},
      {u"", OpenTarget::kRefused},
      {nullptr, OpenTarget::kRefused},
  };
  for (const Case& c : cases) {
    // A string cannot be made from null, so the null row gets a readable name for the failure
    // message.
    const std::u16string text = c.text ? c.text : u"(null)";
    // The plus sign turns the lambda, which captures nothing, into the function pointer that is
    // expected here.
    EXPECT_EQ(ClassifyOpenTarget(c.text, kPathExt, +isFolder), c.expected) << std::string(text.begin(), text.end());
  }
  // Without a PATHEXT the system's default list applies; the fixed list holds whatever PATHEXT says.
  EXPECT_EQ(ClassifyOpenTarget(u"C:\\a.vbe", nullptr, nullptr), OpenTarget::kRefused);
  // A PATHEXT that names only .TXT does not let .scr through: the setting can add refusals but not
  // remove any.
  EXPECT_EQ(ClassifyOpenTarget(u"C:\\a.scr", u".TXT", nullptr), OpenTarget::kRefused);
  EXPECT_EQ(ClassifyOpenTarget(u"C:\\a.py", nullptr, nullptr), OpenTarget::kRefused);
  EXPECT_EQ(ClassifyOpenTarget(u"C:\\a.pdf", nullptr, nullptr), OpenTarget::kDocument);
  // PATHEXT is stronger than the list of documents: .pdf is refused once the system treats it as a
  // program.
  EXPECT_EQ(ClassifyOpenTarget(u"C:\\a.pdf", u".EXE;.PDF", nullptr), OpenTarget::kRefused);
  // A name without extension or separator could be a program. Without a folder query nothing can
  // show that it is a folder, so it is refused.
  EXPECT_EQ(ClassifyOpenTarget(u"C:\\dir", nullptr, nullptr), OpenTarget::kRefused);
}

// A mail program may attach the local files a mail address names; an address is opened only when every header
// field in it is one that carries text, however the field names are written or escaped.
TEST(OpenTarget, MailAddressesOnlyWithTextFields) {
  // Field names are compared without regard to case and after unescaping, even twice: "%2561ttach"
  // becomes "%61ttach" and then "attach". Values are also read as a program that unescapes too
  // early would read them: "body=x%26%20attach%3DC:/x.txt" then holds a field attach and is
  // refused, while "body=a%20%26%20b%3Dc" holds only b and passes.
  const struct {
    const char16_t* text;
    bool opened;
  } cases[] = {
      {u"mailto:someone@example.org", true},
      {u"mailto:a@example.org,b@example.org", true},
      {u"mailto:someone@example.org?subject=Hello%20there&body=Line%201%0D%0ALine%202", true},
      {u"mailto:someone@example.org?cc=b@example.org&bcc=c@example.org&in-reply-to=%3C1@x%3E", true},
      {u"mailto:?to=someone@example.org&Subject=Hi", true},
      {u"MAILTO:someone@example.org?SUBJECT=x&BODY=y", true},
      {u"mailto:someone@example.org?subject=attach=file", true},
      {u"mailto:someone@example.org?body=Tom%20%26%20Jerry", true},
      {u"mailto:someone@example.org?body=50%25%20off&subject=a%3Db", true},
      {u"mailto:someone@example.org?subject=attachment", true},
      {u"mailto:someone@example.org?", true},
      {u"mailto:someone@example.org?subject=Hi&", true},
      {u"mailto:someone@example.org?body=see%20item%201&attach", true},  // no value, nothing to attach
      {u"someone@example.org?subject=Hello", true},
      {u"mailto:tom&jerry@example.org", true},
      // Escaped separators inside a value belong to the value: links with queries, ampersands, anchors.
      {u"mailto:someone@example.org?body=https%3A%2F%2Fexample.com%2Fp%3Fid%3D42", true},
      {u"mailto:someone@example.org?body=a%20%26%20b%3Dc", true},
      {u"mailto:someone@example.org?body=see%20%23section%3D2", true},
      {u"mailto:someone@example.org?subject=Re%3A%20x%3Fy%3Dz&body=q%3D1%26r%3D2%23s%3D3", true},
      {u"mailto:someone@example.org?body=https%253A%252F%252Fexample.com%253Fa%253D1", true},
      {u"mailto:a@example.org?reply-to=b@example.org&keywords=x%2Cy&comments=none&references=%3C1@x%3E", true},
      {u"mailto:a@example.org?Reply-To=b@example.org&KEYWORDS=x", true},
      {u"mailto:a@example.org?%72eply-to=b@example.org", true},
      // Files to attach, however the field is written.
      {u"mailto:someone@example.org?attach=C:\\Users\\me\\secret.txt", false},
      {u"mailto:someone@example.org?attachment=file:///C:/x.txt", false},
      {u"mailto:someone@example.org?subject=Hi&Attach=C:/x.txt", false},
      {u"mailto:someone@example.org?ATTACHMENT=C:/x.txt", false},
      {u"mailto:someone@example.org?%61ttach=C:/x.txt", false},
      {u"mailto:someone@example.org?%41TTACHMENT=C:/x.txt", false},
      {u"mailto:someone@example.org?att%61ch%3DC:/x.txt", false},
      {u"mailto:someone@example.org?%2561ttach=C:/x.txt", false},  // escaped twice
      {u"mailto:someone@example.org?subject=Hi%26attach%3DC:/x.txt", false},
      {u"mailto:someone@example.org%3Fattach=C:/x.txt", false},
      {u"mailto:someone@example.org? attach=C:/x.txt", false},
      {u"mailto:someone@example.org?attach =C:/x.txt", false},
      {u"mailto:someone@example.org?at%20tach=C:/x.txt", false},
      {u"mailto:someone@example.org?subject=Hi?attach=C:/x.txt", false},
      {u"mailto:someone@example.org??attach=C:/x.txt", false},
      {u"mailto:someone@example.org#?attach=C:/x.txt", false},
      {u"mailto:someone@example.org?subject=Hi#&attach=C:/x.txt", false},
      {u"mailto:someone@example.org?subject=Hi#attach=C:/x.txt", false},
      {u"mailto:someone@example.org&attach=C:/x.txt", false},
      {u"someone@example.org?attach=C:/x.txt", false},
      {u"someone@example.org?Attachment=C:/x.txt", false},
      {u"mailto:someone@example.org?body=x%26%20attach%3DC:/x.txt", false},
      {u"mailto:someone@example.org?body=x%2526Attachment%253DC:/x.txt", false},
      {u"mailto:someone@example.org?body=x%23attach%3DC:/x.txt", false},
      {u"mailto:someone@example.org?keywords=x&%41ttach=C:/x.txt", false},
      // Fields no list of text fields holds: refused, whatever a program would do with them.
      {u"mailto:someone@example.org?file=C:/x.txt", false},
      {u"mailto:someone@example.org?attachments=C:/x.txt", false},
      {u"mailto:someone@example.org?\uff41ttach=C:/x.txt", false},
      {u"mailto:someone@example.org?%u0061ttach=C:/x.txt", false},
      {u"mailto:someone@example.org?%C3%A1ttach=C:/x.txt", false},
      {u"mailto:someone@example.org?=C:/x.txt", false},
      {u"mailto:someone@example.org?subject+=Hi", false},
  };
  for (const auto& c : cases) {
    const std::u16string text(c.text);
    // A refused address must come out as kRefused, not as some other kind that would still be
    // opened.
    EXPECT_EQ(ClassifyOpenTarget(c.text, nullptr, nullptr), c.opened ? OpenTarget::kMail : OpenTarget::kRefused)
        << std::string(text.begin(), text.end());
  }
}

// ---- Real files ----

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs at the same time apart, and the test's name keeps the tests of one
    // run apart.
    root_ = fs::temp_directory_path() /
            ("qk_rt_tree_" + std::to_string(qk::platform::CurrentProcessId()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are used again, so an interrupted earlier run may have left a folder of this
    // name.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // With an error code the library reports failures instead of throwing, so a folder that cannot
    // be cleared does not break off the clean-up.
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (fs::exists(root_, ec)) DeleteDirectoryTree(U16(root_).c_str(), false, nullptr);  // paths too long for the library
  }
  // Makes the missing parent folders too. The stream closes at the end of its statement, so the 4
  // bytes are on disk when this returns; the size check in FileInfo depends on that length.
  void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "data";
  }
  fs::path root_;
};

TEST_F(TempTree, FileInfo) {
  Touch(root_ / "file.txt");
  QKFindData data;
  EXPECT_TRUE(GetFileInfo(U16(root_ / "file.txt").c_str(), &data));
  EXPECT_EQ(std::u16string(data.name), u"file.txt");
  EXPECT_EQ(data.size, 4u);
  EXPECT_FALSE(data.attributes & qk::platform::kFileAttrDirectory);
  // Separators at the end are ignored, even two of them, and the folder is still found.
  const std::u16string withSlashes = U16(root_) + kSep + kSep;
  EXPECT_TRUE(GetFileInfo(withSlashes.c_str(), &data));
  EXPECT_TRUE(data.attributes & qk::platform::kFileAttrDirectory);
  // The data pointer may be null when only existence matters.
  EXPECT_FALSE(GetFileInfo(U16(root_ / "missing").c_str(), nullptr));
  EXPECT_FALSE(GetFileInfo((U16(root_) + u"|x").c_str(), nullptr));
  EXPECT_FALSE(GetFileInfo(u"", nullptr));
  QKString path;
  int exists = 0;
  // Here the last argument asks for a look at the disk, so the flag becomes 1 and the file's data
  // is filled in.
  EXPECT_TRUE(IsFileLocation(U16(root_ / "file.txt").c_str(), path, &exists, &data, true));
  EXPECT_EQ(exists, 1);
#ifdef _WIN32
  // A drive's root has no entry in a parent folder that could supply its name, so its name comes
  // from the path.
  EXPECT_TRUE(GetFileInfo(u"C:\\", &data));
  EXPECT_EQ(data.name[0], u'C');
  EXPECT_TRUE(data.attributes & FILE_ATTRIBUTE_DIRECTORY);
  // A long path reaches the file through the long-path form.
  fs::path deep = root_;
  while (deep.native().size() < 300) deep /= "level_with_a_long_name";
  // The folder alone has at least 300 units, beyond the 260 of MAX_PATH.
  Touch(deep / "f.txt");
  EXPECT_TRUE(GetFileInfo(U16(deep / "f.txt").c_str(), &data));
#endif
}

TEST_F(TempTree, DeleteWithKeepList) {
  Touch(root_ / "a.txt");
  Touch(root_ / "sub" / "keep.txt");
  Touch(root_ / "sub" / "drop.txt");
  Touch(root_ / "other" / "deep" / "x.txt");
  QKStringPtrArray keep;
  ASSERT_TRUE(keep.AddCopy(U16(root_ / "sub" / "keep.txt").c_str()));
  // The other entries are deleted although the answer is false: a kept file keeps its folders, and
  // with them the root that was to go.
  EXPECT_FALSE(DeleteDirectoryTree(U16(root_).c_str(), false, &keep));  // kept entries remain
  EXPECT_TRUE(fs::exists(root_ / "sub" / "keep.txt"));
  EXPECT_FALSE(fs::exists(root_ / "sub" / "drop.txt"));
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "other"));
  Touch(root_ / "b.txt");
  // With the flag set the root itself stays, so entries kept below it are no failure. The
  // separator at the end of the path makes no difference.
  EXPECT_TRUE(DeleteDirectoryTree((U16(root_) + kSep).c_str(), true, &keep));
  EXPECT_FALSE(fs::exists(root_ / "b.txt"));
  EXPECT_TRUE(fs::exists(root_ / "sub" / "keep.txt"));
  EXPECT_TRUE(DeleteDirectoryTree(U16(root_).c_str(), false, nullptr));
  EXPECT_FALSE(fs::exists(root_));
  // An empty path is refused and not taken as the current folder.
  EXPECT_FALSE(DeleteDirectoryTree(u"", false, nullptr));
}

TEST_F(TempTree, DeleteRemovesALinkWithoutEnteringIt) {
  // Lies beside the tree and not in it, so TearDown does not clear it. Each way out of this test,
  // skips included, has to remove it.
  const fs::path outside = root_.string() + "_outside";
  fs::remove_all(outside);
  fs::create_directories(outside);
  Touch(outside / "precious.txt");
  Touch(root_ / "tree" / "a.txt");
#ifdef _WIN32
  // The C++ library has no links on Windows: ask the system for a symbolic link to the folder.
  const fs::path link = root_ / "tree" / "link";
  if (!CreateSymbolicLinkW(link.wstring().c_str(), outside.wstring().c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged */)) {
    // Read before the clean-up, whose own system calls would overwrite it.
    const DWORD error = GetLastError();
    fs::remove_all(outside);
    GTEST_SKIP() << "no folder links here: error " << error;
  }
  // Wine answers success without making the link; the Unix-side link test (wine_link_tree.sh) covers it.
  if (GetFileAttributesW(link.wstring().c_str()) == INVALID_FILE_ATTRIBUTES) {
    fs::remove_all(outside);
    GTEST_SKIP() << "the system made no link";
  }
#else
  std::error_code ec;
  fs::create_directory_symlink(outside, root_ / "tree" / "link", ec);
  if (ec) {
    fs::remove_all(outside);
    GTEST_SKIP() << "no folder links here: " << ec.message();
  }
#endif
  // Shows that the link really leads outside; otherwise the file would survive without proving
  // anything.
  ASSERT_TRUE(fs::exists(root_ / "tree" / "link" / "precious.txt"));
  // True here also shows that the link itself was deleted, since a folder that still holds an
  // entry cannot be removed.
  EXPECT_TRUE(DeleteDirectoryTree(U16(root_ / "tree").c_str(), false, nullptr));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  fs::remove_all(outside);
}

// Swaps a folder of the tree for a link (or, where the system makes no links, for another folder) when
// the walk reaches the first entry inside it.
struct SwapDuringWalk {
  // The folder to be swapped, the place it is renamed to, and the folder the link points at.
  fs::path folder, moved, outside;
  bool swapped = false;
  // Set when the system refuses to rename a folder the walk has open. The swap was tried but the
  // tree is unchanged, and the test then expects an ordinary deletion.
  bool held = false;
  // False after a swap means that an ordinary folder with files of the same names took the place.
  bool linked = false;
};
// The hook is a plain function and gets only a path, so its state has to be reached through a
// global. It is set before the hook is installed and cleared after the hook is removed.
SwapDuringWalk* g_swap = nullptr;

void SwapOnFirstEntry(const char16_t* path) {
  SwapDuringWalk& s = *g_swap;
  // The separator at the end matches only entries inside the folder, not the folder itself or a
  // neighbour whose name begins alike.
  const std::u16string prefix = U16(s.folder) + kSep;
  if (s.swapped || std::u16string(path).rfind(prefix, 0) != 0) return;
  // Set before the rename, so a refused swap is not tried again at the next entry.
  s.swapped = true;
  std::error_code renamed;
  fs::rename(s.folder, s.moved, renamed);
  if (renamed) {
    s.held = true;  // the walk holds the folder: it cannot be swapped
    return;
  }
#ifdef _WIN32
  // Success of the call is not enough, so the attributes must show a link. INVALID_FILE_ATTRIBUTES
  // has every bit set and would pass the reparse test, hence the second comparison.
  s.linked = CreateSymbolicLinkW(s.folder.wstring().c_str(), s.outside.wstring().c_str(),
                                 SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged */) &&
             (GetFileAttributesW(s.folder.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) &&
             GetFileAttributesW(s.folder.wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  std::error_code ec;
  fs::create_directory_symlink(s.outside, s.folder, ec);
  s.linked = !ec;
#endif
  if (!s.linked) {
    std::error_code ec;
    // Clears whatever the failed attempt may have left under this name before the folder is made.
    fs::remove(s.folder, ec);
    fs::create_directories(s.folder);
    // These carry the names the walk has listed, so a walk that deleted by path, and not from the
    // folder it opened, would remove them and be noticed.
    for (const char* name : {"a.txt", "b.txt"}) std::ofstream(s.folder / name) << "not listed";
  }
}

TEST_F(TempTree, DeleteNeverFollowsAFolderSwappedDuringTheWalk) {
  SwapDuringWalk swap;
  swap.folder = root_ / "tree" / "sub";
  // Outside the deleted "tree" but still below root_, so the walk has no reason to go there by
  // path and TearDown clears it.
  swap.moved = root_ / "moved";
  swap.outside = root_ / "outside";
  for (const char* name : {"a.txt", "b.txt"}) {
    Touch(swap.folder / name);
    Touch(swap.outside / name);
  }
  g_swap = &swap;
  const DeleteTreeHook before = SetDeleteTreeHook(SwapOnFirstEntry);
  // The answer is not checked because it depends on whether the system held the folder, made a
  // link or left a new folder with files.
  DeleteDirectoryTree(U16(root_ / "tree").c_str(), false, nullptr);
  // Restored before the state goes out of scope; a later deletion would otherwise call the hook
  // with a null g_swap.
  SetDeleteTreeHook(before);
  g_swap = nullptr;
  // If the hook never met an entry of the folder, the checks below would say nothing about a swap.
  ASSERT_TRUE(swap.swapped);
  for (const char* name : {"a.txt", "b.txt"}) {
    EXPECT_TRUE(fs::exists(swap.outside / name)) << name;  // outside the tree: untouched
    // The folder could not be moved, so it was deleted in its old place and its files must be gone
    // from there.
    if (swap.held) {
      EXPECT_FALSE(fs::exists(swap.folder / name)) << name;
      continue;
    }
    EXPECT_FALSE(fs::exists(swap.moved / name)) << name;  // what was listed went, where it now is
    if (!swap.linked) {
      EXPECT_TRUE(fs::exists(swap.folder / name)) << name;  // never listed
    }
  }
#ifndef _WIN32
  // POSIX systems let a folder be renamed while it is open, so the swap must have taken place
  // here.
  EXPECT_FALSE(swap.held);
#endif
  EXPECT_FALSE(fs::is_symlink(swap.folder));  // the link itself is removed as a link
}

TEST_F(TempTree, DeleteOfALinkedFolderRemovesOnlyTheLink) {
  const fs::path outside = root_.string() + "_outside";
  fs::remove_all(outside);
  fs::create_directories(outside);
  Touch(outside / "precious.txt");
  const fs::path link = root_ / "link";
#ifdef _WIN32
  if (!CreateSymbolicLinkW(link.wstring().c_str(), outside.wstring().c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged */) ||
      GetFileAttributesW(link.wstring().c_str()) == INVALID_FILE_ATTRIBUTES) {
    fs::remove_all(outside);
    GTEST_SKIP() << "no folder links here";
  }
#else
  std::error_code ec;
  fs::create_directory_symlink(outside, link, ec);
  if (ec) {
    fs::remove_all(outside);
    GTEST_SKIP() << "no folder links here: " << ec.message();
  }
#endif
  // The link is the folder to delete this time. The flag keeps the root, and even then what lies
  // behind the link must not be emptied.
  EXPECT_TRUE(DeleteDirectoryTree(U16(link).c_str(), true, nullptr));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  // A separator at the end normally makes the system follow the link to its target. The function
  // still has to act on the link.
  EXPECT_TRUE(DeleteDirectoryTree((U16(link) + kSep).c_str(), false, nullptr));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  // is_symlink looks at the link and not at its target, so a link left behind would be found.
  EXPECT_FALSE(fs::is_symlink(link));
  fs::remove_all(outside);
}

TEST(Folders, TempCurrentAndModule) {
  QKString temp;
  ASSERT_TRUE(GetTempFolder(temp));
  // Returned folders end in a separator, so a file name can be appended directly.
  EXPECT_EQ(temp.buffer[temp.length - 1], kSep);
#ifdef _WIN32
  wchar_t expected[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, expected);
  EXPECT_EQ(Str(temp), std::u16string(expected, expected + n));
#endif
  QKString current;
  ASSERT_TRUE(GetCurrentFolder(current));
  EXPECT_EQ(current.buffer[current.length - 1], kSep);
  // Only a root such as "/" already ends in a separator; the expected text must not get a second
  // one there.
  EXPECT_EQ(Str(current), U16(fs::current_path()) + (U16(fs::current_path()).back() == kSep ? u"" : std::u16string(1, kSep)));
  QKString module, folder;
  // Null asks for the running program itself.
  ASSERT_TRUE(GetModulePath(nullptr, module));
  ASSERT_TRUE(GetExecutableFolder(folder));
  const std::u16string m = Str(module), f = Str(folder);
  // Ties the test to the name of its executable, so renaming the test program needs a change here.
  EXPECT_NE(m.find(u"qkcrt_path_tests"), std::u16string::npos);
  EXPECT_EQ(m.substr(0, f.size()), f);
  EXPECT_EQ(f.back(), kSep);
}

TEST(Folders, CombinePath) {
  QKString out;
#ifdef _WIN32
  // The file comes first and the folder second. Dot steps are resolved in the result, and a file
  // with its own drive replaces the folder.
  EXPECT_TRUE(CombinePath(u"b.txt", u"C:\\a", out));
  EXPECT_EQ(Str(out), u"C:\\a\\b.txt");
  EXPECT_TRUE(CombinePath(u"..\\b.txt", u"C:\\a\\c", out));
  EXPECT_EQ(Str(out), u"C:\\a\\b.txt");
  EXPECT_TRUE(CombinePath(u"D:\\x", u"C:\\a", out));
  EXPECT_EQ(Str(out), u"D:\\x");
#else
  EXPECT_TRUE(CombinePath(u"b.txt", u"/a", out));
  EXPECT_EQ(Str(out), u"/a/b.txt");
  EXPECT_TRUE(CombinePath(u"../b.txt", u"/a/c", out));
  EXPECT_EQ(Str(out), u"/a/b.txt");
  EXPECT_TRUE(CombinePath(u"./x/../y", u"/a/", out));
  EXPECT_EQ(Str(out), u"/a/y");
  // Relative results stay relative: never the root, never a ".." dropped.
  struct Case {
    const char16_t* file;
    const char16_t* folder;
    const char16_t* combined;
  } cases[] = {
      {u"..", u"a", u"."},         {u"a", u"..", u"../a"},       {u"..", u"", u".."},
      {u"../..", u"a", u".."},     {u"b", u"../a", u"../a/b"},   {u"../../c", u"a/b", u"c"},
      {u"x", u"../../", u"../../x"}, {u"..", u"/", u"/"},        {u"../x", u"/a", u"/x"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(CombinePath(c.file, c.folder, out)) << (&c - cases);
    EXPECT_EQ(Str(out), c.combined);
  }
#endif
}

#ifdef _WIN32
TEST(Folders, LowIntegrityTempFolder) {
  LoadLibraryW(L"shell32.dll");
  QKString low, appDataLow;
  const GUID localAppDataLow = {0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};
  ASSERT_TRUE(GetKnownFolder(localAppDataLow, 0, nullptr, appDataLow));
  // The flag asks for the folder that processes of low integrity may write to, below the known
  // folder read above.
  ASSERT_TRUE(GetTempFolderAt(true, low));
  EXPECT_EQ(Str(low), Str(appDataLow) + u"\\Temp\\");
}

TEST(Folders, KnownFolderAndAssociation) {
  LoadLibraryW(L"shell32.dll");  // the look-up uses shell32 only when it is loaded
  QKString out;
  // FOLDERID_Windows
  const GUID windowsId = {0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}};
  ASSERT_TRUE(GetKnownFolder(windowsId, 0, nullptr, out));
  wchar_t expected[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(expected, MAX_PATH);
  // Compares without regard to case, because the two system calls may spell the same folder
  // differently.
  EXPECT_EQ(CompareNoCase(out.Text(), reinterpret_cast<const char16_t*>(expected), n), 0);
  GetAssociatedExecutable(u"http", out);  // may or may not exist in a fresh prefix; must not crash
}
#else
TEST(Folders, NotSupportedOnLinux) {
  QKString out;
  // Both look-ups answer false here, so a caller can treat a system without these services like a
  // missing entry.
  EXPECT_FALSE(GetAssociatedExecutable(u"http", out));
  const GUID id{};
  EXPECT_FALSE(GetKnownFolder(id, 0, nullptr, out));
}
#endif

}  // namespace

namespace {

#ifdef _WIN32
// Driven by wine_link_tree.sh, which builds the tree with a folder link on the Unix side.
TEST(WineLink, DeleteRemovesUnixFolderLink) {
  // Set by the script. A normal run has neither variable and skips the test instead of failing.
  const char* tree = std::getenv("QK_LINK_TREE");
  const char* outside = std::getenv("QK_LINK_OUTSIDE");
  if (tree == nullptr || outside == nullptr) GTEST_SKIP() << "run through wine_link_tree.sh";
  // Each byte is widened to one unit, so the script's paths must be ASCII.
  const std::u16string treePath(tree, tree + std::strlen(tree));
  const std::wstring precious = std::wstring(outside, outside + std::strlen(outside)) + L"\\precious.txt";
  const std::wstring link = std::wstring(tree, tree + std::strlen(tree)) + L"\\link";
  ASSERT_TRUE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
  // The link itself as the folder to delete: never entered either.
  const std::u16string linkPath(link.begin(), link.end());
  DeleteDirectoryTree(linkPath.c_str(), false, nullptr);
  EXPECT_NE(GetFileAttributesW(precious.c_str()), INVALID_FILE_ATTRIBUTES);
  // Wine cannot remove a Unix link through any Windows call, so the link (and with it the tree) stays and
  // the result is false; what matters is that the folder behind it was not entered.
  DeleteDirectoryTree(treePath.c_str(), false, nullptr);
  EXPECT_NE(GetFileAttributesW(precious.c_str()), INVALID_FILE_ATTRIBUTES);
  // An ordinary folder of the tree must be gone; this shows that the walk did delete and that the
  // file outside was not spared merely because nothing ran.
  const std::wstring sub = std::wstring(tree, tree + std::strlen(tree)) + L"\\sub";
  EXPECT_EQ(GetFileAttributesW(sub.c_str()), INVALID_FILE_ATTRIBUTES);
}
#endif

}  // namespace
