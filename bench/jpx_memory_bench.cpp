// Peak memory and CPU time of JPEG 2000 decoding on large images, tiled and in one tile: our decoder through
// imgdecode beside opj_decompress on the same codestream, and through a PDF (the JPXDecode filter, driven by
// image_filter_tool) beside `mutool extract`, with the ratios of each pair (the goals: memory 1.2 at most, CPU
// 1.1 at most). Each decoder runs as a child process on one core (the bench pins itself to the last core it
// may use; the children inherit it); its peak resident memory and its user and system time come from wait4.
// Then OpenJPEG's own set-up per tile and per tile component, measured from opj_decompress on grids of empty
// tiles, beside the figures the decode budget counts.
//
// The images are made here: a pattern written as PGM/PPM and coded by opj_compress (kept in the working
// folder for later runs).
// Usage: jpx_memory_bench [--quick] [--only KEY[,KEY...]] [--runs N] [--no-pdf] [WORKDIR]   (--quick: images of
// a ninth of the area; --only: the images of those keys alone, e.g. --only gray1,rgb1,rgb16_1; --runs: each
// decoder runs N times (3), its least CPU time and its largest peak reported, which other work on the machine
// sways least; --no-pdf: imgdecode and opj_decompress alone)
// QK_BENCH_IMGDECODE and QK_BENCH_IMAGE_FILTER_TOOL name other builds of the two tools (an earlier one).
// Needs opj_compress, opj_decompress and mutool.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "JpxTestFiles.h"

namespace {

namespace fs = std::filesystem;

struct Child {
  int status = -1;  // the exit status, or -1 when it did not exit
  double peakMb = 0;
  double cpuSeconds = 0;  // user and system
};

// Runs argv in `dir` (empty: here) with its output discarded; its peak resident memory as wait4 reports it.
Child Run(const std::vector<std::string>& args, const std::string& dir = {}) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  Child result;
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return result;
}

// A deterministic image with edges and texture, so that every code-block holds coded data.
uint32_t Pattern(uint32_t x, uint32_t y, uint32_t c) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 7 * c) * 0x85EBCA77u;
  h ^= h >> 15;
  return ((x / 97 + y / 89 + c) % 3) * 0x5555u + (h & 0x3FFu) + ((x + 2 * y) << 4);
}

bool WritePnm(const std::string& path, uint32_t w, uint32_t h, uint32_t channels, uint32_t bits) {
  std::ofstream out(path, std::ios::binary);
  out << (channels == 1 ? "P5" : "P6") << "\n" << w << " " << h << "\n" << ((1u << bits) - 1) << "\n";
  const uint32_t bytes = bits > 8 ? 2 : 1;
  std::vector<uint8_t> row(size_t{w} * channels * bytes);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* p = row.data();
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t v = Pattern(x, y, c) & ((1u << bits) - 1);
        if (bytes == 2) *p++ = static_cast<uint8_t>(v >> 8);
        *p++ = static_cast<uint8_t>(v);
      }
    out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  }
  return static_cast<bool>(out);
}

// A one-page PDF whose page draws the codestream as an image XObject of its own size.
bool WritePdf(const std::string& path, const std::string& codestream, uint32_t w, uint32_t h, uint32_t channels,
              uint32_t bits) {
  std::ifstream in(codestream, std::ios::binary);
  const std::string coded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string wh = std::to_string(w) + " " + std::to_string(h);
  const std::string content = "q " + std::to_string(w) + " 0 0 " + std::to_string(h) + " 0 0 cm /Im0 Do Q";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + wh +
          "] /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
          " /BitsPerComponent " + std::to_string(bits) + " /ColorSpace " +
          (channels == 1 ? "/DeviceGray" : "/DeviceRGB") + " /Filter /JPXDecode /Length " +
          std::to_string(coded.size()) + " >>\nstream\n" + coded + "\nendstream"};
  std::string pdf = "%PDF-1.5\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream out(path, std::ios::binary);
  out.write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
  return static_cast<bool>(out);
}

struct Image {
  const char* key;  // the files' name in the working folder
  const char* name;
  uint32_t width, height, channels, bits;
  std::vector<std::string> options;  // opj_compress's
};

