// Both encoders' streams read by other programs: djpeg on its own, and pdfimages (poppler) and mutool
// (MuPDF) with the stream as the DCTDecode image of a small PDF page drawn at its pixel size.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "JpegEncodeRun.h"
#include "JpegOracle.h"

namespace qk::test::jpeg {
namespace {

using namespace qk::codecs;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. The stream is flushed and closed on return, so a
// command started afterwards reads the complete file.
void WriteFile(const fs::path& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened gives no bytes. PnmSamples then returns nothing and leaves the size
// at 0, so a reader that wrote no output fails the size checks.
Bytes ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// A one-page PDF whose page is the image, one point per pixel.
Bytes PdfWithImage(const Bytes& jpeg, uint32_t width, uint32_t height, int components) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  // An image fills the unit square in PDF, so the matrix stretches it to the page: for 48 x 32 the
  // content is "q 48 0 0 32 0 0 cm /Im0 Do Q".
  const std::string content = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q\n";
  // The object at index i gets number i + 1, which the references such as "4 0 R" rely on. The
  // fourth is left empty because it holds the JPEG bytes and is written in the loop.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h +
          "] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>",
      "", "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  Bytes pdf;
  const auto put = [&pdf](const std::string& s) { pdf.insert(pdf.end(), s.begin(), s.end()); };
  put("%PDF-1.4\n");
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object's first byte is written, since the cross-reference table must point
    // at its "n 0 obj" line.
    offsets.push_back(pdf.size());
    put(std::to_string(i + 1) + " 0 obj\n");
    if (i == 3) {
      put("<< /Type /XObject /Subtype /Image /Width " + w + " /Height " + h + " /ColorSpace /" +
          (components == 1 ? "DeviceGray" : "DeviceRGB") + " /BitsPerComponent 8 /Filter /DCTDecode /Length " +
          std::to_string(jpeg.size()) + " >>\nstream\n");
      // /Length counts the JPEG bytes alone; the newline before "endstream" lies outside it.
      pdf.insert(pdf.end(), jpeg.begin(), jpeg.end());
      put("\nendstream");
    } else {
      put(objects[i]);
    }
    put("\nendobj\n");
  }
  const size_t xref = pdf.size();
  put("xref\n0 6\n0000000000 65535 f \n");
  for (size_t o : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space, the
    // letter n, and a two-byte line end, here a space and a newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    put(line);
  }
  put("trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
  return pdf;
}

// The samples of a binary PGM or PPM file, as `components` per pixel (grey taken from the first of
// three when a reader writes grey as RGB); empty when it is not one.
Bytes PnmSamples(const Bytes& file, int components, uint32_t* width, uint32_t* height) {
  size_t i = 0;
  std::vector<long> fields;
  if (file.size() < 2 || file[0] != 'P' || (file[1] != '5' && file[1] != '6')) return {};
  i = 2;
  // Collects width, height and maximum value, skipping comments and white space. For "P5\n48
  // 32\n255\n" it stops with `i` on the newline after 255.
  while (fields.size() < 3 && i < file.size()) {
    if (file[i] == '#') {
      while (i < file.size() && file[i] != '\n') ++i;
    } else if (std::isdigit(file[i])) {
      long v = 0;
      while (i < file.size() && std::isdigit(file[i])) v = v * 10 + (file[i++] - '0');
      fields.push_back(v);
      // `i` already stands on the byte after the number. Advancing again would pass the white
      // space that ends the header, and the first sample would then be lost.
      continue;
    }
    ++i;
  }
  if (fields.size() < 3 || i >= file.size()) return {};
  ++i;  // the one whitespace byte after the maximum value
  *width = static_cast<uint32_t>(fields[0]);
  *height = static_cast<uint32_t>(fields[1]);
  Bytes samples(file.begin() + static_cast<ptrdiff_t>(i), file.end());
  if (file[1] == '6' && components == 1) {
    // Reducing in place works because the read position 3 * k is never behind the write position
    // k. A 48 x 32 image goes from 4608 bytes to 1536.
    for (size_t k = 0; k < samples.size() / 3; ++k) samples[k] = samples[3 * k];
    samples.resize(samples.size() / 3);
  }
  return samples;
}

// A directory that lives as long as the object, named by process id so that test processes running
// side by side do not share files. The destructor removes it with its contents, also when an
// ASSERT leaves the test early.
class Scratch {
 public:
  Scratch() : dir_(fs::temp_directory_path() / ("qk-jpegenc-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

// True only for exit status 0. A program that is not installed makes the shell return a nonzero
// status, so the test fails and is not skipped.
bool RunCommand(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

TEST(JpegEncoderTools, DjpegPdfimagesAndMutoolReadBothEncoders) {
  Scratch scratch;
  for (int components : {1, 3}) {
    for (bool own : {false, true}) {
      SCOPED_TRACE(testing::Message() << components << (own ? " own" : " libjpeg"));
      const uint32_t width = 48, height = 32;
      const Bytes image = MakeSmoothImage(width, height, components, 9);
      EncodeResult r;
      if (own) {
        OwnRun run;
        run.components = components;
        run.quality = 90;
        // Matches the factors that the libjpeg encoder picks by itself at quality 90.
        run.h = run.v = 1;
        r = EncodeWithOwn(image.data(), width, height, run);
        ASSERT_EQ(r.status, kJpegDone);
      } else {
        LibjpegRun run;
        run.components = components;
        run.quality = 90;  // 1 x 1 sampling: the readers' upsampling does not come into it
        r = EncodeWithLibjpeg(image.data(), width, height, run);
        ASSERT_EQ(r.status, kJpegEndOfImage);
      }
      // The readers are compared with a reference decode of the same stream and not with the
      // source image, so the loss from encoding does not count against them.
      const Decoded expected = Reference(r.bytes, true);
      ASSERT_TRUE(expected.ok);
      WriteFile(scratch / "image.jpg", r.bytes);
      WriteFile(scratch / "page.pdf", PdfWithImage(r.bytes, width, height, components));
      const std::string jpg = (scratch / "image.jpg").string(), pdf = (scratch / "page.pdf").string();
      // pdfimages is given only a prefix and adds the image number and extension itself. Its
      // output is .ppm for grey too, which is why PnmSamples can reduce three samples to one. For
      // mutool, 72 dpi draws one pixel per point, so the page comes out at the image's size.
      struct Reader {
        const char* name;
        std::string command;
        fs::path output;
      } readers[] = {
          {"djpeg", "djpeg -pnm -outfile " + (scratch / "djpeg.pnm").string() + " " + jpg, scratch / "djpeg.pnm"},
          {"pdfimages", "pdfimages " + pdf + " " + (scratch / "img").string(),
           scratch / "img-000.ppm"},
          {"mutool", "mutool draw -q -r 72 -c " + std::string(components == 1 ? "gray" : "rgb") + " -o " +
                         (scratch / "page.pnm").string() + " " + pdf,
           scratch / "page.pnm"},
      };
      for (const Reader& reader : readers) {
        // File names repeat over the four passes, so an output left by an earlier pass could
        // otherwise be taken for this reader's.
        fs::remove(reader.output);
        ASSERT_TRUE(RunCommand(reader.command)) << reader.command;
        uint32_t w = 0, h = 0;
        const Bytes samples = PnmSamples(ReadFile(reader.output), components, &w, &h);
        EXPECT_EQ(w, width) << reader.name;
        EXPECT_EQ(h, height) << reader.name;
        // Compare reads samples.size() bytes from both buffers, so the sizes must agree first.
        ASSERT_EQ(samples.size(), expected.pixels.size()) << reader.name;
        const Difference d = Compare(samples.data(), expected.pixels.data(), samples.size());
        // Decoders round differently in the inverse DCT and colour conversion, so single samples
        // may differ by up to 8. The bound on the mean catches a small shift over the whole image
        // that this limit would let through.
        EXPECT_LE(d.max, 8) << reader.name;
        EXPECT_LT(d.mean, 1.0) << reader.name;
      }
    }
  }
}

}  // namespace
}  // namespace qk::test::jpeg
