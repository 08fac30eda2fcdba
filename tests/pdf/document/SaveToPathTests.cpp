// Saving to a path, as the file system has it there: a file that is written into rather than replaced (a
// FIFO, a device), one that may not be replaced (read-only, a socket), a full disk, a source cut under the
// save, and a save process killed at any moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PdfFileBuilder.h"
#include "io/FileStreams.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/ProducerStamp.h"
#include "platform/FsOs.h"
#include "support/TempFolder.h"

// After the project's headers: the system's lock macros would meet the COM layer's names.
#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/SpecialFiles.h"
#endif

namespace qk::pdf {
namespace {
namespace to_path {

namespace fs = std::filesystem;
using test::OpenedDocument;
using test::PdfFileBuilder;
using qk::test::TempFolder;

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x83FF0005u);

// A document of count objects reachable from the catalog, each a stream of size bytes of its own.
std::string DocumentOf(int count, size_t size) {
  PdfFileBuilder b;
  std::string extra;
  for (int n = 3; n < count + 3; ++n) extra += std::to_string(n) + " 0 R ";
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Extra [" + extra + "] >>")
      .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  std::mt19937 random(static_cast<uint32_t>(count));
  for (int n = 3; n < count + 3; ++n) {
    std::string data(size, ' ');
    for (char& c : data) c = static_cast<char>('a' + random() % 26);
    b.Object(n, "<< /Length " + std::to_string(size) + " >>\nstream\n" + data + "\nendstream");
  }
  b.Table("/Root 1 0 R");
  return b.text;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void PutText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The save's temporary files in a folder.
int SaveTemporaries(const fs::path& folder) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().filename().string().rfind("wo", 0) == 0;
  return n;
}

std::string Saved(PdfDocument* doc, PdfWriter& writer, const SaveOptions& options) {
  io::GrowableMemoryStream out;
  EXPECT_EQ(out.Open(), io::kOk);
  io::IoStream* slot = &out;
  EXPECT_EQ(writer.Save(&slot, doc, options, nullptr), S_OK);
  return std::string(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()));
}

// A document opened from its file, with its catalog changed so that an update has something to write.
struct FileDocument {
  explicit FileDocument(const fs::path& path) {
    FilterFactories::Instance().RegisterBuiltins();
    doc = PdfDocument::Create();
    OpenOptions options;
    status = OpenPdfFile(doc, path.u16string().c_str(), options);
    if (SUCCEEDED(status)) PdfObjectPtr(doc->GetObject(1))->MarkModified();
  }
  ~FileDocument() { doc->Release(); }
  FileDocument(const FileDocument&) = delete;
  FileDocument& operator=(const FileDocument&) = delete;
  PdfDocument* doc = nullptr;
  HRESULT status = E_FAIL;
};

#ifndef _WIN32
// Collects what a FIFO's writers send. It holds a writer's end of its own until Join, so that its read
// ends when that and every other writer closed, and never waits for a writer that never comes.
struct FifoReader {
  explicit FifoReader(const fs::path& fifo)
      : in(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK)), keeper(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) {
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    thread = std::thread([this] {
      char piece[4096];
      for (ssize_t n; (n = ::read(in, piece, sizeof piece)) > 0;) got.append(piece, static_cast<size_t>(n));
    });
  }
  std::string Join() {
    ::close(keeper);
    thread.join();
    ::close(in);
    return got;
  }
  int in;
  int keeper;
  std::string got;
  std::thread thread;
};
#endif