// The least CPU time and the largest peak of `runs` runs; failed when one failed.
Child RunMany(uint32_t runs, const std::vector<std::string>& args, const std::string& dir = {}) {
  Child best = Run(args, dir);
  for (uint32_t i = 1; i < runs && best.status == 0; ++i) {
    const Child next = Run(args, dir);
    best.status = next.status;
    best.cpuSeconds = std::min(best.cpuSeconds, next.cpuSeconds);
    best.peakMb = std::max(best.peakMb, next.peakMb);
  }
  return best;
}

void Row(const char* what, const Child& ours, const Child& theirs, const char* reference) {
  std::printf("  %-14s ours %8.1f MB %6.2f s%s  %-16s %8.1f MB %6.2f s%s  memory %.2f  cpu %.2f\n", what, ours.peakMb,
              ours.cpuSeconds, ours.status == 0 ? "" : " (failed)", reference, theirs.peakMb, theirs.cpuSeconds,
              theirs.status == 0 ? "" : " (failed)", theirs.peakMb > 0 ? ours.peakMb / theirs.peakMb : 0.0,
              theirs.cpuSeconds > 0 ? ours.cpuSeconds / theirs.cpuSeconds : 0.0);
}

// Pins this process, and so the children, to the last core it may run on; that core, or -1.
int PinToOneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  int core = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) core = c;
  if (core < 0) return -1;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? core : -1;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, pdfs = true;
  uint32_t runs = 3;
  std::string work = "jpx_memory_bench.work";
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--no-pdf") == 0) {
      pdfs = false;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = static_cast<uint32_t>(std::max(1, std::atoi(argv[++i])));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = "," + std::string(argv[++i]) + ",";
    } else {
      work = argv[i];
    }
  }
  fs::create_directories(work);
  const char* imgdecode = std::getenv("QK_BENCH_IMGDECODE") ? std::getenv("QK_BENCH_IMGDECODE") : QK_IMGDECODE;
  const char* filterTool =
      std::getenv("QK_BENCH_IMAGE_FILTER_TOOL") ? std::getenv("QK_BENCH_IMAGE_FILTER_TOOL") : QK_IMAGE_FILTER_TOOL;
  const uint32_t d = quick ? 3 : 1;  // the many-tile images keep their size
  const std::vector<Image> images = {
      {"gray256", "gray 10000x10000, 256x256 tiles", 10000 / d, 10000 / d, 1, 8, {"-t", "256,256"}},
      {"rgb128", "RGB 10000x10000, 128x128 tiles, precincts, 3 layers", 10000 / d, 10000 / d, 3, 8,
       {"-t", "128,128", "-c", "[64,64],[64,64],[32,32]", "-r", "40,10,1"}},
      {"rgb16_64", "RGB 16-bit 9200x9200, 64x64 tiles", 9200 / d, 9200 / d, 3, 16, {"-t", "64,64"}},
      {"gray65535", "gray 4080x4112 in 65,535 tiles of 16x16", 4080, 4112, 1, 8, {"-t", "16,16", "-n", "3"}},
      {"rgb65535", "RGB 4080x4112 in 65,535 tiles of 16x16", 4080, 4112, 3, 8, {"-t", "16,16", "-n", "3"}},
      // One tile: the library hands the whole image's samples over, beside the output rows.
      {"gray1", "gray 8000x8000, one tile", 8000 / d, 8000 / d, 1, 8, {}},
      {"rgb1", "RGB 8000x8000, one tile", 8000 / d, 8000 / d, 3, 8, {}},
      {"rgb16_1", "RGB 16-bit 8000x8000, one tile", 8000 / d, 8000 / d, 3, 16, {}},
      // Lossy images of one tile (the irreversible wavelet), wide, tall and at an origin far from the canvas's.
      {"gray1_lossy", "gray 8000x8000 lossy, one tile", 8000 / d, 8000 / d, 1, 8, {"-I", "-r", "20"}},
      {"rgb1_lossy", "RGB 8000x8000 lossy, one tile", 8000 / d, 8000 / d, 3, 8, {"-I", "-r", "20"}},
      // 16-bit lossy: three channels take more than the library's samples of one component a pixel.
      {"gray16_1_lossy", "gray 16-bit 8000x8000 lossy, one tile", 8000 / d, 8000 / d, 1, 16, {"-I", "-r", "20"}},
      {"rgb16_1_lossy", "RGB 16-bit 8000x8000 lossy, one tile", 8000 / d, 8000 / d, 3, 16, {"-I", "-r", "20"}},
      {"precincts1_lossy", "RGB 9000x3000 lossy, precincts, one tile", 9000 / d, 3000 / d, 3, 8,
       {"-I", "-r", "20", "-c", "[128,128],[128,128],[64,64]", "-b", "32,32"}},
      {"tall1_lossy", "gray 3000x9000 lossy, one tile", 3000 / d, 9000 / d, 1, 8, {"-I", "-r", "20"}},
      {"origin1_lossy", "RGB 9000x3000 lossy at 40000,70000, one tile", 9000 / d, 3000 / d, 3, 8,
       {"-I", "-r", "20", "-d", "40000,70000"}},
  };
  const int core = PinToOneCore();
  std::printf("Peak memory (MB) and CPU time (user + system) of decoding, on core %d; ratios ours / reference\n",
              core);
  for (const Image& image : images) {
    if (!only.empty() && only.find("," + std::string(image.key) + ",") == std::string::npos) continue;
    const std::string stem = work + "/" + image.key + (quick ? "_quick" : "");
    const std::string coded = stem + ".j2k", pdf = stem + ".pdf";
    if (!fs::exists(coded)) {
      const std::string pnm = stem + (image.channels == 1 ? ".pgm" : ".ppm");
      std::printf("  (coding %s with opj_compress)\n", image.name);
      WritePnm(pnm, image.width, image.height, image.channels, image.bits);
      std::vector<std::string> args = {"opj_compress", "-i", pnm, "-o", coded};
      args.insert(args.end(), image.options.begin(), image.options.end());
      const Child made = Run(args);
      fs::remove(pnm);
      if (made.status != 0) {
        std::printf("%s: opj_compress failed\n", image.name);
        fs::remove(coded);
        continue;
      }
    }
    WritePdf(pdf, coded, image.width, image.height, image.channels, image.bits);
    std::printf("%s (%.1f MB coded)\n", image.name, static_cast<double>(fs::file_size(coded)) / 1e6);
    const std::string decoded = work + "/decoded" + (image.channels == 1 ? ".pgm" : ".ppm");
    const Child opj = RunMany(runs, {"opj_decompress", "-i", coded, "-o", decoded});
    fs::remove(decoded);
    const Child ours = RunMany(runs, {imgdecode, "jpx", coded, decoded});
    fs::remove(decoded);
    Row("imgdecode", ours, opj, "opj_decompress");
    if (pdfs) {
      const std::string out = work + "/out";
      fs::remove_all(out);
      fs::create_directories(out);
      const Child filter = RunMany(runs, {filterTool, "read", pdf, out});
      fs::remove_all(out);
      fs::create_directories(out);
      const Child mutool = RunMany(runs, {"mutool", "extract", fs::absolute(pdf).string()}, out);
      fs::remove_all(out);
      Row("through a PDF", filter, mutool, "mutool extract");
    }
    fs::remove(pdf);
  }

  if (!only.empty()) return 0;
  // OpenJPEG's set-up: opj_decompress on grids of 1 x 1 tiles without coded data, so that the samples
  // weigh nothing; it sets up every tile before it fails on the first one's data.
  auto peakOf = [&](uint32_t across, uint32_t down, uint32_t components) {
    const std::string path = work + "/setup.j2k";
    const qk::test::Bytes bytes = qk::test::EmptyCodestream(across, down, 1, components, 8);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const Child c = Run({"opj_decompress", "-i", path, "-o", work + "/setup.raw"});
    fs::remove(work + "/setup.raw");
    fs::remove(path);
    return c.peakMb * 1024.0 * 1024.0;
  };
  const double small = peakOf(255, 64, 1), large = peakOf(255, 256, 1), wide = peakOf(255, 256, 3);
  const double tiles = 255.0 * 192.0;
  const double perTile = (large - small) / tiles;
  const double perComponent = (wide - large) / (255.0 * 256.0 * 2);
  std::printf("OpenJPEG's set-up (opj_decompress): %.0f bytes a tile with one component, %.0f a further tile "
              "component\nthe budget counts 10240 a tile and 1152 a tile component\n",
              perTile, perComponent);
  return 0;
}