// A FIFO or a device named as the output is written into, full and incremental, whether or not the
// document continues on the output (it then reads the bytes written, kept aside), and stays what it is;
// nothing of the save stays behind. qpdf writes into a FIFO the same way. A socket is refused.
TEST(SaveToAPath, WritesIntoAFifoOrADeviceAndNeverReplacesIt) {
  TempFolder folder;
  const fs::path f(folder.Text());
  fs::create_directories(f / "tmp");
  const fs::path input = f / "in.pdf";
  PutText(input, DocumentOf(20, 300));
#ifdef _WIN32
  const std::vector<fs::path> outputs = {u"NUL"};
#else
  std::vector<fs::path> outputs = {f / "fifo"};
  ASSERT_EQ(::mkfifo((f / "fifo").c_str(), 0600), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod((f / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    outputs.push_back(f / "null");
  }
#endif
  for (const fs::path& output : outputs) {
    for (const uint8_t incremental : {0, 1}) {
      for (const uint8_t continueOn : {0, 1}) {
        SCOPED_TRACE(output.string() + (incremental ? " incremental" : " full") + (continueOn ? " continued" : ""));
        {
          FileDocument d(input);
          ASSERT_EQ(d.status, S_OK);
          ASSERT_TRUE(d.doc->SetTempFolder((f / "tmp").u16string().c_str()));
          PdfWriter writer;
          writer.stampMode = 0;
          SaveOptions options;
          options.incremental = incremental;
          const std::string expected = Saved(d.doc, writer, options);
          options.continueOnOutput = continueOn;
#ifdef _WIN32
          EXPECT_EQ(SavePdfFile(d.doc, u"NUL", writer, options), S_OK);
#else
          const bool fifo = output.filename() == "fifo";
          std::unique_ptr<FifoReader> reader(fifo ? new FifoReader(output) : nullptr);
          EXPECT_EQ(SavePdfFile(d.doc, output.u16string().c_str(), writer, options), S_OK);
          if (reader) {
            EXPECT_EQ(reader->Join(), expected);
          }
          EXPECT_EQ(fs::symlink_status(output).type(), fifo ? fs::file_type::fifo : fs::file_type::character);
#endif
          if (continueOn) {
            // The document goes on with the bytes written.
            EXPECT_EQ(Saved(d.doc, writer, SaveOptions()), Saved(OpenedDocument(expected).doc, writer, SaveOptions()));
          }
        }
        // What the document kept of the bytes written goes with it.
        EXPECT_EQ(SaveTemporaries(f), 0);
        EXPECT_EQ(SaveTemporaries(f / "tmp"), 0);
        EXPECT_EQ(FileText(input).size(), fs::file_size(input));
      }
    }
  }
#ifndef _WIN32
#ifdef QK_QPDF
  {
    FifoReader reader(f / "fifo");
    const std::string command = std::string(QK_QPDF) + " '" + input.string() + "' '" + (f / "fifo").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(reader.Join().rfind("%PDF-", 0), 0u);
    EXPECT_EQ(fs::symlink_status(f / "fifo").type(), fs::file_type::fifo);
  }
#endif
  const qk::test::BoundSocket listener(f / "socket");
  ASSERT_TRUE(listener.bound());
  FileDocument d(input);
  PdfWriter writer;
  EXPECT_EQ(SavePdfFile(d.doc, (f / "socket").u16string().c_str(), writer, SaveOptions()),
            static_cast<HRESULT>(0x83FF0000u | ENXIO));
  EXPECT_EQ(fs::symlink_status(f / "socket").type(), fs::file_type::socket);
  EXPECT_EQ(SaveTemporaries(f), 0);
#endif
}

// A read-only file is not replaced, by a full save or an update, whether it is another file or the one
// the document reads: access denied, as Windows answers, the file and its mode as they were, and nothing
// of the save left behind.
TEST(SaveToAPath, RefusesAReadOnlyFileAndLeavesIt) {
  TempFolder folder;
  const fs::path f(folder.Text());
  const fs::path input = f / "in.pdf";
  const fs::path other = f / "other.pdf";
  const std::string original = DocumentOf(5, 100);
  using P = fs::perms;
  const P readOnly = P::owner_read | P::group_read | P::others_read;
  struct Case {
    const fs::path* target;
    uint8_t incremental;
  } cases[] = {{&other, 0}, {&other, 1}, {&input, 0}, {&input, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target->filename().string() + (c.incremental ? " incremental" : " full"));
    for (const fs::path* file : {&input, &other}) {
      if (fs::exists(*file)) fs::permissions(*file, P::owner_write, fs::perm_options::add);
      PutText(*file, original);
      fs::permissions(*file, readOnly);
    }
    FileDocument d(input);
    ASSERT_EQ(d.status, S_OK);
    PdfWriter writer;
    SaveOptions options;
    options.incremental = c.incremental;
    EXPECT_EQ(SavePdfFile(d.doc, c.target->u16string().c_str(), writer, options), kAccessDenied);
    EXPECT_EQ(FileText(*c.target), original);
#ifndef _WIN32
    EXPECT_EQ(fs::status(*c.target).permissions() & P::all, readOnly);
#endif
    EXPECT_EQ(SaveTemporaries(f), 0);
  }
  for (const fs::path* file : {&input, &other}) fs::permissions(*file, P::owner_write, fs::perm_options::add);
}

#ifndef _WIN32
// A save onto a full disk answers the disk-full status, full or as an update, and leaves the old file and
// nothing else: where the file system reserves blocks (tmpfs) and where it cannot (ext2, whose new room
// is written instead).
TEST(SaveToAPath, OntoAFullDiskAnswersDiskFull) {
  TempFolder folder;
  const fs::path f(folder.Text());
  struct Case {
    const char* what;
    std::string mount;
    std::string source;
  } cases[] = {
      {"tmpfs", qk::test::TmpfsOf(64 * 1024), DocumentOf(40, 4000)},
      {"ext2", qk::test::Ext2Of(2 << 20), DocumentOf(40, 80000)},
  };
  for (const Case& c : cases) {
    for (const uint8_t incremental : {0, 1}) {
      int32_t answer = 0;
      const bool ran = qk::test::InMountedFileSystem(f, c.mount, [&]() -> int32_t {
        PutText(f / "out.pdf", "old");
        OpenedDocument d(c.source);
        if (FAILED(d.status)) return 1;
        PdfObjectPtr(d.doc->GetObject(1))->MarkModified();
        PdfWriter writer;
        SaveOptions options;
        options.incremental = incremental;
        const HRESULT hr = SavePdfFile(d.doc, (f / "out.pdf").u16string().c_str(), writer, options);
        if (FileText(f / "out.pdf") != "old") return 2;
        if (SaveTemporaries(f) != 0) return 3;
        return hr;
      }, &answer);
      if (!ran) GTEST_SKIP() << "no " << c.what << " of our own can be mounted here";
      EXPECT_EQ(answer, static_cast<int32_t>(0x83FF0000u | ENOSPC)) << c.what << " " << int(incremental);
    }
  }
}

// On FAT through user space (no nameless files, no extended attributes, no modes, files that grow only by
// writing) a save makes a new file, replaces one and updates its input, and leaves nothing behind: a
// later save removes what a killed one left there once it has settled.
TEST(SaveToAPath, OnFatThroughUserSpace) {
  TempFolder folder;
  const fs::path f(folder.Text());
  const std::string source = DocumentOf(20, 3000);
  int32_t answer = 0;
  const bool ran = qk::test::InMountedFileSystem(f, qk::test::FuseFatOf(32 << 20), [&]() -> int32_t {
    // The file system takes no truncation of an existing file: each file is made anew.
    PutText(f / "in.pdf", source);
    int32_t failed = 0;
    for (const uint8_t incremental : {0, 1}) {
      for (const char* target : {"new.pdf", "new.pdf", "in.pdf"}) {
        FileDocument d(f / "in.pdf");
        if (FAILED(d.status)) return 100;
        PdfWriter writer;
        writer.stampMode = 0;
        SaveOptions options;
        options.incremental = incremental;
        const std::string expected = Saved(d.doc, writer, options);
        if (FAILED(SavePdfFile(d.doc, (f / target).u16string().c_str(), writer, options))) failed |= 1;
        if (FileText(f / target) != expected) failed |= 2;
      }
      fs::remove(f / "new.pdf");
    }
    // A commit's file that a killed save left: removed by the next save once settled, and only it.
    char16_t name[400];
    platform::FileHandle file = platform::kNoFile;
    const std::u16string where = f.u16string() + u"/";
    if (FAILED(platform::FileCreateCommitFile(where.c_str(), u"wot", name, 400, &file)) || name[0] == 0) return 101;
    platform::FileClose(file);
    PutText(f / "wot1A2B.tmp", "someone's");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    OpenedDocument d(source);
    PdfWriter writer;
    if (FAILED(SavePdfFile(d.doc, (f / "out.pdf").u16string().c_str(), writer, SaveOptions()))) failed |= 4;
    if (fs::exists(fs::path(std::u16string(name))) || !fs::exists(f / "wot1A2B.tmp")) failed |= 8;
    return failed;
  }, &answer);
  if (!ran) GTEST_SKIP() << "no FAT through user space can be mounted here";
  EXPECT_EQ(answer, 0);
}

// A FIFO nobody reads is answered at once (never a save that waits for ever); a reader that leaves midway
// ends the save with a status that says so, never with SIGPIPE, and the process goes on.
TEST(SaveToAPath, IntoAFifoWithoutAReaderSaysSo) {
  TempFolder folder;
  const fs::path f(folder.Text());
  const fs::path fifo = f / "out.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string source = DocumentOf(20, 8000);  // more than a pipe holds
  for (const uint8_t incremental : {0, 1}) {
    OpenedDocument d(source);
    ASSERT_EQ(d.status, S_OK);
    PdfObjectPtr(d.doc->GetObject(1))->MarkModified();
    ASSERT_TRUE(d.doc->SetTempFolder(folder.Text().c_str()));
    PdfWriter writer;
    SaveOptions options;
    options.incremental = incremental;
    EXPECT_EQ(SavePdfFile(d.doc, fifo.u16string().c_str(), writer, options), platform::kFileNoReader);
    // A reader of the first hundred bytes only.
    const int in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    std::string got;
    std::thread reader([&] {
      ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
      char piece[100];
      while (got.size() < sizeof piece) {
        const ssize_t n = ::read(in, piece, sizeof piece - got.size());
        if (n <= 0) {
          // No writer yet: the save has not opened the FIFO.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        got.append(piece, static_cast<size_t>(n));
      }
      ::close(in);
    });
    EXPECT_EQ(SavePdfFile(d.doc, fifo.u16string().c_str(), writer, options), platform::kFileReaderLeft);
    reader.join();
    EXPECT_EQ(got.rfind("%PDF-", 0), 0u);
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(SaveTemporaries(f), 0);
  }
}

// A path is walked as the system walks it: ".." after a file or a missing folder fails as qpdf's and
// mutool's saves fail (not a folder; no such file), and nothing is made; a link to a name that is not
// UTF-8 is saved through to the very file it names.
TEST(SaveToAPath, TakesPathsAsTheSystemDoes) {
  TempFolder folder;
  const fs::path f(folder.Text());
  const std::string source = DocumentOf(3, 100);
  PutText(f / "afile", "x");
  struct Case {
    fs::path path;
    HRESULT expected;
  } cases[] = {
      {f / "afile" / ".." / "out.pdf", static_cast<HRESULT>(0x83FF0000u | ENOTDIR)},
      {f / "nosuchdir" / ".." / "out.pdf", static_cast<HRESULT>(0x83FF0000u | ENOENT)},
  };
  for (const Case& c : cases) {
    OpenedDocument d(source);
    PdfWriter writer;
    EXPECT_EQ(SavePdfFile(d.doc, c.path.u16string().c_str(), writer, SaveOptions()), c.expected) << c.path;
  }
  EXPECT_FALSE(fs::exists(f / "out.pdf"));
  const std::string latin = "caf\xE9.pdf";
  PutText(f / latin, "old");
  fs::create_symlink(latin, f / "link.pdf");
  OpenedDocument d(source);
  PdfWriter writer;
  EXPECT_EQ(SavePdfFile(d.doc, (f / "link.pdf").u16string().c_str(), writer, SaveOptions()), S_OK);
  EXPECT_EQ(FileText(f / latin).rfind("%PDF-", 0), 0u);
  EXPECT_TRUE(fs::is_symlink(f / "link.pdf"));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(f)) files += entry.path().filename() != "afile";
  EXPECT_EQ(files, 2);
}

// A source cut short under the document before its save reads the objects answers why the file could not
// be read, not that a stream was never opened; the output stays as it was.
TEST(SaveToAPath, ASourceCutUnderTheSaveAnswersWhy) {
  TempFolder folder;
  const fs::path f(folder.Text());
  const fs::path input = f / "in.pdf";
  const fs::path output = f / "out.pdf";
  for (const uint8_t incremental : {0, 1}) {
    PutText(input, DocumentOf(40, 8000));
    PutText(output, "old");
    FileDocument d(input);
    ASSERT_EQ(d.status, S_OK);
    fs::resize_file(input, 1000);
    PdfWriter writer;
    SaveOptions options;
    options.incremental = incremental;
    const HRESULT hr = SavePdfFile(d.doc, output.u16string().c_str(), writer, options);
    EXPECT_TRUE(hr == io::kFileChanged || hr == io::kReadFailed) << std::hex << hr << " " << int(incremental);
    EXPECT_EQ(FileText(output), "old");
    EXPECT_EQ(SaveTemporaries(f), 0);
  }
}

// An update to a path copies its source file whole, in pieces of several megabytes (between two files the
// system copies them), and appends what changed; the stamp's digest over the whole output holds, and the
// output reads back undamaged. A second update on the first keeps both stamps valid.
TEST(SaveToAPath, AnUpdateCopiesItsSourceWholeAndItsStampHolds) {
  TempFolder folder;
  const fs::path f(folder.Text());
  const fs::path paths[] = {f / "in.pdf", f / "once.pdf", f / "twice.pdf"};
  PutText(paths[0], DocumentOf(3, 4 << 20));
  for (int update = 1; update <= 2; ++update) {
    SCOPED_TRACE(update);
    const std::string source = FileText(paths[update - 1]);
    {
      FileDocument d(paths[update - 1]);
      ASSERT_EQ(d.status, S_OK);
      PdfWriter writer;
      SaveOptions options;
      options.incremental = 1;
      ASSERT_EQ(SavePdfFile(d.doc, paths[update].u16string().c_str(), writer, options), S_OK);
    }
    const std::string saved = FileText(paths[update]);
    ASSERT_GT(saved.size(), source.size());
    EXPECT_TRUE(saved.compare(0, source.size(), source) == 0);
    FileDocument back(paths[update]);
    ASSERT_EQ(back.status, S_OK);
    EXPECT_EQ(back.doc->DamageFlags() & kDamageMask, 0u);
    SaveStampList stamps;
    ASSERT_EQ(ReadSaveStamps(back.doc, false, stamps), S_OK);
    ASSERT_EQ(stamps.Count(), static_cast<uint32_t>(update));
    for (uint32_t i = 0; i < stamps.Count(); ++i) EXPECT_EQ(stamps[i].digestValid, 1) << i;
    EXPECT_EQ(stamps[stamps.Count() - 1].recordedLength, static_cast<int64_t>(saved.size()));
  }
}

// A save process killed at any moment leaves the input as it was and the output absent, as it was, or
// complete: to a new file, over another file and over the input, full and as an update. It leaves no
// temporary file, but for the one passing name that replacing a file needs for an instant (the system
// puts a nameless file in place only where no name is): that is a complete file, and the next save into
// the folder removes it. The moments are drawn from a fixed seed over the time an undisturbed save takes.
void KilledSavesIn(const fs::path& f) {
  const fs::path input = f / "in.pdf";
  const fs::path output = f / "out.pdf";
  const std::string original = DocumentOf(60, 8000);
  struct Case {
    const char* what;
    const fs::path* target;
    bool existing;
    uint8_t incremental;
  } cases[] = {
      {"new file", &output, false, 0},
      {"over another file", &output, true, 0},
      {"over the input", &input, true, 0},
      {"update over the input", &input, true, 1},
  };
  std::mt19937 random(20261217);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected;
    {
      PutText(input, original);
      FileDocument d(input);
      ASSERT_EQ(d.status, S_OK);
      PdfWriter writer;
      writer.stampMode = 0;
      SaveOptions options;
      options.incremental = c.incremental;
      expected = Saved(d.doc, writer, options);
    }
    // Runs one save in a child process and kills it after delay (none: lets it end); the time it took.
    auto run = [&](std::chrono::microseconds delay, bool kill) {
      const auto start = std::chrono::steady_clock::now();
      const pid_t child = ::fork();
      if (child == 0) {
        FileDocument d(input);
        PdfWriter writer;
        writer.stampMode = 0;
        SaveOptions options;
        options.incremental = c.incremental;
        ::_exit(SUCCEEDED(d.status) &&
                        SUCCEEDED(SavePdfFile(d.doc, c.target->u16string().c_str(), writer, options))
                    ? 0
                    : 1);
      }
      if (kill) {
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(kill || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
      return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    };
    auto reset = [&] {
      PutText(input, original);
      fs::remove(output);
      if (c.existing && c.target == &output) PutText(output, "old");
    };
    // The quickest of a few undisturbed saves: one slowed by a busy machine would put most moments after
    // the commit.
    auto whole = std::chrono::microseconds::max();
    for (int i = 0; i < 3; ++i) {
      reset();
      whole = std::min(whole, run({}, false));
      ASSERT_EQ(FileText(*c.target), expected);
    }
    std::uniform_int_distribution<int64_t> moment(0, whole.count() * 5 / 4);
    int untouched = 0, passing = 0;
    for (int i = 0; i < 15; ++i) {
      reset();
      // The first kill comes at once, before the save has begun: one side of the commit whatever the timing.
      const std::chrono::microseconds delay(i == 0 ? 0 : moment(random));
      run(delay, true);
      SCOPED_TRACE(delay.count());
      for (const auto& entry : fs::directory_iterator(f)) {
        if (entry.path().filename().string().rfind("wo", 0) != 0) continue;
        ASSERT_TRUE(c.existing) << entry.path();
        ASSERT_EQ(FileText(entry.path()), expected) << entry.path();
        ++passing;
      }
      const std::string now = FileText(*c.target);
      if (c.target != &input) {
        ASSERT_EQ(FileText(input), original);
      }
      const std::string before = c.target == &input ? original : c.existing ? "old" : "";
      ASSERT_TRUE(now == before || now == expected) << now.size();
      ASSERT_TRUE(c.existing || now.empty() || fs::exists(*c.target));
      untouched += now == before;
    }
    // The moments reached both sides of the commit.
    EXPECT_GT(untouched, 0);
    reset();
    run({}, false);
    EXPECT_EQ(SaveTemporaries(f), 0) << passing << " passing names left on the way";
  }
}

// The same where the file system cannot reserve blocks (ext2) or has no extended attributes (ramfs), as
// root.
TEST(SaveToAPath, AKilledSaveLeavesNothingBehindAndEveryFileWhole) {
  TempFolder folder;
  KilledSavesIn(fs::path(folder.Text()));
  for (const auto& [what, mount] : {std::pair<const char*, std::string>{"ext2", qk::test::Ext2Of(64 << 20)},
                                    std::pair<const char*, std::string>{"ramfs", qk::test::Ramfs()}}) {
    TempFolder other;
    int32_t answer = 0;
    const bool ran = qk::test::InMountedFileSystem(fs::path(other.Text()), mount, [&]() -> int32_t {
      KilledSavesIn(fs::path(other.Text()));
      return ::testing::Test::HasFailure() ? 1 : 0;
    }, &answer);
    if (!ran) GTEST_SKIP() << "no " << what << " of our own can be mounted here";
    EXPECT_EQ(answer, 0) << what;
  }
}
#endif

}  // namespace to_path
}  // namespace
}  // namespace qk::pdf
